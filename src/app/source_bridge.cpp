/*
 * Each public class here owns one backend object through its Impl and forwards calls to it. Camera
 * passes calls straight through, VideoFile also unpacks the frame it reads, and Recorder
 * translates the metadata on the way in and again on the way back. A capture's CaptureMeta thus
 * becomes an UploadMeta for the worker and returns as a CaptureMeta in the done callback.
 */
#include "app/source_bridge.h"

#include "platform/camera_privacy.h"
#include "record/recorder.h"
#include "source/camera_source.h"
#include "source/file_source.h"

namespace tarvel::appbridge {

namespace {

// Copies field by field, so a field added to CaptureMeta must be added here and in fromUploadMeta.
// If either is forgotten, the code still compiles and the callback receives that field's default
// value.
record::UploadMeta toUploadMeta(const CaptureMeta& m) {
    record::UploadMeta u;
    u.source = m.source;
    u.outcome = m.outcome;
    u.decodedUin = m.decodedUin;
    u.contentType = m.contentType;
    u.isVideo = m.isVideo;
    u.durationMs = m.durationMs;
    u.clipId = m.clipId;
    u.detectorConfidence = m.detectorConfidence;
    return u;
}

CaptureMeta fromUploadMeta(const record::UploadMeta& u) {
    CaptureMeta m;
    m.source = u.source;
    m.outcome = u.outcome;
    m.decodedUin = u.decodedUin;
    m.contentType = u.contentType;
    m.isVideo = u.isVideo;
    m.durationMs = u.durationMs;
    m.clipId = u.clipId;
    m.detectorConfidence = u.detectorConfidence;
    return m;
}

}  // namespace

struct Camera::Impl {
    source::CameraSource source;
};

Camera::Camera() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to destroy
// it. The destructors of VideoFile and Recorder follow the same rule.
Camera::~Camera() = default;
bool Camera::open(int index, int width, int height) { return impl_->source.open(index, width, height); }
void Camera::close() { impl_->source.close(); }
bool Camera::read(cv::Mat& out) { return impl_->source.read(out); }
bool Camera::isOpen() { return impl_->source.isOpen(); }
int Camera::index() { return impl_->source.index(); }
int Camera::width() { return impl_->source.width(); }
int Camera::height() { return impl_->source.height(); }
void Camera::setGrabbing(bool on) { impl_->source.setGrabbing(on); }
void Camera::setExposure(double value) { impl_->source.setExposure(value); }
double Camera::exposure() { return impl_->source.exposure(); }
bool Camera::pollHardwareSnap() { return impl_->source.pollHardwareSnap(); }
bool Camera::hasHardwareSnap() { return impl_->source.hasHardwareSnap(); }
std::vector<source::CameraDeviceInfo> Camera::list() { return source::CameraSource::listCameras(); }
std::vector<source::CameraDeviceInfo> Camera::listFast() { return source::CameraSource::listCamerasFast(); }

int queryCameraPrivacy() { return platform::queryCameraPrivacy(); }

struct VideoFile::Impl {
    explicit Impl(const std::string& path) : source(path) {}
    source::FileSource source;
};

VideoFile::VideoFile(const std::string& path) : impl_(std::make_unique<Impl>(path)) { impl_->source.setLoop(true); }
VideoFile::~VideoFile() = default;

bool VideoFile::read(cv::Mat& out) {
    source::Frame frame;
    // A successful read without an image also counts as a failure, and out keeps its previous
    // content in both cases.
    if (!impl_->source.read(frame) || !frame.image) return false;
    // Assigning a cv::Mat shares the pixel buffer instead of copying it. A caller that wants to
    // draw on the frame while another Mat refers to it must clone it first.
    out = *frame.image;
    return true;
}

void VideoFile::close() { impl_->source.close(); }

struct Recorder::Impl {
    explicit Impl(RecorderDone done)
        : worker(record::makeOpenCvSink(),
                 [done = std::move(done)](const std::string& path, const record::UploadMeta& meta, bool ok) {
                     // Calling an empty std::function throws, so a Recorder built without a
                     // callback just drops the notification.
                     if (done) done(path, fromUploadMeta(meta), ok);
                 }) {}
    record::RecorderWorker worker;
};

Recorder::Recorder(RecorderDone done) : impl_(std::make_unique<Impl>(std::move(done))) {}
Recorder::~Recorder() = default;
void Recorder::start() { impl_->worker.start(); }
void Recorder::open(uint64_t clipId, const std::string& path, int width, int height, double fps) {
    impl_->worker.open(clipId, path, width, height, fps);
}
void Recorder::write(const cv::Mat& frame) { impl_->worker.write(frame); }
void Recorder::close(const std::string& path, const CaptureMeta& meta, bool discard) {
    impl_->worker.close(path, toUploadMeta(meta), discard);
}
void Recorder::imwrite(const std::string& path, const cv::Mat& image, const CaptureMeta& meta) {
    impl_->worker.imwrite(path, image, toUploadMeta(meta));
}
uint64_t Recorder::takeFailedOpenClip() { return impl_->worker.takeFailedOpenClip(); }
void Recorder::stop() { impl_->worker.stop(); }

}  // namespace tarvel::appbridge
