/*
 * Declares two thin adapters that borrow what they wrap: one over App, one over its update
 * manager. The first owns the second and creates it on demand in updateManager(). Both hold
 * references, so the wrapped objects must outlive them.
 */
#pragma once
// The screens' view of the scanning application: forwards every query and call of ScreenApp to the
// application object, and the update dialog's to its update manager. The frame loop makes one and
// hands it to renderUI every frame. GUI thread only.

#include <memory>

#include "gui/screen_app.h"

namespace tarvel {
// Forward declarations are enough, as only references and pointers to these classes appear here.
// Whoever includes this header is spared the application's own headers.
class App;
namespace update {
class UpdateManager;
}
}  // namespace tarvel

namespace tarvel::gui {

// The update dialog's view of the update manager.
class UpdateManagerView : public UpdateView {
public:
    // Takes a reference, so the caller must have ruled out a null manager first, as
    // updateManager() does.
    explicit UpdateManagerView(update::UpdateManager& manager) : manager_(manager) {}
    UpdateStage state() override;
    double progress() override;
    std::string version() override;
    std::string notes() override;
    bool promptShown() override;
    void markPromptShown() override;
    void postpone() override;
    void startDownload() override;
    bool install() override;

private:
    // A reference cannot be pointed elsewhere, which is why another manager needs a new view.
    update::UpdateManager& manager_;
};

class AppScreen : public ScreenApp {
public:
    // Only stores the reference; no call is made on App here.
    explicit AppScreen(App& app);
    ~AppScreen() override;

    bool isCameraOpen() override;
    bool isCameraLost() override;
    bool isCameraBlocked() override;
    bool cameraOpening() override;
    bool cameraExternallyManaged() override;
    int cameraPrivacyState() override;
    bool isFileSourceOpen() override;
    std::string failedFile() override;
    std::vector<CameraInfo> listCamerasFast() override;
    std::pair<std::string, std::string> userSelectedCamera() override;
    void rememberCamera(const CameraInfo& camera, bool userSelected) override;
    void openCamera(int index, int width, int height) override;
    void markCameraDisconnected() override;
    int queryCameraPrivacy() override;
    void openCameraPrivacySettings() override;
    double exposure() override;
    void setExposure(double value) override;

    int scanPhase() override;
    ConfirmView confirmOverlay() override;
    std::string confirmCode() override;
    void confirm() override;
    void dismissConfirm() override;
    bool giisEnabled() override;
    // Ask this before giisResult(), which returns a default-constructed result when none matches
    // the code, and that alone does not tell a missing answer from a real one.
    bool giisReady() override;
    giis::LookupResult giisResult() override;

    float zoom() override;
    void setZoom(float zoom) override;
    void setDetRegionScale(float x, float y) override;
    std::pair<float, float> searchRegion() override;
    double detRegionFrac() override;
    void setDetRegionFrac(double frac) override;
    LocalizerOverlayView localizerOverlayState() override;
    std::shared_ptr<const LocalizerDebug> localizerDebug() override;
    bool locOverlay() override;
    void setLocOverlay(bool on) override;
    bool locMaps() override;
    void setLocMaps(bool on) override;
    double regPeakThreshold() override;
    void setRegPeakThreshold(double value) override;

    bool isRecording() override;
    void startRecording(const std::string& path) override;
    void stopRecording() override;
    void takeScreenshot(const std::string& path) override;
    std::int64_t msSinceLastCode() override;
    std::string lastCode() override;

    bool settingsPanelHidden() override;
    void setSettingsPanelHidden(bool hidden) override;
    bool historyPanelHidden() override;
    void setHistoryPanelHidden(bool hidden) override;
    bool pawnshopMode() override;
    void setPawnshopMode(bool on) override;
    bool snapBackgroundEnabled() override;
    void setSnapBackgroundEnabled(bool on) override;
    bool focusWheelTop() override;
    void setFocusWheelTop(bool top) override;
    bool soundEnabled() override;
    void setSoundEnabled(bool on) override;

    std::vector<HistoryEntry> history() override;
    UploadActivity uploadStatus() override;
    // Null when App has no update manager. The view belongs to this object: do not delete it, and
    // do not hold it past the next call.
    UpdateView* updateManager() override;
    void requestExit() override;

private:
    // Not owned.
    App& app_;
    // The manager that updateView_ was built for, kept only to be compared with App's current one.
    // The two members change together, without a lock.
    update::UpdateManager* viewedManager_ = nullptr;
    // Empty while viewedManager_ is null.
    std::unique_ptr<UpdateManagerView> updateView_;
};

}  // namespace tarvel::gui
