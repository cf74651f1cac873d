/*
 * Adapts the application object to the interface the daemon session uses. Calls go straight
 * through to `App`, and the adapter keeps no state besides its pointer; the work left here is
 * copying `App` records into the host's own structs, narrowing the camera state and accessing a
 * few flags directly.
 */
#include "app/scan_host.h"

#include "app/app.h"
#include "app/camera_info.h"

namespace tarvel::gui {

bool AppScanHost::isConfirming() { return app_->scanPhase() == ScanPhase::confirm; }
std::string AppScanHost::confirmCode() { return app_->confirmCode(); }
void AppScanHost::confirm() { app_->confirm(); }
void AppScanHost::dismissConfirm() { app_->dismissConfirm(); }
uint64_t AppScanHost::confirmedCount() { return app_->confirmedCount(); }

ScanHostOutcome AppScanHost::lastScanOutcome() {
    // One call fetches the whole record, so the UIN and its lookup come from the same answer
    // rather than from separate reads.
    const App::ConfirmedScan last = app_->lastConfirmed();
    return ScanHostOutcome{last.uin, last.lookup, last.lookupComplete};
}

bool AppScanHost::giisReady() { return app_->lookupReady_.load(); }
giis::LookupResult AppScanHost::giisResult() { return app_->giisResult(); }
bool AppScanHost::giisResultFor(const std::string& uin, giis::LookupResult& out) {
    return app_->giisResultFor(uin, out);
}
// The previous value returned by `exchange` is dropped, so this acts as a plain atomic store.
void AppScanHost::setGiisEnabled(bool on) { app_->lookupEnabled_.exchange(on); }
void AppScanHost::openCamera(int index, int width, int height) { app_->openCamera(index, width, height); }
void AppScanHost::closeCamera() { app_->closeCamera(); }
bool AppScanHost::isCameraOpen() { return app_->isCameraOpen(); }

int AppScanHost::cameraState() {
    const int state = app_->cameraState();
    // Values outside 1 to 3 become 0, so a state of 4 or -1 reaches the session as 0, as the
    // interface promises.
    return state >= 1 && state <= 3 ? state : 0;
}

std::vector<source::CameraDeviceInfo> AppScanHost::listCameras() { return app_->listCamerasFast(); }
void AppScanHost::rememberCamera(const source::CameraDeviceInfo& camera) { app_->rememberCamera(camera, false); }
bool AppScanHost::pollHardwareSnap() { return app_->pollHardwareSnap(); }
bool AppScanHost::hasHardwareSnap() { return app_->hasHardwareSnap(); }
void AppScanHost::setCameraGrabbing(bool on) { app_->setCameraGrabbing(on); }
void AppScanHost::setCameraExternallyManaged(bool on) { app_->cameraExternallyManaged_.exchange(on); }
bool AppScanHost::openFile(const std::string& path) { return app_->openFile(path); }
void AppScanHost::closeFile() { app_->closeFile(); }

ScanHostSource AppScanHost::currentSource() {
    // Read once, so file, index and size describe the same source.
    const App::SourceInUse in = app_->sourceInUse();
    return ScanHostSource{in.file, in.cameraIndex, in.cameraWidth, in.cameraHeight};
}

}  // namespace tarvel::gui
