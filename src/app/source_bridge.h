#pragma once
// The application's one door to the frame sources and the recorder: the camera, a video file and
// the recorder worker, each behind a small class so that the rest of the application names no
// backend type. Internal to the application folder.

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::source {
struct CameraDeviceInfo;
}

namespace tarvel::appbridge {

// What travels with a finished capture or clip to the upload hand-off.
struct CaptureMeta {
    std::string source;
    std::string outcome;
    std::string decodedUin;
    std::string contentType;
    bool isVideo = false;
    uint64_t durationMs = 0;
    uint64_t clipId = 0;
    float detectorConfidence = -1.f;
};

// Called on the recorder's thread once per finished still or clip; ok is false when it was not
// written completely.
using RecorderDone = std::function<void(const std::string& path, const CaptureMeta& meta, bool ok)>;

class Camera {
public:
    Camera();
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Blocks until the open attempt is over; true when frames can be read. May throw.
    bool open(int index, int width, int height);
    void close();
    bool read(cv::Mat& out);  // the newest frame not yet delivered
    bool isOpen();
    int index();
    int width();
    int height();
    void setGrabbing(bool on);
    void setExposure(double value);
    double exposure();
    bool pollHardwareSnap();
    bool hasHardwareSnap();

    static std::vector<source::CameraDeviceInfo> list();
    static std::vector<source::CameraDeviceInfo> listFast();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Privacy code of the camera (0 none, 1..3 denied).
int queryCameraPrivacy();

// A looping video file.
class VideoFile {
public:
    // Throws std::runtime_error naming the path when the file cannot be opened.
    explicit VideoFile(const std::string& path);
    ~VideoFile();
    VideoFile(const VideoFile&) = delete;
    VideoFile& operator=(const VideoFile&) = delete;

    bool read(cv::Mat& out);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The recorder worker with the OpenCV sink.
class Recorder {
public:
    explicit Recorder(RecorderDone done);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start();
    void open(uint64_t clipId, const std::string& path, int width, int height, double fps);
    void write(const cv::Mat& frame);
    void close(const std::string& path, const CaptureMeta& meta, bool discard);
    void imwrite(const std::string& path, const cv::Mat& image, const CaptureMeta& meta);
    uint64_t takeFailedOpenClip();
    void stop();  // writes everything queued first

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::appbridge
