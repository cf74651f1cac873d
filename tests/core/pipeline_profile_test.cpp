/*
 * Follows pipeline profiles to disk and back as JSON files. A profile's name is turned into a file
 * stem, save writes that file by way of a neighbouring ".tmp" file, and load derives the same stem
 * to find it again. The tests that touch the disk first create a TempDataFolder, which must exist
 * before the first profile call because it redirects the data folder. Broken input is planted with
 * writeFile, so the readers also meet files that save would not produce.
 */
#include "core/pipeline_profile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json_parse.h"
#include "kit/deep_json.h"
#include "temp_data_folder.h"

namespace tarvel {
namespace {

using json = nlohmann::json;
using testing_support::readFile;
using testing_support::TempDataFolder;
using testing_support::writeFile;

// Takes a copy and sorts it, so the tests do not depend on the order in which profiles are listed.
// Capitals sort before small letters.
std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PipelineProfile, FileStems) {
    // Spaces and reserved characters become one underscore each, so ": " gives two. ASCII letters
    // are lowered, while the Cyrillic capital keeps its case.
    const std::pair<std::string, std::string> cases[] = {
        {"My Profile: A/B", "my_profile__a_b"},
        {"\xd0\x9f\xd1\x80\xd0\xbe\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c 1", "\xd0\x9f\xd1\x80\xd0\xbe\xd1\x84\xd0\xb8\xd0\xbb\xd1\x8c_1"},
        {"a*b", "a_b"},
        {"A?B", "a_b"},
        {"q\"<>\\|", "q_____"},
        {"..", ".."},
        {"", ""},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(PipelineProfile::fileStem(name), stem) << name;
}

TEST(PipelineProfile, SaveListLoadRemove) {
    TempDataFolder folder;
    const auto dir = folder.data() / "profiles";
    EXPECT_EQ(PipelineProfile::directory(), dir.string());
    // Listing a folder that does not exist gives an empty list and must not create it.
    EXPECT_TRUE(PipelineProfile::list().empty());
    EXPECT_FALSE(std::filesystem::exists(dir));

    PipelineProfile p;
    p.name = "My Profile: A/B";
    p.pipeline = "aligned";
    p.decoder = "microunet";
    p.pipeline_params = {{"det_conf", 0.4}};
    p.save();
    const std::string text = readFile(dir / "my_profile__a_b.json");
    // The exact text is compared: sorted keys, two-space indent, a final newline, and no entry for
    // the empty decoder_params.
    EXPECT_EQ(text,
              "{\n  \"decoder\": \"microunet\",\n  \"name\": \"My Profile: A/B\",\n  \"pipeline\": \"aligned\",\n"
              "  \"pipeline_params\": {\n    \"det_conf\": 0.4\n  }\n}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "my_profile__a_b.json.tmp"));

    const PipelineProfile back = PipelineProfile::load("My Profile: A/B");
    EXPECT_EQ(back.name, p.name);
    EXPECT_EQ(back.pipeline_params, p.pipeline_params);
    EXPECT_EQ(back.decoder_params, json::object());

    // Planted files show what listing accepts. A file whose name field is unusable, or that does
    // not parse, appears under its stem; an upper-case extension, a bare ".json" and a folder are
    // passed over.
    writeFile(dir / "Night.json", "{\"name\": 5}");
    writeFile(dir / "broken.json", "{\"name\": ");
    writeFile(dir / "x.JSON", "{}");
    writeFile(dir / ".json", "{\"name\": \"hidden\"}");
    std::filesystem::create_directories(dir / "y.json");
    EXPECT_EQ(sorted(PipelineProfile::list()), (std::vector<std::string>{"My Profile: A/B", "Night", "broken"}));
    EXPECT_THROW(PipelineProfile::load("broken"), json::parse_error);
    try {
        PipelineProfile::load("Night");  // looks for night.json
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "profile: cannot open file: " + (dir / "night.json").string());
    }

    PipelineProfile::remove("My Profile: A/B");
    EXPECT_FALSE(std::filesystem::exists(dir / "my_profile__a_b.json"));
    EXPECT_NO_THROW(PipelineProfile::remove("never saved"));
}

TEST(PipelineProfile, ShapeIsForgiving) {
    TempDataFolder folder;
    const auto file = folder.root() / "p.json";
    // One file holds several oddities: parameters of the wrong type become an empty object, an
    // unknown key is dropped when the profile is written again, and text after the closing brace
    // is ignored.
    writeFile(file, "{\"name\": \"n\", \"pipeline_params\": [1], \"decoder_params\": {\"t\": 1}, \"extra\": 1} tail");
    PipelineProfile p = PipelineProfile::loadFrom(file.string());
    EXPECT_EQ(p.pipeline_params, json::object());
    EXPECT_EQ(p.decoder_params, (json{{"t", 1}}));
    const json written = p;
    EXPECT_FALSE(written.contains("pipeline_params"));
    EXPECT_FALSE(written.contains("extra"));
    writeFile(file, "[1, 2]");
    p = PipelineProfile::loadFrom(file.string());
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.pipeline_params, json::object());
}

// A profile nested past the parser's bound is refused as a broken file, before anything walks it.
TEST(PipelineProfile, DeepFileIsRefused) {
    TempDataFolder folder;
    const auto file = folder.root() / "p.json";
    struct Case {
        std::string text;
        bool readable;
    };
    // The profile object and pipeline_params use two levels themselves, so kJsonMaxDepth - 2 more
    // reach the bound exactly and are read, while one more is refused.
    const Case cases[] = {
        {"{\"name\": \"n\", \"pipeline_params\": " + testkit::nestedArrays(100000) + "}", false},
        {"{\"name\": \"n\", \"decoder_params\": " + testkit::nestedObjects(60000) + "}", false},
        {"{\"name\": \"n\", \"pipeline_params\": {\"k\": " + testkit::nestedArrays(kJsonMaxDepth - 2) + "}}", true},
        {"{\"name\": \"n\", \"pipeline_params\": {\"k\": " + testkit::nestedArrays(kJsonMaxDepth - 1) + "}}", false},
    };
    for (const auto& c : cases) {
        writeFile(file, c.text);
        if (c.readable) {
            EXPECT_EQ(PipelineProfile::loadFrom(file.string()).name, "n");
        } else {
            // Prints the size only, as the text can run to many thousands of characters.
            EXPECT_THROW(PipelineProfile::loadFrom(file.string()), json::parse_error) << c.text.size();
        }
    }
}

TEST(PipelineProfile, EmptyNameIsSavedButNeverListed) {
    TempDataFolder folder;
    PipelineProfile p;
    // An empty name gives an empty stem, so the file is called just ".json".
    p.save();
    EXPECT_TRUE(std::filesystem::exists(folder.data() / "profiles" / ".json"));
    EXPECT_TRUE(PipelineProfile::list().empty());
}

// A link planted where the temporary file goes is removed, never written through.
TEST(PipelineProfile, LinkPlantedAtTheTemporaryIsNotFollowed) {
    TempDataFolder folder;
    const auto dir = folder.data() / "profiles";
    std::filesystem::create_directories(dir);
    const auto victim = folder.root() / "victim";
    writeFile(victim, "precious");
    // Opening this path for writing would follow the link and overwrite the victim file.
    std::filesystem::create_symlink(victim, (dir / "linked.json.tmp"));
    PipelineProfile p;
    p.name = "linked";
    p.pipeline = "aligned";
    p.save();
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(PipelineProfile::load("linked").pipeline, "aligned");
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "linked.json.tmp")));
}

TEST(PipelineProfile, FailedSaveKeepsTheOldFile) {
    TempDataFolder folder;
    PipelineProfile p;
    p.name = "keep";
    p.pipeline = "first";
    p.save();
    const auto file = folder.data() / "profiles" / "keep.json";
    const std::string before = readFile(file);
    // A folder with something in it at the temporary's path makes the save fail before the
    // finished file is replaced.
    std::filesystem::create_directories(file.string() + ".tmp/x");
    p.pipeline = "second";
    EXPECT_THROW(p.save(), std::runtime_error);
    EXPECT_EQ(readFile(file), before);
    p.name = std::string("bad\xff");
    std::filesystem::remove_all(file.string() + ".tmp");
    EXPECT_THROW(p.save(), std::exception);  // the name cannot become a file name
}

}  // namespace
}  // namespace tarvel
