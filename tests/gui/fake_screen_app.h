/*
 * Lets a test set up what a screen sees, run the screen, and then read back what it asked for.
 * Most setters just store their value for the matching query. Some calls also move the state on,
 * so that the next frame sees a result: confirming resets the phase, losing the camera flips its
 * flags, and a download changes the update stage. Others only leave a record, so the test itself
 * must set whatever should follow. There is no locking, so the test and the screen should share
 * one thread.
 */
#pragma once
// A prepared application state for drawing and driving the screens without the application: every
// query answers from a public field, every call is recorded.

#include <string>
#include <utility>
#include <vector>

#include "app/search_region.h"
#include "gui/screen_app.h"

namespace tarvel::gui::testing {

// Moves by itself only out of the available stage; a test sets later stages and the progress
// directly.
class FakeUpdate : public UpdateView {
public:
    UpdateStage stage = UpdateStage::idle;
    double fraction = 0.0;
    std::string ver = "1.4.0";
    std::string text;
    bool shown = false;
    // What install() will answer; calling it leaves the stage alone, whichever value is set.
    bool installResult = false;
    int postponeCalls = 0;
    int downloadCalls = 0;
    int installCalls = 0;

    UpdateStage state() override { return stage; }
    double progress() override { return fraction; }
    std::string version() override { return ver; }
    std::string notes() override { return text; }
    bool promptShown() override { return shown; }
    void markPromptShown() override { shown = true; }
    void postpone() override {
        // Counted before the stage is checked, so a call made at the wrong stage still shows up
        // even though nothing changes.
        ++postponeCalls;
        if (stage == UpdateStage::available) stage = UpdateStage::upToDate;
    }
    void startDownload() override {
        ++downloadCalls;
        // Only an available update starts downloading, so a repeated call does not reset fraction
        // to 0.
        if (stage == UpdateStage::available) {
            stage = UpdateStage::downloading;
            fraction = 0.0;
        }
    }
    bool install() override {
        ++installCalls;
        return installResult;
    }
};

// The defaults describe a closed camera, phase 0, lookups enabled but not ready, and no update
// object, so a test needs to set only what differs.
class FakeScreenApp : public ScreenApp {
public:
    // Camera.
    bool cameraOpen = false, cameraLost = false, cameraBlocked = false, opening = false, external = false;
    // Kept apart from privacyNow so that a test can make the known state and a fresh query
    // disagree.
    int privacy = 0;
    int privacyNow = 0;  // what a fresh privacy read reports
    bool fileOpen = false;
    std::string failedFilePath;
    std::vector<CameraInfo> cameras;
    std::pair<std::string, std::string> userCamera;
    std::vector<std::pair<int, bool>> remembered;  // (index, user selected)
    std::vector<int> opened;                       // device indices passed to openCamera
    int disconnects = 0;
    int privacySettingsOpened = 0;
    double exposureValue = -6.0;
    // Confirmation.
    int phase = 0;
    ConfirmView overlay;
    std::string code;
    int confirms = 0, dismissals = 0;
    bool lookupsOn = true, lookupReady = false;
    giis::LookupResult lookup;
    // Display.
    float zoomValue = 1.0f;
    float regionScaleX = 1.0f, regionScaleY = 1.0f;
    // Shared by both axes; searchRegion() combines it with each axis's own scale.
    double regionFrac = 0.7;
    LocalizerOverlayView overlayState;
    std::shared_ptr<const LocalizerDebug> debug;
    bool overlayOn = false, mapsOn = false;
    double peakThreshold = 0.2;
    // Recording.
    bool recording = false;
    std::vector<std::string> recordings, photos;
    std::int64_t sinceCode = -1;
    std::string last;
    // Switches.
    bool settingsHidden = false, historyHidden = false, pawnshop = false, snap = false, wheelTop = false, sound = true;
    // History, uploads, update.
    std::vector<HistoryEntry> rows;
    UploadActivity upload;
    FakeUpdate update;
    // While false, updateManager() returns null, which lets a test draw the screens without any
    // update support.
    bool hasUpdate = false;
    bool exitRequested = false;

    bool isCameraOpen() override { return cameraOpen; }
    bool isCameraLost() override { return cameraLost; }
    bool isCameraBlocked() override { return cameraBlocked; }
    bool cameraOpening() override { return opening; }
    bool cameraExternallyManaged() override { return external; }
    int cameraPrivacyState() override { return privacy; }
    bool isFileSourceOpen() override { return fileOpen; }
    std::string failedFile() override { return failedFilePath; }
    std::vector<CameraInfo> listCamerasFast() override { return cameras; }
    std::pair<std::string, std::string> userSelectedCamera() override { return userCamera; }
    // Keeps just the index and whether the user chose it; userCamera does not change, so a test
    // that expects the choice to be read back must set it.
    void rememberCamera(const CameraInfo& camera, bool userSelected) override {
        remembered.emplace_back(camera.index, userSelected);
    }
    // Records the request without setting cameraOpen, so the camera stays closed until the test
    // opens it.
    void openCamera(int index, int, int) override { opened.push_back(index); }
    // Both flags change together, so the next queries report a camera that is closed and lost.
    void markCameraDisconnected() override {
        ++disconnects;
        cameraOpen = false;
        cameraLost = true;
    }
    // Does not copy the fresh value into privacy, so cameraPrivacyState() goes on giving the old
    // one.
    int queryCameraPrivacy() override { return privacyNow; }
    void openCameraPrivacySettings() override { ++privacySettingsOpened; }
    double exposure() override { return exposureValue; }
    void setExposure(double value) override { exposureValue = value; }

    int scanPhase() override { return phase; }
    ConfirmView confirmOverlay() override { return overlay; }
    std::string confirmCode() override { return code; }
    // Only the phase goes back to 0; overlay and code keep their values for later checks.
    void confirm() override {
        ++confirms;
        phase = 0;
    }
    void dismissConfirm() override {
        ++dismissals;
        phase = 0;
    }
    bool giisEnabled() override { return lookupsOn; }
    bool giisReady() override { return lookupReady; }
    giis::LookupResult giisResult() override { return lookup; }

    float zoom() override { return zoomValue; }
    // Limits the value to 1 through 3, so 0.5 is stored as 1 and 7 as 3.
    void setZoom(float z) override { zoomValue = z < 1 ? 1 : (z > 3 ? 3 : z); }
    void setDetRegionScale(float x, float y) override {
        regionScaleX = x;
        regionScaleY = y;
    }
    // Worked out on each call by the application's own searchRegionFraction, so it follows changes
    // to the fraction and to either scale at once.
    std::pair<float, float> searchRegion() override {
        return {searchRegionFraction(static_cast<float>(regionFrac), regionScaleX),
                searchRegionFraction(static_cast<float>(regionFrac), regionScaleY)};
    }
    double detRegionFrac() override { return regionFrac; }
    // Held between 0.1 and 1: 0.05 becomes 0.1, and 1.5 becomes 1.
    void setDetRegionFrac(double f) override { regionFrac = f < 0.1 ? 0.1 : (f > 1 ? 1 : f); }
    LocalizerOverlayView localizerOverlayState() override { return overlayState; }
    std::shared_ptr<const LocalizerDebug> localizerDebug() override { return debug; }
    bool locOverlay() override { return overlayOn; }
    void setLocOverlay(bool on) override { overlayOn = on; }
    bool locMaps() override { return mapsOn; }
    void setLocMaps(bool on) override { mapsOn = on; }
    double regPeakThreshold() override { return peakThreshold; }
    // Stored as given, without limits, unlike the zoom and the region fraction.
    void setRegPeakThreshold(double v) override { peakThreshold = v; }

    bool isRecording() override { return recording; }
    // No file is written. A second start without a stop adds another path, so the list shows
    // repeated requests.
    void startRecording(const std::string& path) override {
        recordings.push_back(path);
        recording = true;
    }
    // The recorded paths stay in the list, so a test can check them after the recording ends.
    void stopRecording() override { recording = false; }
    // Notes the path only; no picture is created there.
    void takeScreenshot(const std::string& path) override { photos.push_back(path); }
    std::int64_t msSinceLastCode() override { return sinceCode; }
    std::string lastCode() override { return last; }

    bool settingsPanelHidden() override { return settingsHidden; }
    void setSettingsPanelHidden(bool h) override { settingsHidden = h; }
    bool historyPanelHidden() override { return historyHidden; }
    void setHistoryPanelHidden(bool h) override { historyHidden = h; }
    bool pawnshopMode() override { return pawnshop; }
    void setPawnshopMode(bool on) override { pawnshop = on; }
    bool snapBackgroundEnabled() override { return snap; }
    void setSnapBackgroundEnabled(bool on) override { snap = on; }
    bool focusWheelTop() override { return wheelTop; }
    void setFocusWheelTop(bool top) override { wheelTop = top; }
    bool soundEnabled() override { return sound; }
    void setSoundEnabled(bool on) override { sound = on; }

    std::vector<HistoryEntry> history() override { return rows; }
    UploadActivity uploadStatus() override { return upload; }
    // Points at a member of this object, so the pointer must not be used after the fake is
    // destroyed.
    UpdateView* updateManager() override { return hasUpdate ? &update : nullptr; }
    // Nothing here clears the flag, so a test that reuses the object has to reset it.
    void requestExit() override { exitRequested = true; }
};

}  // namespace tarvel::gui::testing
