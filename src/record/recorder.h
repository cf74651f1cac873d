#pragma once
// The recorder: writes video clips and still images on a thread of its own, so the GUI thread never
// waits for the disk. Commands run strictly in order; finished stills and closed clips come back
// through the completion callback with their UploadMeta. Queued images are held under a 32 MiB
// budget: when the disk falls behind, frames are dropped instead of piling up.

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvel::record {

// What travels with a finished file to the upload side; handed back unchanged.
struct UploadMeta {
    std::string source;        // "recording", "screenshot", "decoded_frame", "confidence_hold"
    std::string outcome;       // "decoded", "no_decode", "not_decoded", "confirm", "scanning"
    std::string decodedUin;    // empty when none
    std::string contentType;   // "video/x-msvideo", "image/jpeg", "image/png"
    bool isVideo = false;
    uint64_t durationMs = 0;
    uint64_t clipId = 0;
    float detectorConfidence = -1.0f;  // -1 when none
};

// The writer behind the worker; used on the worker thread only.
class IRecorderSink {
public:
    virtual ~IRecorderSink() = default;
    // Starts a video file of that frame size and rate; true when the writer is open.
    virtual bool open(const std::string& path, int width, int height, double fps) = 0;
    // Appends one frame; nothing when no video is open.
    virtual void write(const cv::Mat& frame) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Writes one still image file; true when written.
    virtual bool imwrite(const std::string& path, const cv::Mat& image) = 0;
};

// MJPG clips through cv::VideoWriter (container from the extension, ".avi"); stills through
// cv::imwrite, JPEG at quality 95 for ".jpg"/".JPG"/".jpeg"/".JPEG".
std::unique_ptr<IRecorderSink> makeOpenCvSink();

// Completion: (path, meta, ok) on the worker thread, once per still (ok = written) and once per
// clip closed with a path and without discard (ok = opened, every frame fitted and was written,
// and the close succeeded).
using RecorderDone = std::function<void(const std::string& path, const UploadMeta& meta, bool ok)>;

class RecorderWorker {
public:
    static constexpr uint64_t kQueueBudgetBytes = 32ull * 1024 * 1024;

    RecorderWorker(std::unique_ptr<IRecorderSink> sink, RecorderDone onDone);
    ~RecorderWorker();  // stop()
    RecorderWorker(const RecorderWorker&) = delete;
    RecorderWorker& operator=(const RecorderWorker&) = delete;

    // Starts the worker thread once.
    void start();
    // Producers: queue a command and return at once; nothing is reported to the caller.
    void open(uint64_t clipId, const std::string& path, int width, int height, double fps = 15.0);
    // An empty frame is ignored; a frame over the budget is dropped and counted.
    void write(const cv::Mat& frame);
    void close(const std::string& path, const UploadMeta& meta, bool discard = false);
    // An empty image is ignored; one over the budget is reported to the callback as failed, in order.
    void imwrite(const std::string& path, const cv::Mat& image, const UploadMeta& meta);
    // The id of the last clip whose writer failed to open (0 = none); taking it resets it.
    uint64_t takeFailedOpenClip();
    // Images refused by the budget so far.
    uint64_t droppedCount() const;
    // Drains everything queued, then ends the thread and closes a clip left open. Later commands
    // are refused silently. May be called more than once.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::record
