#pragma once
// Our own V4L2 capture: the camera node opened, its format negotiated (YUY2 at the requested size;
// MJPG at that size when YUY2 is not offered), mmap streaming on a thread of its own that keeps a
// copy of the newest sample, and a first-frame wait so a camera that builds but never streams
// fails the open (and the caller can fall back). Samples are converted only when read.
//
// Every step writes a "[v4l2] +<ms since open> ..." line to standard error, so the last line shows
// where a driver hangs.

#include "platform/exposure_units.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::platform {

// YUY2 (Y0 U Y1 V) to BGR with integer BT.601 studio-range arithmetic. Rows of the sample are
// `stride` bytes apart, rows of `bgr` 3 x width. False (nothing written) for an odd or non-positive
// size, a stride below 2 x width, or a sample shorter than height x stride.
bool convertYuy2ToBgr(const uint8_t* sample, std::size_t sampleBytes, int width, int height, int stride,
                      uint8_t* bgr);

struct V4l2CaptureOptions {
    bool setFormat = true;          // false leaves the node's format as it is
    bool preferMjpeg = false;       // try MJPG at the size before YUY2
    int firstFrameTimeoutMs = 3000;
    bool allowNoFrames = false;     // accept a node that delivered no frame within the wait
    // Polled during the first-frame wait; true gives up the open at once.
    const std::atomic<bool>* cancel = nullptr;
};

enum class SampleKind { None, Bgr, Jpeg };

class V4l2Capture {
public:
    // Null on failure (logged step by step); nothing stays open then.
    static std::unique_ptr<V4l2Capture> open(const std::string& devPath, int width, int height,
                                             const V4l2CaptureOptions& options);
    ~V4l2Capture();  // stops streaming, unmaps and closes
    V4l2Capture(const V4l2Capture&) = delete;
    V4l2Capture& operator=(const V4l2Capture&) = delete;

    int width() const;
    int height() const;
    std::string fourcc() const;  // negotiated format, "YUYV" or "MJPG"
    double fps() const;          // the node's frame interval; 0 when it reports none

    // Samples are stored (on) or dropped; off also drops a pending sample.
    void setArmed(bool on);
    // The newest sample not read yet: a YUY2 sample converted into `bgr` (3 x width x height
    // bytes), or an MJPG sample copied into `jpeg` for the caller to decode. None when there is no
    // new sample or it was refused (short, or not a JPEG for an MJPG stream).
    SampleKind readFrame(std::vector<uint8_t>& bgr, std::vector<uint8_t>& jpeg);
    // The node stopped delivering (unplugged, I/O error).
    bool lost() const;

    // Exposure in log2 seconds with the automatic flag, converted to the node's units. 0 with
    // *actualUnits the value read back, -1 when the node has no exposure control or refused it.
    int setExposure(double log2Seconds, bool automatic, long* actualUnits);

    struct Impl;

private:
    explicit V4l2Capture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The exposure control's range of a node (for the OpenCV backend, which passes values through
// unconverted). False when the node has none or cannot be opened.
bool queryExposureRange(const std::string& devPath, ControlRange* range);

// Writes "[v4l2] +%8.1fms <message>" to standard error (milliseconds since the latest open).
void v4l2Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvel::platform
