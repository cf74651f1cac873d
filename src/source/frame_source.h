#pragma once
// The source of numbered, time-stamped frames that the application reads once per tick. The live
// camera is not one of these: it is the CameraSource (camera_source.h).

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>

namespace tarvel::source {

// One delivered frame.
struct Frame {
    std::shared_ptr<cv::Mat> image;  // continuous 8-bit BGR as decoded; shared with whoever keeps it
    int64_t timestampMs = 0;         // milliseconds from the source's construction to this read
    int index = 0;                   // 1 for the first frame delivered, counting on across loops
};

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The next frame; false when there is none (closed, end of file without loop, read error).
    virtual bool read(Frame& out) = 0;
    // Stops the source; later reads fail. A second call does nothing.
    virtual void close() = 0;
    virtual int width() = 0;
    virtual int height() = 0;
    virtual double fps() = 0;
    virtual int frameCount() = 0;
};

}  // namespace tarvel::source
