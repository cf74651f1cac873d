/*
 * Checks the settings record and the file that stores it. The record tests convert between Config
 * and JSON in memory, covering defaults, tolerant reading and the options handed to the pipeline.
 * The file tests work in a temporary folder: a load reads the file, creates a device identity if
 * there is none, and saves when something had to change. Text that cannot be used is kept in a
 * neighbouring file ending in .corrupt, while writing goes through one ending in .tmp. Folder
 * selection and failed saves are covered too, and some tests change environment variables, so the
 * temporary folder is set up first.
 */
#include "core/config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "core/deployment.h"
#include "core/json_parse.h"
#include "core/paths.h"
#include "kit/deep_json.h"
#include "platform/random_testing.h"
#include "temp_data_folder.h"

namespace tarvel {
namespace {

using json = nlohmann::json;
using testing_support::readFile;
using testing_support::TempDataFolder;
using testing_support::writeFile;

// "d-" and 8 lower-case hex digits.
bool isDeviceId(const std::string& id) {
    // The digit search starts at index 2, since the dash of the prefix is no hex digit. Upper-case
    // digits are refused.
    return id.size() == 10 && id.compare(0, 2, "d-") == 0 &&
           id.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// Reads into a fresh Config, so each member that the JSON lacks or gives in an unusable form shows
// its default in the result.
Config fromJson(const json& j) {
    Config c;
    from_json(j, c);
    return c;
}

TEST(ConfigRecord, DefaultsAndTheirJson) {
    const Config d;
    EXPECT_EQ(d.camera, -1);
    EXPECT_EQ(d.ingest_base_url, deployment::defaultIngestBaseUrl());
    EXPECT_EQ(d.update_manifest_url, deployment::defaultUpdateManifestUrl());
    EXPECT_TRUE(d.ingest_token.empty());  // the built-in token is never part of the record
    const json j = d;
    // These members are left out while they hold their defaults; the round trip below shows
    // async_workers written once it is set.
    for (const char* omitted : {"async_workers", "async_queue", "pipeline_params"}) EXPECT_FALSE(j.contains(omitted));
    for (const char* omitted : {"center_x", "center_y", "quad_pts"}) EXPECT_FALSE(j["roi"].contains(omitted));
    // The exact counts catch a member that is added or dropped by accident. A new member that is
    // written by default changes this number and the one in the first-load test.
    EXPECT_EQ(j.size(), 26u);
    EXPECT_EQ(j["auto_update_check"], true);
    EXPECT_EQ(j["daemon_camera_grace_ms"], 30000);
    EXPECT_TRUE(j["preview_zoom_frac"].is_number_float());
    EXPECT_EQ(j["yolo"].size(), 7u);
    EXPECT_EQ(j["decoder"].size(), 5u);
}

TEST(ConfigRecord, LenientReading) {
    EXPECT_EQ(fromJson(json::object()), Config());
    for (const json& top : {json::array({1}), json("x"), json(5)}) EXPECT_EQ(fromJson(top), Config());

    struct Case {
        json camera;
        std::int32_t expected;
    };
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, and true counts as 1. The
    // string "2" is not converted, and 4294967295, which is past the 32-bit signed range, reads as
    // -1.
    for (const Case& c : {Case{"2", -1}, Case{2.9, 2}, Case{-2.9, -2}, Case{true, 1}, Case{4294967295u, -1}})
        EXPECT_EQ(fromJson({{"camera", c.camera}}).camera, c.expected) << c.camera.dump();

    // The leniency goes one way: a number is not taken for a boolean, but a boolean is taken for a
    // number two lines below.
    EXPECT_FALSE(fromJson({{"mock", 1}}).mock);
    EXPECT_DOUBLE_EQ(fromJson({{"preview_zoom_frac", 2}}).preview_zoom_frac, 2.0);
    EXPECT_DOUBLE_EQ(fromJson({{"preview_zoom_frac", true}}).preview_zoom_frac, 1.0);
    EXPECT_EQ(fromJson({{"camera_id", nullptr}}).camera_id, "");
    EXPECT_EQ(fromJson({{"device_id", 5}}).device_id, "");

    EXPECT_EQ(fromJson({{"roi", 3}}).roi, RoiConfig());
    // A partial section keeps the defaults of what it does not name: width becomes 50, height
    // stays 100.
    const RoiConfig roi = fromJson({{"roi", {{"width", 50}}}}).roi;
    EXPECT_EQ(roi.shape, "square");
    EXPECT_EQ(roi.width, 50);
    EXPECT_EQ(roi.height, 100);
    EXPECT_TRUE(roi.quad_pts.empty());
    EXPECT_EQ(fromJson({{"roi", {{"quad_pts", {1, 2.5, 3}}}}}).roi.quad_pts, (std::vector<double>{1.0, 2.5, 3.0}));
    // One entry that is no number discards the whole point list, not just that entry, yet the rest
    // of the section is still read.
    const RoiConfig badPoints = fromJson({{"roi", {{"quad_pts", {1, "x"}}, {"height", 7}}}}).roi;
    EXPECT_TRUE(badPoints.quad_pts.empty());
    EXPECT_EQ(badPoints.height, 7);

    // A section read starts from the section defaults, not from what the target held.
    Config target;
    // The old 0.9 must not survive: the JSON names only min_conf, so region_frac goes back to its
    // default of 0.4.
    target.yolo.region_frac = 0.9;
    from_json(json{{"yolo", {{"min_conf", 0.3}}}}, target);
    EXPECT_DOUBLE_EQ(target.yolo.min_conf, 0.3);
    EXPECT_DOUBLE_EQ(target.yolo.region_frac, 0.4);

    EXPECT_EQ(fromJson({{"pipeline_params", json::array()}}).pipeline_params, json::object());
    EXPECT_EQ(fromJson({{"pipeline_params", nullptr}}).pipeline_params, json::object());
    EXPECT_EQ(fromJson({{"pipeline_params", {{"a", {1, 2}}}}}).pipeline_params, (json{{"a", {1, 2}}}));
}

TEST(ConfigRecord, RoundTripOfEveryField) {
    Config c;
    c.camera = 3;
    // The non-ASCII bytes are valid UTF-8, which dump() requires; it throws on a string that is
    // not.
    c.camera_id = "/dev/v4l/by-id/usb-\xd0\x9a\xd0\xb0\xd0\xbc-video-index0";
    c.camera_name = "Microscope";
    c.camera_user_selected = true;
    c.file = "clip.avi";
    c.mock = true;
    c.width = 640;
    c.height = 480;
    c.roi = RoiConfig{"rect", 10, 20, -3, 4, {0.5, 1.0, 2.0}};
    c.yolo.model_path = "x.onnx";
    c.yolo.min_conf = 0.25;
    c.yolo.debug = true;
    c.preview_zoom_frac = 1.0;  // written as a floating-point number
    c.decoder.threshold = 0.75;
    c.decoder.quiet_modules = 1;
    c.trigger.debounce_ms = 150;
    c.async_workers = -1;
    c.async_queue = 2;
    c.pipeline_params = {{"det_region_frac", 0.5}, {"nested", {{"k", "v"}}}};
    c.device_id = "d-0123abcd";
    c.ingest_base_url = "https://example.test";
    c.ingest_token = "secret";
    c.upload_consent = true;
    c.update_manifest_url = "";
    c.auto_update_check = false;
    c.daemon_enabled = true;
    c.snap_background_enabled = true;
    c.focus_wheel_top = true;
    c.pawnshop_mode = true;
    c.settings_panel_hidden = true;
    c.history_panel_hidden = true;
    c.daemon_camera_grace_ms = 5;
    const json written = c;
    // The trip goes through text and not only through the json value, so string escaping and the
    // printed form of numbers are tested as well.
    EXPECT_EQ(json::parse(written.dump()).get<Config>(), c);
    EXPECT_EQ(written["async_workers"], -1);
    EXPECT_EQ(written["preview_zoom_frac"].dump(), "1.0");
}

TEST(ConfigRecord, PipelineOptions) {
    YoloConfig yolo;
    yolo.model_path = "other.onnx";
    // The model option stays "nano" although model_path was changed: the path is not passed on in
    // these options.
    const json params = yolo.toParams();
    EXPECT_EQ(params, (json{{"yolo_model", "nano"},
                            {"yolo_min_conf", 0.1},
                            {"yolo_region_frac", 0.4},
                            {"yolo_mask_threshold", 0.5},
                            {"yolo_min_area", 0.01},
                            {"yolo_poly_eps", 0.02},
                            {"yolo_debug", false}}));
    Config c;
    // One key overrides a yolo option and one is new, so the seven options become eight, and the
    // explicit 0.25 wins over the default 0.1.
    c.pipeline_params = {{"yolo_min_conf", 0.25}, {"det_conf", 0.4}};
    const json merged = c.mergedPipelineParams();
    EXPECT_EQ(merged.size(), 8u);
    EXPECT_EQ(merged["yolo_min_conf"], 0.25);
    EXPECT_EQ(merged["det_conf"], 0.4);
}

TEST(ConfigFile, FirstLoadCreatesTheIdentityAndTheFile) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    EXPECT_EQ(Config::defaultPath(), file.string());
    const Config first = Config::load();
    EXPECT_TRUE(isDeviceId(first.device_id)) << first.device_id;
    const std::string text = readFile(file);
    struct stat st {};
    // The file holds the ingest token, so only its owner may read or write it.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

    // 26 members in key order, two-space indent, one line break at the end.
    EXPECT_EQ(text.substr(0, 24), "{\n  \"auto_update_check\":");
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const json j = json::parse(text);
    EXPECT_EQ(j.size(), 26u);
    EXPECT_EQ(j["ingest_token"], "");

    const Config second = Config::load();
    EXPECT_EQ(second.device_id, first.device_id);
    // The identity is already stored, so the second load has no reason to save and the text stays
    // the same byte for byte.
    EXPECT_EQ(readFile(file), text);
}

TEST(ConfigFile, IdentityOnlyFileIsLeftUntouched) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    // The id does not have the generated form, yet it is kept: a stored id is not checked against
    // that pattern. The missing members are not filled in on disk either.
    writeFile(file, "{\"device_id\": \"custom\"}");
    EXPECT_EQ(Config::load().device_id, "custom");
    EXPECT_EQ(readFile(file), "{\"device_id\": \"custom\"}");
}

TEST(ConfigFile, ReadableVariants) {
    TempDataFolder folder;
    const auto file = folder.root() / "c.json";
    struct Case {
        std::string text;
        std::int32_t camera;
    };
    // Text after the first value, a byte order mark and unknown members are accepted. An error
    // inside the value, such as 1e400 or a comment, voids the whole file, so even a camera that
    // was read before it falls back to -1.
    const Case cases[] = {
        {"{\"camera\": 4} trailing text", 4},
        {"\xef\xbb\xbf{\"camera\": 5}", 5},
        {"{\"camera\": 6, \"unknown\": 1}", 6},
        {"{\"camera\": 7, \"x\": 1e400}", -1},
        {"{\"camera\": 8 // comment\n}", -1},
        {"[1, 2]", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        writeFile(file, c.text);
        EXPECT_EQ(Config::loadFrom(file.string()).camera, c.camera) << c.text;
    }
    EXPECT_EQ(Config::loadFrom((folder.root() / "missing.json").string()), Config());
    // A missing file gives defaults, but a path that is not valid UTF-8 throws.
    EXPECT_THROW(Config::loadFrom("bad\xff.json"), std::filesystem::filesystem_error);
}

TEST(ConfigFile, BrokenFileLoadsAsDefaultsAndIsKept) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    // The first text is cut off in the middle of a key, the second is valid JSON but no object.
    // Both count as broken, and the camera 3 in the first is not salvaged.
    for (const std::string& broken : {std::string("{\"camera\": 3, \"camera_na"), std::string("[1]")}) {
        writeFile(file, broken);
        const Config loaded = Config::load();
        EXPECT_EQ(loaded.camera, -1);
        EXPECT_TRUE(isDeviceId(loaded.device_id));

        // The broken text is kept beside the defaults, which are saved at once with the new
        // identity: the next start is the same device.
        EXPECT_EQ(readFile(file.string() + ".corrupt"), broken);
        EXPECT_EQ(json::parse(readFile(file))["device_id"], loaded.device_id);
        EXPECT_EQ(Config::load().device_id, loaded.device_id);
        EXPECT_EQ(Config::load().device_id, loaded.device_id);
        // Removed so that the next round cannot pass or fail because of a copy left by this one.
        std::filesystem::remove(file.string() + ".corrupt");
    }
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A file nested past the JSON parser's bound is an invalid file like any other: refused while it
// is read, so neither the load nor the save that keeps it aside walks, copies or writes the deep
// value (a hundred thousand arrays once took 7.7 GB and a crash in the first save).
TEST(ConfigFile, DeepFileIsKeptAsAnyInvalidFile) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    // The last text is a single level too deep: two objects around kJsonMaxDepth - 1 arrays make
    // kJsonMaxDepth + 1 levels. The accepted text after the loop has one array fewer and lands
    // exactly on the bound.
    const std::string deepTexts[] = {
        "{\"camera\": 3, \"pipeline_params\": " + testkit::nestedArrays(100000) + "}",
        "{\"camera\": 3, \"pipeline_params\": " + testkit::nestedObjects(60000) + "}",
        testkit::nestedObjects(60000),
        "{\"camera\": 3, \"pipeline_params\": {\"k\": " + testkit::nestedArrays(kJsonMaxDepth - 1) + "}}",
    };
    for (const std::string& deep : deepTexts) {
        writeFile(file, deep);
        ::testing::internal::CaptureStderr();
        const Config loaded = Config::load();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded.camera, -1) << deep.size();
        EXPECT_EQ(loaded.pipeline_params, json::object());
        EXPECT_EQ(countOf(log, "\n"), 1u) << log;
        EXPECT_EQ(countOf(log, "does not hold valid settings; kept as " + file.string() + ".corrupt"), 1u) << log;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge texts on a mismatch.
        EXPECT_TRUE(readFile(file.string() + ".corrupt") == deep) << "the deep text was not kept";
        EXPECT_EQ(json::parse(readFile(file))["device_id"], loaded.device_id);
        std::filesystem::remove(file.string() + ".corrupt");
    }
    // Just at the bound the file is settings like any other.
    const std::string atBound =
        "{\"camera\": 3, \"pipeline_params\": {\"k\": " + testkit::nestedArrays(kJsonMaxDepth - 2) + "}}";
    writeFile(file, atBound);
    const Config loaded = Config::load();
    EXPECT_EQ(loaded.camera, 3);
    EXPECT_EQ(loaded.pipeline_params, json::parse(atBound)["pipeline_params"]);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

// Recognition options that are not an object cannot be used and would vanish at the next save:
// the load says so once and keeps the user's text aside; the other settings stay.
TEST(ConfigFile, OptionsThatAreNoObjectAreKeptAside) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2]", "array"}, {"\"fast\"", "string"}, {"5", "number"}, {"null", "null"}};
    for (const auto& [options, typeName] : cases) {
        // The text already has an identity, so the rewrite comes from the unusable options alone
        // and not from a missing device id.
        const std::string text = "{\"camera\": 3, \"device_id\": \"d-0000abcd\", \"pipeline_params\": " + options + "}";
        writeFile(file, text);
        ::testing::internal::CaptureStderr();
        const Config loaded = Config::load();
        // The first load has saved the file without the options, so the second finds nothing to
        // report. That is why the log of both holds a single line.
        const Config again = Config::load();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(countOf(log, "\n"), 1u) << log;
        EXPECT_EQ(countOf(log, "\"pipeline_params\" is " + typeName + ", not an object; kept as " + file.string() +
                                   ".corrupt"),
                  1u)
            << log;
        EXPECT_EQ(loaded.camera, 3);
        EXPECT_EQ(loaded.device_id, "d-0000abcd");
        EXPECT_EQ(loaded.pipeline_params, json::object());
        EXPECT_EQ(again, loaded);
        EXPECT_EQ(readFile(file.string() + ".corrupt"), text) << options;
        const json saved = json::parse(readFile(file));
        EXPECT_EQ(saved["camera"], 3);
        EXPECT_EQ(saved["device_id"], "d-0000abcd");
        EXPECT_FALSE(saved.contains("pipeline_params"));

        // A change of a setting afterwards keeps the text that was kept.
        Config changed = again;
        changed.camera = 4;
        changed.save();
        EXPECT_EQ(readFile(file.string() + ".corrupt"), text);
        std::filesystem::remove(file.string() + ".corrupt");
    }
    // A reader that only reads (loadFrom) and then saves keeps the text too.
    const std::string text = "{\"device_id\": \"d-0000abcd\", \"pipeline_params\": [7]}";
    writeFile(file, text);
    // loadFrom leaves the file as it is, so the unusable options are still on disk when saveTo
    // replaces it; the copy has to be made then.
    Config::loadFrom(file.string()).saveTo(file.string());
    EXPECT_EQ(readFile(file.string() + ".corrupt"), text);
}

TEST(ConfigFile, EmptyFileIsReplaced) {
    TempDataFolder folder;
    const auto file = folder.data() / "config.json";
    writeFile(file, "");
    const Config loaded = Config::load();
    EXPECT_EQ(json::parse(readFile(file))["device_id"], loaded.device_id);
}

TEST(ConfigFile, FailedSaveLeavesTheOldFile) {
    TempDataFolder folder;
    const auto file = folder.root() / "config.json";
    writeFile(file, "{\"camera\": 2}");
    // Something in the way of the temporary file: the write cannot start.
    std::filesystem::create_directories(file.string() + ".tmp/x");
    Config c;
    try {
        c.saveTo(file.string());
        FAIL() << "saved";
    } catch (const std::runtime_error& e) {
        // The message names the settings file, not the temporary one that was in the way.
        EXPECT_EQ(std::string(e.what()), "config: cannot open file for writing: " + file.string());
    }
    EXPECT_EQ(readFile(file), "{\"camera\": 2}");
}

// Root may write anything, so there the rule is checked in a child that has become nobody.
TEST(ConfigFile, ReadOnlyFileIsNotReplaced) {
    TempDataFolder folder;
    const auto file = folder.root() / "config.json";
    writeFile(file, "{}");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    if (::geteuid() != 0) {
        EXPECT_THROW(Config().saveTo(file.string()), std::runtime_error);
        EXPECT_EQ(readFile(file), "{}");
        return;
    }
    constexpr uid_t kNobody = 65534;
    // The child gets the folder as well as the file, so the file's read-only mode is the only
    // thing that can stop the save, not a lack of rights in the folder.
    ASSERT_EQ(::chown(folder.root().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    // A process that gives up root with setuid cannot take it back, so this happens in a child and
    // the remaining tests keep their rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must change first, since after setuid the process may no longer change it. The
        // child leaves through _exit, so no destructor or exit handler inherited from the parent
        // runs twice. Its status is 100 if it could not become nobody, 0 if the save was refused
        // and 1 if it went through.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        try {
            Config().saveTo(file.string());
        } catch (const std::runtime_error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only file was replaced";
    EXPECT_EQ(readFile(file), "{}");
}

// A link planted where the temporary file goes is removed, never written through.
TEST(ConfigFile, LinkPlantedAtTheTemporaryIsNotFollowed) {
    TempDataFolder folder;
    const auto file = folder.root() / "config.json";
    const auto victim = folder.root() / "victim";
    writeFile(victim, "precious");
    std::filesystem::create_symlink(victim, file.string() + ".tmp");
    Config c;
    c.camera = 3;
    c.saveTo(file.string());
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(json::parse(readFile(file))["camera"], 3);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    // symlink_status looks at the link itself, so a leftover link would be noticed even if its
    // target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file.string() + ".tmp")));
}

TEST(ConfigFile, DataFolderRules) {
    TempDataFolder folder;
    ::setenv("APPDATA", "", 1);
    ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
    // An empty APPDATA counts as not set, so XDG_CONFIG_HOME decides; once that is gone too,
    // .config below HOME is used.
    EXPECT_EQ(Config::defaultPath(), "/x/cfg/norbask-scanner/config.json");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Config::defaultPath(), "/home/u/.config/norbask-scanner/config.json");
    ::unsetenv("HOME");
    // None configured: the folder the program was started in, absolute, so that the settings stay
    // where the log is when the working folder changes.
    EXPECT_EQ(Config::defaultPath(), startFolder() + "/config.json");
}

// A data folder that cannot be made costs only the saving: the load gives settings with an identity,
// the same one at every load of the run, and says once why it could not store them. A save itself
// fails with the settings' own error, not the file system's.
TEST(ConfigFile, AFolderThatCannotBeMadeCostsOnlyTheSaving) {
    TempDataFolder folder;
    writeFile(folder.root() / "plain", "x");
    ::setenv("APPDATA", (folder.root() / "plain").c_str(), 1);
    // APPDATA now names a regular file, so no folder can be created below it.
    const std::string path = Config::defaultPath();
    ::testing::internal::CaptureStderr();
    Config first, second;
    EXPECT_NO_THROW(first = Config::load());
    EXPECT_NO_THROW(second = Config::load());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(isDeviceId(first.device_id)) << first.device_id;
    // Nothing could be stored, so the equal id cannot come from the disk; it has to be remembered
    // within the process.
    EXPECT_EQ(second.device_id, first.device_id);
    const std::string line = "[config] " + path + " could not be saved: config: cannot make folder: ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match are at the same place, so the line was logged exactly once over
    // both loads.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    try {
        first.save();
        FAIL() << "saved";
    } catch (const std::filesystem::filesystem_error& e) {
        FAIL() << "the file system's error: " << e.what();
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix check.
        EXPECT_EQ(std::string(e.what()).rfind("config: cannot make folder: ", 0), 0u) << e.what();
    }
}

TEST(ConfigFile, DeviceIdFallsBackWhenTheSystemGeneratorFails) {
    platform::simulateRandomFailure(true);
    const std::string id = Config::newDeviceId();
    // The simulated failure stays on until it is switched off, so it ends before the checks and
    // the second id is made without it.
    platform::simulateRandomFailure(false);
    EXPECT_TRUE(isDeviceId(id)) << id;
    EXPECT_TRUE(isDeviceId(Config::newDeviceId()));
}

}  // namespace
}  // namespace tarvel
