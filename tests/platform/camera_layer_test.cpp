// The camera layer's pure parts: YUY2 conversion, exposure units, the snapshot button's evdev
// reader and its sysfs lookup, and the camera access check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/camera_button.h"
#include "platform/camera_list.h"
#include "platform/camera_privacy.h"
#include "platform/exposure_units.h"
#include "platform/v4l2_capture.h"

using namespace tarvel::platform;
namespace fs = std::filesystem;

namespace {

// Writes into a tightly packed buffer of 3 bytes per pixel, whatever stride the input has. The
// result of the conversion goes to *ok, so a test must check it before it trusts a pixel.
std::vector<uint8_t> bgrOf(const std::vector<uint8_t>& yuyv, int w, int h, int stride, bool* ok) {
    // 0xEE marks bytes the conversion never wrote; they would show up in the comparisons.
    std::vector<uint8_t> out(static_cast<size_t>(w * h * 3), 0xEE);
    *ok = convertYuy2ToBgr(yuyv.data(), yuyv.size(), w, h, stride, out.data());
    return out;
}

// Holds a small imitation of sysfs and /dev under a fresh temporary folder, so device lookups run
// on known content. tree() hands its paths to the code under test, and the folder goes away with
// the object.
class TempTree {
public:
    TempTree() {
        // mkdtemp replaces the six X in place, so it needs a writable string; t then holds the
        // name of the folder it made.
        std::string t = (fs::temp_directory_path() / "ledra-cam-XXXXXX").string();
        root_ = ::mkdtemp(t.data()) ? t : std::string();
    }
    ~TempTree() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        // Links are removed themselves, not what they point to.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root() const { return root_; }
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // a test reads it.
    void file(const fs::path& rel, const std::string& text) {
        fs::create_directories((root() / rel).parent_path());
        std::ofstream(root() / rel) << text;
    }
    void dir(const fs::path& rel) { fs::create_directories(root() / rel); }
    // The target is stored as given: a relative one is resolved from the folder that holds the
    // link, not from root().
    void link(const fs::path& rel, const fs::path& target) {
        fs::create_directories((root() / rel).parent_path());
        fs::create_directory_symlink(target, root() / rel);
    }
    void fileLink(const fs::path& rel, const fs::path& target) {
        fs::create_directories((root() / rel).parent_path());
        fs::create_symlink(target, root() / rel);
    }
    CameraTree tree() const {
        CameraTree t;
        t.sysVideoDir = (root() / "sys/class/video4linux").string();
        t.sysInputDir = (root() / "sys/class/input").string();
        t.devDir = (root() / "dev").string();
        t.byIdDir = (root() / "dev/v4l/by-id").string();
        t.inputDevDir = (root() / "dev/input").string();
        return t;
    }

private:
    std::string root_;
};

// For EV_KEY the kernel sends value 1 for a press, 0 for a release and 2 for auto-repeat.
input_event keyEvent(int code, int value) {
    input_event ev{};
    ev.type = EV_KEY;
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    return ev;
}

// Code and value stay 0, which is SYN_REPORT, the mark that ends a group of events.
input_event synEvent() {
    input_event ev{};
    ev.type = EV_SYN;
    return ev;
}

}  // namespace

TEST(Yuy2ToBgr, WorkedValues) {
    bool ok = false;
    // Black and white at the studio-range ends.
    auto px = bgrOf({16, 128, 235, 128}, 2, 1, 4, &ok);
    ASSERT_TRUE(ok);
    // Each 4-byte group Y0 U Y1 V makes two pixels. With U and V at 128 the colour terms vanish,
    // and Y=235 gives (298*219+128)>>8 = 255 without clamping.
    EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.end()), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
    // Y=128, U=255, V=128: C=33376, D=127, E=0 -> B clamps to 255, G=(33376-12700+128)>>8=81, R=130.
    px = bgrOf({128, 255, 128, 128}, 2, 1, 4, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 81);
    EXPECT_EQ(px[2], 130);
    // Below black and strong V: negative results clamp to 0 (arithmetic shift, then clamp).
    px = bgrOf({0, 128, 0, 255}, 2, 1, 4, &ok);
    ASSERT_TRUE(ok);
    // Blue without colour is (298*-16+128)>>8 = -19, which has to end at 0 and not wrap to 237.
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 184);  // (298*-16 + 409*127 + 128) >> 8
}

TEST(Yuy2ToBgr, AgreesWithOpenCvOnNoiseAndHonoursStride) {
    // Rows are 152 bytes apart but only 128 hold pixels. The padding is filled with noise too, so
    // a converter that ignored the stride would drift by 24 bytes a row and miss the reference.
    const int w = 64, h = 16, stride = 2 * w + 24;  // padded rows
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::vector<uint8_t> yuyv(static_cast<size_t>(stride * h));
    for (auto& b : yuyv) b = static_cast<uint8_t>(rng());
    // OpenCV clamps Y below 16 before scaling; the scanner's formula does not, so keep Y in range.
    for (size_t i = 0; i < yuyv.size(); i += 2) yuyv[i] = static_cast<uint8_t>(16 + yuyv[i] % 220);
    bool ok = false;
    const auto ours = bgrOf(yuyv, w, h, stride, &ok);
    ASSERT_TRUE(ok);
    cv::Mat packed(h, w, CV_8UC2);
    // Copies the 128 pixel bytes of each row and leaves out the padding, as packed has no gaps
    // between rows.
    for (int r = 0; r < h; ++r) std::memcpy(packed.ptr(r), yuyv.data() + r * stride, static_cast<size_t>(2 * w));
    cv::Mat ref;
    cv::cvtColor(packed, ref, cv::COLOR_YUV2BGR_YUY2);
    // This Mat only wraps the memory of ours, which must outlive it. The const_cast is needed
    // because the constructor takes a non-const pointer; norm only reads.
    const cv::Mat mine(h, w, CV_8UC3, const_cast<uint8_t*>(ours.data()));
    // NORM_INF is the largest difference in a single channel, so 2 allows for rounding between the
    // two integer formulas but not for one wrong pixel.
    EXPECT_LE(cv::norm(mine, ref, cv::NORM_INF), 2.0);
}

TEST(Yuy2ToBgr, RefusesWhatItCannotConvert) {
    // Each row breaks one rule and keeps the others: 3x2 with stride 6 has its full 12 bytes, so
    // only the odd width can be the reason for the refusal.
    const struct {
        int w, h, stride;
        size_t bytes;
    } cases[] = {
        {3, 2, 6, 12},     // odd width
        {4, 2, 6, 16},     // stride below 2 x width
        {4, 2, 8, 15},     // one byte short
        {0, 2, 8, 16},
        {4, -1, 8, 16},
    };
    for (const auto& c : cases) {
        // The 64 output bytes exceed the 24 that a 4x2 picture needs, and 0xAB shows whether a
        // refused call wrote to the start of the buffer.
        std::vector<uint8_t> in(c.bytes, 128), out(64, 0xAB);
        EXPECT_FALSE(convertYuy2ToBgr(in.data(), in.size(), c.w, c.h, c.stride, out.data())) << c.w << "x" << c.h;
        EXPECT_EQ(out[0], 0xAB);
    }
}

// V4L2 counts absolute exposure in units of 100 microseconds, while the input is the base-2
// logarithm of seconds: units = 2^x * 10000, rounded, then fitted to the control's range.
TEST(ExposureUnits, Table) {
    const ControlRange uvc{3, 2047, 1};
    const struct {
        double log2s;
        // Minimum, maximum and step. Steps count from the minimum, so {3, 2047, 10} allows 3, 13,
        // 23 and so on; 315 drops to 3 + 31*10 = 313.
        ControlRange range;
        long units;
    } cases[] = {
        {-5, uvc, 313},                // 1/32 s = 312.5 -> 313
        {-8, uvc, 39},                 // 39.06
        {-10, uvc, 10},                // 9.77
        {-13, uvc, 3},                 // 1.22, below the minimum
        {-3, uvc, 1250},
        {-1, uvc, 2047},               // 5000 clamps to the maximum
        {0, {1, 100000, 1}, 10000},
        {-5, {3, 2047, 10}, 313},      // on the grid from 3
        {-4.99, {3, 2047, 10}, 313},   // 314.7 -> 315 -> lowered onto the grid
        {std::nan(""), uvc, 3},
        {1e300, uvc, 2047},
        {-1e300, uvc, 3},
    };
    // The last three rows matter because 2^1e300 is infinite and NaN has no order: converting
    // either to an integer is undefined, so they must be dealt with while still floating point.
    for (const auto& c : cases) EXPECT_EQ(exposureToV4l2Units(c.log2s, c.range), c.units) << c.log2s;
    // The wide range with step 1 keeps clamping and the grid out of the round trip, so only
    // rounding is tested.
    for (long u : {1L, 39L, 313L, 1250L, 10000L}) {
        EXPECT_EQ(exposureToV4l2Units(v4l2UnitsToExposure(u), {1, 100000, 1}), u);
    }
    EXPECT_NEAR(v4l2UnitsToExposure(313), -5.0, 0.01);
    // Zero units would be the logarithm of 0, minus infinity; it is treated as one unit instead,
    // about -13.29.
    EXPECT_EQ(v4l2UnitsToExposure(0), v4l2UnitsToExposure(1));
    EXPECT_EQ(v4l2AutoExposureMode(true), V4L2_EXPOSURE_APERTURE_PRIORITY);
    EXPECT_EQ(v4l2AutoExposureMode(false), V4L2_EXPOSURE_MANUAL);
    // The switch lies above 0.25 and no higher than 0.5, which itself already counts as automatic.
    EXPECT_FALSE(autoExposureRequested(0.25));
    EXPECT_TRUE(autoExposureRequested(0.5));
    EXPECT_TRUE(autoExposureRequested(0.75));
}

// The mask is text as in sysfs: hexadecimal 64-bit words, highest first, so the last word holds
// keys 0 to 63 and the words must be counted from the right.
TEST(CameraButton, KeyBitmask) {
    EXPECT_TRUE(keyBitmaskHas("100000 0 0 0", KEY_CAMERA));  // 212 = word 3, bit 20
    // With three words the same digit stands for key 2*64+20 = 148, and 212 lies beyond the mask.
    EXPECT_FALSE(keyBitmaskHas("100000 0 0", KEY_CAMERA));
    EXPECT_FALSE(keyBitmaskHas("0", KEY_CAMERA));
    EXPECT_FALSE(keyBitmaskHas("", KEY_CAMERA));
    EXPECT_FALSE(keyBitmaskHas("zz 0 0 0", KEY_CAMERA));
    EXPECT_TRUE(keyBitmaskHas("fffffffffffffffe", 1));
    EXPECT_FALSE(keyBitmaskHas("fffffffffffffffe", 0));
}

// A pipe takes the place of the event node, so the test decides exactly which bytes are pending at
// each poll.
TEST(CameraButton, ReadsPressesFromInputEvents) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    tarvel::UniqueFd writer(fds[1]);
    // The button owns the read end from here on. The pipe is left in blocking mode, so takePress
    // itself has to avoid waiting on an empty one.
    CameraButton button{tarvel::UniqueFd(fds[0])};
    auto send = [&](const std::vector<input_event>& evs) {
        // ASSERT needs a function returning void and leaves only this lambda, not the test.
        ASSERT_EQ(::write(writer.get(), evs.data(), evs.size() * sizeof(input_event)),
                  static_cast<ssize_t>(evs.size() * sizeof(input_event)));
    };
    EXPECT_FALSE(button.takePress());  // nothing pending: never blocks
    send({keyEvent(KEY_CAMERA, 1), synEvent(), keyEvent(KEY_CAMERA, 0), synEvent()});
    EXPECT_TRUE(button.takePress());
    EXPECT_FALSE(button.takePress());
    // Two presses between polls merge into one.
    send({keyEvent(KEY_CAMERA, 1), keyEvent(KEY_CAMERA, 0), keyEvent(KEY_CAMERA, 1), keyEvent(KEY_CAMERA, 0)});
    EXPECT_TRUE(button.takePress());
    EXPECT_FALSE(button.takePress());
    // Auto-repeat, releases and other keys are not presses.
    send({keyEvent(KEY_CAMERA, 2), keyEvent(KEY_CAMERA, 0), keyEvent(KEY_A, 1), keyEvent(KEY_CAMERA_FOCUS, 1)});
    EXPECT_FALSE(button.takePress());
    // A record cut across two reads still counts once it is whole.
    const input_event press = keyEvent(KEY_CAMERA, 1);
    const auto* bytes = reinterpret_cast<const char*>(&press);
    // The first 5 bytes are read by the poll in between, so the button must keep them and join
    // them to the rest of the record.
    ASSERT_EQ(::write(writer.get(), bytes, 5), 5);
    EXPECT_FALSE(button.takePress());
    ASSERT_EQ(::write(writer.get(), bytes + 5, sizeof press - 5), static_cast<ssize_t>(sizeof press - 5));
    EXPECT_TRUE(button.takePress());
    // With the last writer gone, read returns 0 rather than "try again"; a loop that waited for
    // more data would never end.
    writer.reset();
    EXPECT_FALSE(button.takePress());  // closed: no press, no hang
}

// Follows the links as sysfs lays them out: eventN/device leads to an input folder, whose own
// device link leads to the USB interface, whose parent folder is the USB device shared with the
// camera.
TEST(CameraButton, FindsTheKeyCameraNodeOfTheSameUsbDevice) {
    TempTree t;
    const fs::path usb = "sys/devices/pci0000:00/usb1/1-2";
    t.dir(usb / "1-2:1.0");
    t.dir("sys/devices/pci0000:00/usb1/1-3/1-3:1.0");
    // The camera's button, a keyboard on the same camera without KEY_CAMERA, and a button elsewhere.
    t.file(usb / "1-2:1.0/input/input7/capabilities/key", "100000 0 0 0\n");
    // Resolved from input7, "../.." passes input and ends at the interface folder 1-2:1.0.
    t.link(usb / "1-2:1.0/input/input7/device", "../..");
    t.file(usb / "1-2:1.0/input/input8/capabilities/key", "0 0 0 fffe\n");
    t.link(usb / "1-2:1.0/input/input8/device", "../..");
    t.file("sys/devices/pci0000:00/usb1/1-3/1-3:1.0/input/input9/capabilities/key", "100000 0 0 0\n");
    t.link("sys/devices/pci0000:00/usb1/1-3/1-3:1.0/input/input9/device", "../..");
    // Event and input numbers differ on purpose (event5 leads to input7), so the node's name can
    // only come from the class entry.
    t.link("sys/class/input/event5/device", t.root() / usb / "1-2:1.0/input/input7");
    t.link("sys/class/input/event6/device", t.root() / usb / "1-2:1.0/input/input8");
    t.link("sys/class/input/event9/device", t.root() / "sys/devices/pci0000:00/usb1/1-3/1-3:1.0/input/input9");
    // An entry without a device link and not named eventN must be passed over.
    t.dir("sys/class/input/mouse0");
    const std::string camera = usbDeviceOf((t.root() / usb / "1-2:1.0").string());
    // Compared in canonical form, because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(camera, fs::canonical(t.root() / usb).string());
    // dev/input/event5 is never created here, so the path follows from the sysfs names alone and
    // says nothing about whether the node opens.
    EXPECT_EQ(findCameraButtonNode(camera, t.tree()), (t.root() / "dev/input/event5").string());
    EXPECT_EQ(findCameraButtonNode("", t.tree()), "");
    EXPECT_EQ(findCameraButtonNode((t.root() / "sys/devices/none").string(), t.tree()), "");
    // The node exists in the tree but cannot be opened here: no button, no exception.
    EXPECT_EQ(CameraButton::openFor(camera, t.tree()), nullptr);
}

// One refused node is enough for a denial even if another opened, and EPERM outranks EACCES in
// either order. Errors such as EBUSY or ENODEV are no matter of permission.
TEST(CameraPrivacy, ErrnoTable) {
    const struct {
        std::vector<int> errnos;
        int code;
    } cases[] = {
        {{}, kCameraAllowed},
        {{0}, kCameraAllowed},
        {{EACCES}, kCameraDeniedUser},
        {{0, EACCES}, kCameraDeniedUser},
        {{EACCES, EPERM}, kCameraDeniedMachine},
        {{EPERM, EACCES}, kCameraDeniedMachine},
        {{ENOENT, EBUSY, ENODEV}, kCameraAllowed},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyCameraAccess(c.errnos), c.code);
    EXPECT_TRUE(canOpenCameraPrivacySettings());
}

TEST(CameraPrivacy, FromInjectedOpenErrors) {
    TempTree t;
    for (const char* n : {"video0", "video1", "video2"}) {
        t.file(fs::path("sys/class/video4linux") / n / "name", "Cam\n");
        t.file(fs::path("dev") / n, "");
    }
    t.file("sys/class/video4linux/video0/index", "0\n");
    t.file("sys/class/video4linux/video1/index", "1\n");
    t.file("sys/class/video4linux/video2/index", "0\n");
    std::map<std::string, int> errs;
    // Takes the place of opening the device. It holds errs by reference, so each change below
    // shows in the next query, and a name not in the map gets 0, an open that worked.
    auto probe = [&](const std::string& dev) {
        VideoNodeCaps caps;
        caps.openErrno = errs[fs::path(dev).filename().string()];
        caps.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return caps;
    };
    EXPECT_EQ(queryCameraPrivacy(t.tree(), probe), kCameraAllowed);
    errs["video0"] = EACCES;
    errs["video1"] = EACCES;
    EXPECT_EQ(queryCameraPrivacy(t.tree(), probe), kCameraDeniedUser);
    errs["video2"] = EPERM;
    EXPECT_EQ(queryCameraPrivacy(t.tree(), probe), kCameraDeniedMachine);
    // The assignment replaces the whole map, so the earlier denials are gone and only the busy
    // device is left.
    errs = {{"video0", EBUSY}};
    EXPECT_EQ(queryCameraPrivacy(t.tree(), probe), kCameraAllowed);
    // No camera at all: nothing to tell.
    TempTree empty;
    EXPECT_EQ(queryCameraPrivacy(empty.tree(), probe), kCameraAllowed);
}

TEST(V4l2Capture, OpenOfWhatIsNoCameraFailsCleanly) {
    V4l2CaptureOptions o;
    o.firstFrameTimeoutMs = 100;
    EXPECT_EQ(V4l2Capture::open("/nonexistent/video0", 640, 480, o), nullptr);
    // This path does open, unlike the one above, so the refusal has to come from the failing
    // ioctl.
    EXPECT_EQ(V4l2Capture::open("/dev/null", 640, 480, o), nullptr);  // no VIDIOC_QUERYCAP
    ControlRange r;
    EXPECT_FALSE(queryExposureRange("/dev/null", &r));
}

namespace {

// Changes the process environment and restores it on destruction. The bool in saved_ tells a
// variable that was unset from one that was set but empty.
class ScopedEnv {
public:
    void set(const char* name, const std::string* value) {
        // Only the first change saves the old value. PATH is set twice in the test below, and
        // saving again would restore the test's own folder.
        if (!saved_.count(name)) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string());
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [n, v] : saved_) {
            if (v.first) {
                ::setenv(n.c_str(), v.second.c_str(), 1);
            } else {
                ::unsetenv(n.c_str());
            }
        }
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

}  // namespace

TEST(CameraPrivacy, HelpPageOpensThroughXdgOpenOnlyWithADesktop) {
    TempTree t;
    const std::string bin = (t.root() / "bin").string();
    const std::string seen = (t.root() / "opened.txt").string();
    // The script writes its first argument to a file without a newline, so the test can read back
    // exactly what the opener was given.
    t.file("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\n");
    // A file made by ofstream is not executable, and a PATH search would not run it.
    fs::permissions(t.root() / "bin/xdg-open", fs::perms::owner_all);
    const std::string data = (t.root() / "data").string();
    // Declared after the tree, so the environment is restored before the folder it points into is
    // deleted.
    ScopedEnv env;
    // PATH holds this folder alone, so a desktop's own xdg-open cannot be started by the test.
    env.set("PATH", &bin);
    env.set("APPDATA", &data);
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(openCameraPrivacySettings());  // no desktop: nothing to show it on
    const std::string display = ":99";
    env.set("DISPLAY", &display);
    ASSERT_TRUE(openCameraPrivacySettings());
    // The opener runs as a separate process, so its file appears some time after the call returns;
    // the wait ends after 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) ::usleep(10000);
    std::ifstream in(seen);
    std::string opened;
    std::getline(in, opened);
    const fs::path page = fs::path(data) / "Norbask/scanner/camera_help.html";
    EXPECT_EQ(opened, page.string());
    std::ifstream html(page);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(html)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("usermod -aG video"), std::string::npos);
    const std::string empty = (t.root() / "nobin").string();
    // DISPLAY is still set, so the missing program is the only reason left to refuse.
    env.set("PATH", &empty);
    EXPECT_FALSE(openCameraPrivacySettings());  // no xdg-open
}
