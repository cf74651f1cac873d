/*
 * Plays short numbered clips through FakeCamera, directly and behind CameraSource, and checks
 * pacing, looping, the trigger file, grabbing and closing. The fixture writes a clip and describes
 * the camera through environment variables, so a test must change them before it opens the camera
 * or builds the source. The player runs on its own clock, so reads are polled and the number drawn
 * in a frame tells which one arrived. Timing bounds are loose on the side where a slow machine
 * could break them.
 */
#include "source/fake_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "source/camera_source.h"
#include "source/video_fixture.h"

using tarvel::source::CameraBackend;
using tarvel::source::CameraSource;
using tarvel::source::FakeCamera;
using tarvel::source::fakeCameraPeriodNs;
using namespace tarvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // A null value removes the variable. The old state is saved before the change, because
    // afterwards it could no longer be read.
    void set(const char* name, const char* value) {
        remember(name);
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back a variable that was set, even to an empty string, and removes one that was not.
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old.first) {
                ::setenv(name.c_str(), old.second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        // Keeps the first saved state only. A test that sets the frame rate after SetUp did would
        // otherwise save the fixture's value and restore that one.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        // The flag tells an unset variable from an empty one, which the string alone can't. The
        // value is copied because getenv's pointer may not survive a later setenv.
        saved_[name] = {v != nullptr, v ? v : ""};
    }
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// Polls `read` until a frame comes or the deadline passes.
template <class ReadFn>
bool nextFrame(ReadFn read, cv::Mat& out, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    // There is no last try after the deadline, so with a limit of 200 ms a false means that the
    // polls within that time found nothing.
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (read(out)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Sets up a camera at 20 frames per second, one each 50 ms, from a clip recorded at 25. The rates
// differ so that a test can tell the configured one from the clip's own.
class FakeCameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        clip = dir.file("fake.avi");
        ASSERT_TRUE(writeNumberedClip(clip, kFrames, 320, 240, 25));
        env.set("TARVEL_CAM_FAKE_VIDEO", clip.c_str());
        env.set("TARVEL_CAM_FAKE_FPS", "20");
        trigger = dir.file("snap.trigger");
        env.set("TARVEL_CAM_FAKE_SNAP_FILE", trigger.c_str());
    }
    // Few enough for quick looping: six frames at 20 per second take 300 ms.
    static constexpr int kFrames = 6;
    TempDir dir;
    // Declared after the folder and so destroyed before it: the variables are restored while the
    // files they name still exist.
    EnvGuard env;
    std::string clip;
    std::string trigger;
};

}  // namespace

TEST(FakeCameraPeriod, NeverZeroNeverOverflowing) {
    const struct {
        double fps;
        long long ns;
    } cases[] = {
        {30.0, 33333333},
        {240.0, 4166666},
        {241.0, 33333333},   // above 240 plays at 30
        {500.0, 33333333},
        {0.0, 33333333},
        {-5.0, 33333333},
        {std::nan(""), 33333333},
        {std::numeric_limits<double>::infinity(), 33333333},
        {0.5, 2000000000},
        {1e-300, 1000000000000000000},  // clamped, not undefined
        {std::numeric_limits<double>::denorm_min(), 1000000000000000000},
    };
    // Periods are cut, not rounded: 1e9 / 240 is 4166666.67 and gives 4166666. For 1e-300 the
    // quotient would be 1e309, more than a double holds, hence the cap of 1e18, which still fits a
    // 64-bit integer.
    for (const auto& c : cases) EXPECT_EQ(fakeCameraPeriodNs(c.fps), c.ns) << c.fps;
}

// A late reader (a loaded machine) finds newer frames stored and the older ones gone, as with a real
// camera; what holds whatever the scheduling: the clip's frames come in order, looping, none twice,
// and the player never outruns its rate, so between two reads at most elapsed/period + 1 frames
// were played (a frame seen again would need a whole loop's time between the reads).
TEST_F(FakeCameraTest, DeliversEveryFrameInOrderAndLoops) {
    // Slows the player to one frame per 100 ms, which gives the test thread more room to catch
    // each number.
    env.set("TARVEL_CAM_FAKE_FPS", "10");
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_TRUE(cam.running());
    EXPECT_EQ(cam.width(), 320);
    EXPECT_EQ(cam.height(), 240);
    EXPECT_DOUBLE_EQ(cam.fps(), 10.0);
    const auto period = std::chrono::nanoseconds(fakeCameraPeriodNs(cam.fps()));
    const auto read = [&](cv::Mat& m) { return cam.read(m); };
    cv::Mat img;
    auto askedAt = Clock::now();
    ASSERT_TRUE(nextFrame(read, img));
    int previous = frameNumber(img);
    ASSERT_GE(previous, 1);
    ASSERT_LE(previous, kFrames);
    std::set<int> seen{previous};
    int loops = 0;
    // Runs until all six numbers were seen and the clip wrapped twice. The cap of 200 reads ends
    // the test if a frame never shows up.
    for (int reads = 0; reads < 200 && (seen.size() < static_cast<std::size_t>(kFrames) || loops < 2); ++reads) {
        // The window runs from before the previous request to after this frame came. Taking the
        // widest span means that a delay in the test thread can only raise the allowance and not
        // cause a false failure.
        const auto previousAskedAt = askedAt;
        askedAt = Clock::now();
        ASSERT_TRUE(nextFrame(read, img));
        const auto gotAt = Clock::now();
        const int number = frameNumber(img);
        ASSERT_GE(number, 1);
        ASSERT_LE(number, kFrames);
        // Distance forward around the loop: from 5 to 2 it is (2 - 5 + 6) % 6 = 3, for frames 6, 1
        // and 2.
        const int step = (number - previous + kFrames) % kFrames;
        const int played = step == 0 ? kFrames : step;  // the same number again: a whole loop at least
        const double periods = std::chrono::duration<double>(gotAt - previousAskedAt) / period;
        EXPECT_LE(played, periods + 1.0) << "frame " << number << " after " << previous;
        // Passing the last frame means a wrap: 5 + 3 = 8 is over 6, while 5 + 1 = 6 just reaches
        // the end.
        if (previous + played > kFrames) ++loops;
        seen.insert(number);
        previous = number;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFrames));
    EXPECT_GE(loops, 2);
}

TEST_F(FakeCameraTest, HoldsItsRateWithoutBursts) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    int frames = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < end) {
        cv::Mat m;
        if (cam.read(m)) ++frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One second holds 20 periods plus the frame due at the start, which makes 21; one more is
    // allowed for timing at the edges. A player that caught up missed frames in a burst would
    // exceed this.
    EXPECT_LE(frames, 22);  // 20 per second, the first one due at once
    EXPECT_GE(frames, 5);
}

// Zero, negative and unreadable values fall back to the clip's own 25. A number above 240 is
// treated differently and gives 30, while 240 itself is still accepted.
TEST_F(FakeCameraTest, RateFromTheEnvironment) {
    const struct {
        const char* value;
        double fps;
    } cases[] = {{"0", 25.0}, {"-3", 25.0}, {"abc", 25.0}, {"500", 30.0}, {"240", 240.0}, {"12.5", 12.5}};
    for (const auto& c : cases) {
        env.set("TARVEL_CAM_FAKE_FPS", c.value);
        FakeCamera cam;
        ASSERT_TRUE(cam.open()) << c.value;
        EXPECT_DOUBLE_EQ(cam.fps(), c.fps) << c.value;
    }
}

TEST_F(FakeCameraTest, TriggerFileIsOnePressEach) {
    std::ofstream(trigger) << "old";
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_FALSE(std::filesystem::exists(trigger));  // left over from before: not a press
    EXPECT_FALSE(cam.pollSnap());
    // An empty file is enough: its presence is the press, not its content. The poll removes it,
    // which is why the next poll returns false.
    std::ofstream(trigger) << "";
    EXPECT_TRUE(cam.pollSnap());
    EXPECT_FALSE(std::filesystem::exists(trigger));
    EXPECT_FALSE(cam.pollSnap());
}

// Takes away the explicit trigger path and the variables from which a default one could be built.
// The camera must still open, and the poll must simply report no press.
TEST_F(FakeCameraTest, NoTriggerWithoutFileOrDataFolder) {
    env.set("TARVEL_CAM_FAKE_SNAP_FILE", nullptr);
    env.set("APPDATA", nullptr);
    env.set("XDG_CONFIG_HOME", nullptr);
    env.set("HOME", nullptr);
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    EXPECT_FALSE(cam.pollSnap());
}

TEST_F(FakeCameraTest, GrabbingOffDropsAndPauses) {
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    cv::Mat img;
    ASSERT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));
    // Longer than the 50 ms period, so a frame is waiting when grabbing goes off. The reads below
    // must not return it, nor one played during the following 200 ms, which span four periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a frame is stored meanwhile
    cam.setGrabbing(false);
    EXPECT_FALSE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img, std::chrono::milliseconds(200)));
    cam.setGrabbing(true);
    EXPECT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));
}

// Turning grabbing off while the player decodes a frame (big frames at a high rate: it nearly always
// is) must not let that frame land afterwards.
TEST_F(FakeCameraTest, NoFrameLandsAfterGrabbingIsOff) {
    const std::string big = dir.file("big.avi");
    ASSERT_TRUE(writeNumberedClip(big, 8, 1920, 1080, 25));
    env.set("TARVEL_CAM_FAKE_VIDEO", big.c_str());
    env.set("TARVEL_CAM_FAKE_FPS", "240");
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    cv::Mat img;
    // Repeats the switch because each round catches the player at a different point of its decode.
    for (int round = 0; round < 30; ++round) {
        cam.setGrabbing(true);
        ASSERT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));
        cam.setGrabbing(false);
        // Gives a decode in progress time to finish and try to store its frame; reading at once
        // could miss a late arrival.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(cam.read(img)) << "round " << round;
    }
}

// At 0.1 frames per second the player waits 10 seconds between frames. Closing within 3 shows that
// close wakes it and doesn't wait for the next frame.
TEST_F(FakeCameraTest, CloseDuringLongPeriodIsPrompt) {
    env.set("TARVEL_CAM_FAKE_FPS", "0.1");
    FakeCamera cam;
    ASSERT_TRUE(cam.open());
    cv::Mat img;
    ASSERT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));  // the first is due at once
    const auto t0 = Clock::now();
    cam.close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_FALSE(cam.running());
    EXPECT_EQ(cam.width(), 0);
}

TEST_F(FakeCameraTest, MissingOrBadVideoFailsOpen) {
    // Two ways to have no clip: the variable is unset, or it names a file that doesn't exist. Both
    // must make open return false, not throw.
    env.set("TARVEL_CAM_FAKE_VIDEO", nullptr);
    FakeCamera a;
    EXPECT_FALSE(a.open());
    env.set("TARVEL_CAM_FAKE_VIDEO", dir.file("missing.avi").c_str());
    FakeCamera b;
    EXPECT_FALSE(b.open());
    EXPECT_FALSE(b.running());
}

// Selects the fake through the backend variable and repeats the main steps through CameraSource.
// This covers the forwarding of frames, snaps and size, and the return to index -1 and width 0
// after a close.
TEST_F(FakeCameraTest, CameraSourcePlaysTheFakeCamera) {
    env.set("TARVEL_CAM_BACKEND", "fake");
    const auto list = CameraSource::listCameras();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "TARVEL Fake Camera (Snap)");
    EXPECT_EQ(list[0].path, "fake://tarvel/snap-camera-0");
    EXPECT_FALSE(list[0].isWebcam);
    EXPECT_FALSE(list[0].isVirtual);

    CameraSource cam;
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.index(), -1);
    // The asked size has no effect on the fake: the source reports the clip's 320.
    ASSERT_TRUE(cam.open(0, 1280, 720));
    EXPECT_EQ(cam.backend(), CameraBackend::fake);
    EXPECT_EQ(cam.width(), 320);
    EXPECT_TRUE(cam.hasHardwareSnap());
    cv::Mat img;
    ASSERT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));
    EXPECT_EQ(img.type(), CV_8UC3);
    EXPECT_FALSE(cam.pollHardwareSnap());
    std::ofstream(trigger) << "";
    EXPECT_TRUE(cam.pollHardwareSnap());
    EXPECT_FALSE(cam.pollHardwareSnap());
    cam.setExposure(-7);  // the fake camera ignores it, but the value is kept
    EXPECT_DOUBLE_EQ(cam.exposure(), -7);
    cam.close();
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.index(), -1);
    EXPECT_EQ(cam.width(), 0);
    EXPECT_FALSE(cam.read(img));
    // A second close on a closed source must do nothing.
    cam.close();
}

TEST_F(FakeCameraTest, MixedCaseBackendIsNotTheFake) {
    env.set("TARVEL_CAM_BACKEND", "Fake");
    // The machine may have real cameras or none, so the test can only demand that the fake one is
    // not among them.
    for (const auto& info : CameraSource::listCameras()) EXPECT_NE(info.path, "fake://tarvel/snap-camera-0");
    EXPECT_FALSE(CameraSource::parseBackendOverride().skipNative);
    env.set("TARVEL_CAM_BACKEND", "OpenCV");
    EXPECT_FALSE(CameraSource::parseBackendOverride().skipNative);
    // Names count in all lower or all upper case; the mixed spellings above are ignored as if no
    // override were set.
    for (const char* v : {"opencv", "OPENCV", "msmf", "MSMF"}) {
        env.set("TARVEL_CAM_BACKEND", v);
        EXPECT_TRUE(CameraSource::parseBackendOverride().skipNative) << v;
    }
}

TEST_F(FakeCameraTest, CloseRacingOpenNeverLeavesAHalfOpenSource) {
    env.set("TARVEL_CAM_BACKEND", "fake");
    for (int round = 0; round < 20; ++round) {
        CameraSource cam;
        std::atomic<bool> opened{false};
        std::thread opener([&] { opened = cam.open(0, 640, 480); });
        // Delays the close by 0 to 5.7 ms over the 20 rounds, so that it falls before, inside and
        // after the open on different runs. Both outcomes are allowed, but the source's answers
        // must then agree with each other.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
        cam.close();
        opener.join();
        // Either the close came first (and the open then succeeded) or the open ends closed.
        cv::Mat img;
        if (cam.isOpen()) {
            EXPECT_TRUE(opened.load());
            EXPECT_EQ(cam.index(), 0);
            EXPECT_TRUE(nextFrame([&](cv::Mat& m) { return cam.read(m); }, img));
        } else {
            EXPECT_EQ(cam.index(), -1);
            EXPECT_FALSE(cam.read(img));
            EXPECT_FALSE(cam.hasHardwareSnap());
        }
        cam.close();
        EXPECT_FALSE(cam.isOpen());
    }
}

TEST_F(FakeCameraTest, InitialExposureFromTheEnvironment) {
    env.set("TARVEL_CAM_EXPOSURE", "-7.5");
    // The value is taken when the source is built, so each check makes a new one. Text that is no
    // number gives 0.0, which differs from the default of -5.0 for an unset variable.
    EXPECT_DOUBLE_EQ(CameraSource().exposure(), -7.5);
    env.set("TARVEL_CAM_EXPOSURE", "bright");
    EXPECT_DOUBLE_EQ(CameraSource().exposure(), 0.0);
    env.set("TARVEL_CAM_EXPOSURE", nullptr);
    EXPECT_DOUBLE_EQ(CameraSource().exposure(), -5.0);
}
