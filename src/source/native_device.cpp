/*
 * Joins a V4L2 capture and an optional snapshot button into one NativeDevice. openV4l2Device()
 * turns the environment switches into capture options, opens the capture, then the button, and
 * hands both to V4l2Device, which owns them. After that most calls pass straight through;
 * readFrame() does the real work, bringing raw and JPEG samples to one BGR form.
 */
#include "source/native_device.h"

#include "platform/camera_button.h"
#include "platform/camera_list.h"
#include "platform/v4l2_capture.h"

#include <cstdlib>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

namespace tarvel::source {

namespace {

// TARVEL_DSHOW_* switches: true when set, not empty and not exactly "0".
bool dshowFlag(const char* name) {
    // Any other text counts as on, so "false" and "00" switch the flag on too.
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

platform::V4l2CaptureOptions captureOptions(const std::atomic<bool>* cancel) {
    platform::V4l2CaptureOptions o;
    o.setFormat = !dshowFlag("TARVEL_DSHOW_NO_SETFORMAT");
    const char* subtype = std::getenv("TARVEL_DSHOW_SUBTYPE");
    // Exact, case-sensitive match: "MJPG" leaves the preference off.
    o.preferMjpeg = subtype != nullptr && std::strcmp(subtype, "mjpg") == 0;
    const char* timeout = std::getenv("TARVEL_DSHOW_FRAME_TIMEOUT_MS");
    // atoi takes leading digits and gives 0 for plain text: "2500ms" means 2500, while "abc", "0"
    // and "-5" fall back to 3000.
    const int ms = (timeout != nullptr && timeout[0] != '\0') ? std::atoi(timeout) : 0;
    o.firstFrameTimeoutMs = ms >= 1 ? ms : 3000;
    o.allowNoFrames = dshowFlag("TARVEL_DSHOW_ALLOW_NO_FRAMES");
    o.cancel = cancel;
    return o;
}

class V4l2Device final : public NativeDevice {
public:
    // cap must not be null, since the methods use it unchecked; a null button means a camera
    // without one.
    V4l2Device(std::unique_ptr<platform::V4l2Capture> cap, std::unique_ptr<platform::CameraButton> button)
        : cap_(std::move(cap)), button_(std::move(button)) {}
    int width() const override { return cap_->width(); }
    int height() const override { return cap_->height(); }
    std::string fourcc() const override { return cap_->fourcc(); }
    double fps() const override { return cap_->fps(); }
    void setArmed(bool on) override { cap_->setArmed(on); }
    bool readFrame(cv::Mat& out) override {
        // The returned kind tells which of the two member buffers to use.
        const platform::SampleKind kind = cap_->readFrame(bgr_, jpeg_);
        const int w = cap_->width(), h = cap_->height();
        if (kind == platform::SampleKind::Bgr) {
            // The Mat only wraps bgr_, which is used again on the next call, so the caller gets a
            // clone. The wrap assumes tightly packed rows, w * h * 3 bytes: 921,600 for 640x480.
            out = cv::Mat(h, w, CV_8UC3, bgr_.data()).clone();
            return true;
        }
        if (kind != platform::SampleKind::Jpeg) return false;
        cv::Mat decoded;
        try {
            // Damaged data shows up as an empty picture or an exception; both become a failed
            // read, with out left untouched.
            decoded = cv::imdecode(jpeg_, cv::IMREAD_COLOR);
        } catch (const std::exception&) {
            return false;
        }
        // A picture of another size is not what was negotiated.
        if (decoded.empty() || decoded.cols != w || decoded.rows != h) return false;
        out = decoded;
        return true;
    }
    int setExposure(double log2Seconds, bool automatic, long* actual) override {
        return cap_->setExposure(log2Seconds, automatic, actual);
    }
    bool hasButton() const override { return button_ != nullptr; }
    bool takeButtonPress() override { return button_ && button_->takePress(); }

private:
    std::unique_ptr<platform::V4l2Capture> cap_;
    std::unique_ptr<platform::CameraButton> button_;
    std::vector<uint8_t> bgr_, jpeg_;
};

}  // namespace

std::unique_ptr<NativeDevice> openV4l2Device(const NativeOpenRequest& r) {
    auto cap = platform::V4l2Capture::open(r.devPath, r.width, r.height, captureOptions(r.cancel));
    if (!cap) return nullptr;
    std::unique_ptr<platform::CameraButton> button;
    // Opened after the capture succeeded, so a failed open returns before the button is touched.
    if (!dshowFlag("TARVEL_DSHOW_NO_STILL")) button = platform::CameraButton::openFor(r.usbDevice);
    return std::make_unique<V4l2Device>(std::move(cap), std::move(button));
}

}  // namespace tarvel::source
