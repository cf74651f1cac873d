/*
 * Loads, compares and saves the program's settings as one JSON file. Reading goes from text
 * through classify to from_json, and what kind of content was found decides whether load() must
 * log, save or make a device id. saveTo looks at the old file again before replacing it, so text
 * that cannot be carried over is first copied beside it. A device id that could not be saved is
 * held in one process-wide record under a mutex, which keeps the identity stable during the run.
 */
#include "core/config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

#include "core/data_folder.h"
#include "core/deployment.h"
#include "core/file_write.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/random.h"

namespace tarvel {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr char kFileName[] = "config.json";
constexpr char kCorruptSuffix[] = ".corrupt";
constexpr int kIndent = 2;
constexpr std::size_t kDeviceIdBytes = 4;
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write;  // holds the token

// What a settings file turned out to hold. OptionsNotAnObject: settings, but a "pipeline_params"
// that is no object, which the record cannot hold and a save would drop.
enum class FileContent { None, Settings, OptionsNotAnObject, Unusable };

bool isBlankText(const std::string& text) {
    // Empty text counts as blank too, because the search then finds nothing either.
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Reads the file's text; false when it cannot be opened or read.
bool readText(const fs::path& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is normal here; only a real read error counts as failure.
    return !in.bad();
}

// The pointer leads into value and holds only while value lives unchanged. A member that is
// present but null gives a pointer, not nullptr, so classify reports it as options that are no
// object.
const json* optionsMember(const json& value) {
    auto it = value.find("pipeline_params");
    return it == value.end() ? nullptr : &*it;
}

// The first JSON value of the text is read (later text is never looked at; a byte-order mark is
// skipped); a syntax or range error, or nesting past the parser's bound, makes the file unusable.
FileContent classify(const std::string& text, bool readable, json& value) {
    // A blank file holds no settings to rescue, so it is treated like an absent one and no copy of
    // it is kept.
    if (!readable || isBlankText(text)) return FileContent::None;
    // Valid JSON is not enough: a text such as [1, 2] parses but has no members to read, and is
    // unusable as settings.
    if (!parseJson(text, value, nullptr, JsonTail::Ignored) || !value.is_object()) return FileContent::Unusable;
    const json* options = optionsMember(value);
    if (options != nullptr && !options->is_object()) return FileContent::OptionsNotAnObject;
    return FileContent::Settings;
}

// The record in the file over the defaults; never a half-read record. *optionsType names what
// stood in "pipeline_params" when it was no object.
Config readConfig(const fs::path& path, FileContent* content, std::string* optionsType = nullptr) {
    std::string text;
    json value;
    const bool readable = readText(path, text);
    const FileContent kind = classify(text, readable, value);
    if (content != nullptr) *content = kind;
    if (kind == FileContent::OptionsNotAnObject && optionsType != nullptr)
        *optionsType = optionsMember(value)->type_name();
    Config config;
    if (kind == FileContent::Settings || kind == FileContent::OptionsNotAnObject) {
        // Values are read into a separate record and moved over only when all of them succeeded;
        // an exception midway leaves plain defaults, not a mixture.
        try {
            Config read;
            from_json(value, read);
            config = std::move(read);
        } catch (...) {
            config = Config();
        }
    }
    // Callers may rely on an object here, even after a failed read.
    if (!config.pipeline_params.is_object()) config.pipeline_params = json::object();
    return config;
}

// All or nothing: [10, 20, "x"] gives no points at all, because dropping just the bad element
// would shift the coordinates after it. The number of values is not checked.
std::vector<double> readQuadPoints(const json& roi) {
    std::vector<double> points;
    auto it = roi.find("quad_pts");
    if (it == roi.end() || it->is_null()) return points;
    if (!it->is_array()) return points;
    for (const json& element : *it) {
        const auto point = jsonNumberAs<double>(element);
        if (!point) return {};
        points.push_back(*point);
    }
    return points;
}

// A section member that is an object replaces the section; anything else keeps it.
template <class Section>
void readSection(const json& j, const char* key, Section& section) {
    auto it = j.find(key);
    // The new section is built from its own defaults, so members missing from the object get
    // default values, not those the section held before.
    if (it != j.end() && it->is_object()) section = it->template get<Section>();
}

// The device id made for a settings file that held none, kept for this run: while it cannot be
// saved, every load of the same file still gives the same identity, and the failure is logged once.
struct RunIdentity {
    // Guards the three fields below, which change together.
    std::mutex mutex;
    std::string path;
    std::string id;
    bool failureLogged = false;
};

RunIdentity& runIdentity() {
    // One record for the whole process, created on first use; the language makes that creation
    // thread-safe.
    static RunIdentity identity;
    return identity;
}

std::string identityForThisRun(const std::string& path) {
    RunIdentity& r = runIdentity();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Only the latest path is remembered. Another path gets an id of its own, and its first failed
    // save may be logged again.
    if (r.id.empty() || r.path != path) {
        r.path = path;
        r.id = Config::newDeviceId();
        r.failureLogged = false;
    }
    return r.id;
}

// A settings file that cannot be written (its folder cannot be made, a full disk) costs only the
// saving: the loaded settings stand for this run.
void saveLoaded(const Config& config, const std::string& path) {
    try {
        // Called without the lock, which is taken only after a failure, so no file work happens
        // while the mutex is held.
        config.saveTo(path);
    } catch (const std::exception& e) {
        RunIdentity& r = runIdentity();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.failureLogged) return;
        r.failureLogged = true;
        logf("[config] %s could not be saved: %s; the settings hold for this run only\n", path.c_str(), e.what());
    }
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

Config::Config()
    : ingest_base_url(deployment::defaultIngestBaseUrl()),
      update_manifest_url(deployment::defaultUpdateManifestUrl()) {}

// Translates the section into the names the pipeline options use, which differ from those in the
// file: min_area_ratio becomes yolo_min_area and poly_epsilon becomes yolo_poly_eps. The model
// name is fixed, and model_path is not passed on.
json YoloConfig::toParams() const {
    return json{{"yolo_model", "nano"},
                {"yolo_min_conf", min_conf},
                {"yolo_region_frac", region_frac},
                {"yolo_mask_threshold", mask_threshold},
                {"yolo_min_area", min_area_ratio},
                {"yolo_poly_eps", poly_epsilon},
                {"yolo_debug", debug}};
}

json Config::mergedPipelineParams() const {
    json params = yolo.toParams();
    if (pipeline_params.is_object()) {
        // Free options win over the yolo section: with min_conf 0.25 and a pipeline_params entry
        // yolo_min_conf of 0.5, the result holds 0.5. The merge is by top-level key, so a nested
        // object replaces the earlier value whole.
        for (auto it = pipeline_params.begin(); it != pipeline_params.end(); ++it) params[it.key()] = it.value();
    }
    return params;
}

bool operator==(const RoiConfig& a, const RoiConfig& b) {
    return a.shape == b.shape && a.width == b.width && a.height == b.height && a.center_x == b.center_x &&
           a.center_y == b.center_y && a.quad_pts == b.quad_pts;
}

bool operator==(const YoloConfig& a, const YoloConfig& b) {
    return a.model_path == b.model_path && a.min_conf == b.min_conf && a.region_frac == b.region_frac &&
           a.debug == b.debug && a.mask_threshold == b.mask_threshold && a.min_area_ratio == b.min_area_ratio &&
           a.poly_epsilon == b.poly_epsilon;
}

bool operator==(const DecoderConfig& a, const DecoderConfig& b) {
    return a.square_model_path == b.square_model_path && a.rect_model_path == b.rect_model_path &&
           a.threshold == b.threshold && a.render_px == b.render_px && a.quiet_modules == b.quiet_modules;
}

bool operator==(const TriggerConfig& a, const TriggerConfig& b) { return a.debounce_ms == b.debounce_ms; }

// Compares values exactly, doubles included. A field added to the record has to be added here and
// in both JSON functions, or a change to it would go unnoticed or be lost on saving.
bool operator==(const Config& a, const Config& b) {
    return a.camera == b.camera && a.camera_id == b.camera_id && a.camera_name == b.camera_name &&
           a.camera_user_selected == b.camera_user_selected && a.file == b.file && a.mock == b.mock &&
           a.width == b.width && a.height == b.height && a.roi == b.roi && a.yolo == b.yolo &&
           a.preview_zoom_frac == b.preview_zoom_frac && a.decoder == b.decoder && a.trigger == b.trigger &&
           a.async_workers == b.async_workers && a.async_queue == b.async_queue &&
           a.pipeline_params == b.pipeline_params && a.device_id == b.device_id &&
           a.ingest_base_url == b.ingest_base_url && a.ingest_token == b.ingest_token &&
           a.upload_consent == b.upload_consent && a.update_manifest_url == b.update_manifest_url &&
           a.auto_update_check == b.auto_update_check && a.daemon_enabled == b.daemon_enabled &&
           a.snap_background_enabled == b.snap_background_enabled && a.focus_wheel_top == b.focus_wheel_top &&
           a.pawnshop_mode == b.pawnshop_mode && a.settings_panel_hidden == b.settings_panel_hidden &&
           a.history_panel_hidden == b.history_panel_hidden &&
           a.daemon_camera_grace_ms == b.daemon_camera_grace_ms;
}

// --- JSON mapping ----------------------------------------------------------------------------

void to_json(json& j, const RoiConfig& roi) {
    j = json{{"shape", roi.shape}, {"width", roi.width}, {"height", roi.height}};
    // Zero centres and an empty point list are left out, which keeps the file short; on reading, a
    // missing member takes its default.
    if (roi.center_x != 0) j["center_x"] = roi.center_x;
    if (roi.center_y != 0) j["center_y"] = roi.center_y;
    if (!roi.quad_pts.empty()) {
        json points = json::array();
        for (double p : roi.quad_pts) points.push_back(json(p));
        j["quad_pts"] = std::move(points);
    }
}

void from_json(const json& j, RoiConfig& roi) {
    // A fresh record supplies the fall-back values, so the defaults are written in one place, the
    // type itself.
    const RoiConfig d;
    roi.shape = jsonString(j, "shape", d.shape);
    roi.width = jsonInt(j, "width", d.width);
    roi.height = jsonInt(j, "height", d.height);
    roi.center_x = jsonInt(j, "center_x", d.center_x);
    roi.center_y = jsonInt(j, "center_y", d.center_y);
    roi.quad_pts = j.is_object() ? readQuadPoints(j) : std::vector<double>();
}

void to_json(json& j, const YoloConfig& yolo) {
    j = json{{"model_path", yolo.model_path},         {"min_conf", yolo.min_conf},
             {"region_frac", yolo.region_frac},       {"debug", yolo.debug},
             {"mask_threshold", yolo.mask_threshold}, {"min_area_ratio", yolo.min_area_ratio},
             {"poly_epsilon", yolo.poly_epsilon}};
}

void from_json(const json& j, YoloConfig& yolo) {
    const YoloConfig d;
    yolo.model_path = jsonString(j, "model_path", d.model_path);
    yolo.min_conf = jsonDouble(j, "min_conf", d.min_conf);
    yolo.region_frac = jsonDouble(j, "region_frac", d.region_frac);
    yolo.debug = jsonBool(j, "debug", d.debug);
    yolo.mask_threshold = jsonDouble(j, "mask_threshold", d.mask_threshold);
    yolo.min_area_ratio = jsonDouble(j, "min_area_ratio", d.min_area_ratio);
    yolo.poly_epsilon = jsonDouble(j, "poly_epsilon", d.poly_epsilon);
}

void to_json(json& j, const DecoderConfig& decoder) {
    j = json{{"square_model_path", decoder.square_model_path},
             {"rect_model_path", decoder.rect_model_path},
             {"threshold", decoder.threshold},
             {"render_px", decoder.render_px},
             {"quiet_modules", decoder.quiet_modules}};
}

void from_json(const json& j, DecoderConfig& decoder) {
    const DecoderConfig d;
    decoder.square_model_path = jsonString(j, "square_model_path", d.square_model_path);
    decoder.rect_model_path = jsonString(j, "rect_model_path", d.rect_model_path);
    decoder.threshold = jsonDouble(j, "threshold", d.threshold);
    decoder.render_px = jsonInt(j, "render_px", d.render_px);
    decoder.quiet_modules = jsonInt(j, "quiet_modules", d.quiet_modules);
}

void to_json(json& j, const TriggerConfig& trigger) { j = json{{"debounce_ms", trigger.debounce_ms}}; }

void from_json(const json& j, TriggerConfig& trigger) {
    trigger.debounce_ms = jsonInt(j, "debounce_ms", TriggerConfig().debounce_ms);
}

void to_json(json& j, const Config& c) {
    // The keys are the file format: renaming one here or in from_json alone would make the saved
    // value unreadable. The four sections are converted by their own to_json functions.
    j = json{{"camera", c.camera},
             {"camera_id", c.camera_id},
             {"camera_name", c.camera_name},
             {"camera_user_selected", c.camera_user_selected},
             {"file", c.file},
             {"mock", c.mock},
             {"width", c.width},
             {"height", c.height},
             {"roi", c.roi},
             {"yolo", c.yolo},
             {"preview_zoom_frac", c.preview_zoom_frac},
             {"decoder", c.decoder},
             {"trigger", c.trigger},
             {"device_id", c.device_id},
             {"ingest_base_url", c.ingest_base_url},
             {"ingest_token", c.ingest_token},
             {"upload_consent", c.upload_consent},
             {"update_manifest_url", c.update_manifest_url},
             {"auto_update_check", c.auto_update_check},
             {"daemon_enabled", c.daemon_enabled},
             {"snap_background_enabled", c.snap_background_enabled},
             {"focus_wheel_top", c.focus_wheel_top},
             {"pawnshop_mode", c.pawnshop_mode},
             {"settings_panel_hidden", c.settings_panel_hidden},
             {"history_panel_hidden", c.history_panel_hidden},
             {"daemon_camera_grace_ms", c.daemon_camera_grace_ms}};
    // Zero for workers or queue, and an empty set of options, are not written, so the file shows
    // these only when they were set.
    if (c.async_workers != 0) j["async_workers"] = c.async_workers;
    if (c.async_queue != 0) j["async_queue"] = c.async_queue;
    if (c.pipeline_params.is_object() && !c.pipeline_params.empty()) j["pipeline_params"] = c.pipeline_params;
}

// Top-level values are all assigned, so nothing the record held in them survives. The sections
// differ: one that is missing or no object stays as the caller passed it, which is why readConfig
// starts from a new record.
void from_json(const json& j, Config& c) {
    const Config d;
    c.camera = jsonInt(j, "camera", d.camera);
    c.camera_id = jsonString(j, "camera_id", d.camera_id);
    c.camera_name = jsonString(j, "camera_name", d.camera_name);
    c.camera_user_selected = jsonBool(j, "camera_user_selected", d.camera_user_selected);
    c.file = jsonString(j, "file", d.file);
    c.mock = jsonBool(j, "mock", d.mock);
    c.width = jsonInt(j, "width", d.width);
    c.height = jsonInt(j, "height", d.height);
    c.preview_zoom_frac = jsonDouble(j, "preview_zoom_frac", d.preview_zoom_frac);
    c.async_workers = jsonInt(j, "async_workers", d.async_workers);
    c.async_queue = jsonInt(j, "async_queue", d.async_queue);
    c.device_id = jsonString(j, "device_id", d.device_id);
    c.ingest_base_url = jsonString(j, "ingest_base_url", d.ingest_base_url);
    c.ingest_token = jsonString(j, "ingest_token", d.ingest_token);
    c.upload_consent = jsonBool(j, "upload_consent", d.upload_consent);
    c.update_manifest_url = jsonString(j, "update_manifest_url", d.update_manifest_url);
    c.auto_update_check = jsonBool(j, "auto_update_check", d.auto_update_check);
    c.daemon_enabled = jsonBool(j, "daemon_enabled", d.daemon_enabled);
    c.snap_background_enabled = jsonBool(j, "snap_background_enabled", d.snap_background_enabled);
    c.focus_wheel_top = jsonBool(j, "focus_wheel_top", d.focus_wheel_top);
    c.pawnshop_mode = jsonBool(j, "pawnshop_mode", d.pawnshop_mode);
    c.settings_panel_hidden = jsonBool(j, "settings_panel_hidden", d.settings_panel_hidden);
    c.history_panel_hidden = jsonBool(j, "history_panel_hidden", d.history_panel_hidden);
    c.daemon_camera_grace_ms = jsonInt(j, "daemon_camera_grace_ms", d.daemon_camera_grace_ms);
    c.pipeline_params = jsonObject(j, "pipeline_params");
    // The sections are looked up by key, which has a meaning only in an object.
    if (!j.is_object()) return;
    readSection(j, "roi", c.roi);
    readSection(j, "yolo", c.yolo);
    readSection(j, "decoder", c.decoder);
    readSection(j, "trigger", c.trigger);
}

// --- the file --------------------------------------------------------------------------------

std::string Config::defaultPath() { return pathToUtf8(pathFromUtf8(dataFolder()) / kFileName); }

// Reads and nothing more: no file is written, no problem is logged, and the device id stays empty
// if the file has none.
Config Config::loadFrom(const std::string& path) { return readConfig(pathFromUtf8(path), nullptr); }

// Returns a record that has a device id, whatever the file holds. A file with valid settings and
// an id is left untouched; in the other cases the result is saved, so a first start also creates
// the file.
Config Config::load() {
    const std::string path = defaultPath();
    FileContent content = FileContent::None;
    std::string optionsType;
    Config config = readConfig(pathFromUtf8(path), &content, &optionsType);
    // Tested before the device id, because such a file may well hold an id and would otherwise be
    // returned below without a copy or a log line.
    if (content == FileContent::OptionsNotAnObject) {
        // The recognition options the user wrote cannot be used, and a later save would erase
        // them without a word: the file is kept aside now, once, and the rest of the settings are
        // saved without them.
        logf("[config] %s: \"pipeline_params\" is %s, not an object; kept as %s%s, the built-in recognition "
             "options are used\n",
             path.c_str(), optionsType.c_str(), path.c_str(), kCorruptSuffix);
        // An id that could be read is kept, so bad recognition options do not change the identity.
        if (config.device_id.empty()) config.device_id = identityForThisRun(path);
        // The copy announced above is made inside saveTo, which reads and classifies the old file
        // again. Once saved, the file no longer has the bad member, so the next load takes the
        // ordinary path.
        saveLoaded(config, path);
        return config;
    }
    // The ordinary start ends here, without writing to disk.
    if (!config.device_id.empty()) return config;
    // Asked for through the run's record, not made directly, so repeated loads agree even when the
    // save below fails.
    config.device_id = identityForThisRun(path);
    if (content == FileContent::Unusable) {
        // Someone's settings may still be in there (a broken edit, a cut-off copy): the save keeps
        // the text beside the new file. The new identity is saved now, or every start until the
        // next change of a setting would make up another one.
        logf("[config] %s does not hold valid settings; kept as %s%s, saving the defaults\n", path.c_str(),
             path.c_str(), kCorruptSuffix);
    }
    // Reached by three cases: no usable text, broken text, and good settings that lack an id. In
    // the last one the user's values are written back with the id added.
    saveLoaded(config, path);
    return config;
}

void Config::save() const { saveTo(defaultPath()); }

// Throws when the folder cannot be made or a file cannot be replaced. The order matters: folder,
// new text, copy of the old text, and the settings file last.
void Config::saveTo(const std::string& path) const {
    const fs::path target = pathFromUtf8(path);
    // A bare name such as config.json has no folder part, so there is nothing to create.
    if (target.has_parent_path()) {
        std::error_code ec;
        // A folder that already exists is no error here.
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw std::runtime_error("config: cannot make folder: " + pathToUtf8(target.parent_path()) + ": " + ec.message());
    }
    // The whole text exists before anything on disk is touched.
    const std::string text = json(*this).dump(kIndent) + "\n";

    // A file that exists but holds no readable settings, or options the record cannot hold, is kept
    // beside the new one, not lost.
    std::string old;
    json oldValue;
    // The file is judged as it is now, not as it was at load time, since someone may have edited
    // it in between. One that cannot be opened gives no text to keep.
    const FileContent oldContent = readText(target, old) ? classify(old, true, oldValue) : FileContent::None;
    if (oldContent == FileContent::Unusable || oldContent == FileContent::OptionsNotAnObject) {
        // The old text goes to config.json.corrupt, for a target named config.json, before the
        // target is touched. If this copy fails, the exception leaves the original in place.
        replaceFileOrThrow("config", path + kCorruptSuffix, target.native() + kCorruptSuffix, old, kFileMode);
    }
    replaceFileOrThrow("config", path, target, text, kFileMode);
}

// Four random bytes written as eight hex digits after "d-": the bytes 0a f3 00 9c give
// "d-0af3009c".
std::string Config::newDeviceId() {
    std::uint8_t bytes[kDeviceIdBytes];
    // If the system source fails, the standard library's device fills in for all four bytes, using
    // the low eight bits of one draw for each.
    if (!platform::osRandomBytes(bytes, sizeof bytes)) {
        std::random_device fallback("default");
        for (auto& b : bytes) b = static_cast<std::uint8_t>(fallback() & 0xff);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "d-";
    for (std::uint8_t b : bytes) {
        // High half first and no digit skipped, so an id has ten characters even when a byte is
        // below 16.
        id += kHex[b >> 4];
        id += kHex[b & 0x0f];
    }
    return id;
}

}  // namespace tarvel
