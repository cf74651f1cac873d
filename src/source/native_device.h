#pragma once
// The camera source's native backend as one object: the V4L2 capture, its MJPG decode and the
// camera's snapshot button. Internal to the frame sources; tests put a scripted device in its place
// to drive the camera source's worker, hand-shake and close paths without hardware.

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::platform {
struct VideoNode;
}

namespace tarvel::source {

class NativeDevice {
public:
    virtual ~NativeDevice() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::string fourcc() const = 0;
    virtual double fps() const = 0;
    // Samples stored (on) or dropped; off drops a pending sample.
    virtual void setArmed(bool on) = 0;
    // The newest sample not read yet as 8-bit BGR of the negotiated size; false when none.
    virtual bool readFrame(cv::Mat& out) = 0;
    // log2 seconds; 0 with *actual (device units) on success, -1 on failure.
    virtual int setExposure(double log2Seconds, bool automatic, long* actual) = 0;
    virtual bool hasButton() const = 0;
    // True once per press (presses between calls merge).
    virtual bool takeButtonPress() = 0;
};

struct NativeOpenRequest {
    std::string devPath;
    std::string usbDevice;
    int width = 0;
    int height = 0;
    const std::atomic<bool>* cancel = nullptr;  // set by close: give up the open
};

using NativeOpener = std::function<std::unique_ptr<NativeDevice>(const NativeOpenRequest&)>;
using CaptureNodeLister = std::function<std::vector<platform::VideoNode>()>;

// The real device: V4L2 capture (TARVEL_DSHOW_* switches applied) and the evdev button. Null when
// the node cannot be opened or does not stream.
std::unique_ptr<NativeDevice> openV4l2Device(const NativeOpenRequest& request);

// Tests only: replace the native opener and the node list (process-wide); empty restores the real ones.
void setNativeSeamsForTesting(NativeOpener opener, CaptureNodeLister lister);
// Tests only: the OpenCV capture API used in place of cv::CAP_V4L2 (0 restores it), so the OpenCV
// backend can be driven by a video file.
void setOpenCvApiForTesting(int api);

}  // namespace tarvel::source
