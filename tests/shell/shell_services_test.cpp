// The shell services inside one process: test-mode options and outcomes, the splash decisions, the
// frame timing reports, the shutdown steps and teardowns, message boxes, the guard objects.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kit/program_run.h"
#include "platform/single_instance.h"
#include "shell/e2e.h"
#include "shell/message_box.h"
#include "shell/perf_report.h"
#include "shell/shutdown.h"
#include "shell/splash_loop.h"
#include "shell/window_control.h"

namespace tarvel {
namespace {

// Feeds hand-made inputs to process-level code and compares what comes back: return codes,
// captured stderr, JSON events, result files and lock files. Frame and budget times are passed in
// as numbers or time points, so minutes of running are tested without waiting. Side effects go
// through callables that the tests point at local vectors, counters and flags, which is how the
// order and number of steps are checked. Googletest has a single stderr capture, so each one must
// be read back before the next begins. Environment changes are scoped objects, declared after the
// temporary folder they may point to and therefore undone before it goes.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty part is found at position 0, so it counts as contained.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A private temporary folder for one test.
using TempDir = testkit::TempFolder;

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    // A null value removes the variable for the scope instead of setting it. Scopes nest: an inner
    // one saves what the outer one set and puts that back first.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // Absent and empty are kept apart: a variable that did not exist is unset again at the
        // end, not left behind as an empty string.
        had_ = old != nullptr;
        // The text is copied before the change below, because setenv and unsetenv may invalidate
        // the string that getenv returned.
        if (had_) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // A borrowed pointer that the destructor uses again, so the name must outlive the object.
    // String literals do.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Builds an argument list as main would receive it, with a program name in slot 0. The pointers
// borrow from args, which stays alive for the whole call.
bool parse(const std::vector<std::string>& args, e2e::Options& options, std::string& error) {
    std::vector<const char*> argv{"ledra"};
    for (const auto& a : args) argv.push_back(a.c_str());
    return e2e::parseOptions(static_cast<int>(argv.size()), argv.data(), options, error);
}

// ---- end-to-end options and outcome ----

TEST(E2eOptions, RejectsEveryMalformedValueWithItsText) {
    struct Case {
        std::vector<std::string> args;
        // The whole text, compared for equality, so a change of wording in the parser has to be
        // made here too.
        const char* error;
    };
    // The values sit just outside what is accepted: 15 and 17 digits around the required 16, then
    // 16 characters with a letter at the end. For the frame limit they are 0, a negative, 1000001
    // (one above the accepted 1000000), trailing text, an empty string and a 20-digit number that
    // does not fit in 64 bits. An option as the last word has no value. The final three cases have
    // valid values but lack the option that turns the mode on.
    const Case cases[] = {
        {{"--expect-uin"}, "--expect-uin без значения"},
        {{"--expect-uin", "123456789012345"}, "--expect-uin должен быть ровно 16 цифр, получено: 123456789012345"},
        {{"--expect-uin", "12345678901234567"}, "--expect-uin должен быть ровно 16 цифр, получено: 12345678901234567"},
        {{"--expect-uin", "123456789012345a"}, "--expect-uin должен быть ровно 16 цифр, получено: 123456789012345a"},
        {{"--expect-uin", "1234567890123456", "--max-frames", "0"}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-frames", "-5"}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-frames", "1000001"}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-frames", "12a"}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-frames", ""}, "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-frames", "99999999999999999999"},
         "--max-frames должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--max-seconds"}, "--max-seconds без значения"},
        {{"--expect-uin", "1234567890123456", "--max-seconds", "0"}, "--max-seconds должен быть положительным целым"},
        {{"--expect-uin", "1234567890123456", "--e2e-result"}, "--e2e-result без значения"},
        {{"--max-frames", "601"}, "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
        {{"--max-seconds", "5"}, "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
        {{"--e2e-result", "/tmp/x"}, "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin"},
    };
    // Options and error are new for each case, so a text left by one case cannot satisfy the next.
    for (const Case& c : cases) {
        e2e::Options options;
        std::string error;
        EXPECT_FALSE(parse(c.args, options, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(E2eOptions, AcceptsLimitsDefaultsAndTheLastUin) {
    e2e::Options options;
    std::string error;
    // Arguments meant for other parts of the program, such as --file and --daemon, are passed over
    // without an error. 1000000 is the largest frame limit accepted, and a repeated --expect-uin
    // replaces the earlier one.
    ASSERT_TRUE(parse({"--file", "x.avi", "--expect-uin", "1111111111111111", "--max-frames", "1000000", "--daemon",
                       "--max-seconds", "7", "--e2e-result", "out.txt", "--expect-uin", "2222222222222222"},
                      options, error))
        << error;
    EXPECT_TRUE(options.enabled);
    EXPECT_EQ(options.expectUin, "2222222222222222");
    EXPECT_EQ(options.maxFrames, 1000000);
    EXPECT_EQ(options.maxSeconds, 7);
    EXPECT_EQ(options.resultPath, "out.txt");

    e2e::Options plain;
    // Limits of 600 and 120 pass without --expect-uin, while 601 and 5 are refused in the test
    // above. The refusal thus depends on the value differing from these, not on the option being
    // present.
    ASSERT_TRUE(parse({"--max-frames", "600", "--max-seconds", "120", "--auto-confirm"}, plain, error));
    EXPECT_FALSE(plain.enabled);
}

TEST(E2eOutcome, ChecksBudgetsOnTheGivenClock) {
    e2e::Record record;
    record.options.enabled = true;
    record.options.expectUin = "1234567890123456";
    record.options.maxFrames = 10;
    record.options.maxSeconds = 2;
    // The clock starts at 5000 and the budget is 2 seconds, so time runs out at 7000. At 6999 only
    // 1999 ms have passed and the run goes on; at exactly 7000 it ends. Nine frames of ten keep
    // the frame budget out of it.
    record.outcome.startMs = 5000;
    EXPECT_FALSE(e2e::checkFrame(record, "", 1, 5100));
    EXPECT_FALSE(e2e::checkFrame(record, "", 9, 6999));
    // True means the run is over, and the outcome is then filled in from the frame count and time
    // of this very call.
    EXPECT_TRUE(e2e::checkFrame(record, "", 9, 7000));
    EXPECT_EQ(record.outcome.code, e2e::kNoDecode);
    EXPECT_EQ(record.outcome.reason, "исчерпан бюджет времени");
    EXPECT_EQ(record.outcome.elapsedMs, 2000);
    EXPECT_EQ(record.outcome.frames, 9);
    // Finished: later checks change nothing.
    EXPECT_TRUE(e2e::checkFrame(record, "1234567890123456", 10, 9000));
    EXPECT_EQ(record.outcome.code, e2e::kNoDecode);
    EXPECT_EQ(record.outcome.frames, 9);
}

TEST(E2eOutcome, DecodeWinsOverBudgetsAndFramesOverTime) {
    e2e::Record base;
    base.options.enabled = true;
    base.options.expectUin = "1234567890123456";
    base.options.maxFrames = 5;
    base.options.maxSeconds = 1;

    e2e::Record decode = base;
    // Frame 5 of 5 arrives at 5000 against a one-second limit, so the budgets run out on the same
    // frame that carries the expected UIN. The UIN has to be looked at first, or a successful run
    // would be reported as a failure.
    EXPECT_TRUE(e2e::checkFrame(decode, "1234567890123456", 5, 5000));
    EXPECT_EQ(decode.outcome.code, e2e::kDecoded);
    EXPECT_EQ(decode.outcome.reason, "распознан ожидаемый UIN");

    e2e::Record both = base;
    // The same frame and time without a UIN: the frame budget is tested before the time budget and
    // so supplies the reason.
    EXPECT_TRUE(e2e::checkFrame(both, "", 5, 5000));
    EXPECT_EQ(both.outcome.reason, "исчерпан бюджет кадров");

    e2e::Record foreign = base;
    // A wrong UIN ends the run at once, on frame 1 with both budgets untouched, and is kept in the
    // outcome as well as in the reason text.
    EXPECT_TRUE(e2e::checkFrame(foreign, "9999999999999999", 1, 0));
    EXPECT_EQ(foreign.outcome.code, e2e::kForeign);
    EXPECT_EQ(foreign.outcome.uin, "9999999999999999");
    EXPECT_EQ(foreign.outcome.reason, "распознан чужой UIN: 9999999999999999");

    e2e::Record off;
    // Default options leave the mode off, so neither a matching UIN nor huge frame and time values
    // may finish the record.
    EXPECT_FALSE(e2e::checkFrame(off, "1234567890123456", 100000, 1 << 30));
    EXPECT_FALSE(off.outcome.finished);

    // The first recorded outcome wins (a renderer death after the file failed to open).
    e2e::Record first = base;
    first.outcome.finishNotStarted("не открылся файл-источник: /x.avi");
    first.outcome.finishRendererDead("рендер умер");
    EXPECT_EQ(first.outcome.code, e2e::kNotStarted);
    // A finished record answers true whatever the frame brings, and a matching UIN does not turn
    // the earlier failure into a success.
    EXPECT_TRUE(e2e::checkFrame(first, "1234567890123456", 1, 0));
    EXPECT_EQ(first.outcome.code, e2e::kNotStarted);
}

TEST(E2eOutcome, ResultTextHasNineLinesAndAClosedRunSaysNoDecode) {
    e2e::Record record;
    record.options.enabled = true;
    record.options.expectUin = "1234567890123456";
    // This record never finished, yet it prints no_decode with code 11 and not an empty or
    // successful result. The 42 and the version come from the arguments; the remaining values are
    // the record's own.
    EXPECT_EQ(e2e::formatResult(record, 42, "1.3.4"),
              "result=no_decode\ncode=11\nuin=\nexpect=1234567890123456\nframes=0\nelapsed_ms=0\npid=42\n"
              "version=1.3.4\nreason=\n");
    // 7 is not one of the outcome codes. Like 11, it has to fall back to no_decode, so an unknown
    // code is never read as a success.
    for (int code : {0, 10, 11, 12, 13, 7}) {
        const std::string word = e2e::resultWord(code);
        const char* want = code == 0 ? "decoded" : code == 10 ? "foreign" : code == 12 ? "not_started"
                         : code == 13 ? "renderer_dead" : "no_decode";
        EXPECT_EQ(word, want) << code;
    }
}

TEST(E2eOutcome, UnwritableResultFileIsReported) {
    e2e::Record record;
    record.options.enabled = true;
    // The parent folder does not exist, so opening fails for any user. A write-protected file
    // would not do, since root could still write it.
    record.options.resultPath = "/nonexistent-folder/result.txt";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(e2e::writeResultFile(record));
    const std::string err = testing::internal::GetCapturedStderr();
    // Equality, not a search: the failure gives exactly one line, with the path in it, besides the
    // false return value.
    EXPECT_EQ(err, "[e2e] не записать файл результата: /nonexistent-folder/result.txt\n");
}

// ---- splash ----

TEST(SplashLoop, DecidesInTheLoopsOrder) {
    struct Case {
        shell::SplashState state;
        shell::SplashStep step;
        // The expected value stays -1 for steps that do not leave the loop.
        int outcome;
    };
    shell::SplashState s;
    // Starts from a default state and applies one change, so a case lists just the flags that
    // differ from a running, visible splash.
    auto with = [](auto change) {
        shell::SplashState st;
        change(st);
        return st;
    };
    // Each case sets its own condition together with one or more that rank below it, so swapping
    // two checks makes a case fail. The order is: task finished, renderer dead, window closed,
    // termination signal, shutdown for update, hidden, occluded, draw. A finished task therefore
    // wins even when the renderer is dead and a close was requested.
    const Case cases[] = {
        {with([](auto& st) { st.taskRunning = false; st.rendererDead = true; st.shouldClose = true; }),
         shell::SplashStep::Return, shell::kSplashDone},
        {with([](auto& st) { st.rendererDead = true; st.shouldClose = true; }), shell::SplashStep::Return,
         shell::kSplashRendererDead},
        {with([](auto& st) { st.shouldClose = true; st.terminated = true; st.interrupted = true; }),
         shell::SplashStep::Return, shell::kSplashWindowClosed},
        {with([](auto& st) { st.terminated = true; st.interrupted = true; st.iconifiedOrHidden = true; }),
         shell::SplashStep::Return, shell::kSplashTerminated},
        {with([](auto& st) { st.interrupted = true; st.iconifiedOrHidden = true; }), shell::SplashStep::Return,
         shell::kSplashShutdownForUpdate},
        {with([](auto& st) { st.iconifiedOrHidden = true; st.occluded = true; }), shell::SplashStep::WaitHidden, -1},
        {with([](auto& st) { st.occluded = true; }), shell::SplashStep::WaitOccluded, -1},
        {s, shell::SplashStep::Draw, -1},
    };
    for (const Case& c : cases) {
        // Preset to a value that the returning cases do not expect, so the check below also
        // catches a waiting or drawing step that writes an outcome.
        int outcome = -1;
        EXPECT_EQ(shell::decideSplashStep(c.state, outcome), c.step);
        EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_STREQ(shell::splashOutcomeWord(shell::kSplashShutdownForUpdate), "shutdown for update");
    EXPECT_STREQ(shell::splashOutcomeWord(shell::kSplashTerminated), "termination signal");
}

TEST(SplashLoop, StartupTaskLinesNameTheStatus) {
    testing::internal::CaptureStderr();
    shell::logStartupTask("app init", shell::kTaskFailed, 1234, "");
    shell::logStartupTask("app init", shell::kTaskThrew, 7, "ModelStore: no model 'rect'");
    // 9 is not a known status. The line is still written, with a question mark in place of the
    // word.
    shell::logStartupTask("app init", 9, 1, "");
    const std::string err = testing::internal::GetCapturedStderr();
    // The search begins at the closing bracket, so whatever the log puts inside the brackets
    // before it does not matter.
    EXPECT_TRUE(contains(err, "] [startup] app init: failed in 1234ms\n")) << err;
    EXPECT_TRUE(contains(err, "] [startup] app init: THREW after 7ms: ModelStore: no model 'rect'\n")) << err;
    EXPECT_TRUE(contains(err, "] [startup] app init: ? in 1ms\n")) << err;
}

TEST(SplashLoop, LogoIsDecodedOnceAndUploadedWhenTheTextureIsMissing) {
    // A 2x1 RGBA PNG made here with OpenCV's encoder is the embedded logo for this test.
    cv::Mat rgba(1, 2, CV_8UC4, cv::Scalar(10, 20, 30, 0));
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", rgba, png));
    bool hasTexture = false;
    int uploads = 0, publishes = 0;
    shell::LogoTextureHooks hooks;
    // The hooks borrow the encoded bytes, so png must stay alive and unchanged while the logo is
    // prepared.
    hooks.png = png.data();
    hooks.pngSize = png.size();
    hooks.hasTexture = [&] { return hasTexture; };
    hooks.upload = [&](const cv::Mat& image) {
        ++uploads;
        EXPECT_EQ(image.channels(), 4);  // alpha kept
        // The hook has to report the texture as present from now on, otherwise the second call
        // would upload again.
        hasTexture = true;
    };
    hooks.publish = [&] { ++publishes; };
    // The first call uploads and publishes. The second finds the texture in place and only
    // publishes, giving one upload and two publishes.
    shell::prepareLogoTexture(hooks);
    shell::prepareLogoTexture(hooks);
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(publishes, 2);
    hasTexture = false;  // a lost device dropped it
    shell::prepareLogoTexture(hooks);
    EXPECT_EQ(uploads, 2);
    // Width 2 matches the image encoded above, so the decoded picture is still available after the
    // uploads.
    EXPECT_EQ(shell::logoImage().cols, 2);
}

// ---- frame timing reports ----

class PerfFixture : public ::testing::Test {
protected:
    using ms = std::chrono::milliseconds;
    // The zero point of the clock. Test times are offsets from it, which keeps the expected
    // numbers exact and independent of the real clock.
    shell::SteadyTime origin{};

    // A frame of 14 ms: 2 ms before F, then twelve parts of 1 ms each, starting at `at` after the loop start.
    shell::FrameTimePoints frame(std::chrono::nanoseconds at) {
        shell::FrameTimePoints t;
        t.P = origin + at;
        t.F = t.P + ms(2);
        // The list order is the order in time: each entry lies 1 ms after the one before. Moving
        // an entry changes which part gets which millisecond. The last one, S, ends up 14 ms after
        // P.
        shell::SteadyTime* parts[] = {&t.E, &t.N, &t.T, &t.C, &t.U, &t.D, &t.L, &t.B, &t.R, &t.K, &t.W, &t.S};
        shell::SteadyTime now = t.F;
        for (shell::SteadyTime* p : parts) {
            now += ms(1);
            *p = now;
        }
        return t;
    }

    // The callables capture the fixture, not copies of its members, so each new set of hooks adds
    // to the same events and sees the current counters.
    shell::PerfHooks hooks() {
        shell::PerfHooks h;
        h.enqueueTelemetry = [this](const nlohmann::json& event, bool replace) {
            events.push_back(event);
            // Pushed together with the event, so the flag at an index belongs to the event at the
            // same index as long as both vectors are cleared together.
            replaces.push_back(replace);
        };
        h.sessionCounters = [this] { return counters; };
        h.pipelineStats = [] { return shell::PipelineStatsView{true, 12.5, 3}; };
        return h;
    }

    std::vector<nlohmann::json> events;
    std::vector<bool> replaces;
    // Read anew on each call of the hook, so a test changes the session's counters by assigning
    // here between two frames.
    std::array<std::uint64_t, 4> counters{};
    // The first field is the total and the other eight add up to it: 1+1+0+0+1+1+0+1 = 5.
    shell::TickTimings tick{{5, 1, 1, 0, 0, 1, 1, 0, 1}};
    shell::FrameSizes sizes{1280, 720, 640, 480};
    // Passed to endFrame, which writes the time of the first frame into it.
    shell::StartupTimes startup;
};

TEST_F(PerfFixture, ReportsTheFirstThreeFramesThenEveryFiveSeconds) {
    // The process start lies 3 seconds before the loop start. The first frame ends 14 ms into the
    // loop, which makes the 3014 ms expected below.
    shell::PerfRecorder perf(origin - std::chrono::seconds(3), origin, "00000000deadbeef");
    const auto h = hooks();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) perf.endFrame(frame(ms(16 * i)), tick, false, sizes, startup, h);
    // The eleventh frame, number 10, starts at 5035 ms. Frame 2, the last one reported, started at
    // 32 ms, so 5003 ms lie between them and a new report is due. Frames 3 to 9 come too early for
    // one.
    perf.endFrame(frame(ms(16 * 2 + 3 + 5000)), tick, false, sizes, startup, h);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"[perf/gui] frame=0 ", "[perf/gui] frame=1 ", "[perf/gui] frame=2 ", "[perf/gui] frame=10 ",
                             "[perf/tick] frame=0 total=5.0ms lock_wait=1.0"}) {
        EXPECT_TRUE(contains(err, line)) << line << "\n" << err;
    }
    EXPECT_FALSE(contains(err, "[perf/gui] frame=3 "));
    // 1000 / 14 gives 71.43 frames per second, and 2.0 is the gap that frame() leaves before F.
    EXPECT_TRUE(contains(err, "total=14.0ms fps=71.43 between_frames=2.0 events=1.0")) << err;
    EXPECT_TRUE(contains(err, "other=0.0 fb=1280x720 tex=640x480\n"));
    EXPECT_TRUE(contains(err, "worker_proc=12.5 worker_busy=1 jobs_done=3\n"));
    // The -1 entries are startup steps whose times were never filled in here.
    EXPECT_TRUE(contains(err, "[startup] first UI frame: 3014ms since process start (window=-1 imgui=-1 app_init=-1 splash=0)"))
        << err;
    EXPECT_EQ(startup.firstFrameMs, 3014);
    // Sampling does not depend on printing: eleven frames are in the series although only four
    // were reported.
    EXPECT_EQ(perf.series(2).size(), 11u);
    // The tick series take fields 2 to 9 of the tick timings.
    EXPECT_DOUBLE_EQ(perf.series(17).percentiles().max, 1.0);
    EXPECT_DOUBLE_EQ(perf.series(24).percentiles().max, 1.0);
}

TEST_F(PerfFixture, FrameOtherIsNeverNegativeAndOccludedFramesAreNotSampled) {
    shell::PerfRecorder perf(origin, origin, "id");
    auto t = frame(ms(0));
    // Together with the next assignment this shortens the span from P to S from 14 ms to 11 ms.
    t.S = t.W;  // parts sum past the total
    t.P = t.F;
    testing::internal::CaptureStderr();
    perf.endFrame(t, tick, false, sizes, startup, hooks());
    // The same recorder gets an occluded frame. The sample count and the report frame count must
    // both stay at one.
    perf.endFrame(frame(ms(20)), tick, true, sizes, startup, hooks());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(perf.series(16).size(), 1u);
    EXPECT_DOUBLE_EQ(perf.series(16).percentiles().max, 0.0);
    EXPECT_EQ(perf.reportFrameCount(), 1);
}

TEST_F(PerfFixture, StartupProfileWaitsForTenSecondsAndThreeHundredFramesOrThirty) {
    {
        shell::PerfRecorder perf(origin, origin, "id");
        testing::internal::CaptureStderr();
        // The last of these frames starts at 299 * 16 = 4784 ms, so the frame condition is met and
        // the time condition is not.
        for (int i = 0; i < 300; ++i) perf.endFrame(frame(ms(16 * i)), tick, false, sizes, startup, hooks());
        EXPECT_TRUE(events.empty());  // 300 frames in under 10 s
        // Frame 301 arrives at 10 seconds and meets both conditions. It is included in the
        // profile, hence the count of 301.
        perf.endFrame(frame(std::chrono::seconds(10)), tick, false, sizes, startup, hooks());
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["kind"], "startup_profile");
        EXPECT_EQ(events[0]["timed_out"], false);
        EXPECT_EQ(events[0]["app_version"], "1.3.4");
        // The profile is queued without the replace flag, unlike the scan counters in the next
        // test.
        EXPECT_FALSE(replaces[0]);
        EXPECT_EQ(events[0]["perf"]["frame_ms"]["count"], 301);
        EXPECT_EQ(events[0]["gfx"]["fb_w"], 1280);
    }
    events.clear();
    {
        // Always occluded: nothing counts, the profile goes out at 30 s as timed out.
        shell::PerfRecorder perf(origin, origin, "id");
        perf.endFrame(frame(std::chrono::seconds(29)), tick, true, sizes, startup, hooks());
        EXPECT_TRUE(events.empty());
        perf.endFrame(frame(std::chrono::seconds(30)), tick, true, sizes, startup, hooks());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["timed_out"], true);
        // The profile goes out once per recorder; a later frame does not send it again.
        perf.endFrame(frame(std::chrono::seconds(40)), tick, true, sizes, startup, hooks());
        EXPECT_EQ(events.size(), 1u);
    }
}

TEST_F(PerfFixture, ScanCountersGoOutEveryFiveMinutesOnlyWhenChanged) {
    shell::PerfRecorder perf(origin, origin, "00000000deadbeef");
    // Sent first to get the one-time profile out of the way, so that the events counted below are
    // scan counters only.
    perf.endFrame(frame(std::chrono::seconds(31)), tick, true, sizes, startup, hooks());  // the profile
    events.clear();
    replaces.clear();
    counters = {1, 1, 1, 0};
    // The counters already differ from zero, but four minutes are less than the interval, so
    // nothing is sent.
    perf.endFrame(frame(std::chrono::minutes(4)), tick, true, sizes, startup, hooks());
    EXPECT_TRUE(events.empty());
    perf.endFrame(frame(std::chrono::minutes(5)), tick, true, sizes, startup, hooks());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "scan_counters");
    EXPECT_EQ(events[0]["session_id"], "00000000deadbeef");
    // The counters are running totals, and this event is queued with the replace flag set.
    EXPECT_TRUE(replaces[0]);
    // Six minutes after the last event the counters are looked at again. They are equal, so
    // nothing goes out, but the five-minute wait restarts from here. That is why the change made
    // afterwards waits until minute 16 and does not go out at 13.
    perf.endFrame(frame(std::chrono::minutes(11)), tick, true, sizes, startup, hooks());
    EXPECT_EQ(events.size(), 1u);  // unchanged
    counters = {2, 1, 1, 0};
    perf.endFrame(frame(std::chrono::minutes(13)), tick, true, sizes, startup, hooks());
    EXPECT_EQ(events.size(), 1u);  // changed, but only 2 minutes since the last look
    perf.endFrame(frame(std::chrono::minutes(16)), tick, true, sizes, startup, hooks());
    EXPECT_EQ(events.size(), 2u);
}

// ---- shutdown ----

TEST(Shutdown, NormalTeardownRunsEveryStepInOrderUnderItsDeadline) {
    std::vector<std::string> ran;
    shell::TeardownPlan plan;
    // Makes a step that only records its name. The name is captured by value because the parameter
    // is gone when the step runs; ran is captured by reference and must outlive the plan's use.
    auto note = [&ran](const char* name) { return [&ran, name] { ran.push_back(name); }; };
    plan.hideWindow = note("hide");
    plan.isRecording = [] { return true; };
    plan.stopRecording = note("stopRecording");
    plan.closeFile = note("closeFile");
    plan.stopDaemonSession = note("daemon");
    plan.appShutdown = note("app");
    plan.imguiCleanup = note("imgui");
    plan.releaseTextures = note("textures");
    plan.destroyIcons = note("icons");
    plan.rendererShutdown = note("renderer");
    plan.releaseNamedObjects = note("guards");
    plan.reportRendererDeath = note("report");
    // Has two effects: the report step is added at the end, and the exit code becomes 1.
    plan.rendererDead = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell::runNormalTeardown(plan), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Compared as a whole list, so an extra, lost or moved step fails. The report comes after the
    // guards: the named objects are already released when the renderer's death is announced.
    EXPECT_EQ(ran, (std::vector<std::string>{"hide", "stopRecording", "closeFile", "daemon", "app", "imgui", "textures",
                                             "icons", "renderer", "guards", "report"}));
    for (const char* line : {"[shutdown] stopRecording...", "[shutdown] daemon.stop done: ", "[shutdown] app.shutdown...",
                             "[shutdown] app.shutdown done", "[shutdown] teardown done: ", "[shutdown] main cleanup complete"}) {
        EXPECT_TRUE(contains(err, line)) << line << "\n" << err;
    }

    // Not recording: that step leaves no trace at all.
    plan.isRecording = [] { return false; };
    plan.rendererDead = false;
    ran.clear();
    testing::internal::CaptureStderr();
    // With the renderer alive again, the same plan returns 0 and the report step is left out.
    EXPECT_EQ(shell::runNormalTeardown(plan), 0);
    EXPECT_FALSE(contains(testing::internal::GetCapturedStderr(), "stopRecording"));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "report"), 0);
}

TEST(Shutdown, TestModeWritesTheResultAndReturnsTheOutcome) {
    TempDir dir;
    e2e::Record record;
    record.options.enabled = true;
    record.options.expectUin = "1234567890123456";
    record.options.resultPath = dir.path() + "/r.txt";
    record.outcome.finish(e2e::kForeign, "распознан чужой UIN: 1");
    // The step callables stay unset here, so teardown has to pass over empty ones and still reach
    // the result file.
    shell::TeardownPlan plan;
    plan.e2e = &record;
    testing::internal::CaptureStderr();
    // In test mode the exit code is the recorded outcome, 10, the same number that the file holds.
    EXPECT_EQ(shell::runNormalTeardown(plan), e2e::kForeign);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(readFile(record.options.resultPath), "result=foreign\ncode=10\n"));
}

TEST(Shutdown, FailedInitialisationNeverBlocksOnABoxInTestModeOrWithoutADisplay) {
    TempDir dir;
    // Keeps configuration that is looked up through this variable in the temporary folder, away
    // from the user's own.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    ScopedEnv appData("APPDATA", nullptr);
    int boxes = 0;
    std::vector<std::string> ran;
    shell::EarlyTeardownHooks hooks;
    // Counts the box where a real one would wait for a click, and checks its content whenever it
    // is called.
    hooks.messageBox = [&](shell::MessageIcon icon, const std::string& caption, const std::string& text) {
        ++boxes;
        EXPECT_EQ(icon, shell::MessageIcon::Error);
        EXPECT_EQ(caption, "Норбаск Сканер — ошибка запуска");
        EXPECT_TRUE(contains(text, "Обратитесь в техподдержку: help@example.org"));
    };
    hooks.destroyDaemonSession = [&] { ran.push_back("daemon"); };
    hooks.appShutdown = [&] { ran.push_back("app"); };
    hooks.releaseGui = [&] { ran.push_back("gui"); };
    hooks.supportEmail = "help@example.org";
    hooks.modelSource = "models/";

    e2e::Record record;
    record.options.enabled = true;
    record.options.resultPath = dir.path() + "/r.txt";
    hooks.e2e = &record;
    {
        // A display is set on purpose, so test mode is the only remaining reason to skip the box.
        ScopedEnv display("DISPLAY", ":99");
        testing::internal::CaptureStderr();
        // 12 is the not-started outcome, written to the result file as well. The ordinary failure
        // code further down is 1.
        EXPECT_EQ(shell::failAppInit(hooks), 12);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(err, "App init failed (check model files)\n"));
        EXPECT_TRUE(contains(err, "[startup] models not loaded: aligned_detector, aligned_constellation_rect, "
                                  "aligned_constellation_square, aligned_square16, square, rect; source=models/\n"));
        EXPECT_TRUE(contains(err, "message box skipped (e2e mode)")) << err;
    }
    EXPECT_EQ(boxes, 0);
    // A failed start still tears down what exists: the daemon session first, then the application,
    // then the window side.
    EXPECT_EQ(ran, (std::vector<std::string>{"daemon", "app", "gui"}));
    EXPECT_TRUE(contains(readFile(record.options.resultPath), "result=not_started\ncode=12\n"));

    hooks.e2e = nullptr;
    {
        // Both variables are removed, since either of them can announce a display on Linux.
        ScopedEnv display("DISPLAY", nullptr);
        ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(shell::failAppInit(hooks), 1);
        EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "message box skipped (no display)"));
    }
    EXPECT_EQ(boxes, 0);
    {
        // Now neither reason to skip applies, and the box is asked for exactly once.
        ScopedEnv display("DISPLAY", ":99");
        testing::internal::CaptureStderr();
        EXPECT_EQ(shell::failAppInit(hooks), 1);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(boxes, 1);
}

TEST(Shutdown, InterruptedStartupReturnsByRendererState) {
    TempDir dir;
    bool dead = false, visible = false, aborted = false, released = false;
    std::string shown;
    std::vector<std::string> ran;
    shell::EarlyTeardownHooks hooks;
    // This hook and the next read the locals by reference, so the test changes the renderer and
    // window state between calls without building new hooks.
    hooks.rendererDead = [&] { return dead; };
    hooks.windowVisible = [&] { return visible; };
    hooks.hideWindow = [&] { ran.push_back("hide"); };
    hooks.abortAppInit = [&] { aborted = true; };
    hooks.joinStartupTask = [&] { ran.push_back("join"); };
    hooks.appShutdown = [&] { ran.push_back("app"); };
    hooks.releaseNamedObjects = [&] { released = true; };
    hooks.fatalMessage = [] { return std::string("device lost"); };
    hooks.showVideoDriverError = [&](const std::string& text) { shown = text; };

    testing::internal::CaptureStderr();
    // With a living renderer an interrupted startup is not an error: the task is aborted and
    // joined before the application is shut down, and 0 is returned. Joining later would let the
    // startup task run into a closing application.
    EXPECT_EQ(shell::earlyTeardownRendererDead(hooks, "early teardown (startup interrupted: model load)", true, "r"), 0);
    EXPECT_EQ(ran, (std::vector<std::string>{"hide", "join", "app"}));
    EXPECT_TRUE(aborted);
    // The named objects stay held on this path and are released only when the renderer is dead, as
    // the next call shows.
    EXPECT_FALSE(released);

    dead = true;
    // The window is not visible here, so the death is logged and the dialog is left out.
    EXPECT_EQ(shell::earlyTeardownRendererDead(hooks, "x", false, "r"), 1);
    EXPECT_TRUE(released);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[scanner] renderer dead — window hidden, dialog skipped\n")) << err;
    EXPECT_TRUE(shown.empty());

    e2e::Record record;
    record.options.enabled = true;
    record.options.resultPath = dir.path() + "/r.txt";
    hooks.e2e = &record;
    // The window is visible this time, which leaves test mode as the reason for the missing dialog
    // and for exit code 13 in place of 1.
    visible = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shell::earlyTeardownRendererDead(hooks, "early teardown (startup interrupted: model load)", true,
                                               "рендер умер на заставке старта"),
              13);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[scanner] renderer dead — e2e mode, dialog skipped\n"));
    EXPECT_TRUE(contains(err, "[scanner] renderer dead before main loop (early teardown (startup interrupted: model "
                              "load)) — exit 13\n"));
    EXPECT_TRUE(contains(readFile(record.options.resultPath), "result=renderer_dead\ncode=13\n"));
    EXPECT_TRUE(shown.empty());

    // The direct calls below run with a display set, so its absence cannot be what holds a dialog
    // back.
    ScopedEnv display("DISPLAY", ":99");
    shell::reportRendererDeath("device lost", true, false, hooks.showVideoDriverError);
    EXPECT_EQ(shown, "device lost");
    // Cleared so that the next check sees only what the second call does. With an empty message no
    // dialog is shown.
    shown.clear();
    shell::reportRendererDeath("", true, false, hooks.showVideoDriverError);
    EXPECT_TRUE(shown.empty());
}

// ---- window state without a window ----

struct FakeTarget {
    // Zero stands for no window. Clearing the Snap state has to bring the 77 set in the test back
    // to it.
    std::uint64_t window = 0;
    std::uint32_t thread = 0;
    std::uint32_t process = 0;
};

struct FakeWatch {
    // Counts living watches. A stopped watch has to be destroyed, not just ignored, and the test
    // checks this by reading zero.
    static int alive;
    FakeWatch() { ++alive; }
    ~FakeWatch() { --alive; }
    // Creation always succeeds here, so the start line in the log reads error=0.
    bool ok() const { return true; }
    unsigned long error() const { return 0; }
    void resetChanges() { ++resets; }
    int resets = 0;
};
int FakeWatch::alive = 0;

TEST(WindowState, ClearingHardwareSnapStateLogsOnceAndStopsTheWatchWhenBackgroundSnapIsOff) {
    bool snapShown = true;
    FakeTarget target{77, 1, 2};
    shell::TopmostState topmost{true, nullptr};
    std::unique_ptr<FakeWatch> watch;
    bool background = true;
    testing::internal::CaptureStderr();
    shell::restartForegroundWatch(watch);
    shell::HardwareSnapContext<FakeTarget, FakeWatch> ctx;
    // The context holds pointers to these locals, which must outlive it. The watch is given as a
    // pointer to its unique_ptr, so that clearing can destroy it and leave the owner empty.
    ctx.snapShown = &snapShown;
    ctx.target = &target;
    ctx.topmost = &topmost;
    ctx.watch = &watch;
    ctx.snapBackgroundEnabled = [&] { return background; };
    // The first call finds state to clear and logs it; the second finds none and stays silent.
    // Both still reset the watch's recorded changes, hence two resets below.
    shell::clearHardwareSnapState(ctx);
    shell::clearHardwareSnapState(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "[scanner] foreground watch started (error=0)\n"));
    const std::string cleared = "[scanner] hardware Snap state cleared (visible=0)\n";
    // The first and last match are at the same position, so the line does not occur twice. The
    // check that follows rules out that both searches simply failed.
    EXPECT_EQ(err.find(cleared), err.rfind(cleared));
    EXPECT_NE(err.find(cleared), std::string::npos);
    EXPECT_FALSE(topmost.snapTopmost);
    EXPECT_EQ(target.window, 0u);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->resets, 2);

    background = false;
    testing::internal::CaptureStderr();
    // With background Snap off the watch is stopped and logged once. The second call meets an
    // empty pointer and must write nothing, as the exact comparison shows.
    shell::clearHardwareSnapState(ctx);
    shell::clearHardwareSnapState(ctx);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[scanner] foreground watch stopped\n");
    EXPECT_FALSE(watch);
    EXPECT_EQ(FakeWatch::alive, 0);
}

TEST(WindowState, IconImagesAreOurOwnSixSizesWithTransparentCorners) {
    const auto images = shell::makeWindowIconImages();
    ASSERT_EQ(images.size(), 6u);
    // Largest first; the order is part of what is checked, because sizes are compared by index.
    const int sizes[] = {256, 128, 64, 48, 32, 16};
    for (std::size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(images[i].width, sizes[i]);
        EXPECT_EQ(images[i].rgba.size(), static_cast<std::size_t>(sizes[i] * sizes[i] * 4));
        // Byte 3 is the alpha of the first pixel, as each pixel takes four bytes in RGBA order.
        EXPECT_EQ(images[i].rgba[3], 0);  // corner outside the rounded tile
        // Row times width plus column, times four bytes. For size 16 this is (8 * 16 + 8) * 4 =
        // 544, so the alpha checked below is byte 547.
        const std::size_t centre = (static_cast<std::size_t>(sizes[i] / 2) * sizes[i] + sizes[i] / 2) * 4;
        EXPECT_EQ(images[i].rgba[centre + 3], 255);
    }
}

TEST(WindowState, MainWindowIsCentredInTheWorkAreaAndNoLimitIsLargerThanIt) {
    struct Case {
        float scale;
        shell::WorkArea area;
        // Filled in the order width, height, smallest width, smallest height, centred, x, y. The
        // work area is given as x, y, width, height.
        shell::WindowPlacement expected;
    };
    // The base size is 1280 x 720 and the smallest 980 x 560, both multiplied by the scale. The
    // window may take the work area less 20 pixels left and right and 40 above and below. First
    // case: x = (1600 - 1280) / 2 = 160 and y = 48 + (852 - 720) / 2 = 114. Second: 1600 - 40 =
    // 1560 and 852 - 80 = 772. Third: only the height is cut, 728 - 80 = 648, and x = 1920 + (1366
    // - 1280) / 2 = 1963.
    const std::vector<Case> cases{
        // 1600 x 900 with a 48-pixel panel on top.
        {1.0f, {0, 48, 1600, 852}, {1280, 720, 980, 560, true, 160, 114}},
        // The same at 1.5: 1920 x 1080 is cut to the work area less the margins, and the smallest
        // size (1470 x 840) to the window, or the window manager would push its bottom off the screen.
        {1.5f, {0, 48, 1600, 852}, {1560, 772, 1470, 772, true, 20, 88}},
        // A second monitor to the right.
        {1.0f, {1920, 0, 1366, 728}, {1280, 648, 980, 560, true, 1963, 40}},
        // No monitor: the size alone.
        {1.25f, {0, 0, 0, 0}, {1600, 900, 1225, 700, false, 0, 0}},
    };
    for (const Case& c : cases) {
        const shell::WindowPlacement p = shell::placeMainWindow(c.scale, c.area);
        EXPECT_EQ(p.width, c.expected.width) << c.scale;
        EXPECT_EQ(p.height, c.expected.height) << c.scale;
        EXPECT_EQ(p.minWidth, c.expected.minWidth) << c.scale;
        EXPECT_EQ(p.minHeight, c.expected.minHeight) << c.scale;
        EXPECT_EQ(p.centred, c.expected.centred) << c.scale;
        EXPECT_EQ(p.x, c.expected.x) << c.scale;
        EXPECT_EQ(p.y, c.expected.y) << c.scale;
    }
}

TEST(MessageBoxes, TheLogLineJoinsParagraphsWithoutEmptyPieces) {
    testing::internal::CaptureStderr();
    // The last argument selects test mode, so the box turns into one log line. The blank line
    // between the paragraphs becomes a single separator and the trailing newline adds nothing.
    shell::showMessage(nullptr, shell::MessageIcon::Information, "Норбаск Сканер",
                       "Сканер уже запущен.\n\nНайдите его окно на панели задач.\n", true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[scanner] message box skipped (e2e mode): info: Норбаск Сканер: Сканер уже запущен. / Найдите его "
                   "окно на панели задач.\n");
}

// ---- guard objects ----

TEST(InstanceLocks, MachineLockIsExclusiveAndRefusesUnsafeFiles) {
    TempDir dir;
    const std::string path = dir.path() + "/machine.lock";
    // Both objects live in one process, so exclusion must hold between two holders there too.
    // Classic fcntl record locks belong to the process and would let the second one through.
    platform::MachineInstanceLock first(path), second(path);
    std::string error;
    ASSERT_EQ(first.acquire(&error), platform::MachineInstanceLock::kAcquired) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The owner may write; others may only read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(second.acquire(&error), platform::MachineInstanceLock::kExists);
    EXPECT_EQ(error, "machine mutex already exists");
    // Releasing is enough for the second object to get the lock, without the file being removed.
    first.release();
    EXPECT_EQ(second.acquire(&error), platform::MachineInstanceLock::kAcquired);
    // The lock file stays while it is held, and after.
    second.release();
    EXPECT_EQ(::stat(path.c_str(), &st), 0);

    const std::string fifo = dir.path() + "/fifo.lock";
    // Opening a FIFO can block until another process opens its other end. The lock has to refuse
    // it and return, not hang at startup.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    platform::MachineInstanceLock onFifo(fifo);
    EXPECT_EQ(onFifo.acquire(&error), platform::MachineInstanceLock::kUnsafe);
    EXPECT_EQ(error, "machine mutex cannot be opened safely (win32=5)");

    const std::string dangling = dir.path() + "/dangling.lock";
    // The link's target does not exist. A plain open with O_CREAT would follow the link and create
    // it, so acquiring has to fail before that happens.
    ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
    platform::MachineInstanceLock onLink(dangling);
    EXPECT_EQ(onLink.acquire(&error), platform::MachineInstanceLock::kUnsafe);
    EXPECT_FALSE(std::ifstream(dir.path() + "/nowhere").good());  // nothing created through the link
}

TEST(InstanceLocks, SessionLockAndEnableFlagLiveInTheRuntimeFolder) {
    TempDir dir;
    // Owner-only access, as a runtime folder is required to have.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    // The slash checks that the suffix cannot add a path level: it becomes an underscore in the
    // file names below.
    ScopedEnv suffix("TARVEL_IPC_TEST_SUFFIX", "-unit/x");
    platform::SessionInstanceLock a, b;
    EXPECT_EQ(a.acquire(), platform::SessionLockResult::Created);
    EXPECT_EQ(b.acquire(), platform::SessionLockResult::AlreadyExists);
    EXPECT_TRUE(std::ifstream(dir.path() + "/NorbaskScannerMutex-unit_x.lock").good());
    a.release();
    // Created means that the caller now holds the lock; it is returned again once the first holder
    // has let go.
    EXPECT_EQ(b.acquire(), platform::SessionLockResult::Created);

    platform::DaemonEnableFlag flag;
    ASSERT_TRUE(flag.create());
    EXPECT_EQ(flag.path(), dir.path() + "/NorbaskScannerEnableDaemon-unit_x");
    // Creating the flag does not set it; that takes a separate call.
    EXPECT_FALSE(flag.isSet());
    EXPECT_TRUE(flag.set());
    EXPECT_TRUE(flag.isSet());
    // Consuming reports the flag and clears it in one step, so one request is answered once and
    // the second call returns false.
    EXPECT_TRUE(flag.consume());
    EXPECT_FALSE(flag.consume());
    // The machine-wide lock lies in /tmp and not in the user's runtime folder, so that different
    // users meet at the same file. It gets the same cleaned suffix.
    EXPECT_EQ(platform::machineLockPath(), "/tmp/NorbaskScannerMachineV1-unit_x.lock");
}

}  // namespace
}  // namespace tarvel
