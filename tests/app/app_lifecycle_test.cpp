// Shutdown with a stalled register lookup, a tick that never waits for recognition, the live
// options and their bad values, persisted settings, the confirmation card's outline and the
// scan-host adapter's camera calls.

#include "app_kit.h"

#include "app/camera_info.h"
#include "app/scan_host.h"
#include "app/search_region.h"
#include "core/paths.h"
#include "pipeline/default_params.h"
#include "recognition/pipeline.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

namespace tarvel::apptest {
namespace {

// Answers every frame with a copy of the result the test set up; can hold the worker until released.
class ScriptedPipeline : public Pipeline {
public:
    // Shared by the test thread, which changes it through setScript, and the thread that runs
    // process. Each field is read and written under mutex; cv is signalled both when a frame
    // enters process and when the script changes, so either side can wait for the other.
    struct Script {
        std::mutex mutex;
        std::condition_variable cv;
        // While true, process stays blocked with its frame. Clear it through setScript, whose
        // notify makes the blocked call look again.
        bool hold = false;
        // Counted on entry, before the hold, so a test can see that a frame has reached the worker
        // even while no result comes out.
        int entered = 0;
        std::string code;
        bool valid = true;
        std::array<cv::Point, 4> quad{};
        // Null gives a result without detection info; otherwise the corners as fractions of the
        // frame, not pixels.
        std::unique_ptr<std::array<cv::Point2f, 4>> detQuad;
    };
    explicit ScriptedPipeline(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string name() const override { return "scripted"; }
    std::unique_ptr<Result> process(const pipeline::PipelineInput& in, const nlohmann::json&) override {
        // Held for the whole call, so a result reflects one state of the script and not a mix of
        // two. The wait below gives the mutex up while it sleeps, which is what lets setScript in
        // to clear hold.
        std::unique_lock<std::mutex> lock(script_->mutex);
        ++script_->entered;
        script_->cv.notify_all();
        // Bounded, so that a fault fails the test instead of hanging it.
        script_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !script_->hold; });
        auto r = std::make_unique<Result>();
        r->frameIndex = in.frameIndex;
        r->code = script_->code;
        // An empty code stands for a frame where nothing was found. Valid is tied to found, so the
        // default script (valid true, no code) answers with a plain miss.
        r->found = !script_->code.empty();
        r->valid = script_->valid && r->found;
        r->quad = script_->quad;
        if (script_->detQuad) {
            r->detection = std::make_unique<pipeline::DetectionInfo>();
            // A fresh copy for each result, because the script keeps its own quad for the frames
            // that follow.
            r->detection->quad = std::make_unique<std::array<cv::Point2f, 4>>(*script_->detQuad);
        }
        return r;
    }
    void reset() override {}
    // The token is ignored, so a held call cannot be cancelled: it ends when hold is cleared or
    // after its 20 seconds.
    void setCancelToken(CancelToken*) override {}

private:
    std::shared_ptr<Script> script_;
};

struct LifecycleFixture : ::testing::Test {
    // Members are destroyed in reverse order, so the application goes before the model store it
    // points to and before its data folder. Keep app below both.
    DataFolder folder;
    ModelStore store;
    std::unique_ptr<App> app;
    std::shared_ptr<ScriptedPipeline::Script> script = std::make_shared<ScriptedPipeline::Script>();
    // Answers at once with an empty result. A test that needs another lookup must assign it before
    // start, which hands the function to the application.
    App::LookupFunction lookupFn = [](const std::string&, const giis::ProxyConfig&) { return giis::LookupResult{}; };

    // The order matters: the settings are on disk before the application is built, and the store,
    // sound and lookup are in place before init, which fails without a model store.
    void start(const std::function<void(Config&)>& config = {}) {
        folder.writeConfig(config);
        ASSERT_TRUE(fillModelStore(store));
        app = std::make_unique<App>();
        app->modelStore_ = &store;
        app->setSoundOutput(std::make_unique<CountingSound>());
        app->setLookupFunction(lookupFn);
        ASSERT_TRUE(app->init());
    }
    // Call after start, since it needs the application. From here on the codes come from the
    // script and not from what the frames show.
    void scripted() { app->setPipelineForTesting(std::make_unique<ScriptedPipeline>(script)); }
    // With the scripted pipeline the clip serves to supply frames of a given size. Give each clip
    // its own name when one test plays several, so that a file being played is not written over.
    void playBlank(int width, int height, const std::string& name = "blank.avi") {
        const std::string clip = folder.file(name);
        writeClip(clip, "", 4, -1, width, height);
        ASSERT_TRUE(app->openFile(clip));
    }
    // Runs the change under the mutex and then wakes a held process call, which checks hold again.
    // The change must not lock the mutex itself, as std::mutex is not recursive.
    void setScript(const std::function<void(ScriptedPipeline::Script&)>& change) {
        std::lock_guard<std::mutex> lock(script->mutex);
        change(*script);
        script->cv.notify_all();
    }
};

TEST_F(LifecycleFixture, ShutdownDoesNotWaitOutAStalledLookup) {
    // Owned jointly with the lookup function, because the lookup thread may outlive both the
    // application and this test's locals.
    auto release = std::make_shared<std::atomic<bool>>(false);
    lookupFn = [release](const std::string&, const giis::ProxyConfig&) {
        // Gives up by itself after at least 30 seconds. That is well past the 12 seconds allowed
        // for the shutdown below, so a shutdown that joined this thread would miss its limit.
        for (int i = 0; i < 30000 && !release->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return giis::LookupResult{};
    };
    start();
    scripted();
    setScript([](auto& s) { s.code = "1234567890123456"; });
    playBlank(320, 240);
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; }));
    // The card is already up while the lookup still runs, so the confirmation does not depend on
    // the register's answer.
    ASSERT_TRUE(app->lookupBusy_.load());
    // A second confirmation while the first lookup hangs does not wait for it either.
    app->dismissConfirm();
    setScript([](auto& s) { s.code = "6543210987654321"; });
    // Ticking on another thread turns a blocked tick into a timeout here. This thread leaves the
    // application alone until the future is ready.
    auto second = std::async(std::launch::async, [&] {
        return tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; });
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(second.get());

    ::testing::internal::CaptureStderr();
    auto done = std::async(std::launch::async, [&] { app->shutdown(); });
    const bool finished = done.wait_for(std::chrono::seconds(12)) == std::future_status::ready;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Released before the assertion: if the shutdown is still waiting, the destructor of its
    // future would otherwise block until the lookup gives up by itself.
    release->store(true);
    ASSERT_TRUE(finished) << "shutdown waited for the register";
    size_t at = 0;
    for (const char* step : {"giis join", "upload worker stop", "pipeline worker stop", "camera open thread join",
                             "recorder worker stop", "resource release", "total"}) {
        // Each search starts where the previous step was found, so this checks the order as well
        // as the presence: a step logged too early is not found and gives npos.
        const size_t p = log.find(std::string("[App::shutdown] ") + step + ":", at);
        ASSERT_NE(p, std::string::npos) << step << "\n" << log;
        at = p;
    }
    // The second card was still open when the shutdown began; it must be taken down with its code.
    EXPECT_EQ(app->scanPhase(), ScanPhase::scanning);
    EXPECT_TRUE(app->confirmCode().empty());
    ::testing::internal::CaptureStderr();
    // A second shutdown has nothing left to stop and must not log a single step.
    app->shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[App::shutdown]"), std::string::npos);
    app.reset();  // the lookup thread still runs on its own state
}

TEST_F(LifecycleFixture, TickNeverWaitsForRecognition) {
    start();
    scripted();
    // The hold is set before the clip opens, so the first frame submitted is already caught by it.
    setScript([](auto& s) {
        s.hold = true;
        s.code = "1111222233334444";
    });
    playBlank(320, 240);
    auto ticks = std::async(std::launch::async, [&] {
        for (int i = 0; i < 40; ++i) app->tick();
        return true;
    });
    // The limit of 10 seconds is shorter than the 20 seconds process can be held, so a tick that
    // waited for the result could not pass by outlasting the hold.
    ASSERT_EQ(ticks.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the tick waited";
    {
        std::unique_lock<std::mutex> lock(script->mutex);
        // Waits until process has been entered; without this the checks below could run before the
        // worker had taken the frame. The predicate also covers an entry that happened before the
        // wait began.
        ASSERT_TRUE(script->cv.wait_for(lock, std::chrono::seconds(10), [&] { return script->entered >= 1; }));
    }
    EXPECT_EQ(app->scanPhase(), ScanPhase::scanning);
    EXPECT_TRUE(app->pipelineStats().inFlight);
    // The frame that was held now completes, and its code must still lead to a confirmation: the
    // ticks made meanwhile have not lost it.
    setScript([](auto& s) { s.hold = false; });
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; }));
    EXPECT_EQ(app->confirmCode(), "1111222233334444");
}

TEST_F(LifecycleFixture, CodesThatAreNotSixteenDigitsAreRejected) {
    start();
    scripted();
    playBlank(320, 240);
    // Sixteen characters with two letters, fifteen digits and seventeen digits. The script reports
    // each as valid, so the refusal comes from the application's own check of the form.
    for (const char* code : {"12345678901234AB", "123456789012345", "12345678901234567"}) {
        setScript([&](auto& s) { s.code = code; });
        const uint64_t before = app->resultCount();
        ::testing::internal::CaptureStderr();
        // A result already under way when the script changed may still carry the previous code, so
        // several are awaited before the log is read.
        ASSERT_TRUE(tickUntil(*app, [&] { return app->resultCount() >= before + 3; }));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(app->scanPhase(), ScanPhase::scanning) << code;
        // For the first code the line ends in len=16: the length is right and the letters alone
        // cause the refusal.
        EXPECT_NE(log.find(std::string("REJECTED code='") + code + "' valid=1 len=" + std::to_string(strlen(code))),
                  std::string::npos)
            << log;
    }
    setScript([](auto& s) { s.code = "1234\n[fake] line"; });
    ::testing::internal::CaptureStderr();
    const uint64_t before = app->resultCount();
    ASSERT_TRUE(tickUntil(*app, [&] { return app->resultCount() >= before + 2; }));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Looks for a real line break followed by the forged text. The code may appear in the log as
    // long as its break does not survive as one.
    EXPECT_EQ(log.find("\n[fake] line"), std::string::npos) << "a decoded text cannot start a log line";
}

TEST_F(LifecycleFixture, ConfirmationOutline) {
    start();
    scripted();
    // quad holds the pixel corners of the result; detQuad tells whether the script also supplies a
    // detection quad; expected holds four x, y pairs as fractions of the frame.
    struct Case {
        const char* label;
        int width, height;
        std::array<cv::Point, 4> quad;
        bool detQuad;
        std::array<float, 8> expected;
    };
    // In the first case corner (10, 20) of a 100 x 200 frame becomes (0.1, 0.1), and the corners
    // come out last to first, starting with (10, 40) as (0.1, 0.2). A detection quad is already in
    // fractions, keeps its order and replaces the pixel quad. An unusable quad gives a centred
    // square: 64 pixels a side at 1280 x 720, from 608 to 672 across, and 40 pixels, the whole
    // height, at 60 x 40.
    const Case cases[] = {
        {"pixel quad reversed", 100, 200, {{{10, 20}, {30, 20}, {30, 40}, {10, 40}}}, false,
         {0.1f, 0.2f, 0.3f, 0.2f, 0.3f, 0.1f, 0.1f, 0.1f}},
        {"detection quad wins", 100, 200, {{{10, 20}, {30, 20}, {30, 40}, {10, 40}}}, true,
         {0.2f, 0.3f, 0.4f, 0.3f, 0.4f, 0.5f, 0.2f, 0.5f}},
        {"negative corner: centred square", 1280, 720, {{{-1, 20}, {30, 20}, {30, 40}, {10, 40}}}, false,
         {608.f / 1280, 328.f / 720, 672.f / 1280, 328.f / 720, 672.f / 1280, 392.f / 720, 608.f / 1280, 392.f / 720}},
        {"all zero: small frame", 60, 40, {}, false, {10.f / 60, 0.f, 50.f / 60, 0.f, 50.f / 60, 1.f, 10.f / 60, 1.f}},
    };
    int n = 0;
    for (const Case& c : cases) {
        setScript([&](auto& s) {
            s.code = "9876543210987654";
            s.quad = c.quad;
            // Cleared for each case, or the detection quad of the second would also win in the
            // cases after it.
            s.detQuad.reset();
            if (c.detQuad)
                s.detQuad = std::make_unique<std::array<cv::Point2f, 4>>(std::array<cv::Point2f, 4>{
                    {{0.2f, 0.3f}, {0.4f, 0.3f}, {0.4f, 0.5f}, {0.2f, 0.5f}}});
        });
        // Opened after the script is set, so that the first frame of the new clip already gets
        // this case's quad.
        playBlank(c.width, c.height, "outline" + std::to_string(n++) + ".avi");
        ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; })) << c.label;
        const ConfirmOverlay o = app->confirmOverlay();
        EXPECT_TRUE(o.hasFrame) << c.label;
        EXPECT_EQ(o.frameWidth, c.width) << c.label;
        EXPECT_EQ(o.frameHeight, c.height) << c.label;
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(o.quad[i], c.expected[i], 1e-5) << c.label << " " << i;
        EXPECT_EQ(app->previewFrame().cols, c.width);
        app->dismissConfirm();
        EXPECT_FALSE(app->confirmOverlay().hasFrame);
        EXPECT_TRUE(app->confirmCode().empty());
    }
    // Each card was dismissed, not confirmed, so four of them leave neither a count nor a history
    // entry.
    EXPECT_EQ(app->confirmedCount(), 0u);
    EXPECT_TRUE(app->history().empty());
}

TEST_F(LifecycleFixture, WrongTypedOptionsFallBackToDefaults) {
    // Text where a number belongs, text, a list and an object where a switch belongs. The last
    // entry has a usable value and is not among the keys checked below.
    start([](Config& c) {
        c.pipeline_params = {{"det_region_frac", "wide"}, {"reg_peak_thr", "x"},     {"det_debug", "yes"},
                             {"loc_overlay", {1}},        {"roi_highlight", {{"a", 1}}}, {"presence_gate_enabled", false}};
    });
    const nlohmann::json defaults = pipeline::defaultPipelineParams();
    const nlohmann::json live = app->loadPipelineParams();
    for (const char* key : {"det_region_frac", "reg_peak_thr", "det_debug", "loc_overlay", "roi_highlight"}) {
        // A key the default table knows must come back with its default; a key it lacks must be
        // gone, not left with the wrong value.
        if (defaults.contains(key)) EXPECT_EQ(live[key], defaults[key]) << key;
        else EXPECT_FALSE(live.contains(key)) << key;
    }
    EXPECT_NEAR(app->detRegionFrac(), defaults.value("det_region_frac", 0.7), 1e-6);
    EXPECT_FALSE(app->locOverlay());
    // Every frame still runs: the wrong values reach neither the application's reads nor the pipeline.
    const std::string uin = testkit::randomUin(5);
    const std::string clip = folder.file("wrong.avi");
    writeClip(clip, uin, 8, 0);
    ASSERT_TRUE(app->openFile(clip));
    ::testing::internal::CaptureStderr();
    // scripted() is not called here, so the frames go through the pipeline the application set up
    // itself, and a wrong value left in the options would show up in its stages.
    const bool confirmed = tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(log.find("[pipeline] exception"), std::string::npos) << log.substr(0, 2000);
}

// Every option the stages read given a value of another kind, then one beyond its type, then (the
// sizes) zero: each comes back as its default, or is removed when the defaults leave it out, with
// one line that names it. The "yolo" section's values, which replace the user's, are checked too.
TEST_F(LifecycleFixture, EveryUnusableOptionFallsBackWithOneLineNamingIt) {
    const nlohmann::json defaults = pipeline::defaultPipelineParams();
    const nlohmann::json stageOnly = pipeline::stageOnlyOptions();
    // A bad value written under these names in pipeline_params is replaced by another setting, so
    // it earns no line of its own. yolo_region_frac gets one in the BeyondType round, where the
    // replacing value is the bad one.
    const std::set<std::string> setLater{"yolo_min_conf", "yolo_region_frac", "yolo_mask_threshold", "yolo_debug",
                                         "ingest_capture"};
    // Options for which zero is unusable even though it has the right type; the ZeroSize round
    // touches no others.
    const std::set<std::string> sizes{"presence_grid", "presence_tile", "module_px"};
    enum Round { OtherKind, BeyondType, ZeroSize };
    for (const Round round : {OtherKind, BeyondType, ZeroSize}) {
        // The names that must be reported in this round. It is filled while the settings are being
        // written, in step with the bad values, so the two cannot drift apart.
        std::set<std::string> expected;
        folder.writeConfig([&](Config& c) {
            c.pipeline_params = nlohmann::json::object();
            for (const nlohmann::json* table : {&defaults, &stageOnly})
                for (auto it = table->begin(); it != table->end(); ++it) {
                    const nlohmann::json& d = it.value();
                    nlohmann::json bad;
                    // A text option gets a number and everything else gets a text, so the kind
                    // differs whatever the default is.
                    if (round == OtherKind) bad = d.is_string() ? nlohmann::json(5) : nlohmann::json("x");
                    else if (round == BeyondType && d.is_number()) bad = d.is_number_integer() ? 1e20 : 1e300;
                    else if (round == ZeroSize && sizes.count(it.key())) bad = 0;
                    else continue;
                    c.pipeline_params[it.key()] = bad;
                    if (!setLater.count(it.key())) expected.insert(it.key());
                }
            if (round == BeyondType) {
                c.yolo.region_frac = 1e300;
                expected.insert("yolo_region_frac");
            }
        });
        ::testing::internal::CaptureStderr();
        // Reading the options needs neither init nor a model store, so a temporary application is
        // enough.
        const nlohmann::json live = App().loadPipelineParams();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(expected.empty());
        for (const nlohmann::json* table : {&defaults, &stageOnly})
            for (auto it = table->begin(); it != table->end(); ++it) {
                // Stage-only options must be absent afterwards, with one exception: det_debug_dir,
                // which is given a folder inside the data folder when its value is unusable.
                if (table == &defaults) EXPECT_EQ(live[it.key()], it.value()) << round << " " << it.key();
                else if (it.key() == "det_debug_dir") EXPECT_EQ(live[it.key()], folder.data() + "/_scratch/detdbg");
                else EXPECT_FALSE(live.contains(it.key())) << round << " " << it.key();
                const std::string named = "[App] option \"" + it.key() + "\" ";
                size_t lines = 0;
                for (size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) ++lines;
                // count on a set is 0 or 1, so this demands exactly one line for a bad value and
                // none for an option that was left alone or replaced.
                EXPECT_EQ(lines, expected.count(it.key())) << round << " " << it.key() << "\n" << log;
            }
    }
}

// The diagnostic folders of the settings mean, when relative, the folder the program was started in
// (the scanner's working folder is its own by then); the debug pictures' folder, named by nobody or
// left empty, lies in the data folder.
TEST_F(LifecycleFixture, DiagnosticFoldersAreTakenFromTheStartFolderAndDebugPicturesGoToTheDataFolder) {
    struct Case {
        nlohmann::json options;  // "pipeline_params"
        const char* key;
        std::string expected;
    };
    const std::string start = startFolder();
    // A relative path is joined to the start folder as text, so "../mu16" keeps its dots, and an
    // absolute one passes unchanged. An empty text differs by key: for det_debug_dir it selects
    // the data folder, for mu_dump_dir it stays empty.
    const std::vector<Case> cases{
        {nlohmann::json::object(), "det_debug_dir", folder.data() + "/_scratch/detdbg"},
        {{{"det_debug_dir", ""}}, "det_debug_dir", folder.data() + "/_scratch/detdbg"},
        {{{"det_debug_dir", "dbg/pictures"}}, "det_debug_dir", start + "/dbg/pictures"},
        {{{"mu_dump_dir", "mu"}}, "mu_dump_dir", start + "/mu"},
        {{{"mu16_dump_dir", "../mu16"}}, "mu16_dump_dir", start + "/../mu16"},
        {{{"mu_dump_dir", "/var/tmp/mu"}}, "mu_dump_dir", "/var/tmp/mu"},
        {{{"mu_dump_dir", ""}}, "mu_dump_dir", ""},  // no dumps
    };
    for (const Case& c : cases) {
        folder.writeConfig([&](Config& cfg) { cfg.pipeline_params = c.options; });
        const nlohmann::json live = App().loadPipelineParams();
        // The placeholder makes a missing key fail with a readable text, distinct from a key that
        // is present and empty.
        EXPECT_EQ(live.value(c.key, std::string("<absent>")), c.expected) << c.options.dump();
    }
}

// Options named here, not taken from the tables the check runs over, so that an option dropped from
// either table is seen: a value outside its range, or a word its stage does not know, comes back as
// the default written here, or is removed when only stages know the option, with its one line.
TEST_F(LifecycleFixture, NamedOptionsOutsideTheirRangeOrWordsFallBackWithTheirLine) {
    struct Case {
        const char* key;
        nlohmann::json value;
        const char* fault;
        nlohmann::json fallback;  // null: removed
    };
    const char* const kRange = "is out of range";
    const char* const kWord = "is an unknown word";
    // A value out of range is not moved to the nearest bound, as the setters do, but dropped for
    // the default: det_region_frac 0.001 gives 0.7 and det_pad_frac -1 gives 0.0. The rows with
    // nullptr are known to the stages alone and are removed, yet their line has the same wording.
    const std::vector<Case> cases{
        {"frame_destripe", "bogus", kWord, "auto"},
        {"reg_refit_all_peaks", "bogus", kWord, "retry"},
        {"mu_orient_mode", "sideways", kWord, "auto"},
        {"det_conf", 2.5, kRange, 0.5},
        {"bg_norm_sigma", 1e8, kRange, 7.0},
        {"presence_circle_param2", 0, "must be above zero", 35.0},
        {"det_region_frac", 0.001, kRange, 0.7},
        {"presence_tile_cover", 3, kRange, 0.9},
        {"det_pad_frac", -1, kRange, 0.0},
        {"reader_polarity", "bogus", kWord, nullptr},
        {"mu_orient_retry_gate", "sometimes", kWord, nullptr},
        {"rect_relaxed_f_deadline_ms", 1e9, kRange, nullptr},
        {"bg_sigma", 1e4, kRange, nullptr},
        {"gs_l_corner", 4, kRange, nullptr},
        {"mu_orient_retry_frames", 0, "must be above zero", nullptr},
        {"reg_phase_search", 1000000, kRange, nullptr},
        {"det_debug", "yes", "has the wrong type", nullptr},
    };
    // The bad values go into one settings file together, so one of them must not stop the others
    // from being checked.
    folder.writeConfig([&](Config& c) {
        c.pipeline_params = nlohmann::json::object();
        for (const Case& k : cases) c.pipeline_params[k.key] = k.value;
    });
    ::testing::internal::CaptureStderr();
    const nlohmann::json live = App().loadPipelineParams();
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const Case& k : cases) {
        if (k.fallback.is_null()) EXPECT_FALSE(live.contains(k.key)) << k.key;
        else EXPECT_EQ(live[k.key], k.fallback) << k.key;
        // Matched up to the line break, so nothing may follow the stated fault.
        const std::string line = std::string("[App] option \"") + k.key + "\" " + k.fault + "; the default is used\n";
        size_t lines = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, 1u) << k.key << "\n" << log;
    }
    size_t optionLines = 0;
    for (size_t at = log.find("[App] option \""); at != std::string::npos; at = log.find("[App] option \"", at + 1))
        ++optionLines;
    // The total equals the number of rows, so no option outside the table was reported.
    EXPECT_EQ(optionLines, cases.size()) << log;
}

TEST_F(LifecycleFixture, OptionSettersClampAndKeepNaNOut) {
    folder.writeConfig();
    App a;
    a.setDetRegionFrac(0.5f);
    // NaN fails every comparison, so a plain clamp may let it through; the setter has to ignore it
    // and keep 0.5, in memory and in the file.
    a.setDetRegionFrac(std::nanf(""));
    EXPECT_FLOAT_EQ(a.detRegionFrac(), 0.5f);
    EXPECT_DOUBLE_EQ(Config::load().pipeline_params["det_region_frac"].get<double>(), 0.5);
    a.setDetRegionFrac(0.05f);
    EXPECT_FLOAT_EQ(a.detRegionFrac(), 0.1f);
    // Compared with a tolerance because 0.1 passes through a float on its way to the file and does
    // not come back as the double 0.1.
    EXPECT_NEAR(App().loadPipelineParams()["det_region_frac"].get<double>(), 0.1, 1e-6) << "read back at the next start";

    a.setDetRegionFrac(0.7f);
    // The window shows 2 % of the frame's width and half its height: the region is the capture
    // region's share of what is in view on each axis, and never less than 5 % of the frame while that
    // much is in view.
    a.setDetRegionScale(0.02f, 0.5f);
    // Across, 0.7 of 0.02 is 0.014, under the 5 % floor, but just 2 % is in view, so the region
    // stops at 0.02. Down, 0.7 of 0.5 is 0.35 and no limit applies.
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracX(), 0.02f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracY(), 0.35f);
    a.setDetRegionScale(std::nanf(""), 1.0f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracX(), 0.02f) << "NaN keeps the factor";
    // The axes are taken one by one: the NaN across does not keep the new factor of 1.0 down from
    // being used.
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracY(), 0.7f);
    a.setZoom(2.0f);
    a.setDetRegionScale(0.5f, 0.5f);
    // 0.7 of 0.5, and not halved again for the zoom of 2: the scale alone carries what is in view.
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracX(), 0.35f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracY(), 0.35f);
    // The smallest capture region at the largest zoom: 0.1 of a third is below the floor.
    a.setDetRegionFrac(0.1f);
    a.setZoom(3.0f);
    a.setDetRegionScale(1.0f / 3.0f, 1.0f / 3.0f);
    // 0.1 of a third is about 0.033; a third of the frame is in view, more than 5 %, so the floor
    // of 0.05 holds.
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracX(), 0.05f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracY(), 0.05f);
    a.setDetRegionScale(1.0f, 0.5f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracX(), 0.1f);
    EXPECT_FLOAT_EQ(a.effectiveDetRegionFracY(), 0.05f);
    a.setDetRegionFrac(0.7f);
    a.setZoom(1.0f);
    a.setDetRegionScale(1.0f, 1.0f);

    // The rows depend on their order: NaN keeps the stored value, which is the 0.9 that 5 was
    // clamped to in the row before.
    struct PeakCase {
        float in;
        float stored;
    } peaks[] = {{0.f, 0.01f}, {5.f, 0.9f}, {std::nanf(""), 0.9f}, {0.25f, 0.25f}};
    for (const PeakCase& c : peaks) {
        a.setRegPeakThreshold(c.in);
        EXPECT_FLOAT_EQ(a.regPeakThreshold(), c.stored) << c.in;
    }
    a.setLocOverlay(true);
    EXPECT_TRUE(a.locOverlay());
    a.setDebugFrames(true);
    EXPECT_TRUE(a.debugFrames());
    a.setLocMaps(true);
    EXPECT_TRUE(a.locMaps());
}

// The detector looks at no less than what it looks at unzoomed in the default window (a 700 x 720
// video column covered by the picture): 0.7 of the frame on each axis, no more than the column shows
// of it; at a larger drawn region, at that region; never beyond the frame.
TEST(DetectorSearchRegion, IsTheDefaultWindowsOrTheDrawnRegionWhereThatIsLarger) {
    // A 1280 x 720 frame fills the column's height unscaled, so 700 of its 1280 columns show,
    // about 0.547, less than the 0.7 that would otherwise apply.
    const float column = 700.0f / 1280.0f;  // of a 16:9 frame's width in the default column
    // drawnX and drawnY are the drawn region's fractions, wantX and wantY the detector's. The axes
    // are settled apart: drawn 1.5 by 0.5 gives 1.0, cut to the frame, and 0.7, raised to the
    // minimum. At 640 x 480 the frame is scaled to 960 columns, 700 of which are 0.73, so 0.7
    // stands. Without a frame size (0 x 0) the drawn fractions pass unchanged.
    struct Row {
        float drawnX, drawnY;
        int width, height;
        float wantX, wantY;
    } rows[] = {
        // Zoomed in on a 1024x700 screen, a small capture region, the smallest region.
        {0.128f, 0.35f, 1280, 720, column, 0.7f},
        {0.0733f, 0.2f, 1280, 720, column, 0.7f},
        {0.05f, 0.05f, 1280, 720, column, 0.7f},
        // Unzoomed in the default window, and in a frame-shaped window (or none drawn).
        {0.383f, 0.7f, 1280, 720, column, 0.7f},
        {0.7f, 0.7f, 1280, 720, 0.7f, 0.7f},
        {1.0f, 1.0f, 1280, 720, 1.0f, 1.0f},
        {1.5f, 0.5f, 1280, 720, 1.0f, 0.7f},
        // A 4:3 frame: the column shows 0.73 of its width, more than the capture region.
        {0.2f, 0.2f, 640, 480, 0.7f, 0.7f},
        {0.51f, 0.9f, 640, 480, 0.7f, 0.9f},
        // A square frame shows 700 of its 720 columns.
        {0.2f, 0.2f, 720, 720, 0.7f, 0.7f},
        // A frame on its side: the column shows all its width and 720 of the 1317 rows it is scaled to.
        {0.2f, 0.2f, 720, 1280, 0.7f, 720.0f / (1280.0f * 700.0f / 720.0f)},
        {0.3f, 0.4f, 0, 0, 0.3f, 0.4f},
    };
    for (const Row& r : rows) {
        const RegionFractions got = detectorSearchRegion(r.drawnX, r.drawnY, r.width, r.height);
        EXPECT_FLOAT_EQ(got.x, r.wantX) << r.drawnX << " x " << r.drawnY << " of " << r.width << "x" << r.height;
        EXPECT_FLOAT_EQ(got.y, r.wantY) << r.drawnX << " x " << r.drawnY << " of " << r.width << "x" << r.height;
    }
}

TEST_F(LifecycleFixture, InterfaceSettingsPersistTheirOwnKey) {
    // A name outside ASCII, set before any setter runs, shows whether saving one key damages
    // another.
    folder.writeConfig([](Config& c) { c.camera_name = "Микроскоп"; });
    App a;
    a.setZoom(0.5f);
    EXPECT_FLOAT_EQ(a.zoom(), 1.f);
    a.setZoom(7.f);
    EXPECT_FLOAT_EQ(a.zoom(), 3.f);
    EXPECT_DOUBLE_EQ(Config::load().preview_zoom_frac, 3.0);
    a.setPawnshopMode(true);
    a.setHistoryPanelHidden(true);
    a.setSnapBackgroundEnabled(true);
    // Read back from the file, not from the application: each setter saves at once, and a later
    // one must not undo what an earlier one wrote.
    const Config cfg = Config::load();
    EXPECT_TRUE(cfg.pawnshop_mode);
    EXPECT_TRUE(cfg.history_panel_hidden);
    EXPECT_TRUE(cfg.snap_background_enabled);
    EXPECT_FALSE(cfg.settings_panel_hidden);
    EXPECT_EQ(cfg.camera_name, "Микроскоп");
    EXPECT_TRUE(a.pawnshopMode());

    source::CameraDeviceInfo cam;
    cam.index = 2;
    cam.name = "HV-S4T";
    cam.path = "/dev/v4l/by-id/usb-scope-video-index0";
    a.rememberCamera(cam, true);
    gui::AppScanHost host(&a);
    // The host's call names the camera the user already chose, so that choice stays. The call with
    // another path, further down, clears it to a pair of empty texts.
    host.rememberCamera(cam);
    EXPECT_EQ(a.userSelectedCamera(), std::make_pair(cam.path, cam.name)) << "the user's choice survives";
    cam.path = "/dev/v4l/by-id/other";
    host.rememberCamera(cam);
    EXPECT_EQ(a.userSelectedCamera(), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(Config::load().camera, 2);
}

TEST_F(LifecycleFixture, ScanHostCameraCallsWithoutADevice) {
    folder.writeConfig();
    // A backend chosen in the environment of whoever runs the tests must not decide how the camera
    // is opened here.
    unsetenv("TARVEL_CAM_BACKEND");
    App a;
    gui::AppScanHost host(&a);
    EXPECT_EQ(host.cameraState(), 0);
    EXPECT_FALSE(host.isCameraOpen());
    host.setCameraExternallyManaged(true);
    EXPECT_TRUE(a.cameraExternallyManaged_.load());
    host.openCamera(97, 1280, 720);  // no such device
    // The opening goes on after openCamera returns, so the state is read once the flag has
    // dropped.
    ASSERT_TRUE(waitFor([&] { return !a.cameraOpening_.load(); }));
    // State 3 is what a failed opening leaves behind; closeCamera brings it back to 0 although no
    // device was ever open.
    EXPECT_EQ(host.cameraState(), 3);
    host.closeCamera();
    EXPECT_EQ(host.cameraState(), 0);
    EXPECT_FALSE(host.pollHardwareSnap());
    EXPECT_FALSE(host.hasHardwareSnap());
    host.setCameraGrabbing(false);
    EXPECT_FALSE(host.isConfirming());
    // Neither call has a card to act on, so the count must stay at zero.
    host.confirm();
    host.dismissConfirm();
    EXPECT_EQ(host.confirmedCount(), 0u);
    EXPECT_TRUE(host.lastScanOutcome().uin.empty());
    EXPECT_FALSE(host.giisReady());
}

TEST_F(LifecycleFixture, InitWithoutEveryModelFails) {
    folder.writeConfig();
    ASSERT_TRUE(fillModelStore(store));
    // An empty value in place of one model. Switching mu16SquareEnabled off does not excuse it:
    // init still asks for the complete set.
    store.put("aligned_square16", {});
    App a;
    a.mu16SquareEnabled = false;
    a.modelStore_ = &store;
    EXPECT_FALSE(a.init());
    App none;
    EXPECT_FALSE(none.init());
    // tick may be called after a failed init; it must return with zero timings instead of touching
    // models that were not loaded.
    EXPECT_EQ(none.tick().burst, 0.0);
}

}  // namespace
}  // namespace tarvel::apptest
