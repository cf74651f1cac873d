/*
 * Adapts the application object to the interface the screens draw from. Most calls pass straight
 * through to App, while the rest reshape App's records into the plain view structs the screens
 * take. Nothing read from App is kept between calls except the update dialog's view, which is
 * rebuilt when App's update manager changes. A lookup result is fetched by the code being
 * confirmed, so confirmCode() decides what giisReady() and giisResult() answer.
 */
#include "gui/app_screen.h"

#include <cstdio>

#include "app/app.h"
#include "platform/camera_privacy.h"
#include "source/camera_device_info.h"
#include "update/update_manager.h"

namespace tarvel::gui {

UpdateStage UpdateManagerView::state() {
    // A state without a case of its own falls to idle. The default also keeps a compiler from
    // warning about an unhandled value, so a state added to the manager needs its case here by
    // hand.
    switch (manager_.state()) {
    case update::UpdateState::checking:
        return UpdateStage::checking;
    case update::UpdateState::up_to_date:
        return UpdateStage::upToDate;
    case update::UpdateState::available:
        return UpdateStage::available;
    case update::UpdateState::downloading:
        return UpdateStage::downloading;
    case update::UpdateState::ready:
        return UpdateStage::ready;
    case update::UpdateState::error:
        return UpdateStage::error;
    default:
        return UpdateStage::idle;
    }
}
double UpdateManagerView::progress() { return manager_.progress(); }
std::string UpdateManagerView::version() { return manager_.manifest().version; }
std::string UpdateManagerView::notes() { return manager_.manifest().notes; }
bool UpdateManagerView::promptShown() { return manager_.promptShown(); }
void UpdateManagerView::markPromptShown() { manager_.markPromptShown(); }
void UpdateManagerView::postpone() { manager_.postpone(); }
void UpdateManagerView::startDownload() { manager_.startDownload(); }
bool UpdateManagerView::install() { return manager_.install(); }

AppScreen::AppScreen(App& app) : app_(app) {}
AppScreen::~AppScreen() = default;

bool AppScreen::isCameraOpen() { return app_.isCameraOpen(); }
bool AppScreen::isCameraLost() { return app_.isCameraLost(); }
bool AppScreen::isCameraBlocked() { return app_.isCameraBlocked(); }
// This flag and the next are loaded straight from App, each on its own, so two calls may see
// different moments.
bool AppScreen::cameraOpening() { return app_.cameraOpening_.load(); }
bool AppScreen::cameraExternallyManaged() { return app_.cameraExternallyManaged_.load(); }
int AppScreen::cameraPrivacyState() { return app_.cameraPrivacyState(); }
bool AppScreen::isFileSourceOpen() { return app_.isFileSourceOpen(); }
std::string AppScreen::failedFile() { return app_.failedFilePath(); }

std::vector<CameraInfo> AppScreen::listCamerasFast() {
    std::vector<CameraInfo> out;
    for (const source::CameraDeviceInfo& d : app_.listCamerasFast()) {
        // Filled by position: the order must match CameraInfo's fields. Swapping the two booleans
        // at the end would still compile.
        out.push_back({d.index, d.name, d.path, d.isWebcam, d.isVirtual});
    }
    return out;
}

std::pair<std::string, std::string> AppScreen::userSelectedCamera() { return app_.userSelectedCamera(); }

void AppScreen::rememberCamera(const CameraInfo& camera, bool userSelected) {
    // The reverse of the conversion in listCamerasFast(). A field added to one must be added to
    // the other, or it is lost when a listed camera is handed back to be remembered.
    source::CameraDeviceInfo d;
    d.index = camera.index;
    d.name = camera.name;
    d.path = camera.path;
    d.isWebcam = camera.isWebcam;
    d.isVirtual = camera.isVirtual;
    app_.rememberCamera(d, userSelected);
}

void AppScreen::openCamera(int index, int width, int height) { app_.openCamera(index, width, height); }
void AppScreen::markCameraDisconnected() { app_.markCameraDisconnected(); }
// Asks the platform directly and bypasses App, so the answer need not agree with
// cameraPrivacyState(), which is App's own.
int AppScreen::queryCameraPrivacy() { return platform::queryCameraPrivacy(); }
void AppScreen::openCameraPrivacySettings() {
    // The method returns nothing, so a failure shows only on stderr and the calling screen does
    // not learn of it.
    if (!platform::openCameraPrivacySettings()) std::fputs("[ui] camera access help could not be opened\n", stderr);
}
double AppScreen::exposure() { return app_.cameraExposure(); }
void AppScreen::setExposure(double value) { app_.setCameraExposure(value); }

// The phase crosses as a bare number, so renumbering App's phases changes what callers receive.
int AppScreen::scanPhase() { return static_cast<int>(app_.scanPhase()); }

ConfirmView AppScreen::confirmOverlay() {
    // Taken as one copy, so the fields below all come from the same call rather than from several
    // reads of App.
    const ConfirmOverlay o = app_.confirmOverlay();
    ConfirmView v;
    v.hasFrame = o.hasFrame;
    // The eight values are copied in order whatever hasFrame says.
    for (int i = 0; i < 8; ++i) v.quad[i] = o.quad[i];
    v.frameWidth = o.frameWidth;
    v.frameHeight = o.frameHeight;
    v.startMs = o.confirmStartMs;
    return v;
}

std::string AppScreen::confirmCode() { return app_.confirmCode(); }
void AppScreen::confirm() { app_.confirm(); }
void AppScreen::dismissConfirm() { app_.dismissConfirm(); }
bool AppScreen::giisEnabled() { return app_.lookupEnabled_.load(); }

// The stored result may belong to an earlier code; only the one made for the code on screen counts.
bool AppScreen::giisReady() {
    giis::LookupResult unused;
    // The flag is tested first, so the code is not fetched and matched while no lookup is ready.
    return app_.lookupReady_.load() && app_.giisResultFor(app_.confirmCode(), unused);
}

giis::LookupResult AppScreen::giisResult() {
    giis::LookupResult out;
    // Matches the code again instead of relying on an earlier giisReady(), since the code may have
    // changed in between. A mismatch returns a fresh result, so nothing a failed call left in
    // `out` gets through.
    if (!app_.giisResultFor(app_.confirmCode(), out)) return giis::LookupResult{};
    return out;
}

float AppScreen::zoom() { return app_.zoom(); }
void AppScreen::setZoom(float zoom) { app_.setZoom(zoom); }
void AppScreen::setDetRegionScale(float x, float y) { app_.setDetRegionScale(x, y); }
std::pair<float, float> AppScreen::searchRegion() {
    return {app_.effectiveDetRegionFracX(), app_.effectiveDetRegionFracY()};
}
double AppScreen::detRegionFrac() { return app_.detRegionFrac(); }
// App takes a float, so the value is rounded: 0.1 arrives as about 0.1000000015. Do not expect a
// value read back to equal the one set; the same holds for setRegPeakThreshold().
void AppScreen::setDetRegionFrac(double frac) { app_.setDetRegionFrac(static_cast<float>(frac)); }

LocalizerOverlayView AppScreen::localizerOverlayState() {
    const App::LocalizerOverlayState s = app_.localizerOverlayState();
    LocalizerOverlayView v;
    v.debug = s.debug;
    v.stale = s.stale;
    // What App calls valid, the screens call decoded; the other two fields keep their names.
    v.decoded = s.valid;
    return v;
}

// The caller shares ownership, so the data stays alive while it is being drawn even if App has
// moved on to a newer one.
std::shared_ptr<const LocalizerDebug> AppScreen::localizerDebug() { return app_.localizerDebug(); }
bool AppScreen::locOverlay() { return app_.locOverlay(); }
void AppScreen::setLocOverlay(bool on) { app_.setLocOverlay(on); }
bool AppScreen::locMaps() { return app_.locMaps(); }
void AppScreen::setLocMaps(bool on) { app_.setLocMaps(on); }
double AppScreen::regPeakThreshold() { return app_.regPeakThreshold(); }
void AppScreen::setRegPeakThreshold(double value) { app_.setRegPeakThreshold(static_cast<float>(value)); }

bool AppScreen::isRecording() { return app_.isRecording(); }
void AppScreen::startRecording(const std::string& path) { app_.startRecording(path); }
void AppScreen::stopRecording() { app_.stopRecording(); }
void AppScreen::takeScreenshot(const std::string& path) { app_.takeScreenshot(path); }
std::int64_t AppScreen::msSinceLastCode() { return app_.msSinceLastCode(); }
std::string AppScreen::lastCode() { return app_.lastCode(); }

bool AppScreen::settingsPanelHidden() { return app_.settingsPanelHidden(); }
void AppScreen::setSettingsPanelHidden(bool hidden) { app_.setSettingsPanelHidden(hidden); }
bool AppScreen::historyPanelHidden() { return app_.historyPanelHidden(); }
void AppScreen::setHistoryPanelHidden(bool hidden) { app_.setHistoryPanelHidden(hidden); }
bool AppScreen::pawnshopMode() { return app_.pawnshopMode(); }
void AppScreen::setPawnshopMode(bool on) { app_.setPawnshopMode(on); }
bool AppScreen::snapBackgroundEnabled() { return app_.snapBackgroundEnabled(); }
void AppScreen::setSnapBackgroundEnabled(bool on) { app_.setSnapBackgroundEnabled(on); }
bool AppScreen::focusWheelTop() { return app_.focusWheelTop(); }
void AppScreen::setFocusWheelTop(bool top) { app_.setFocusWheelTop(top); }
bool AppScreen::soundEnabled() { return app_.soundEnabled(); }
void AppScreen::setSoundEnabled(bool on) { app_.setSoundEnabled(on); }

std::vector<HistoryEntry> AppScreen::history() {
    std::vector<HistoryEntry> out;
    // Must stay a copy: the loop moves the strings and the lookup out of these rows, and through a
    // reference it would empty App's own history.
    std::vector<ScanHistoryEntry> rows = app_.history();
    out.reserve(rows.size());
    for (ScanHistoryEntry& r : rows) {
        HistoryEntry e;
        e.uin = std::move(r.uin);
        e.statusText = std::move(r.statusText);
        e.statusGood = r.statusGood;
        e.time = std::move(r.time);
        e.lookup = std::move(r.lookup);
        e.lookupComplete = r.lookupComplete;
        e.lookupDisabled = r.lookupSkipped;
        out.push_back(std::move(e));
    }
    return out;
}

UploadActivity AppScreen::uploadStatus() {
    const App::UploadStatus s = app_.uploadStatus();
    UploadActivity a;
    // Zero and negative counts both give 0. Cast directly, -1 would become 18446744073709551615; a
    // count of 3 stays 3.
    a.counter = s.pending > 0 ? static_cast<std::uint64_t>(s.pending) : 0;
    a.uploading = s.busy;
    return a;
}

UpdateView* AppScreen::updateManager() {
    update::UpdateManager* manager = app_.updateManager();
    // The view is rebuilt only when the manager's address changes, so repeated calls return the
    // same pointer. With no manager from the start both pointers are null, and null is returned.
    if (manager != viewedManager_) {
        viewedManager_ = manager;
        // Replacing the view destroys the old one, so a pointer from an earlier call is dead after
        // this. Callers should ask again rather than keep it.
        updateView_ = manager != nullptr ? std::make_unique<UpdateManagerView>(*manager) : nullptr;
    }
    return updateView_.get();
}

// Only raises a flag and returns; nothing is torn down here, so the code that called it can finish
// its work.
void AppScreen::requestExit() { app_.quitRequested_.store(true); }

}  // namespace tarvel::gui
