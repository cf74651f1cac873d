// Camera control and the video-file source.

#include "app/app_state.h"

#include "core/config.h"
#include "core/log.h"

#include <cstdio>
#include <iostream>

#include "app/camera_info.h"

namespace tarvel {

using namespace appdetail;

// Switches the frame source between a camera and a video file and reports which one is in use.
// Opening a camera runs on its own thread so that the slow device call holds no lock; the outcome
// is then recorded under the application mutex, provided the request is still the current one.
// Closing the camera or opening a file raises cameraEpoch, which makes a late open discard itself.
// Changing the source also drops the hold, raises frameGeneration and resets destripe, so nothing
// derived from the old source carries over.
void App::openCamera(int index, int width, int height) {
    State& s = *s_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (cameraOpening_.load() || s.shuttingDown.load()) return;
    // The previous open thread has finished its locked part: it clears cameraOpening_ last.
    if (s.cameraOpenThread.joinable()) s.cameraOpenThread.join();
    cameraOpening_.store(true);
    s.clearHold();
    s.cameraOpen = false;
    s.failedFilePath.clear();
    s.openRequested = true;
    s.cameraIndex = index;
    s.cameraWidth = width;
    s.cameraHeight = height;
    s.openRequestTimeNs = s.nowNs();
    // The thread keeps its own copy of this number. If the request gets 5 and closeCamera() then
    // raises the counter to 6, the thread finds 5 != 6 and discards its camera.
    const uint64_t epoch = ++s.cameraEpoch;
    ++s.frameGeneration;
    s.destripe.reset();
    State* st = &s;
    s.cameraOpenThread = std::thread([this, st, index, width, height, epoch] {
        bool ok = false;
        try {
            // Runs without the application mutex, so other operations go on while the device
            // opens. An exception leaving the thread function would end the process, hence both
            // handlers; ok then stays false.
            ok = st->camera.open(index, width, height);
        } catch (const std::exception& e) {
            logf("[App] camera open EXCEPTION index=%d: %s\n", index, e.what());
        } catch (...) {
            logf("[App] camera open EXCEPTION index=%d: non-std\n", index);
        }
        if (st->shuttingDown.load()) return;
        std::lock_guard<std::mutex> lk(st->mutex);
        if (st->shuttingDown.load()) {
            cameraOpening_.store(false);
            return;
        }
        // A close (or the shutdown) that came in while the device was opening wins: what this
        // thread opened is closed again, and the state it would record is stale.
        if (epoch != st->cameraEpoch || !st->openRequested) {
            if (ok) st->camera.close();
            logf("[App] camera open index=%d finished after a close; not used\n", index);
            cameraOpening_.store(false);
            return;
        }
        st->cameraOpen = ok;
        if (ok) {
            // A camera flagged as blocked keeps its privacy code across a reopen; closeCamera()
            // and openFile() clear that flag.
            if (!cameraBlocked_.load()) privacyState_.store(0);
            st->cameraLost = false;
            st->lostDeviceIndex = -1;
            st->readFailures = 0;
            // The time since the last frame counts from the opening, not from the last frame of an
            // earlier camera.
            st->lastFrameNs = st->nowNs();
            st->prevFrameNs = 0;
            st->frameIntervalEma = 0.0;
            st->zeroFrameCount = 0;
            logf("[App] camera opened: index=%d requested=%dx%d actual=%dx%d\n", index, width, height,
                 st->camera.width(), st->camera.height());
        } else {
            // openRequested stays true after a failure, which is how cameraState() comes to report
            // 3 instead of 0.
            privacyState_.store(appbridge::queryCameraPrivacy());
            logf("[App] camera open FAILED: index=%d privacy=%d\n", index, privacyState_.load());
        }
        // Cleared only once the outcome is recorded: until then cameraState() reports 1 and
        // further openCamera() calls are dropped.
        cameraOpening_.store(false);
    });
}

// Also valid while an open is running. cameraOpening_ is left to the thread, so cameraState()
// keeps reporting 1 until that open returns and is discarded.
void App::closeCamera() {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.recording) s.finishRecording();
    s.clearHold();
    s.camera.close();
    ++s.cameraEpoch;
    s.cameraOpen = false;
    s.openRequested = false;
    s.cameraLost = false;
    cameraBlocked_.store(false);
    s.lostDeviceIndex = -1;
    s.resetCameraCounters();
    privacyState_.store(0);
    s.preview = cv::Mat();
    ++s.frameGeneration;
    s.destripe.reset();
}

// Unlike closeCamera(), this keeps openRequested and the last preview: the camera is still wanted,
// so cameraState() reports 3 and isCameraLost() is true.
void App::markCameraDisconnected() {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // openCamera() clears cameraOpen at once, so a disconnect reported during an open changes
    // nothing.
    if (!s.cameraOpen) return;
    s.lostDeviceIndex = s.camera.index();
    if (s.recording) s.finishRecording();
    s.clearHold();
    s.camera.close();
    s.cameraOpen = false;
    cameraBlocked_.store(false);
    s.cameraLost = true;
    s.resetCameraCounters();
    ++s.frameGeneration;
    s.destripe.reset();
}

int App::cameraState() {
    if (cameraOpening_.load()) return 1;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->cameraOpen) return 2;
    if (s_->openRequested) return 3;
    return 0;
}

bool App::isCameraOpen() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->cameraOpen;
}

bool App::isCameraLost() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->cameraLost;
}

int App::lostDeviceIndex() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->lostDeviceIndex;
}

// The flag is tested again under the mutex because the open may finish while this call waits for
// it. A request made 1,500,000,000 ns ago gives 1500.
int64_t App::cameraOpeningElapsedMs() {
    if (!cameraOpening_.load()) return 0;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!cameraOpening_.load()) return 0;
    return (s_->nowNs() - s_->openRequestTimeNs) / kNsPerMs;
}

int App::cameraPrivacyState() { return privacyState_.load(); }

bool App::isCameraBlocked() { return cameraBlocked_.load(); }

void App::clearCameraBlocked() {
    cameraBlocked_.store(false);
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->zeroFrameCount = 0;
}

void App::setCameraGrabbing(bool on) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the change from off to on restarts the frame timer, so a pause does not count as
    // missing frames and repeated calls with true do not postpone the timing.
    if (on && !s.grabbing) s.lastFrameNs = s.nowNs();
    s.grabbing = on;
    s.camera.setGrabbing(on);
}

std::vector<source::CameraDeviceInfo> App::listCameras() { return appbridge::Camera::list(); }
std::vector<source::CameraDeviceInfo> App::listCamerasFast() { return appbridge::Camera::listFast(); }
void App::setCameraExposure(double value) { s_->camera.setExposure(value); }
double App::cameraExposure() { return s_->camera.exposure(); }
bool App::pollHardwareSnap() { return s_->camera.pollHardwareSnap(); }
bool App::hasHardwareSnap() { return s_->camera.hasHardwareSnap(); }

void App::rememberCamera(const source::CameraDeviceInfo& camera, bool userSelected) {
    try {
        Config cfg = Config::load();
        // Must be worked out before the stored fields are overwritten below. The name decides only
        // when the camera has no path.
        const bool same = camera.path.empty() ? camera.name == cfg.camera_name : camera.path == cfg.camera_id;
        // If the user chose camera A, reopening A with userSelected false keeps the choice, while
        // switching to B with false clears it.
        cfg.camera_user_selected = same ? (userSelected || cfg.camera_user_selected) : userSelected;
        cfg.camera = camera.index;
        cfg.camera_id = camera.path;
        cfg.camera_name = camera.name;
        cfg.save();
    } catch (...) {
        // The camera is then not remembered; the choice still holds for this run.
    }
}

std::pair<std::string, std::string> App::userSelectedCamera() {
    try {
        const Config cfg = Config::load();
        if (cfg.camera_user_selected) return {cfg.camera_id, cfg.camera_name};
    } catch (...) {
    }
    return {};
}

// ---- Video file ------------------------------------------------------------------------------

bool App::openFile(const std::string& path) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.recording) s.finishRecording();
    s.clearHold();
    if (s.cameraOpen) {
        s.camera.close();
        s.cameraOpen = false;
        cameraBlocked_.store(false);
        s.zeroFrameCount = 0;
    }
    // The file replaces the camera: it is no longer wanted, so it reads as closed rather than as
    // failed, and an open still running is dropped when it finishes.
    s.openRequested = false;
    ++s.cameraEpoch;
    // The old file is released before the new one is tried, so a failed open leaves no file
    // playing.
    if (s.fileSource) {
        s.fileSource->close();
        s.fileSource.reset();
        s.fileActive = false;
    }
    ++s.frameGeneration;
    s.destripe.reset();
    try {
        s.fileSource = std::make_unique<appbridge::VideoFile>(path);
    } catch (const std::exception& e) {
        std::cerr << "[App] Failed to open file: " << logText(e.what()) << "\n";
        s.fileActive = false;
        s.failedFilePath = path;
        return false;
    }
    s.fileActive = true;
    s.filePath = path;
    s.failedFilePath.clear();
    std::cerr << "[App] Opened file source: " << logText(path) << "\n";
    return true;
}

void App::closeFile() {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fileSource) {
        s.fileSource->close();
        s.fileSource.reset();
    }
    s.filePath.clear();
    s.fileActive = false;
    s.preview = cv::Mat();
    ++s.frameGeneration;
    s.clearHold();
    s.destripe.reset();
}

bool App::isFileSourceOpen() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->fileActive;
}

// A playing file takes precedence over the camera. A camera that failed to open, was lost, or was
// closed during its opening is not reported, and cameraIndex stays -1.
App::SourceInUse App::sourceInUse() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    const State& s = *s_;
    SourceInUse in;
    if (s.fileActive) {
        in.file = s.filePath;
    } else if (s.cameraOpen || (s.openRequested && cameraOpening_.load())) {
        in.cameraIndex = s.cameraIndex;
        in.cameraWidth = s.cameraWidth;
        in.cameraHeight = s.cameraHeight;
    }
    return in;
}

std::string App::failedFilePath() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->failedFilePath;
}

}  // namespace tarvel
