#include "pipeline/default_params.h"

#include "core/json_read.h"
#include "imgproc/destripe/destripe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tarvel::pipeline {

nlohmann::json defaultPipelineParams() {
    // Whole-valued floats stay floating-point numbers and integers stay integers: the readers of
    // some keys ask for an exact JSON type.
    nlohmann::json p = nlohmann::json::object();
    p["yolo_conf_threshold"] = 0.1;
    p["yolo_min_conf"] = 0.1;
    p["yolo_mask_threshold"] = 0.5;
    p["yolo_region_frac"] = 0.4;
    p["yolo_min_area_ratio"] = 0.01;
    p["yolo_poly_epsilon"] = 0.02;
    p["yolo_debug"] = false;
    p["aligned_det_conf"] = 0.52986;
    p["det_conf"] = 0.5;
    p["det_region_frac"] = 0.7;
    p["det_nms_iou"] = 0.5;
    p["det_pad_frac"] = 0.0;
    p["bg_norm_sigma"] = 7.0;
    p["threshold"] = 0.5;
    p["module_px"] = 8;
    p["debug_frames"] = false;
    p["soft_erasure"] = true;
    p["mu_multi_orient"] = true;
    p["mu_orient_mode"] = "auto";
    p["mu_max_corrected"] = 4;
    p["soft_confirm_enabled"] = true;
    p["soft_confirm_window_ms"] = 1000.0;
    p["presence_gate_enabled"] = true;
    p["raw_box_fallback"] = false;
    p["reg_refit_all_peaks"] = "retry";
    // The gate turns away only frames with nothing in view: its measure is the most textured tile
    // (32 frame pixels across) of a view that samples one row and one pixel pair in four, where
    // marks of 3-14 px modules survive and only a quarter of the frame's rows is read; 6 lies above
    // every generated flat frame (empty stage, blown out, lens covered; vignetting, defocus, noise,
    // JPEG) and below every generated symbol (bench/recognition/presence_calibrate). The former
    // 192 / 24 / 22 (and 12) measured the metal around a symbol and turned away readable items on
    // polished metal; a deployment can still set them.
    p["presence_min_std_p90"] = 6.0;
    p["presence_white_level"] = 200;
    p["presence_grid"] = 320;
    p["presence_tile"] = 8;
    p["presence_disc_mean_max"] = 200.0;
    p["presence_disc_mean_min"] = 20.0;
    p["presence_circle_enabled"] = true;
    p["presence_circle_whole_frac"] = 0.95;
    p["presence_circle_param2"] = 35.0;
    p["presence_circle_ring_delta"] = 12.0;
    p["presence_circle_ring_cons"] = 0.85;
    p["presence_circle_inset_px"] = 8;
    p["presence_tile_cover"] = 0.9;
    p["presence_circle_outside_max_p90"] = 22.0;
    p["frame_destripe"] = imgproc::destripeModeName(imgproc::DestripeMode::Auto);
    p["mu16_square_enabled"] = false;
    p["roi_highlight"] = true;
    p["ingest_capture"] = true;
    p["roi_candidate_conf"] = 0.5;
    return p;
}

nlohmann::json stageOnlyOptions() {
    nlohmann::json p = nlohmann::json::object();
    for (const char* key : {"det_debug", "loc_overlay", "loc_maps", "perf_timings", "stage_trace", "mu_orient_retry",
                            "rect_joint_grid", "rect_relaxed_f_robust_phase_hypotheses",
                            "rect_relaxed_f_robust_pitch_hypotheses", "rect_relaxed_f_trace_trials", "reg_peak_subpix",
                            "reg_box_trim", "gs_exclude_finder_levels", "mu_diag"})
        p[key] = false;
    p["rect_gs_aligned"] = true;
    p["rect_relaxed_f_enabled"] = true;
    p["det_debug_dir"] = "";
    p["mu_dump_dir"] = "";
    p["mu16_dump_dir"] = "";
    p["mu_orient_retry_gate"] = "off";
    p["reader_polarity"] = "auto";
    p["det_region_frac_x"] = 0.7;
    p["det_region_frac_y"] = 0.7;
    p["diag_box_jitter_sd"] = 0.0;
    p["loc_peak_thr"] = 0.05;
    p["reg_peak_thr"] = 0.3;
    p["mu_orient_retry_l_margin"] = 0.0;
    p["reg_l_polarity_margin"] = 6.0;
    p["reg_phase_budget_ms"] = 0.0;
    p["reg_pooled_gate_deg"] = 0.0;
    p["rect_joint_min_support"] = 0.0;
    p["rect_relaxed_f_col_phase_offset"] = 0.0;
    p["rect_relaxed_f_row_phase_offset"] = 0.0;
    p["rect_relaxed_f_col_pitch_override"] = 0.0;
    p["rect_relaxed_f_pitch_override"] = 0.0;
    p["rect_relaxed_f_deadline_ms"] = 20.0;
    p["rect_relaxed_f_pixel_start_guard_ms"] = 2.5;
    p["bg_sigma"] = 7.0;
    p["center_frac"] = 0.6;
    p["mu_presence_thr"] = -1.0;
    p["diag_box_jitter_seed"] = 1;
    p["mu_orient_retry_frames"] = 5;
    p["rect_relaxed_f_geometry_select_one"] = 0;
    p["rect_relaxed_f_registered_grid_mode"] = 0;
    p["rect_relaxed_f_robust_candidate_capacity"] = 8;
    p["rect_relaxed_f_robust_pitch_top_k"] = 3;
    p["reg_far_short_dir"] = 0;
    p["reg_phase_search"] = 0;
    p["reg_side_pitch"] = 0;
    p["gs_l_corner"] = -1;
    p["mu_max_erasures"] = -1;
    p["soft_max_erase"] = 0;
    return p;
}

namespace {

// Sizes a stage divides or resizes by: with zero or less it reads no frame at all (the presence
// gate's view and tiles, the grid sampler's module cells).
constexpr const char* kPositiveSizes[] = {"presence_grid", "presence_tile", "module_px"};
// Flags whose every reader also takes a number (not 0: on).
constexpr const char* kNumericFlags[] = {"raw_box_fallback", "reg_box_trim"};

template <size_t N>
bool listed(const char* const (&list)[N], const std::string& key) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* k) { return key == k; });
}

}  // namespace

OptionFault optionFault(const std::string& key, const nlohmann::json& value, const nlohmann::json& reference) {
    if (reference.is_boolean()) {
        const bool ok = value.is_boolean() || (listed(kNumericFlags, key) && value.is_number());
        return ok ? OptionFault::None : OptionFault::WrongType;
    }
    if (reference.is_string()) {
        // The refit mode also takes a boolean (true: replace).
        const bool ok = value.is_string() || (key == "reg_refit_all_peaks" && value.is_boolean());
        return ok ? OptionFault::None : OptionFault::WrongType;
    }
    if (reference.is_number_integer()) {
        if (!value.is_number()) return OptionFault::WrongType;
        if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>()) return OptionFault::WrongType;
        const auto v = jsonNumberAs<std::int32_t>(value);
        if (!v) return OptionFault::OutOfRange;
        return (listed(kPositiveSizes, key) && *v <= 0) ? OptionFault::NotAboveZero : OptionFault::None;
    }
    if (reference.is_number()) {
        if (!value.is_number()) return OptionFault::WrongType;
        return jsonNumberAs<float>(value) ? OptionFault::None : OptionFault::OutOfRange;
    }
    return OptionFault::None;
}

}  // namespace tarvel::pipeline
