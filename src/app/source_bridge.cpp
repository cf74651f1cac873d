#include "app/source_bridge.h"

#include "core/log.h"

#include <opencv2/videoio.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/camera_info.h"

// Until the frame-source and recorder folders provide their classes, the camera reports that it
// cannot open, the recorder refuses every clip and still, and a video file is read directly.

namespace tarvel::appbridge {

namespace {

void logMissingOnce(std::atomic<bool>& logged, const char* what) {
    if (!logged.exchange(true)) tarvel::logf("[App] %s is not available in this build\n", what);
}

std::atomic<bool> cameraLogged{false};
std::atomic<bool> recorderLogged{false};

}  // namespace

struct Camera::Impl {
    std::atomic<double> exposure{-5.0};
};

Camera::Camera() : impl_(std::make_unique<Impl>()) {}
Camera::~Camera() = default;
bool Camera::open(int, int, int) {
    logMissingOnce(cameraLogged, "camera capture");
    return false;
}
void Camera::close() {}
bool Camera::read(cv::Mat&) { return false; }
bool Camera::isOpen() { return false; }
int Camera::index() { return -1; }
int Camera::width() { return 0; }
int Camera::height() { return 0; }
void Camera::setGrabbing(bool) {}
void Camera::setExposure(double value) { impl_->exposure.store(value); }
double Camera::exposure() { return impl_->exposure.load(); }
bool Camera::pollHardwareSnap() { return false; }
bool Camera::hasHardwareSnap() { return false; }
std::vector<source::CameraDeviceInfo> Camera::list() { return {}; }
std::vector<source::CameraDeviceInfo> Camera::listFast() { return {}; }

int queryCameraPrivacy() { return 0; }

struct VideoFile::Impl {
    std::mutex mutex;
    cv::VideoCapture capture;
    bool closed = false;
};

VideoFile::VideoFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
    const std::filesystem::path p(path);
    std::error_code ec;
    // Paths reach us from other programs through the daemon: only a regular file named by its full
    // path opens, never a device, a pipe, a URL or a capture pipeline text.
    const bool regular = p.is_absolute() && std::filesystem::is_regular_file(p, ec);
    if (!regular || !impl_->capture.open(path, cv::CAP_FFMPEG))
        throw std::runtime_error("FileSource: failed to open video " + path);
}
VideoFile::~VideoFile() { close(); }

bool VideoFile::read(cv::Mat& out) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return false;
    cv::Mat image;
    try {
        if (!impl_->capture.read(image) || image.empty()) {
            impl_->capture.set(cv::CAP_PROP_POS_FRAMES, 0);
            if (!impl_->capture.read(image) || image.empty()) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    out = image.isContinuous() ? image : image.clone();
    return true;
}

void VideoFile::close() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->capture.release();
}

struct Recorder::Impl {
    std::atomic<uint64_t> failedClip{0};
};

Recorder::Recorder(RecorderDone) : impl_(std::make_unique<Impl>()) {}
Recorder::~Recorder() = default;
void Recorder::start() {}
void Recorder::open(uint64_t clipId, const std::string&, int, int, double) {
    logMissingOnce(recorderLogged, "the recorder");
    impl_->failedClip.store(clipId);
}
void Recorder::write(const cv::Mat&) {}
void Recorder::close(const std::string&, const CaptureMeta&, bool) {}
void Recorder::imwrite(const std::string&, const cv::Mat&, const CaptureMeta&) {
    logMissingOnce(recorderLogged, "the recorder");
}
uint64_t Recorder::takeFailedOpenClip() { return impl_->failedClip.exchange(0); }
void Recorder::stop() {}

}  // namespace tarvel::appbridge
