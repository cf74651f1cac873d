// The real `ledra` program in its end-to-end mode: generated clips of both symbol sizes and
// polarities through the whole chain (file source, recognition, confirmation, result file, exit
// code), a foreign code, a clip without a symbol, and the refusals that must come before any window.

#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/sample_clips.h"
#include "kit/sample_frames.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvel {
namespace {

using std::chrono::seconds;
using testkit::DmSize;

const std::string kLedra = std::string(TARVEL_BIN_DIR) + "/ledra";
const std::string kSampleClip = std::string(TARVEL_BIN_DIR) + "/sample_clip";
const std::string kSampleVideo = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
constexpr const char* kUinA = "0905208776994666";
constexpr const char* kUinB = "4718293000512746";

// One isolated run: its own data folder, runtime folder and instance names, the register kept off
// the network.
class LedraRun {
public:
    // `config`: the text of its config.json.
    explicit LedraRun(const std::string& config = "{\"auto_update_check\": false}") {
        std::filesystem::create_directories(folder_.file("config/norbask-scanner"));
        std::filesystem::create_directories(folder_.file("runtime"));
        ::chmod(folder_.file("runtime").c_str(), 0700);
        std::FILE* f = std::fopen(folder_.file("config/norbask-scanner/config.json").c_str(), "w");
        if (f != nullptr) {
            std::fputs(config.c_str(), f);
            std::fclose(f);
        }
    }
    std::map<std::string, std::string> env(const std::string& display) const {
        return testkit::scannerEnv(folder_, display, "-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_));
    }
    testkit::ProgramRun run(const std::vector<std::string>& args, const std::string& display) const {
        std::vector<std::string> argv{kLedra};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::runProgram(argv, env(display), seconds(90));
    }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string log() const { return testkit::readText(folder_.file("config/norbask-scanner/scanner.log")); }

    // The result file's key=value lines in order.
    std::vector<std::pair<std::string, std::string>> result() const {
        std::vector<std::pair<std::string, std::string>> lines;
        const std::string text = testkit::readText(file("result.txt"));
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const size_t eq = line.find('=');
            lines.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return lines;
    }
    std::string value(const std::string& key) const {
        for (const auto& [k, v] : result())
            if (k == key) return v;
        return "<missing>";
    }

private:
    testkit::TempFolder folder_;
    static inline int counter_ = 0;
};

struct ClipCase {
    const char* name;
    DmSize size;
    bool lightOnDark;
};

class LedraEndToEnd : public ::testing::TestWithParam<ClipCase> {};

TEST_P(LedraEndToEnd, ReadsTheExpectedUinAndWritesEveryResultLine) {
    const ClipCase c = GetParam();
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    LedraRun r;
    testkit::ClipSpec spec;
    spec.uin = kUinA;
    spec.size = c.size;
    spec.lightOnDark = c.lightOnDark;
    spec.frames = 45;
    spec.firstSymbolFrame = 5;  // the first frames show the bare surface
    const std::string clip = r.file("clip.avi");
    testkit::writeSymbolClip(clip, spec);

    const testkit::ProgramRun run =
        r.run({"--file", clip, "--expect-uin", kUinA, "--max-seconds", "60", "--e2e-result", r.file("result.txt")}, x.display());
    ASSERT_FALSE(run.timedOut) << r.log();
    EXPECT_EQ(run.exitCode, 0) << run.output << r.log();

    const auto lines = r.result();
    const std::vector<std::string> keys{"result", "code", "uin", "expect", "frames", "elapsed_ms", "pid", "version", "reason"};
    ASSERT_EQ(lines.size(), keys.size()) << testkit::readText(r.file("result.txt"));
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(lines[i].first, keys[i]);
    EXPECT_EQ(r.value("result"), "decoded");
    EXPECT_EQ(r.value("code"), "0");
    EXPECT_EQ(r.value("uin"), kUinA);
    EXPECT_EQ(r.value("expect"), kUinA);
    EXPECT_GT(std::stoll(r.value("frames")), 0);
    EXPECT_EQ(r.value("version"), "1.3.4");
    EXPECT_EQ(r.value("reason"), "распознан ожидаемый UIN");
    // The run went through the whole program: the ordered shutdown finished.
    EXPECT_NE(r.log().find("[shutdown] main cleanup complete"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SizesAndPolarities, LedraEndToEnd,
                         ::testing::Values(ClipCase{"Square_DarkMarks", DmSize::Square14x14, false},
                                           ClipCase{"Square_LightMarks", DmSize::Square14x14, true},
                                           ClipCase{"Rect_DarkMarks", DmSize::Rect8x32, false},
                                           ClipCase{"Rect_LightMarks", DmSize::Rect8x32, true}),
                         [](const ::testing::TestParamInfo<ClipCase>& i) { return std::string(i.param.name); });

// A generated clip of every kind of marked item through the whole chain with the default
// recognition options: none of them may be taken for an empty stage (the presence gate once called
// every sharp frame of the 8x32 on gold and nearly every one of the light dots and the smooth
// polished gold "empty").
class LedraReadsEveryKind : public ::testing::TestWithParam<testkit::SampleClipKind> {};

TEST_P(LedraReadsEveryKind, ReadsTheClipsUin) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    // The generator is built with the recognition benchmark's frame generator (Google Benchmark found).
    if (::access(kSampleClip.c_str(), X_OK) != 0) GTEST_SKIP() << "no clip generator in this build: " << kSampleClip;
    // The generator puts the code towards the picture's top right (its middle about x 895 of 1280):
    // the window without its side panels shows the whole picture, and its capture region holds it.
    LedraRun r("{\"auto_update_check\": false, \"settings_panel_hidden\": true, \"history_panel_hidden\": true}");
    const std::string clip = r.file("clip.avi");
    const std::string uin = testkit::makeSampleClip(kSampleClip, GetParam(), clip);
    // Ten passes over the 15-frame clip.
    const testkit::ProgramRun run =
        r.run({"--file", clip, "--expect-uin", uin, "--max-frames", "150", "--e2e-result", r.file("result.txt")}, x.display());
    ASSERT_FALSE(run.timedOut) << r.log();
    EXPECT_EQ(run.exitCode, 0) << run.output << r.log();
    EXPECT_EQ(r.value("result"), "decoded") << testkit::readText(r.file("result.txt"));
    EXPECT_EQ(r.value("uin"), uin);
}

INSTANTIATE_TEST_SUITE_P(GeneratedClips, LedraReadsEveryKind, ::testing::ValuesIn(testkit::sampleClipKinds()),
                         [](const ::testing::TestParamInfo<testkit::SampleClipKind>& i) { return std::string(i.param.name); });

TEST(LedraEndToEndOutcomes, AnotherUinIsReportedAsForeign) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    LedraRun r;
    testkit::ClipSpec spec;
    spec.uin = kUinB;
    const std::string clip = r.file("clip.avi");
    testkit::writeSymbolClip(clip, spec);
    const testkit::ProgramRun run =
        r.run({"--file", clip, "--expect-uin", kUinA, "--e2e-result", r.file("result.txt")}, x.display());
    EXPECT_EQ(run.exitCode, 10) << run.output << r.log();
    EXPECT_EQ(r.value("result"), "foreign");
    EXPECT_EQ(r.value("uin"), kUinB);
    EXPECT_EQ(r.value("reason"), std::string("распознан чужой UIN: ") + kUinB);
}

TEST(LedraEndToEndOutcomes, AClipWithoutASymbolRunsOutOfFrames) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    LedraRun r;
    testkit::ClipSpec spec;  // no UIN: the surface only
    spec.frames = 20;
    const std::string clip = r.file("clip.avi");
    testkit::writeSymbolClip(clip, spec);
    const testkit::ProgramRun run = r.run(
        {"--file", clip, "--expect-uin", kUinA, "--max-frames", "8", "--e2e-result", r.file("result.txt")}, x.display());
    EXPECT_EQ(run.exitCode, 11) << run.output << r.log();
    EXPECT_EQ(r.value("result"), "no_decode");
    EXPECT_EQ(r.value("uin"), "");
    EXPECT_EQ(r.value("reason"), "исчерпан бюджет кадров");
    EXPECT_GE(std::stoll(r.value("frames")), 8);
}

// The sample clip's held frames with the item moved left and up by 155 and 100 pixels: the code then
// lies in the left part of the frame's middle band, which the unzoomed window shows and the window
// zoomed in twice does not (nor the search region drawn there).
std::string shiftedSampleClip(const LedraRun& r) {
    const std::string clip = r.file("shifted.avi");
    testkit::writeSampleClipWithCodeAt(clip, kSampleVideo, testkit::kSampleCodeMiddle + cv::Point2d(-155, -100));
    return clip;
}

// What the window shows is what is searched: the code beside the middle is read unzoomed and, with
// the picture zoomed in twice so that the code lies at the picture's edge outside the green frame,
// never, however long the clip plays.
// Both side panels are hidden, so the video panel has the frame's shape and unzoomed shows all of it.
TEST(LedraZoom, ACodeOutsideTheZoomedSearchFrameIsNotRead) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    for (const char* zoom : {"1.0", "2.0"}) {
        SCOPED_TRACE(std::string("zoom ") + zoom);
        LedraRun r(std::string("{\"auto_update_check\": false, \"settings_panel_hidden\": true, "
                               "\"history_panel_hidden\": true, \"preview_zoom_frac\": ") +
                   zoom + "}");
        const std::string clip = shiftedSampleClip(r);
        auto env = r.env(x.display());
        env["TARVEL_E2E_SCREENSHOT"] = std::string(TARVEL_BIN_DIR) + "/screens/zoom_" + zoom + ".png";
        std::filesystem::create_directories(std::string(TARVEL_BIN_DIR) + "/screens");
        // Four passes over the 28-frame clip.
        const testkit::ProgramRun run = testkit::runProgram(
            {kLedra, "--file", clip, "--expect-uin", kUinA, "--max-frames", "120", "--e2e-result", r.file("result.txt")},
            env, seconds(240));
        ASSERT_FALSE(run.timedOut) << r.log();
        if (std::string(zoom) == "1.0") {
            EXPECT_EQ(r.value("result"), "decoded") << testkit::readText(r.file("result.txt")) << r.log();
            EXPECT_EQ(r.value("uin"), kUinA);
        } else {
            EXPECT_EQ(r.value("result"), "no_decode") << testkit::readText(r.file("result.txt")) << r.log();
            EXPECT_EQ(r.value("uin"), "");
        }
    }
}

// One run of the scanner on `clip` in a window on `x`'s screen, until it reads the sample's UIN or
// has seen 120 frames (four passes over the clip); its last picture is kept as screens/<shot>.png.
void runOnClip(const testkit::XServer& x, const LedraRun& r, const std::string& clip, const std::string& shot) {
    auto env = r.env(x.display());
    env["TARVEL_E2E_SCREENSHOT"] = std::string(TARVEL_BIN_DIR) + "/screens/" + shot + ".png";
    std::filesystem::create_directories(std::string(TARVEL_BIN_DIR) + "/screens");
    const testkit::ProgramRun run = testkit::runProgram(
        {kLedra, "--file", clip, "--expect-uin", kUinA, "--max-frames", "120", "--e2e-result", r.file("result.txt")}, env,
        seconds(240));
    ASSERT_FALSE(run.timedOut) << r.log();
}

std::string config(const std::string& keys) { return "{\"auto_update_check\": false" + keys + "}"; }

// Zoomed in to see the code better, the operator has it fill the middle of the green frame: on a
// 1024x700 screen (a 984 x 620 window with both side panels, a 404-pixel video column) the sample's
// code in the middle of the picture is read unzoomed, zoomed in one and a half and two times, and at
// the zoom slider's end (three times, where the code is wider than the frame).
TEST(LedraZoom, TheCodeInTheMiddleIsReadAtEveryZoomOnA1024x700Screen) {
    testkit::XServer x(false, "1024x700x24");
    ASSERT_TRUE(x.ok());
    for (const char* zoom : {"1.0", "1.5", "2.0", "3.0"}) {
        SCOPED_TRACE(std::string("zoom ") + zoom);
        LedraRun r(config(std::string(", \"preview_zoom_frac\": ") + zoom));
        const std::string clip = r.file("centred.avi");
        testkit::writeSampleClipWithCodeAt(clip, kSampleVideo, {640, 360});
        runOnClip(x, r, clip, std::string("zoom_1024x700_") + zoom);
        EXPECT_EQ(r.value("result"), "decoded") << testkit::readText(r.file("result.txt")) << r.log();
        EXPECT_EQ(r.value("uin"), kUinA);
    }
}

// The green frame (0, 205, 56) within `area` of a picture: the bounding box of the pixels there that
// are plainly green, also where the vignette darkens them at the picture's edges.
cv::Rect greenFrame(const cv::Mat& shot, cv::Rect area) {
    area &= cv::Rect(0, 0, shot.cols, shot.rows);
    cv::Mat mask(shot.size(), CV_8U, cv::Scalar(0));
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
            const cv::Vec3b p = shot.at<cv::Vec3b>(y, x);
            mask.at<uchar>(y, x) = p[1] > p[2] + 50 && p[1] > p[0] + 30 ? 255 : 0;
        }
    return cv::boundingRect(mask);
}

// In the default window (1280 x 720, both side panels: a 700 x 720 video column showing the whole
// height of the 16:9 picture) the capture region of 70 % draws 70 % of the part in view on both axes,
// and what it draws is what counts: a code 8 pixels inside its right edge is read, one whose middle
// lies just beyond that edge is not. With the capture region at 100 % and zoomed in twice, a code 8
// pixels inside the frame's right edge (the edge of the picture in view) is read.
TEST(LedraZoom, TheDrawnFrameIsTheCaptureRegionsShareOfThePictureInViewAndCodesInsideItAreRead) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    {
        // No code: the window keeps searching, and its last picture shows the frame.
        LedraRun r;
        testkit::ClipSpec spec;
        spec.frames = 12;
        const std::string clip = r.file("bare.avi");
        testkit::writeSymbolClip(clip, spec);
        runOnClip(x, r, clip, "default_window_capture_70");
        const cv::Mat shot = cv::imread(std::string(TARVEL_BIN_DIR) + "/screens/default_window_capture_70.png");
        ASSERT_FALSE(shot.empty());
        const cv::Rect frame = greenFrame(shot, cv::Rect(290, 0, 700, 720));
        EXPECT_NEAR(frame.width, 0.7 * 700, 4) << frame;
        EXPECT_NEAR(frame.height, 0.7 * 720, 4) << frame;
        EXPECT_NEAR(frame.x + frame.width / 2.0, 290 + 350, 3) << frame;
    }
    struct Case {
        const char* name;
        const char* keys;
        double middleX;  // of the code, in frame pixels
        bool read;
    };
    // Capture 70 %: the frame spans 0.7 x 700 = 490 picture pixels, 245 either side of x 640, a
    // screen pixel a frame pixel. Zoomed in twice at 100 %: 175 frame pixels either side, and 8
    // screen pixels are 4 of the frame. The code reaches 62 pixels right of its middle.
    const Case cases[] = {
        {"capture_70_code_8px_inside_the_right_edge", "", 640 + 245 - 8 - 62, true},
        {"capture_70_middle_beyond_the_right_edge", "", 640 + 245 + 30, false},
        {"zoom_2_capture_100_code_8px_inside_the_right_edge",
         ", \"preview_zoom_frac\": 2.0, \"pipeline_params\": {\"det_region_frac\": 1.0}", 640 + 175 - 4 - 62, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LedraRun r(config(c.keys));
        const std::string clip = r.file("moved.avi");
        testkit::writeSampleClipWithCodeAt(clip, kSampleVideo, {c.middleX, 360});
        runOnClip(x, r, clip, std::string("default_window_") + c.name);
        EXPECT_EQ(r.value("result"), c.read ? "decoded" : "no_decode") << testkit::readText(r.file("result.txt")) << r.log();
        EXPECT_EQ(r.value("uin"), c.read ? kUinA : "");
    }
}

// A 640x480 screen: the window (600 x 400) is too narrow for the side panels beside the video
// column, so they fold and the picture fills the window, ending at its edges. With the capture
// region at 100 % the frame is the picture in view, and a code beyond the window's edge is not read.
TEST(LedraZoom, OnA640x480ScreenTheVideoFitsTheWindowAndACodeBeyondItsEdgeIsNotRead) {
    testkit::XServer x(false, "640x480x24");
    ASSERT_TRUE(x.ok());
    LedraRun r(config(", \"pipeline_params\": {\"det_region_frac\": 1.0}"));
    // 600 x 400 covered by the 16:9 picture: 0.84 of its width in view, from x 100 to 1180 of 1280.
    // The code reaches 62 pixels either side of its middle: a sliver of it is on screen.
    const std::string clip = r.file("beyond.avi");
    testkit::writeSampleClipWithCodeAt(clip, kSampleVideo, {100 - 34, 360});
    runOnClip(x, r, clip, "screen_640x480_code_beyond_the_edge");
    EXPECT_EQ(r.value("result"), "no_decode") << testkit::readText(r.file("result.txt")) << r.log();
    const cv::Mat shot = cv::imread(std::string(TARVEL_BIN_DIR) + "/screens/screen_640x480_code_beyond_the_edge.png");
    ASSERT_FALSE(shot.empty());
    const cv::Rect frame = greenFrame(shot, cv::Rect(0, 0, 600, 400));
    // The frame is the window's whole picture less a pixel on each side: the video column is the
    // window, not 400 pixels running past its edge beside a settings column.
    EXPECT_LE(frame.x, 2) << frame;
    EXPECT_GE(frame.x + frame.width, 598) << frame;
    EXPECT_LE(frame.x + frame.width, 600) << frame;
}

// Without DISPLAY a window could not even be made: these runs show the refusal comes first.
TEST(LedraEndToEndOutcomes, AMissingClipIsRefusedBeforeAnyWindow) {
    LedraRun r;
    const std::string missing = r.file("no-such-clip.avi");
    const testkit::ProgramRun run =
        r.run({"--file", missing, "--expect-uin", kUinA, "--e2e-result", r.file("result.txt")}, "");
    EXPECT_EQ(run.exitCode, 12) << run.output << r.log();
    EXPECT_EQ(r.value("result"), "not_started");
    EXPECT_EQ(r.value("reason"), "не открылся файл-источник: " + missing);
    EXPECT_EQ(r.log().find("window shown"), std::string::npos);
}

TEST(LedraEndToEndOutcomes, BadTestOptionsEndWithTwelveAndTheirText) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const std::vector<Case> cases{
        {{"--expect-uin", "123456789012345"}, "--expect-uin должен быть ровно 16 цифр, получено: 123456789012345"},
        {{"--expect-uin", "12345678901234567"}, "ровно 16 цифр"},
        {{"--expect-uin", "123456789012345a"}, "ровно 16 цифр"},
        {{"--expect-uin"}, "--expect-uin без значения"},
        {{"--expect-uin", kUinA, "--max-frames", "0"}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", kUinA, "--max-seconds", "12a"}, "--max-seconds должен быть положительным целым"},
        {{"--max-frames", "601"}, "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
    };
    for (const Case& c : cases) {
        LedraRun r;
        const testkit::ProgramRun run = r.run(c.args, "");
        EXPECT_EQ(run.exitCode, 12) << c.text << "\n" << run.output;
        EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
        // The same line is left in the data folder's log for whoever looks there.
        EXPECT_NE(r.log().find(c.text), std::string::npos);
    }
}

// A recognition option in the user's settings that its stage cannot take (of another kind than its
// default, beyond its type, a size of zero or less, outside the range where it means something, a
// word its stage does not know): the scanner still reads the sample, and its log names the option in
// exactly one line. The values past a range are those that stopped or stalled recognition before.
TEST(LedraEndToEndOutcomes, AnUnusableOptionFallsBackToItsDefaultWithOneLogLine) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* options;  // the settings' "pipeline_params"
        std::string key;
        const char* fault;
    };
    const std::vector<Case> cases{
        {R"({"presence_grid": "x"})", "presence_grid", "has the wrong type"},
        {R"({"presence_grid": 1e20})", "presence_grid", "is out of range"},
        {R"({"presence_grid": -5})", "presence_grid", "must be above zero"},
        {R"({"presence_grid": 0})", "presence_grid", "must be above zero"},
        {R"({"presence_tile": 0})", "presence_tile", "must be above zero"},
        {R"({"presence_grid": 2.5})", "presence_grid", "has the wrong type"},
        {R"({"presence_grid": true})", "presence_grid", "has the wrong type"},
        {R"({"det_conf": 1e300})", "det_conf", "is out of range"},
        {R"({"bg_norm_sigma": 1e8})", "bg_norm_sigma", "is out of range"},
        {R"({"bg_norm_sigma": 1e4})", "bg_norm_sigma", "is out of range"},
        {R"({"bg_norm_sigma": 1000})", "bg_norm_sigma", "is out of range"},
        {R"({"presence_circle_param2": 0})", "presence_circle_param2", "must be above zero"},
        {R"({"presence_circle_param2": 1e-300})", "presence_circle_param2", "must be above zero"},  // 0 as a float
        {R"({"det_region_frac": 0.001})", "det_region_frac", "is out of range"},
        {R"({"det_conf": 2.5})", "det_conf", "is out of range"},
        {R"({"presence_tile_cover": 3})", "presence_tile_cover", "is out of range"},
        {R"({"det_pad_frac": -1})", "det_pad_frac", "is out of range"},
        {R"({"frame_destripe": "bogus"})", "frame_destripe", "is an unknown word"},
        {R"({"reg_refit_all_peaks": "bogus"})", "reg_refit_all_peaks", "is an unknown word"},
    };
    for (const Case& c : cases) {
        LedraRun r(std::string(R"({"auto_update_check": false, "pipeline_params": )") + c.options + "}");
        const testkit::ProgramRun run = r.run(
            {"--file", kSampleVideo, "--expect-uin", kUinA, "--max-frames", "300", "--e2e-result", r.file("result.txt")},
            x.display());
        const std::string log = r.log();
        ASSERT_FALSE(run.timedOut) << c.options << "\n" << log;
        EXPECT_EQ(run.exitCode, 0) << c.options << "\n" << run.output << log;
        EXPECT_EQ(r.value("uin"), kUinA) << c.options;
        const std::string named = "option \"" + c.key + "\"";
        int lines = 0;
        for (size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++lines;
        EXPECT_EQ(lines, 1) << c.options << "\n" << log;
        EXPECT_NE(log.find("[App] " + named + " " + c.fault + "; the default is used\n"), std::string::npos) << c.options;
        EXPECT_EQ(log.find("[pipeline] exception"), std::string::npos) << c.options;
    }
}

}  // namespace
}  // namespace tarvel
