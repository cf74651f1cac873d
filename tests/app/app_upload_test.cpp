// The upload side of the application: the hand-off's size limit and item, the names of capture
// files, legacy queue items at start-up and the consent file.

#include "app_kit.h"

#include "app/app_state.h"
#include "core/json_parse.h"
#include "kit/deep_json.h"
#include "upload/upload_queue.h"

#include <regex>
#include <set>

namespace tarvel::apptest {
namespace {

TEST(UploadHandOff, SizeLimitIsOneHundredMebibytes) {
    DataFolder folder;
    upload::UploadQueue queue(folder.file("queue"));
    // 100 x 1024 x 1024 is 104857600 bytes. A file of exactly that size is accepted and one byte
    // more is refused.
    struct Case {
        const char* name;
        uint64_t size;
        bool queued;
    } cases[] = {{"at_limit.avi", 104857600ull, true}, {"over_limit.avi", 104857601ull, false}};
    for (const Case& c : cases) {
        const std::string path = folder.file(c.name);
        { std::ofstream(path).put('x'); }
        fs::resize_file(path, c.size);  // sparse: nothing is written
        ::testing::internal::CaptureStderr();
        // The context passed in sets "os", a key the hand-off also fills, to show further down
        // which of the two wins.
        const bool queued = enqueueUpload(&queue, nullptr, path, false, "video/x-msvideo", 1234,
                                          nlohmann::json{{"source", "recording"}, {"os", "override"}});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(queued, c.queued) << c.name;
        if (!c.queued) {
            EXPECT_NE(log.find("[App] upload dropped (> limit): " + path + " (104857601 bytes)"), std::string::npos)
                << log;
        }
    }
    // A file that does not exist and an empty path are refused as well, so the queue must end up
    // with the single item from the first case.
    EXPECT_FALSE(enqueueUpload(&queue, nullptr, folder.file("missing.jpg"), true, "image/jpeg", 0, {}));
    EXPECT_FALSE(enqueueUpload(&queue, nullptr, "", true, "image/jpeg", 0, {}));
    const auto items = queue.snapshot();
    ASSERT_EQ(items.size(), 1u);
    const upload::UploadItem& item = items[0];
    // The id is the file's name without its extension plus eight hex digits.
    EXPECT_TRUE(std::regex_match(item.id, std::regex("at_limit-[0-9a-f]{8}"))) << item.id;
    EXPECT_EQ(item.category, upload::UploadCategory::video);
    EXPECT_EQ(item.size_bytes, 104857600);
    EXPECT_EQ(item.duration_ms, 1234);
    EXPECT_EQ(item.status, "pending");
    EXPECT_EQ(item.capture_context["os"], "override") << "the caller's keys win";
    EXPECT_EQ(item.capture_context["app_version"], "1.3.4");
    // The bound is in milliseconds and lies in September 2020; a time stored in seconds would be
    // about a thousand times too small to pass.
    EXPECT_GT(item.created_at, 1600000000000);
}

TEST(CapturePath, NamesShareTheInstanceAndCountOn) {
    DataFolder folder;
    const std::string a = App::makeCapturePath("img_decoded");
    const std::string b = App::makeCapturePath("img_decoded");
    // The first group is the part that both names share, the second the counter that goes up by
    // one with each call, so two names made within the same second still differ.
    const std::regex shape(folder.data() + "/output/img_decoded_[0-9]{8}_[0-9]{6}_([0-9a-f]{16})_([0-9]+)\\.jpg");
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, shape)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, shape)) << b;
    EXPECT_EQ(ma[1], mb[1]);
    EXPECT_EQ(std::stoi(mb[2]), std::stoi(ma[2]) + 1);
    // No capture was written, yet the folder must exist, so that the caller can open the returned
    // path straight away.
    EXPECT_TRUE(fs::is_directory(folder.data() + "/output"));
}

struct StartFixture : ::testing::Test {
    DataFolder folder;
    ModelStore store;
    // Takes the application from the test, which can thereby set switches or the cancel flag
    // before init runs. A store that cannot be filled also gives false, so a test that expects a
    // failure should check the log for its reason.
    bool init(App& app) {
        if (!fillModelStore(store)) return false;
        app.modelStore_ = &store;
        app.setSoundOutput(std::make_unique<CountingSound>());
        return app.init();
    }
};

TEST_F(StartFixture, LegacyQueueItemsAreDiscarded) {
    folder.writeConfig();
    {
        // The block ends the life of this queue before the application opens the same folder; what
        // it sees at start-up comes from disk.
        upload::UploadQueue queue(upload::defaultQueueDir());
        const char* sources[] = {"decoded_frame", "legacy_scan", "recording"};
        int n = 0;
        for (const char* source : sources) {
            upload::UploadItem item;
            item.id = "item" + std::to_string(n++);
            item.file_path = folder.file(item.id + ".jpg");
            item.capture_context = {{"source", source}};
            queue.enqueue(item);
        }
        upload::UploadItem noContext;
        noContext.id = "bare";
        // A list instead of an object, so there is no "source" to read; such an item counts as
        // legacy too.
        noContext.capture_context = nlohmann::json::array();
        queue.enqueue(noContext);
    }
    App app;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(app));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The two are item1, with the source "legacy_scan", and "bare". The items from "decoded_frame"
    // and "recording" stay.
    EXPECT_NE(log.find("[App::init] discarded 2 legacy upload item(s)"), std::string::npos) << log;
    app.shutdown();
    // A new queue on the same folder, filled by load, shows that the discarded items are gone from
    // disk and not just from the application's memory.
    upload::UploadQueue queue(upload::defaultQueueDir());
    queue.load();
    std::set<std::string> ids;
    for (const auto& item : queue.snapshot()) ids.insert(item.id);
    EXPECT_EQ(ids, (std::set<std::string>{"item0", "item2"}));
}

TEST_F(StartFixture, ConsentFileDecidesAndIsSaved) {
    folder.writeConfig([](Config& c) {
        c.upload_consent = true;
        c.preview_zoom_frac = 7.0;
        c.pawnshop_mode = true;
    });
    // Contradicts the consent of true in the settings: the file wins, and its answer is saved back
    // into them.
    folder.writeConsent(0);
    App app;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(app));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[App::init] consent from upload_consent.json: 0"), std::string::npos) << log;
    EXPECT_FALSE(Config::load().upload_consent);
    // The 7.0 in the settings was written without the setter, so the limit of 3 must also apply
    // when they are read.
    EXPECT_FLOAT_EQ(app.zoom(), 3.f);
    EXPECT_TRUE(app.pawnshopMode_.load());
    // Stays on although the consent is off: this option does not follow it.
    EXPECT_TRUE(app.loadPipelineParams()["ingest_capture"].get<bool>());
}

// Numbers a person wrote into a file: only a value its type holds is taken.
TEST(OutsideNumbers, OptionsAndConsentTakeOnlyWhatTheirTypeHolds) {
    using appdetail::optNumber;
    // The type of the fallback decides what fits. Here it is float: the integer 3 is converted,
    // -1e39 is beyond the lowest float (about -3.4e38), and a number written as text is not
    // parsed.
    EXPECT_EQ(optNumber(nlohmann::json{{"k", 0.5}}, "k", 0.25f), 0.5f);
    EXPECT_EQ(optNumber(nlohmann::json{{"k", 3}}, "k", 0.25f), 3.f);
    EXPECT_EQ(optNumber(nlohmann::json{{"k", 1e300}}, "k", 0.25f), 0.25f);  // no float holds it
    EXPECT_EQ(optNumber(nlohmann::json{{"k", -1e39}}, "k", 0.25f), 0.25f);
    EXPECT_EQ(optNumber(nlohmann::json{{"k", "0.5"}}, "k", 0.25f), 0.25f);

    DataFolder folder;
    // -1 means the file decides nothing. The value must be a whole number that 32 unsigned bits
    // hold: 4294967295 still counts as consent, 4294967296 does not. A fraction form such as 1.0
    // and the word true are refused.
    const struct {
        const char* written;
        int consent;
    } cases[] = {{"1", 1},   {"0", 0},           {"4294967295", 1}, {"4294967296", -1}, {"-1", -1},
                 {"18446744073709551615", -1}, {"9223372036854775808", -1}, {"1.0", -1}, {"true", -1}};
    for (const auto& c : cases) {
        fs::create_directories(folder.data());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read.
        std::ofstream(folder.data() + "/upload_consent.json") << "{\"UploadConsent\": " << c.written << "}";
        EXPECT_EQ(appdetail::readConsentFile(), c.consent) << c.written;
    }
    // A file nested past the JSON parser's bound decides nothing; just at the bound it does.
    const std::pair<std::string, int> deep[] = {
        {testkit::nestedArrays(kJsonMaxDepth), -1},
        {testkit::nestedArrays(kJsonMaxDepth - 1), 1},
        {testkit::nestedArrays(100000), -1},
        {testkit::nestedObjects(60000), -1},
    };
    for (const auto& [nested, consent] : deep) {
        std::ofstream(folder.data() + "/upload_consent.json") << "{\"UploadConsent\": 1, \"x\": " << nested << "}";
        EXPECT_EQ(appdetail::readConsentFile(), consent) << nested.size();
    }
}

TEST_F(StartFixture, WithoutTheSixteenModuleReaderTheStartSaysSo) {
    folder.writeConfig();
    App app;
    // Must be set before init. The start succeeds without this reader, so the log line is what
    // tells the operator.
    app.mu16SquareEnabled = false;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(init(app));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[App::init] MU16 ML снят рычагом --no-mu16-square (не по флагу) — поведение комплекта не эталонное"),
              std::string::npos)
        << log;
}

TEST_F(StartFixture, CancelledStartReleasesTheModels) {
    folder.writeConfig();
    App app;
    // Raised before the start begins; init notices it at its check after the decoder models, by
    // which time there are models to give back.
    app.initCancel_.store(true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(init(app));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[App::init] cancelled after decoder models"), std::string::npos) << log;
    // A cancelled start must empty the store it was given, and the tick after it must still return
    // with zero timings.
    EXPECT_FALSE(store.hasAny());
    EXPECT_EQ(app.tick().submit, 0.0);
}

TEST(FileLog, PathsAreEscapedInTheLog) {
    DataFolder folder;
    App app;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(app.openFile(folder.file("clip\n[App] Opened file source: forged.avi")));
    const std::string log = ::testing::internal::GetCapturedStderr();
    const size_t line = log.find("[App] Failed to open file: ");
    ASSERT_NE(line, std::string::npos) << log;
    // Cut at the first real line break, so the forged text can be found in this piece only if the
    // break in the path was written as \x0A.
    const std::string ours = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(ours.find("clip\\x0A[App] Opened file source: forged.avi"), std::string::npos) << ours;
}

}  // namespace
}  // namespace tarvel::apptest
