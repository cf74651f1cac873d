#include "pipeline/default_params.h"

#include "imgproc/destripe/destripe.h"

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

}  // namespace tarvel::pipeline
