#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"

namespace tarvel {

struct RoiConfig {
    std::string shape = "square";
    std::int32_t width = 100;
    std::int32_t height = 100;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    std::vector<double> quad_pts;
};

struct YoloConfig {
    std::string model_path = "models/loc_v2.onnx";
    double min_conf = 0.1;
    double region_frac = 0.4;
    bool debug = false;
    double mask_threshold = 0.5;
    double min_area_ratio = 0.01;
    double poly_epsilon = 0.02;

    // The flat recognition-pipeline options of this section ("yolo_model" is always "nano").
    nlohmann::json toParams() const;
};

struct DecoderConfig {
    std::string square_model_path = "models/dm_decoder_square_microunet.onnx";
    std::string rect_model_path = "models/dm_decoder_rect_microunet.onnx";
    double threshold = 0.5;
    std::int32_t render_px = 4;
    std::int32_t quiet_modules = 2;
};

struct TriggerConfig {
    std::int32_t debounce_ms = 300;
};

// The settings record of config.json. Every user holds its own copy: load, change, save.
struct Config {
    Config();

    std::int32_t camera = -1;
    std::string camera_id;
    std::string camera_name;
    bool camera_user_selected = false;
    std::string file;
    bool mock = false;
    std::int32_t width = 1280;
    std::int32_t height = 720;
    RoiConfig roi;
    YoloConfig yolo;
    double preview_zoom_frac = 1.0;
    DecoderConfig decoder;
    TriggerConfig trigger;
    std::int32_t async_workers = 0;
    std::int32_t async_queue = 0;
    nlohmann::json pipeline_params = nlohmann::json::object();
    std::string device_id;
    std::string ingest_base_url;
    std::string ingest_token;  // empty: the deployment default is used (and never stored here)
    bool upload_consent = false;
    std::string update_manifest_url;
    bool auto_update_check = true;
    bool daemon_enabled = false;
    bool snap_background_enabled = false;
    bool focus_wheel_top = false;
    bool pawnshop_mode = false;
    bool settings_panel_hidden = false;
    bool history_panel_hidden = false;
    std::int32_t daemon_camera_grace_ms = 30000;

    // toParams of "yolo" with every member of an object "pipeline_params" assigned over it.
    nlohmann::json mergedPipelineParams() const;

    // UTF-8 path of config.json in the data folder.
    static std::string defaultPath();
    // The record from the default path; a missing device id is created and stored. A file that
    // exists but cannot be read as settings is left as it is (the defaults are returned). Never
    // throws for a save: when the id cannot be stored, it is logged once and every load of this
    // run gives the same id.
    static Config load();
    // The record from that file, or the defaults when it is missing, unreadable or invalid.
    static Config loadFrom(const std::string& path);
    // Write the whole record (0600, via a checked temporary renamed over the file); throw
    // std::runtime_error "config: cannot open file for writing: <path>" (or "config: cannot write
    // file: ...", "config: cannot make folder: ...") and leave the old file intact on failure.
    void save() const;
    void saveTo(const std::string& path) const;
    // "d-" and 8 lower-case hex digits from the system generator (another source if it fails).
    static std::string newDeviceId();
};

bool operator==(const RoiConfig& a, const RoiConfig& b);
bool operator==(const YoloConfig& a, const YoloConfig& b);
bool operator==(const DecoderConfig& a, const DecoderConfig& b);
bool operator==(const TriggerConfig& a, const TriggerConfig& b);
bool operator==(const Config& a, const Config& b);

// JSON mapping; reading never fails on content (wrong types fall back per field or per section).
void to_json(nlohmann::json& j, const RoiConfig& roi);
void from_json(const nlohmann::json& j, RoiConfig& roi);
void to_json(nlohmann::json& j, const YoloConfig& yolo);
void from_json(const nlohmann::json& j, YoloConfig& yolo);
void to_json(nlohmann::json& j, const DecoderConfig& decoder);
void from_json(const nlohmann::json& j, DecoderConfig& decoder);
void to_json(nlohmann::json& j, const TriggerConfig& trigger);
void from_json(const nlohmann::json& j, TriggerConfig& trigger);
void to_json(nlohmann::json& j, const Config& config);
void from_json(const nlohmann::json& j, Config& config);

}  // namespace tarvel
