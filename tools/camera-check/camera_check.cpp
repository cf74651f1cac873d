// Lists the cameras as the scanner sees them, opens the chosen one with each backend (our own
// V4L2 capture, then OpenCV's V4L2 backend), and prints what came out: format, size, frame rate,
// the first frame's brightness and whether the snapshot button was found; one frame per backend is
// saved. Without a camera it says so and exits with 1.
//
//   camera-check [--index N] [--size WxH] [--out FOLDER] [--wait-button SECONDS]
//
// With TARVEL_CAM_BACKEND=fake it checks the fake camera (TARVEL_CAM_FAKE_VIDEO) instead.

#include "platform/camera_privacy.h"
#include "source/camera_source.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

// Typed in seconds, so count() can go straight into the "no frame within" message.
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);

// The size is a request; the camera may settle on another, which is why check() prints both. A
// waitButtonSeconds of 0 skips the button test.
struct Options {
    int index = -1;  // -1: the scanner's own choice
    int width = 1280;
    int height = 720;
    std::string out = ".";
    int waitButtonSeconds = 0;
};

// Returns 2 so that main() can pass it on as the exit code, distinct from 1 for a missing camera
// or a failed check.
int usage() {
    std::fprintf(stderr, "usage: camera-check [--index N] [--size WxH] [--out FOLDER] [--wait-button SECONDS]\n");
    return 2;
}

// The text is placed inside two messages, after "open FAILED" and after "No camera found.", so it
// has to read well in both. Any other code lands in the default, which says just that access is
// not the cause.
const char* privacyText(int code) {
    switch (code) {
        case platform::kCameraDeniedUser:
            return "a camera exists but this user may not open it (join the 'video' group, then log in again)";
        case platform::kCameraDeniedMachine:
            return "a camera exists but a system policy forbids opening it";
        default:
            return "no access problem found";
    }
}

// The camera the scanner would pick on its own: a known microscope, else the first real camera.
int pickCamera(const std::vector<source::CameraDeviceInfo>& list) {
    // A known name wins wherever it stands in the list, and its webcam and virtual flags are not
    // looked at.
    for (const auto& c : list) {
        if (source::isKnownMicroscopeName(c.name)) return c.index;
    }
    // The preference loosens step by step: first a camera that is neither virtual nor a webcam,
    // then any that is not virtual. With a webcam at 0 and an unknown USB camera at 1, this loop
    // picks 1; with the webcam alone, the next loop picks 0.
    for (const auto& c : list) {
        if (!c.isVirtual && !c.isWebcam) return c.index;
    }
    for (const auto& c : list) {
        if (!c.isVirtual) return c.index;
    }
    // Reached when just virtual cameras are listed, or none at all; -1 fails the range check in
    // main().
    return list.empty() ? -1 : list.front().index;
}

const char* backendName(source::CameraBackend b) {
    switch (b) {
        case source::CameraBackend::native: return "native V4L2";
        case source::CameraBackend::opencv: return "OpenCV V4L2";
        case source::CameraBackend::fake: return "fake";
        case source::CameraBackend::none: break;
    }
    return "none";
}

// Opens with one backend and reports; true when a frame came.
bool check(const char* label, const char* backendEnv, const Options& o, int index) {
    // The variable has to be set before open(), as this is how a backend is forced. A null
    // backendEnv removes it, which leaves the scanner's own order: native first, then OpenCV. The
    // setting holds for the whole process, so each call sets its own state and does not rely on
    // the one before.
    if (backendEnv) {
        ::setenv("TARVEL_CAM_BACKEND", backendEnv, 1);
    } else {
        ::unsetenv("TARVEL_CAM_BACKEND");
    }
    std::printf("\n== %s ==\n", label);
    // Output to a pipe is buffered; without the flush, the heading could appear after messages
    // that libraries write to stderr during open().
    std::fflush(stdout);
    source::CameraSource cam;
    if (!cam.open(index, o.width, o.height)) {
        std::printf("  open FAILED (%s)\n", privacyText(platform::queryCameraPrivacy()));
        return false;
    }
    const source::CameraFormat fmt = cam.format();
    std::printf("  backend     %s\n  format      %s\n  size        %dx%d (asked %dx%d)\n  frame rate  %.1f fps\n",
                backendName(cam.backend()), fmt.fourcc.c_str(), cam.width(), cam.height(), o.width, o.height, fmt.fps);
    if (backendEnv == nullptr && cam.backend() != source::CameraBackend::native) {
        std::printf("  (the native V4L2 open failed; the scanner fell back to OpenCV)\n");
    }
    cv::Mat frame;
    // read() may have nothing to give right after opening, so it is tried every 5 ms until the
    // limit. The steady clock keeps the limit correct if the system time changes.
    const auto end = Clock::now() + kFirstFrameLimit;
    while (Clock::now() < end && !cam.read(frame)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (frame.empty()) {
        std::printf("  no frame within %lld s\n", static_cast<long long>(kFirstFrameLimit.count()));
        return false;
    }
    cv::Mat gray;
    // Reduced to one channel so that the mean is a single grey level from 0 to 255. A mean of 1.9
    // gets the BLACK note and 2.0 does not; the note does not turn the check into a failure, since
    // a frame did arrive.
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    const double brightness = cv::mean(gray)[0];
    std::printf("  first frame %dx%d, brightness %.1f of 255%s\n", frame.cols, frame.rows, brightness,
                brightness < 2.0 ? " — BLACK: covered lens, exposure too short, or access blocked" : "");
    const bool button = cam.hasHardwareSnap();
    std::printf("  snapshot button %s\n", button ? "found" : "not found (see packaging/70-ledra-camera.rules)");
    if (button && o.waitButtonSeconds > 0) {
        std::printf("  press the camera's button within %d s...\n", o.waitButtonSeconds);
        // The prompt has no use after the wait, so it is pushed out before the loop starts.
        std::fflush(stdout);
        const auto until = Clock::now() + std::chrono::seconds(o.waitButtonSeconds);
        bool pressed = false;
        // Ends at the first press or at the deadline, polling every 20 ms. A missed press is
        // reported but does not change the result of the check.
        while (!pressed && Clock::now() < until) {
            pressed = cam.pollHardwareSnap();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("  button press %s\n", pressed ? "seen" : "NOT seen");
    }
    // Named after the backend that really opened, not after the one in the heading, because the
    // first pass may fall back to OpenCV.
    const char* tag = cam.backend() == source::CameraBackend::native   ? "native"
                      : cam.backend() == source::CameraBackend::opencv ? "opencv"
                                                                       : "fake";
    const std::string file = o.out + "/camera-check-" + tag + ".png";
    // imwrite() does not create folders and returns false if it cannot write. That is printed as
    // FAILED, while the check still counts as passed because a frame came.
    std::printf("  frame saved %s\n", cv::imwrite(file, frame) ? file.c_str() : "FAILED");
    // The next check opens the same camera, so this one lets go of it first.
    cam.close();
    return true;
}

}  // namespace

// Exits with 0 when at least one backend delivered a frame, 1 when there is no camera, no such
// index or no frame, and 2 for bad arguments.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that stands last without its value matches none of the branches below and ends
        // in usage().
        const bool hasValue = i + 1 < argc;
        if (a == "--index" && hasValue) {
            o.index = std::atoi(argv[++i]);
        } else if (a == "--size" && hasValue) {
            // Both numbers have to be read: "640x480" gives 2, while "640" gives 1 and is refused,
            // as are zero and negative sizes.
            if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0) return usage();
        } else if (a == "--out" && hasValue) {
            o.out = argv[++i];
        } else if (a == "--wait-button" && hasValue) {
            o.waitButtonSeconds = std::atoi(argv[++i]);
        } else {
            return usage();
        }
    }
    const char* requested = std::getenv("TARVEL_CAM_BACKEND");
    // Exactly these two spellings select the fake camera. With any other value the variable is
    // removed below, before the cameras are listed, so a leftover setting does not affect the list
    // or the checks.
    const bool fake = requested != nullptr && (std::strcmp(requested, "fake") == 0 || std::strcmp(requested, "FAKE") == 0);
    if (!fake) ::unsetenv("TARVEL_CAM_BACKEND");
    const auto list = source::CameraSource::listCameras();
    if (list.empty()) {
        std::printf("No camera found. %s.\n", privacyText(platform::queryCameraPrivacy()));
        return 1;
    }
    std::printf("Cameras as the scanner lists them:\n");
    for (const auto& c : list) {
        std::printf("  [%d] %s\n      %s%s%s%s\n", c.index, c.name.c_str(), c.path.c_str(), c.isWebcam ? "  webcam" : "",
                    c.isVirtual ? "  virtual" : "", source::isKnownMicroscopeName(c.name) ? "  known microscope" : "");
    }
    // A negative --index counts as not given and leads to the automatic choice.
    const int index = o.index >= 0 ? o.index : pickCamera(list);
    // The number is also used as a position in the list below, so it is checked against the list's
    // size; this relies on each camera's index matching its place in the list.
    if (index < 0 || index >= static_cast<int>(list.size())) {
        std::printf("No camera at index %d.\n", index);
        return 1;
    }
    std::printf("Checking [%d] %s at %dx%d\n", index, list[static_cast<size_t>(index)].name.c_str(), o.width, o.height);
    // The fake camera has a single backend, so there is one check and it alone decides the exit
    // code.
    if (fake) {
        const bool ok = check("fake camera", "fake", o, index);
        std::printf("\nResult: fake camera %s\n", ok ? "OK" : "FAILED");
        return ok ? 0 : 1;
    }
    const bool native = check("native backend (our own V4L2 capture)", nullptr, o, index);
    // Runs whatever the first check returned, so that the result line can speak for both backends.
    const bool opencv = check("OpenCV backend (cv::CAP_V4L2 by node path)", "opencv", o, index);
    std::printf("\nResult: native %s, OpenCV %s\n", native ? "OK" : "FAILED", opencv ? "OK" : "FAILED");
    // The conditional binds more loosely than ||, so this reads as (native || opencv) ? 0 : 1.
    return native || opencv ? 0 : 1;
}
