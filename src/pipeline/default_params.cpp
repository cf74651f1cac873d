#include "pipeline/default_params.h"

#include "core/json_read.h"
#include "dmdecode/profile.h"
#include "imgproc/destripe/destripe.h"
#include "localizer/relaxed/rect_relaxed_types.h"
#include "pipeline/crop_steps.h"
#include "pipeline/detector_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::pipeline {
namespace {

using nlohmann::json;

// The values within which an option means something to its stage; ends included unless said.
struct Range {
    double lowest = 0.0;
    double highest = 0.0;
    bool lowestIncluded = true;
};

constexpr Range within(double lowest, double highest) { return {lowest, highest, true}; }
// For a value the stage divides by, or whose zero its library refuses.
constexpr Range above(double lowest, double highest) { return {lowest, highest, false}; }

// No camera or video file this scanner reads has a wider frame (8K video is 7680 across): sizes,
// insets and pitches in frame pixels stay within it.
constexpr double kLargestFrameSide = 8192.0;
constexpr double kGreyTop = 255.0;  // grey levels, their means, deviations and differences
constexpr Range kFraction = within(0.0, 1.0);
constexpr Range kGrey = within(0.0, kGreyTop);
constexpr Range kGreyDifference = within(-kGreyTop, kGreyTop);
constexpr Range kFrameSize = within(1.0, kLargestFrameSide);
constexpr Range kFramePixels = within(0.0, kLargestFrameSide);
// The background blur of the readers' pictures: the largest they normalise is 128 across, and a
// blur wider than a quarter of it leaves little but the picture's mean while its kernel's work grows
// with the sigma (at 128 a frame took three times as long as at the default, at 1000 seconds).
constexpr Range kReaderSigma = within(0.0, 32.0);
// The detector's region of the frame, as the region setter bounds it: below a tenth the region of
// a 720-line frame is too small for any symbol the detector finds.
constexpr Range kRegionFrac = within(0.1, 1.0);
// Deadlines and budgets of a frame's work, and the window between two sightings of one code: a
// minute at most, beyond any wait the scanner means.
constexpr Range kMilliseconds = within(0.0, 60000.0);
// The accumulator of the presence gate's circle search counts votes along a rim, at most about
// pi times the side of the frame; OpenCV refuses zero.
constexpr Range kCircleVotes = above(0.0, 4.0 * kLargestFrameSide);
constexpr Range kAnyInt = within(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());

// One option: its default (the stage's fallback for the options the defaults leave out), and the
// range of a number or the words of a text (none listed: any text, such as a folder).
struct Row {
    const char* key;
    json value;
    Range range;
    std::vector<std::string> words;
};

Row real(const char* key, double value, Range range) { return {key, value, range, {}}; }
Row integer(const char* key, int32_t value, Range range) { return {key, value, range, {}}; }
Row flag(const char* key, bool value) { return {key, value, {}, {}}; }
Row word(const char* key, const char* value, std::vector<std::string> words) { return {key, value, {}, std::move(words)}; }
Row text(const char* key, const char* value) { return {key, value, {}, {}}; }

// Corrections and erasures the readers may count: no symbol they read has more check codewords.
double mostCheckCodewords() {
    return std::max(dmdecode::squareProfile().eccCodewords, dmdecode::rectProfile().eccCodewords);
}

std::vector<std::string> destripeWords() {
    std::vector<std::string> words;
    for (const imgproc::DestripeMode m : {imgproc::DestripeMode::Off, imgproc::DestripeMode::Auto, imgproc::DestripeMode::On})
        words.emplace_back(imgproc::destripeModeName(m));
    return words;
}

// The built-in defaults, in the order they are built. Whole-valued floats stay floating-point
// numbers and integers stay integers: the readers of some keys ask for an exact JSON type.
const std::vector<Row>& defaultRows() {
    static const std::vector<Row> rows{
        real("yolo_conf_threshold", 0.1, kFraction),
        real("yolo_min_conf", 0.1, kFraction),
        real("yolo_mask_threshold", 0.5, kFraction),
        real("yolo_region_frac", 0.4, kRegionFrac),
        real("yolo_min_area_ratio", 0.01, kFraction),
        real("yolo_poly_epsilon", 0.02, kFraction),
        flag("yolo_debug", false),
        real("aligned_det_conf", 0.52986, kFraction),
        real("det_conf", 0.5, kFraction),
        real("det_region_frac", 0.7, kRegionFrac),
        real("det_nms_iou", 0.5, kFraction),
        real("det_pad_frac", 0.0, kFraction),  // of the box's side, on every side
        real("bg_norm_sigma", 7.0, kReaderSigma),
        real("threshold", 0.5, kFraction),
        integer("module_px", 8, kFrameSize),
        flag("debug_frames", false),
        flag("soft_erasure", true),
        flag("mu_multi_orient", true),
        word("mu_orient_mode", "auto",
             {"auto", "brute", "neutral", "l", "l_rect", "l_square", "fixed0", "fixed1", "fixed2", "fixed3"}),
        integer("mu_max_corrected", 4, within(-1, mostCheckCodewords())),  // -1: no cap
        flag("soft_confirm_enabled", true),
        real("soft_confirm_window_ms", 1000.0, kMilliseconds),
        flag("presence_gate_enabled", true),
        flag("raw_box_fallback", false),
        word("reg_refit_all_peaks", "retry", {"off", "replace", "retry"}),
        // The gate turns away only frames with nothing in view: its measure is the most textured
        // tile (32 frame pixels across) of a view that samples one row and one pixel pair in four,
        // where marks of 3-14 px modules survive and only a quarter of the frame's rows is read; 6
        // lies above every generated flat frame (empty stage, blown out, lens covered; vignetting,
        // defocus, noise, JPEG) and below every generated symbol (bench/recognition/presence_calibrate).
        // The former 192 / 24 / 22 (and 12) measured the metal around a symbol and turned away
        // readable items on polished metal; a deployment can still set them.
        real("presence_min_std_p90", 6.0, kGrey),
        integer("presence_white_level", 200, kGrey),
        integer("presence_grid", 320, kFrameSize),
        integer("presence_tile", 8, kFrameSize),
        real("presence_disc_mean_max", 200.0, kGrey),
        real("presence_disc_mean_min", 20.0, kGrey),
        flag("presence_circle_enabled", true),
        real("presence_circle_whole_frac", 0.95, kFraction),
        real("presence_circle_param2", 35.0, kCircleVotes),
        real("presence_circle_ring_delta", 12.0, kGrey),
        real("presence_circle_ring_cons", 0.85, kFraction),
        integer("presence_circle_inset_px", 8, kFramePixels),
        real("presence_tile_cover", 0.9, kFraction),
        real("presence_circle_outside_max_p90", 22.0, kGrey),
        word("frame_destripe", imgproc::destripeModeName(imgproc::DestripeMode::Auto), destripeWords()),
        flag("mu16_square_enabled", false),
        flag("roi_highlight", true),
        flag("ingest_capture", true),
        real("roi_candidate_conf", 0.5, kFraction),
    };
    return rows;
}

const std::vector<Row>& stageOnlyRows() {
    static const std::vector<Row> rows{
        flag("det_debug", false),
        flag("loc_overlay", false),
        flag("loc_maps", false),
        flag("perf_timings", false),
        flag("stage_trace", false),
        flag("mu_orient_retry", false),
        flag("rect_joint_grid", false),
        flag("rect_relaxed_f_robust_phase_hypotheses", false),
        flag("rect_relaxed_f_robust_pitch_hypotheses", false),
        flag("rect_relaxed_f_trace_trials", false),
        flag("reg_peak_subpix", false),
        flag("reg_box_trim", false),
        flag("gs_exclude_finder_levels", false),
        flag("mu_diag", false),
        flag("rect_gs_aligned", true),
        flag("rect_relaxed_f_enabled", true),
        text("det_debug_dir", ""),
        text("mu_dump_dir", ""),
        text("mu16_dump_dir", ""),
        word("mu_orient_retry_gate", "off", {"off", "l_weak", "streak", "l_weak_or_streak"}),
        word("reader_polarity", "auto", {"auto", "l", "off", "neutral"}),
        // The application sets these for every frame; the detector takes any share up to the whole.
        real("det_region_frac_x", 0.7, above(0.0, 1.0)),
        real("det_region_frac_y", 0.7, above(0.0, 1.0)),
        real("det_search_frac_x", 0.7, above(0.0, 1.0)),
        real("det_search_frac_y", 0.7, above(0.0, 1.0)),
        real("diag_box_jitter_sd", 0.0, kFraction),  // of the box's side
        real("loc_peak_thr", 0.05, kFraction),
        real("reg_peak_thr", 0.3, kFraction),
        real("mu_orient_retry_l_margin", 0.0, kGrey),
        real("reg_l_polarity_margin", 6.0, kGrey),
        real("reg_phase_budget_ms", 0.0, kMilliseconds),
        real("reg_pooled_gate_deg", 0.0, within(0.0, 180.0)),
        real("rect_joint_min_support", 0.0, kGreyDifference),
        // Of a module.
        real("rect_relaxed_f_col_phase_offset", 0.0, within(-1.0, 1.0)),
        real("rect_relaxed_f_row_phase_offset", 0.0, within(-1.0, 1.0)),
        real("rect_relaxed_f_col_pitch_override", 0.0, kFramePixels),
        real("rect_relaxed_f_pitch_override", 0.0, kFramePixels),
        real("rect_relaxed_f_deadline_ms", 20.0, kMilliseconds),
        real("rect_relaxed_f_pixel_start_guard_ms", 2.5, kMilliseconds),
        real("bg_sigma", 7.0, kReaderSigma),
        real("center_frac", 0.6, kFraction),
        real("mu_presence_thr", -1.0, within(-1.0, 1.0)),  // below zero: no presence test
        integer("diag_box_jitter_seed", 1, kAnyInt),
        integer("mu_orient_retry_frames", 5, within(1, kNoDecodeStreakCap)),
        integer("rect_relaxed_f_geometry_select_one", 0, within(0, 6)),   // its modes
        integer("rect_relaxed_f_registered_grid_mode", 0, within(0, 6)),  // its modes
        integer("rect_relaxed_f_robust_candidate_capacity", 8,
                within(localizer::rect_relaxed_f::kRobustCapacityMin, localizer::rect_relaxed_f::kRobustCapacityMax)),
        integer("rect_relaxed_f_robust_pitch_top_k", 3,
                within(localizer::rect_relaxed_f::kRobustPitchTopKMin, localizer::rect_relaxed_f::kRobustPitchTopKMax)),
        integer("reg_far_short_dir", 0, within(0, 2)),  // off, copy, probe
        integer("reg_phase_search", 0, within(0, kMaxPhaseShift)),
        integer("reg_side_pitch", 0, within(0, 1)),
        integer("gs_l_corner", -1, within(-1, 3)),  // -1: the sampler finds it
        integer("mu_max_erasures", -1, within(-1, mostCheckCodewords())),
        integer("soft_max_erase", 0, within(0, mostCheckCodewords())),  // 0: as many as the check codewords
    };
    return rows;
}

json objectOf(const std::vector<Row>& rows) {
    json p = json::object();
    for (const Row& r : rows) p[r.key] = r.value;
    return p;
}

const Row* rowOf(const std::string& key) {
    for (const std::vector<Row>* rows : {&defaultRows(), &stageOnlyRows()})
        for (const Row& r : *rows)
            if (key == r.key) return &r;
    return nullptr;
}

// Flags whose every reader also takes a number (not 0: on).
bool takesNumberAsFlag(const std::string& key) { return key == "raw_box_fallback" || key == "reg_box_trim"; }

OptionFault rangeFault(double v, const Range& r) {
    const bool low = r.lowestIncluded ? v >= r.lowest : v > r.lowest;
    if (low && v <= r.highest) return OptionFault::None;
    // A range that leaves out zero and all below it: the stage scales or divides by the value.
    const bool positive = r.lowest > 0.0 || (r.lowest == 0.0 && !r.lowestIncluded);
    return positive && v <= 0.0 ? OptionFault::NotAboveZero : OptionFault::OutOfRange;
}

}  // namespace

json defaultPipelineParams() { return objectOf(defaultRows()); }

json stageOnlyOptions() { return objectOf(stageOnlyRows()); }

OptionFault optionFault(const std::string& key, const json& value, const json& reference) {
    const Row* row = rowOf(key);
    if (reference.is_boolean()) {
        const bool ok = value.is_boolean() || (takesNumberAsFlag(key) && value.is_number());
        return ok ? OptionFault::None : OptionFault::WrongType;
    }
    if (reference.is_string()) {
        // The refit mode also takes a boolean (true: replace).
        if (key == "reg_refit_all_peaks" && value.is_boolean()) return OptionFault::None;
        if (!value.is_string()) return OptionFault::WrongType;
        if (row == nullptr || row->words.empty()) return OptionFault::None;
        const bool known = std::find(row->words.begin(), row->words.end(), value.get_ref<const std::string&>()) !=
                           row->words.end();
        return known ? OptionFault::None : OptionFault::UnknownWord;
    }
    if (reference.is_number_integer()) {
        if (!value.is_number()) return OptionFault::WrongType;
        if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>()) return OptionFault::WrongType;
        const auto v = jsonNumberAs<std::int32_t>(value);
        if (!v) return OptionFault::OutOfRange;
        return row != nullptr ? rangeFault(*v, row->range) : OptionFault::None;
    }
    if (reference.is_number()) {
        if (!value.is_number()) return OptionFault::WrongType;
        const std::optional<float> held = jsonNumberAs<float>(value);
        if (!held) return OptionFault::OutOfRange;
        if (row == nullptr) return OptionFault::None;
        // A stage holds the value as a double or as a float, and the float can fall outside the
        // range its double keeps to (1e-300 becomes 0): both must lie within it.
        const OptionFault asDouble = rangeFault(value.get<double>(), row->range);
        return asDouble != OptionFault::None ? asDouble : rangeFault(static_cast<double>(*held), row->range);
    }
    return OptionFault::None;
}

}  // namespace tarvel::pipeline
