/*
 * Plays a video file or a still image as if it were a live camera. Opening starts one player
 * thread that puts a frame into a single slot once per frame period; the reader polls that slot,
 * so a slow reader skips frames instead of queueing them. A mutex guards the slot, the size and
 * the stop flag, while the video itself belongs to the player until it is joined. Snapshot presses
 * come separately, from a trigger file that polling deletes.
 */
#include "source/fake_camera.h"

#include "core/data_folder.h"
#include "core/paths.h"
#include "source/video_file.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace tarvel::source {

namespace {

constexpr double kDefaultFps = 30.0;
constexpr double kMaxFps = 240.0;  // a faster request plays at the default rate
constexpr long long kNsPerSecond = 1000000000LL;
constexpr const char* kTriggerFileName = "fake_snap.trigger";

using Clock = std::chrono::steady_clock;

}  // namespace

// Length of one frame slot, truncated to whole nanoseconds: 30 fps gives 33333333. Zero, negative,
// NaN, infinite and above-240 rates all count as 30.
long long fakeCameraPeriodNs(double fps) {
    if (!(fps > 0.0) || !std::isfinite(fps) || fps > kMaxFps) fps = kDefaultFps;
    // At least 1 ns even for a rate far above a GHz, and a tiny rate cannot overflow: the quotient
    // is bounded by 1e9 / (smallest positive double), so it is clamped before the conversion.
    const double period = static_cast<double>(kNsPerSecond) / fps;
    constexpr double kMaxPeriodNs = 1e18;  // ~31 years
    if (period >= kMaxPeriodNs) return static_cast<long long>(kMaxPeriodNs);
    if (period < 1.0) return 1;
    return static_cast<long long>(period);
}

// Takes a printf-style format. Text beyond 1023 characters is cut off, and the flush gets the line
// out at once even when stderr is redirected.
void fakeCameraLog(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "[cam:fake] %s\n", message);
    std::fflush(stderr);
}

struct FakeCamera::State {
    std::thread thread;
    mutable std::mutex mu;  // frame, frameNew, stop, width, height
    std::condition_variable cv;
    cv::Mat frame;
    bool frameNew = false;
    bool stop = false;
    std::atomic<bool> grabbing{true};  // written by the caller, read by the player each slot
    std::atomic<bool> running{false};
    OpenedVideo video;  // used by the player only while it runs
    std::string videoPath;
    std::filesystem::path triggerPath;
    std::atomic<double> fps{kDefaultFps};
    int width = 0;
    int height = 0;

    void playerLoop();
};

// Runs until stop is set. The first slot is due immediately; decoding happens outside the lock so
// that read() and the size getters don't wait for it.
void FakeCamera::State::playerLoop() {
    const auto period = std::chrono::nanoseconds(fakeCameraPeriodNs(fps.load()));
    auto next = Clock::now();
    for (;;) {
        {
            // Testing stop under the same lock that close() sets it under means the wake-up cannot
            // be lost; the loop also absorbs spurious wake-ups.
            std::unique_lock<std::mutex> lock(mu);
            while (!stop && Clock::now() < next) cv.wait_until(lock, next);
            if (stop) return;
        }
        const auto now = Clock::now();
        // Re-anchor after a stall rather than catching up in a burst.
        next = (next + period <= now) ? now + period : next + period;
        // Nothing is decoded while grabbing is off, so a video resumes at the frame where it
        // paused.
        if (!grabbing.load()) continue;
        cv::Mat img;
        if (video.still) {
            img = video.image.clone();
        } else if (!readVideoFrame(video.capture, true, img)) {
            // A failed read costs only this slot: the previous frame stays and the next slot tries
            // again.
            continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        // Grabbing may have been turned off while the frame was decoded; it must not land after that.
        if (!grabbing.load()) continue;
        // Replaces a frame nobody has read yet.
        frame = img;
        frameNew = true;
        width = img.cols;
        height = img.rows;
    }
}

FakeCamera::FakeCamera() : state_(std::make_unique<State>()) {}

FakeCamera::~FakeCamera() { close(); }

// Restarts from a closed state: a running player must be joined first, because assigning to a
// joinable std::thread terminates the program.
bool FakeCamera::open() {
    close();
    State& s = *state_;
    const char* video = std::getenv("TARVEL_CAM_FAKE_VIDEO");
    if (video == nullptr || video[0] == '\0') {
        fakeCameraLog("TARVEL_CAM_FAKE_VIDEO is not set — nothing to play");
        return false;
    }
    s.videoPath = fromStartFolder(video);
    std::string why;
    if (!openVideoFile(s.videoPath, false, s.video, &why)) {
        fakeCameraLog("cannot open video %s", s.videoPath.c_str());
        return false;
    }
    double fps = 0.0;
    if (const char* text = std::getenv("TARVEL_CAM_FAKE_FPS")) fps = std::atof(text);
    // Text that atof cannot parse yields 0 and falls through to the file's own rate. A still has
    // none, so it ends at 30; a request of 500 also becomes 30.
    if (!(fps > 0.0)) fps = s.video.still ? 0.0 : s.video.capture.get(cv::CAP_PROP_FPS);
    if (!(fps > 0.0) || !std::isfinite(fps)) fps = kDefaultFps;
    if (fps > kMaxFps) fps = kDefaultFps;
    s.fps = fps;

    s.triggerPath.clear();
    const char* snap = std::getenv("TARVEL_CAM_FAKE_SNAP_FILE");
    if (snap != nullptr && snap[0] != '\0') {
        s.triggerPath = fromStartFolder(snap);
    } else {
        const std::string folder = dataFolder();
        if (!folder.empty()) {
            std::error_code ec;
            // A failure here is ignored: the trigger path is still set, and polling simply finds
            // no file.
            std::filesystem::create_directories(folder, ec);
            s.triggerPath = std::filesystem::path(folder) / kTriggerFileName;
        }
    }
    if (!s.triggerPath.empty()) {
        std::error_code ec;
        std::filesystem::remove(s.triggerPath, ec);  // only presses after opening count
    }
    {
        // This scope must end before the log call below, since width() and height() take the same
        // non-recursive mutex. The sizes are provisional until the first frame replaces them.
        std::lock_guard<std::mutex> lock(s.mu);
        s.frame.release();
        s.frameNew = false;
        s.stop = false;
        if (s.video.still) {
            s.width = s.video.image.cols;
            s.height = s.video.image.rows;
        } else {
            s.width = static_cast<int>(s.video.capture.get(cv::CAP_PROP_FRAME_WIDTH));
            s.height = static_cast<int>(s.video.capture.get(cv::CAP_PROP_FRAME_HEIGHT));
        }
    }
    s.grabbing = true;
    s.running = true;
    s.thread = std::thread([&s] { s.playerLoop(); });
    const std::string trigger = s.triggerPath.empty() ? std::string("<unavailable>") : s.triggerPath.string();
    fakeCameraLog("opened %s %dx%d @%.1f fps; snap trigger: %s", s.videoPath.c_str(), width(), height(), fps,
                  trigger.c_str());
    return true;
}

// Also works when nothing is open. The join has to precede the release of the video, which the
// player uses without a lock.
void FakeCamera::close() {
    State& s = *state_;
    if (s.thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            s.stop = true;
        }
        s.cv.notify_all();
        s.thread.join();
    }
    s.running = false;
    try {
        if (s.video.capture.isOpened()) s.video.capture.release();
    } catch (const std::exception&) {
    }
    s.video = OpenedVideo{};
    std::lock_guard<std::mutex> lock(s.mu);
    s.frame.release();
    s.frameNew = false;
    s.stop = false;
    s.width = 0;
    s.height = 0;
}

bool FakeCamera::read(cv::Mat& out) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.frameNew || s.frame.empty()) return false;
    s.frameNew = false;
    // A deep copy, so the caller may draw on or keep the image.
    out = s.frame.clone();
    return !out.empty();
}

void FakeCamera::setGrabbing(bool on) {
    State& s = *state_;
    // The flag is cleared before the lock is taken. A player already past its last check stores
    // its frame first and has it dropped here; a later one sees the flag and stores nothing.
    s.grabbing = on;
    if (!on) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.frameNew = false;
    }
}

// Deleting the file consumes the press, so each one is reported once; a file that cannot be
// deleted reports nothing, or it would fire on every poll.
bool FakeCamera::pollSnap() {
    State& s = *state_;
    if (s.triggerPath.empty()) return false;
    std::error_code ec;
    if (!std::filesystem::exists(s.triggerPath, ec) || ec) return false;
    if (!std::filesystem::remove(s.triggerPath, ec) || ec) return false;
    fakeCameraLog("snap trigger fired");
    return true;
}

// Stays true while grabbing is off; only close() clears it.
bool FakeCamera::running() const { return state_->running.load(); }

int FakeCamera::width() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->width;
}

int FakeCamera::height() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->height;
}

double FakeCamera::fps() const { return state_->fps.load(); }

// A fixed single entry, listed whether or not a video is configured.
std::vector<CameraDeviceInfo> FakeCamera::deviceList() {
    CameraDeviceInfo info;
    info.index = 0;
    info.name = "TARVEL Fake Camera (Snap)";
    info.path = "fake://tarvel/snap-camera-0";
    return {info};
}

}  // namespace tarvel::source
