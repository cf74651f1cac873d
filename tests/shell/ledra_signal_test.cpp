// The real scanner ended by the session rather than by its window: a termination signal while a clip
// is being recorded from the camera (the program takes itself apart in order, so the clip is closed
// and reads back), and one while the start-failure box waits for the operator.

#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/scanner_desktop.h"
#include "kit/wait_until.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake camera as the settings remember a camera the operator chose.
constexpr const char* kConfig =
    "{\"auto_update_check\": false, \"settings_panel_hidden\": false, \"camera_id\": \"fake://tarvel/snap-camera-0\", "
    "\"camera_name\": \"TARVEL Fake Camera (Snap)\", \"camera_user_selected\": true}";
// The record button of the settings panel at UI scale 1 (the window is 1280x720), the panel scrolled
// to its end.
const cv::Rect kRecordButton{24, 524, 242, 40};
// How long a slow start (a loaded machine, the thread sanitizer) may take; only a failing run waits.
constexpr seconds kSlowLimit{300};
// Each shutdown step has 15 s before the program ends itself; this is far above the sum of the few
// that can take time.
constexpr seconds kShutdownLimit{120};

// The scanner's desktop with the fake camera as the camera the operator chose.
class CameraDesktop : public testkit::ScannerDesktop {
public:
    CameraDesktop() : ScannerDesktop("-signal") { setConfig(kConfig); }

    // Starts the scanner with the fake camera showing the clip.
    void startLedra(const std::string& clip) {
        ScannerDesktop::startLedra({}, {{"TARVEL_CAM_BACKEND", "fake"}, {"TARVEL_CAM_FAKE_VIDEO", clip}});
    }
    // The id of the visible window whose title contains the text, or empty.
    std::string window(milliseconds limit, const std::string& title = "Норбаск Сканер") const {
        return findWindow({"--name", title}, limit);
    }

    // The clips in the output folder.
    std::vector<std::string> recordings() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dataFolder() + "/output", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("rec_", 0) == 0 && entry.path().extension() == ".avi") found.push_back(entry.path().string());
        }
        return found;
    }
};

// The button says "stop recording" in red.
bool recordingShown(const cv::Mat& bgr) {
    if (bgr.empty()) return false;
    cv::Mat mask;
    cv::inRange(bgr(kRecordButton & cv::Rect(0, 0, bgr.cols, bgr.rows)), cv::Scalar(0, 0, 170), cv::Scalar(110, 110, 255), mask);
    return cv::countNonZero(mask) > 20;
}

std::uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

TEST(LedraSignal, TerminationWhileRecordingEndsInOrderAndTheClipReadsBack) {
    CameraDesktop d;
    ASSERT_TRUE(d.ok());
    // The bare surface: no code in view, so no confirmation card covers the settings panel.
    testkit::ClipSpec spec;
    spec.frames = 60;
    const std::string source = d.file("surface.avi");
    testkit::writeSymbolClip(source, spec);

    d.startLedra(source);
    const std::string w = d.window(kSlowLimit);
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";
    // The main screen is up and the camera delivers: its picture is in the preview.
    ASSERT_TRUE(testkit::waitUntil([&] { return d.logHas("[loop] frame 2") && d.logHas("[App] camera opened:"); },
                                   kSlowLimit, milliseconds(100)))
        << "the fake camera did not open\n" << d.log();
    std::this_thread::sleep_for(seconds(2));
    // The record button is below the panel's fold: the panel is scrolled to its end.
    d.xdotool({"mousemove", "--window", w, "140", "400"});
    d.xdotool({"click", "--repeat", "30", "--delay", "60", "5"});
    std::this_thread::sleep_for(seconds(1));

    ASSERT_FALSE(recordingShown(d.shot(w, "signal_1_camera")));

    // Recording starts with a click on the panel's button; a click lost to a slow frame is repeated
    // (only while the button still offers to start).
    const cv::Point button = (kRecordButton.tl() + kRecordButton.br()) / 2;
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            if (recordingShown(d.shot(w, "signal_2_recording"))) return true;
            d.click(w, button);
            return testkit::waitUntil([&] { return recordingShown(d.shot(w, "signal_2_recording")); }, seconds(5),
                                      milliseconds(300));
        },
        seconds(60), milliseconds(100)))
        << "no recording started\n" << d.log();
    ASSERT_TRUE(testkit::waitUntil([&] { return !d.recordings().empty(); }, seconds(30), milliseconds(100)))
        << "the clip was not created\n" << d.log();
    ASSERT_EQ(d.recordings().size(), 1u);
    const std::string clip = d.recordings().front();
    // Frames are in the file (well past its headers).
    ASSERT_TRUE(testkit::waitUntil([&] { return fileSize(clip) > 64 * 1024; }, seconds(60), milliseconds(100)))
        << clip << " stays at " << fileSize(clip) << " bytes";

    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    const testkit::ProgramRun run = d.waitLedra(kShutdownLimit);
    ASSERT_FALSE(run.timedOut) << d.log();
    EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal << "\n" << d.log();
    EXPECT_EQ(run.exitCode, 0) << d.log();

    const std::string log = d.log();
    const char* order[] = {"[scanner] SIGTERM received — shutting down\n",
                           "[shutdown] main loop exited\n",
                           "[shutdown] glfwHideWindow...\n",
                           "[shutdown] stopRecording...\n",
                           "[shutdown] stopRecording done\n",
                           "[shutdown] closeFile...\n",
                           "[shutdown] app.shutdown done\n",
                           "[shutdown] teardown done\n",
                           "[shutdown] ImGui cleanup done\n",
                           "[shutdown] main cleanup complete\n"};
    std::size_t at = 0;
    for (const char* line : order) {
        const std::size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n" << log;
        if (found == std::string::npos) break;
        at = found;
    }

    // The clip was closed: it opens and its frames read back.
    cv::VideoCapture cap(clip, cv::CAP_FFMPEG);
    ASSERT_TRUE(cap.isOpened()) << clip;
    EXPECT_GT(cap.get(cv::CAP_PROP_FRAME_COUNT), 0.0);
    int frames = 0;
    cv::Mat frame;
    cv::Size size;
    while (cap.read(frame) && !frame.empty()) {
        if (frames++ == 0) size = frame.size();
    }
    EXPECT_GT(frames, 1) << clip;
    EXPECT_EQ(size, cv::Size(spec.width, spec.height));
}

// A box that waits for the operator does not hold up a session that is ending: the signal closes it
// and the start-up failure's teardown runs to its end.
TEST(LedraSignal, TerminationClosesTheStartFailureBox) {
    CameraDesktop d;
    ASSERT_TRUE(d.ok());
    d.addEnv("TARVEL_MODELS_DIR", testkit::damagedModelsFolder(d.home()));
    d.startLedra("");
    ASSERT_FALSE(d.window(kSlowLimit, "ошибка запуска").empty()) << d.log();

    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    const testkit::ProgramRun run = d.waitLedra(kShutdownLimit);
    ASSERT_FALSE(run.timedOut) << "the box held the program\n" << d.log();
    EXPECT_EQ(run.signal, 0) << d.log();
    EXPECT_EQ(run.exitCode, 1) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find("[shutdown] early teardown (App::init failed) done: "), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvel
