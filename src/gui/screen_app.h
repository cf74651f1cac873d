#pragma once
// What the screens read and call of the scanning application, as one narrow interface. The window
// drives it from the GUI thread once per frame; an adapter forwards to the application object, and
// tests draw every screen from a prepared state behind the same interface.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "giis/lookup_result.h"
#include "localizer/localizer_debug.h"

namespace tarvel::gui {

// One enumerated video input device.
struct CameraInfo {
    int index = 0;       // enumeration order, the value openCamera takes
    std::string name;    // friendly name
    std::string path;    // device path, the identity; may be empty
    bool isWebcam = false;
    bool isVirtual = false;
};

// One history row as the application keeps it. Rows are only ever appended, so a row's position
// in the list is its identity for the screens.
struct HistoryEntry {
    std::string uin;
    std::string statusText;
    bool statusGood = false;
    std::string time;  // local "%H:%M" of the confirmation
    giis::LookupResult lookup;
    bool lookupComplete = false;
    bool lookupDisabled = false;  // register lookups were off when it was confirmed
};

// The data of the confirmation phase.
struct ConfirmView {
    bool hasFrame = false;
    float quad[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // code corners (x, y) x 4, normalised to the frame
    int frameWidth = 0;
    int frameHeight = 0;
    std::int64_t startMs = 0;  // steady-clock ms when the phase began; 0 unset
};

struct LocalizerOverlayView {
    std::shared_ptr<const LocalizerDebug> debug;
    bool stale = true;
    bool decoded = false;  // the result that carried the data decoded a valid code
};

struct UploadActivity {
    std::uint64_t counter = 0;
    bool uploading = false;
};

enum class UpdateStage : int { idle = 0, checking, upToDate, available, downloading, ready, error };

// The update manager as the update dialog sees it.
class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual UpdateStage state() = 0;
    virtual double progress() = 0;
    virtual std::string version() = 0;
    virtual std::string notes() = 0;
    virtual bool promptShown() = 0;
    virtual void markPromptShown() = 0;
    virtual void postpone() = 0;
    virtual void startDownload() = 0;
    virtual bool install() = 0;
};

class ScreenApp {
public:
    virtual ~ScreenApp() = default;

    // Frame sources and the camera.
    virtual bool isCameraOpen() = 0;
    virtual bool isCameraLost() = 0;
    virtual bool isCameraBlocked() = 0;
    virtual bool cameraOpening() = 0;
    virtual bool cameraExternallyManaged() = 0;
    virtual int cameraPrivacyState() = 0;
    virtual bool isFileSourceOpen() = 0;
    // The video file last asked for when it could not be opened; empty when none (or a source
    // was asked for since).
    virtual std::string failedFile() = 0;
    virtual std::vector<CameraInfo> listCamerasFast() = 0;
    virtual std::pair<std::string, std::string> userSelectedCamera() = 0;  // (path, name)
    virtual void rememberCamera(const CameraInfo& camera, bool userSelected) = 0;
    virtual void openCamera(int index, int width, int height) = 0;
    virtual void markCameraDisconnected() = 0;
    // The platform's camera privacy setting read afresh: 0 allowed, 1-3 denied.
    virtual int queryCameraPrivacy() = 0;
    // Opens the system's camera access help or settings; errors are ignored.
    virtual void openCameraPrivacySettings() = 0;
    virtual double exposure() = 0;
    virtual void setExposure(double value) = 0;

    // Confirmation and the register lookup.
    virtual int scanPhase() = 0;  // 0 scanning, 1 confirming
    virtual ConfirmView confirmOverlay() = 0;
    virtual std::string confirmCode() = 0;
    virtual void confirm() = 0;
    virtual void dismissConfirm() = 0;
    virtual bool giisEnabled() = 0;
    virtual bool giisReady() = 0;
    virtual giis::LookupResult giisResult() = 0;

    // Display and live options.
    virtual float zoom() = 0;
    virtual void setZoom(float zoom) = 0;
    virtual void setDetRegionScale(float x, float y) = 0;
    // The centred part of the frame, per axis (x, y), that the detector searches.
    virtual std::pair<float, float> searchRegion() = 0;
    virtual double detRegionFrac() = 0;
    virtual void setDetRegionFrac(double frac) = 0;
    virtual LocalizerOverlayView localizerOverlayState() = 0;
    virtual std::shared_ptr<const LocalizerDebug> localizerDebug() = 0;
    virtual bool locOverlay() = 0;
    virtual void setLocOverlay(bool on) = 0;
    virtual bool locMaps() = 0;
    virtual void setLocMaps(bool on) = 0;
    virtual double regPeakThreshold() = 0;
    virtual void setRegPeakThreshold(double value) = 0;

    // Recording and photos.
    virtual bool isRecording() = 0;
    virtual void startRecording(const std::string& path) = 0;
    virtual void stopRecording() = 0;
    virtual void takeScreenshot(const std::string& path) = 0;
    virtual std::int64_t msSinceLastCode() = 0;
    virtual std::string lastCode() = 0;

    // Persisted interface switches (each setter saves its key).
    virtual bool settingsPanelHidden() = 0;
    virtual void setSettingsPanelHidden(bool hidden) = 0;
    virtual bool historyPanelHidden() = 0;
    virtual void setHistoryPanelHidden(bool hidden) = 0;
    virtual bool pawnshopMode() = 0;
    virtual void setPawnshopMode(bool on) = 0;
    virtual bool snapBackgroundEnabled() = 0;
    virtual void setSnapBackgroundEnabled(bool on) = 0;
    virtual bool focusWheelTop() = 0;
    virtual void setFocusWheelTop(bool top) = 0;
    virtual bool soundEnabled() = 0;
    virtual void setSoundEnabled(bool on) = 0;

    // History, uploads, update.
    virtual std::vector<HistoryEntry> history() = 0;  // oldest first
    virtual UploadActivity uploadStatus() = 0;
    virtual UpdateView* updateManager() = 0;  // null when there is none
    virtual void requestExit() = 0;            // the installer started: leave the frame loop
};

}  // namespace tarvel::gui
