// The camera source's native path (worker, hand-shake, exposure requests, close during open)
// driven by a scripted device in place of the V4L2 capture.
#include "source/camera_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/camera_list.h"
#include "source/native_device.h"
#include "source/video_fixture.h"

#include <opencv2/videoio.hpp>

using namespace tarvel::source;
using Clock = std::chrono::steady_clock;

namespace {

// What the scripted device saw; shared with the test, outliving the device.
struct DeviceLog {
    // The scripted device's methods take this lock around the four plain fields below, since the
    // source's worker and the test thread both reach them. The helpers that return a value lock it
    // themselves, so don't call them while holding it: a std::mutex can't be locked twice by one
    // thread.
    std::mutex mu;
    std::vector<double> exposures;
    std::deque<cv::Mat> frames;
    bool armed = true;
    int presses = 0;
    // Devices built minus devices destroyed, so 0 proves that nothing still owns one. The other
    // counter only grows, which tells "never opened" apart from "opened and released".
    std::atomic<int> alive{0};
    std::atomic<int> opened{0};

    // Gives 0.0 before the first request. The tests wait for negative values, so an empty list
    // can't pass for a match.
    double lastExposure() {
        std::lock_guard<std::mutex> lock(mu);
        return exposures.empty() ? 0.0 : exposures.back();
    }
    std::size_t exposureCount() {
        std::lock_guard<std::mutex> lock(mu);
        return exposures.size();
    }
};

// Stands in for a capture device: frames and button presses come out of the shared log, and what
// the source asks of the device goes into it. The log is shared ownership, so the test can still
// read the counters after the source has destroyed the device.
class ScriptedDevice final : public NativeDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {
        ++log_->alive;
        ++log_->opened;
    }
    ~ScriptedDevice() override { --log_->alive; }
    // Deliberately not the size the tests ask for, so that a width of 64 can only have come from
    // the device.
    int width() const override { return 64; }
    int height() const override { return 48; }
    std::string fourcc() const override { return "YUYV"; }
    double fps() const override { return 30.0; }
    void setArmed(bool on) override {
        std::lock_guard<std::mutex> lock(log_->mu);
        log_->armed = on;
    }
    // Returns at once when the queue is empty instead of waiting for a frame. The assignment
    // shares the pixels and the pop drops the queue's reference, so the caller's image keeps the
    // data alive.
    bool readFrame(cv::Mat& out) override {
        std::lock_guard<std::mutex> lock(log_->mu);
        if (log_->frames.empty()) return false;
        out = log_->frames.front();
        log_->frames.pop_front();
        return true;
    }
    // Records each request in arrival order, so a test can check both the last value and that
    // nothing arrived. The readback is a fixed 0 whatever was asked.
    int setExposure(double v, bool, long* actual) override {
        std::lock_guard<std::mutex> lock(log_->mu);
        log_->exposures.push_back(v);
        *actual = 0;
        return 0;
    }
    bool hasButton() const override { return true; }
    // Folds the presses since the last call into one: with presses at 2 the first call returns
    // true and the second false.
    bool takeButtonPress() override {
        std::lock_guard<std::mutex> lock(log_->mu);
        const bool p = log_->presses > 0;
        log_->presses = 0;
        return p;
    }

private:
    std::shared_ptr<DeviceLog> log_;
};

// Polls every 2 ms until the predicate holds or the limit passes. It asks once more after the
// deadline, so a condition that came true during the last sleep still counts. The predicate runs
// many times, so its side effects must bear repeating.
template <class Pred>
bool waitUntil(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (p()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

class CameraSourceNative : public ::testing::Test {
protected:
    // Clears settings that the developer's shell may carry, since they would change the backend or
    // the exposure under test. The listed node has a path that doesn't exist, so a fallback to
    // OpenCV can't end up on a real camera of the machine.
    void SetUp() override {
        ::unsetenv("TARVEL_CAM_BACKEND");
        ::unsetenv("TARVEL_CAM_NO_EXPOSURE");
        ::unsetenv("TARVEL_CAM_EXPOSURE");
        lister = [] {
            tarvel::platform::VideoNode n;
            n.number = 0;
            n.devPath = "/nonexistent/ledra-test-video0";
            n.stablePath = n.devPath;
            n.name = "Scripted camera";
            return std::vector<tarvel::platform::VideoNode>{n};
        };
    }
    // The seams are set through free functions and outlast the fixture. Left in place, a later
    // test could run an opener that refers to this destroyed object.
    void TearDown() override {
        setNativeSeamsForTesting(nullptr, nullptr);
        setOpenCvApiForTesting(0);
        ::unsetenv("TARVEL_CAM_BACKEND");
    }

    // The OpenCV backend reads a clip in place of a camera node.
    void useClipForOpenCv(const std::string& clip) {
        // Captures the path by value because the lister runs long after this call. Call this
        // before useOpener, which hands over the lister as it stands at that moment.
        lister = [clip] {
            tarvel::platform::VideoNode n;
            n.number = 0;
            n.devPath = clip;
            n.stablePath = clip;
            n.name = "Clip camera";
            return std::vector<tarvel::platform::VideoNode>{n};
        };
        setOpenCvApiForTesting(cv::CAP_FFMPEG);
    }

    // An opener that returns a device at once, or after `gate` opens (or the open is cancelled).
    void useOpener(std::function<std::unique_ptr<NativeDevice>(const NativeOpenRequest&)> opener) {
        setNativeSeamsForTesting(std::move(opener), lister);
    }

    std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
    CaptureNodeLister lister;
};

}  // namespace

// Walks one native session from open to close: properties, frames, button, grabbing, release. The
// opener also checks that index 0 was turned into the listed node's path and that the asked width
// reached the request.
TEST_F(CameraSourceNative, DeliversFramesGrabbingAndButton) {
    useOpener([this](const NativeOpenRequest& r) {
        EXPECT_EQ(r.devPath, "/nonexistent/ledra-test-video0");
        EXPECT_EQ(r.width, 640);
        return std::make_unique<ScriptedDevice>(log);
    });
    CameraSource cam;
    ASSERT_TRUE(cam.open(0, 640, 480));
    EXPECT_EQ(cam.backend(), CameraBackend::native);
    EXPECT_EQ(cam.index(), 0);
    EXPECT_EQ(cam.width(), 64);
    EXPECT_EQ(cam.format().fourcc, "YUYV");
    EXPECT_TRUE(cam.hasHardwareSnap());
    cv::Mat out;
    EXPECT_FALSE(cam.read(out));  // no frame yet
    {
        std::lock_guard<std::mutex> lock(log->mu);
        log->frames.push_back(cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)));
        // Two presses before the first poll must come out as one snap, so the second poll below
        // returns false.
        log->presses = 2;
    }
    ASSERT_TRUE(cam.read(out));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
    EXPECT_FALSE(cam.read(out));
    EXPECT_TRUE(cam.pollHardwareSnap());
    EXPECT_FALSE(cam.pollHardwareSnap());
    // The flag is checked right after the call, so setGrabbing must have reached the device before
    // it returns.
    cam.setGrabbing(false);
    EXPECT_FALSE(log->armed);
    cam.setGrabbing(true);
    EXPECT_TRUE(log->armed);
    cam.close();
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.index(), -1);
    EXPECT_EQ(log->alive.load(), 0);  // the worker closed the device
    EXPECT_FALSE(cam.hasHardwareSnap());
}

// Holds the open inside the opener while the exposure changes twice, then lets it finish. The
// requests have no device to go to yet, so the source must keep the newest and apply it once there
// is one.
TEST_F(CameraSourceNative, ExposureChangedDuringOpenIsApplied) {
    std::atomic<bool> gate{false};
    std::atomic<bool> entered{false};
    useOpener([&](const NativeOpenRequest&) {
        entered = true;
        waitUntil([&] { return gate.load(); });
        return std::make_unique<ScriptedDevice>(log);
    });
    CameraSource cam;
    std::atomic<bool> ok{false};
    std::thread opener([&] { ok = cam.open(0, 640, 480); });
    // Without this wait the requests could run before the open has started, and the test would no
    // longer cover the case it is for.
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    cam.setExposure(-7);  // while the open is still running: never blocks, never lost
    cam.setExposure(-8);
    gate = true;
    opener.join();
    ASSERT_TRUE(ok.load());
    // Only the last recorded value is checked: -7 may or may not have reached the device before -8
    // replaced it.
    EXPECT_TRUE(waitUntil([&] { return log->lastExposure() == -8.0; }));
    cam.setExposure(-3);  // after the open: the worker applies it
    EXPECT_TRUE(waitUntil([&] { return log->lastExposure() == -3.0; }));
    cam.close();
}

TEST_F(CameraSourceNative, ExposureRequestsStormAlwaysEndOnTheLastValue) {
    useOpener([this](const NativeOpenRequest&) { return std::make_unique<ScriptedDevice>(log); });
    CameraSource cam;
    ASSERT_TRUE(cam.open(0, 640, 480));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        cv::Mat m;
        while (!stop) {
            cam.read(m);  // keeps the source mutex busy, so many requests find it taken
            cam.isOpen();
        }
    });
    // Cycles through -0.5 to -12.5 in whole steps, so neighbouring requests differ. The final
    // -6.25 is not in that series, and seeing it last proves that the last request won and not an
    // equal earlier one.
    for (int i = 1; i <= 400; ++i) cam.setExposure(-static_cast<double>(i % 13) - 0.5);
    cam.setExposure(-6.25);
    // The reader ends before the wait starts, so the last value must get through without further
    // reads to carry it along.
    stop = true;
    reader.join();
    EXPECT_TRUE(waitUntil([&] { return log->lastExposure() == -6.25; }));
    cam.close();
}

TEST_F(CameraSourceNative, NoExposureSwitchLeavesTheDeviceAlone) {
    ::setenv("TARVEL_CAM_NO_EXPOSURE", "yes", 1);
    useOpener([this](const NativeOpenRequest&) { return std::make_unique<ScriptedDevice>(log); });
    CameraSource cam;
    ASSERT_TRUE(cam.open(0, 640, 480));
    cam.setExposure(-4);
    // That nothing happens can only be shown by waiting: this gives the worker time to pass on a
    // request it should have dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(log->exposureCount(), 0u);
    cam.close();
    ::unsetenv("TARVEL_CAM_NO_EXPOSURE");
}

// Closes the source while its open is stuck in the opener, in two rounds: the driver gives up once
// cancelled, or it still hands over a device. In the second round the device arrives at a source
// that is already closed, and it must be destroyed, not adopted.
TEST_F(CameraSourceNative, CloseDuringOpenStaysClosedAndReleasesTheDevice) {
    for (bool deviceOpensAnyway : {false, true}) {
        std::atomic<bool> entered{false};
        useOpener([&, deviceOpensAnyway](const NativeOpenRequest& r) -> std::unique_ptr<NativeDevice> {
            entered = true;
            // A slow driver: only the close's cancel ends the wait.
            EXPECT_TRUE(waitUntil([&] { return r.cancel->load(); }, std::chrono::milliseconds(20000)));
            if (deviceOpensAnyway) return std::make_unique<ScriptedDevice>(log);
            return nullptr;
        });
        CameraSource cam;
        // Starts at -1 so that an open that never reported can't be mistaken for a failed one,
        // which gives 0.
        std::atomic<int> result{-1};
        std::thread opener([&] { result = cam.open(0, 640, 480) ? 1 : 0; });
        ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
        const auto t0 = Clock::now();
        cam.close();
        // The opener would wait up to 20 seconds without a cancel, so staying under 5 shows that
        // close signals the open instead of sitting it out.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
        opener.join();
        EXPECT_EQ(result.load(), 0) << deviceOpensAnyway;
        EXPECT_FALSE(cam.isOpen());
        EXPECT_EQ(cam.index(), -1);
        EXPECT_EQ(log->alive.load(), 0) << deviceOpensAnyway;  // nothing left holding the camera
        cv::Mat m;
        EXPECT_FALSE(cam.read(m));
    }
}

TEST_F(CameraSourceNative, SlowOpenLogsWaitingAndFailedNativeFallsBack) {
    useOpener([](const NativeOpenRequest&) -> std::unique_ptr<NativeDevice> {
        // Long enough to pass the 1 s and 2 s notices and short enough to end before the third,
        // which the checks below expect to be absent.
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
        return nullptr;
    });
    CameraSource cam;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(cam.open(0, 640, 480));  // the OpenCV fallback cannot open the missing node either
    // Hides the fixture's device log of the same name; from here on it is the captured text.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[cam] WAITING for v4l2_open 1s"), std::string::npos) << log;
    EXPECT_NE(log.find("[cam] WAITING for v4l2_open 2s"), std::string::npos) << log;
    EXPECT_EQ(log.find("WAITING for v4l2_open 3s"), std::string::npos) << log;
    EXPECT_NE(log.find("falling back to OpenCV"), std::string::npos) << log;
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.index(), -1);
    EXPECT_EQ(cam.width(), 0);
}

TEST_F(CameraSourceNative, ListAndIndexComeFromTheNodeList) {
    useOpener([this](const NativeOpenRequest&) { return std::make_unique<ScriptedDevice>(log); });
    const auto list = CameraSource::listCameras();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Scripted camera");
    CameraSource cam;
    // The lister offers one node, so index 1 must be refused before the opener runs. The counter
    // of opened devices staying at 0 shows that.
    EXPECT_FALSE(cam.open(1, 640, 480));
    EXPECT_EQ(log->opened.load(), 0);
    EXPECT_TRUE(cam.open(0, 640, 480));
    EXPECT_TRUE(cam.open(0, 320, 240));  // reopening replaces the device
    // Two opens succeeded, so a count of 1 means that the first device was destroyed when the
    // second took its place.
    EXPECT_EQ(log->alive.load(), 1);
    cam.close();
    EXPECT_EQ(log->alive.load(), 0);
}

// Runs the OpenCV reader over a clip of 120 numbered frames in place of a camera. The end of the
// clip plays the part of an unplugged device, as each read after it fails.
TEST_F(CameraSourceNative, OpenCvBackendReaderDeliversNewestFramesThenDeclaresLoss) {
    tarvel::testing::TempDir dir;
    const std::string clip = dir.file("cam.avi");
    ASSERT_TRUE(tarvel::testing::writeNumberedClip(clip, 120));
    useClipForOpenCv(clip);
    useOpener([](const NativeOpenRequest&) { return nullptr; });  // native fails: OpenCV takes over
    CameraSource cam;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(cam.open(0, 640, 480));
    EXPECT_EQ(cam.backend(), CameraBackend::opencv);
    // The clip's own width, not the 640 asked for.
    EXPECT_EQ(cam.width(), 320);
    EXPECT_EQ(cam.format().fourcc, "MJPG");
    cam.setExposure(-6);  // the running reader applies it before its next read
    int last = 0, frames = 0;
    cv::Mat m;
    // Frames arrive newest first, in order, until the clip ends and the reader gives up (a starved
    // test thread may see the loss before the last frame, so reaching 120 is not required).
    waitUntil([&] {
        while (cam.read(m)) {
            const int n = tarvel::testing::frameNumber(m);
            // Strictly greater rules out repeats and steps back but allows gaps, since the reader
            // may replace a frame before the test fetches it. Frame numbers start at 1, so the
            // initial 0 lets the first one pass.
            EXPECT_GT(n, last);
            EXPECT_TRUE(m.isContinuous());
            last = n;
            ++frames;
        }
        return last == 120;
    }, std::chrono::milliseconds(3000));
    // 30 failures at 5 ms make about 150 ms; the rest is margin for a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 30 failed reads, 5 ms apart
    EXPECT_FALSE(cam.read(m));
    EXPECT_TRUE(cam.isOpen());  // lost, but open until closed
    cam.close();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(frames, 0);
    EXPECT_NE(log.find("falling back to OpenCV"), std::string::npos) << log;
    EXPECT_NE(log.find("[cam] setExposure(-6.000) -> readback="), std::string::npos) << log;
    EXPECT_NE(log.find("[cam] OpenCV reader: 30 read failures in a row — device lost"), std::string::npos);
    // Searching again from one character past the first match proves that the loss is logged once
    // and not on each further failed read.
    const auto lost = log.find("device lost");
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_EQ(log.find("device lost", lost + 1), std::string::npos) << log;
    EXPECT_FALSE(cam.isOpen());
}

TEST_F(CameraSourceNative, OpenCvBackendDropsFramesWhileNotGrabbing) {
    tarvel::testing::TempDir dir;
    const std::string clip = dir.file("cam.avi");
    ASSERT_TRUE(tarvel::testing::writeNumberedClip(clip, 60));
    useClipForOpenCv(clip);
    ::setenv("TARVEL_CAM_BACKEND", "opencv", 1);
    useOpener([](const NativeOpenRequest&) -> std::unique_ptr<NativeDevice> {
        // Reaching this opener at all fails the test, even if the open would then succeed through
        // the fallback.
        ADD_FAILURE() << "the override skips the native backend";
        return nullptr;
    });
    CameraSource cam;
    cam.setGrabbing(false);
    ASSERT_TRUE(cam.open(0, 640, 480));
    // Switched off on both sides of the open, so the check doesn't depend on whether opening
    // resets the flag.
    cam.setGrabbing(false);
    cv::Mat m;
    // The predicate is the read itself, so a single delivered frame within the half second ends
    // the wait with true and fails the test.
    EXPECT_FALSE(waitUntil([&] { return cam.read(m); }, std::chrono::milliseconds(500)));
    cam.close();
}
