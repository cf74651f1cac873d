/*
 * Stores recognition presets as JSON files and reads them back. Loading, saving and removing by
 * name derive the path from the same normalised stem, so they meet at the same file. Reading runs
 * from file text through the depth-limited parser to the lenient member readers, so bad JSON
 * throws while missing or mistyped members become empty values. Listing loads the candidate files
 * to learn their real names.
 */
#include "core/pipeline_profile.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/data_folder.h"
#include "core/file_write.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/paths.h"

namespace tarvel {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kFolderName[] = "profiles";
constexpr char kExtension[] = ".json";
// The array size counts the terminating NUL, so this is 6 - 1 = 5.
constexpr std::size_t kExtensionLength = sizeof kExtension - 1;
constexpr char kReplacedCharacters[] = " \"*/:<>?\\|";
constexpr int kIndent = 2;
// Octal 0644.
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;

// Names that differ only in ASCII case or in replaced characters share a file: "My Set" and
// "my_set" both give my_set.json, so saving one replaces the other.
fs::path fileOf(const std::string& name) {
    return pathFromUtf8(PipelineProfile::directory()) / pathFromUtf8(PipelineProfile::fileStem(name) + kExtension);
}

bool isProfileFileName(const std::string& fileName) {
    // The strict comparison refuses a file called just ".json", whose stem would be empty, and
    // keeps the subtraction below from wrapping on shorter names.
    return fileName.size() > kExtensionLength &&
           fileName.compare(fileName.size() - kExtensionLength, kExtensionLength, kExtension) == 0;
}

}  // namespace

std::string PipelineProfile::directory() { return pathToUtf8(pathFromUtf8(dataFolder()) / kFolderName); }

std::string PipelineProfile::fileStem(const std::string& name) {
    std::string stem = name;
    for (char& c : stem) {
        // strchr also matches the terminating NUL of its list, so a NUL in the name needs its own
        // test. It stays in the stem, and pathFromUtf8 then refuses it.
        if (c != '\0' && std::strchr(kReplacedCharacters, c) != nullptr) c = '_';
        // Only ASCII letters change; the bytes of multi-byte UTF-8 characters pass through intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return stem;
}

std::vector<std::string> PipelineProfile::list() {
    std::vector<std::string> names;
    const fs::path folder = pathFromUtf8(directory());
    // The folder is first created by save, so its absence simply means no profiles.
    if (!fs::exists(folder)) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string fileName;
        try {
            if (entry.is_directory()) continue;
            fileName = pathToUtf8(entry.path().filename());
        } catch (const std::exception&) {
            continue;  // a name that is no UTF-8 was not written by us
        }
        if (!isProfileFileName(fileName)) continue;
        const std::string stem = fileName.substr(0, fileName.size() - kExtensionLength);
        try {
            const PipelineProfile profile = loadFrom(pathToUtf8(entry.path()));
            // The name inside the file is preferred, since the stem has lost case and replaced
            // characters.
            names.push_back(profile.name.empty() ? stem : profile.name);
        } catch (...) {
            names.push_back(stem);
        }
    }
    return names;
}

PipelineProfile PipelineProfile::load(const std::string& name) { return loadFrom(pathToUtf8(fileOf(name))); }

PipelineProfile PipelineProfile::loadFrom(const std::string& path) {
    std::ifstream in(pathFromUtf8(path));
    if (!in) throw std::runtime_error("profile: cannot open file: " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json value = parseJsonOrThrow(text, JsonTail::Ignored);  // text after the first value is ignored
    PipelineProfile profile;
    from_json(value, profile);
    return profile;
}

void PipelineProfile::save() const {
    fs::create_directories(pathFromUtf8(directory()));
    const fs::path file = fileOf(name);
    // Serialised in full before the file is touched, so a dump that throws on malformed UTF-8
    // leaves the stored profile as it was.
    const std::string text = json(*this).dump(kIndent) + "\n";
    replaceFileOrThrow("profile", pathToUtf8(file), file, text, kFileMode);
}

void PipelineProfile::remove(const std::string& name) { fs::remove(fileOf(name)); }

// Parameters that are empty or not an object are left out; from_json turns the missing member back
// into an empty object.
void to_json(json& j, const PipelineProfile& profile) {
    j = json{{"name", profile.name}, {"pipeline", profile.pipeline}, {"decoder", profile.decoder}};
    if (profile.pipeline_params.is_object() && !profile.pipeline_params.empty())
        j["pipeline_params"] = profile.pipeline_params;
    if (profile.decoder_params.is_object() && !profile.decoder_params.empty())
        j["decoder_params"] = profile.decoder_params;
}

// A value that is no object gives a profile with empty fields rather than an error, and list then
// shows the file by its stem.
void from_json(const json& j, PipelineProfile& profile) {
    profile.name = jsonString(j, "name", std::string());
    profile.pipeline = jsonString(j, "pipeline", std::string());
    profile.decoder = jsonString(j, "decoder", std::string());
    profile.pipeline_params = jsonObject(j, "pipeline_params");
    profile.decoder_params = jsonObject(j, "decoder_params");
}

}  // namespace tarvel
