// Which values can stand for a recognition option: the check the application runs over its live
// options before any frame carries them to the stages.

#include "pipeline/default_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tarvel::pipeline {
namespace {

using nlohmann::json;

TEST(OptionFault, EveryDefaultStandsForItself) {
    const json defaults = defaultPipelineParams();
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        EXPECT_EQ(optionFault(it.key(), it.value(), it.value()), OptionFault::None) << it.key();
    const json stageOnly = stageOnlyOptions();
    for (auto it = stageOnly.begin(); it != stageOnly.end(); ++it) {
        EXPECT_EQ(optionFault(it.key(), it.value(), it.value()), OptionFault::None) << it.key();
        EXPECT_FALSE(defaults.contains(it.key())) << it.key();
    }
}

TEST(OptionFault, KindRangeAndSizeAgainstTheDefault) {
    struct Case {
        const char* key;
        json value;
        OptionFault fault;
    };
    const std::vector<Case> cases{
        // Integer options: 32-bit ints, a whole float accepted as today, within their ranges.
        {"presence_grid", "x", OptionFault::WrongType},
        {"presence_grid", 2.5, OptionFault::WrongType},
        {"presence_grid", true, OptionFault::WrongType},
        {"presence_grid", nullptr, OptionFault::WrongType},
        {"presence_grid", json::array({192}), OptionFault::WrongType},
        {"presence_grid", 1e20, OptionFault::OutOfRange},
        {"presence_grid", 2147483648LL, OptionFault::OutOfRange},
        {"presence_grid", 18446744073709551615ULL, OptionFault::OutOfRange},
        {"presence_white_level", -2147483649LL, OptionFault::OutOfRange},
        {"presence_grid", -5, OptionFault::NotAboveZero},
        {"presence_grid", 0, OptionFault::NotAboveZero},
        {"presence_tile", 0, OptionFault::NotAboveZero},
        {"presence_tile", -0.0, OptionFault::NotAboveZero},
        {"module_px", -1, OptionFault::NotAboveZero},
        {"presence_grid", 192.0, OptionFault::None},
        {"presence_grid", 2147483647, OptionFault::OutOfRange},  // an int, but wider than any frame
        {"presence_tile", 1, OptionFault::None},
        {"presence_white_level", -5, OptionFault::OutOfRange},  // a level, not a size
        {"presence_white_level", 0, OptionFault::None},         // nothing is white
        {"presence_circle_inset_px", 0, OptionFault::None},  // no inset
        {"mu_max_corrected", -1, OptionFault::None},          // no cap
        // Floating options: numbers a float holds, within their ranges.
        {"det_conf", 1e300, OptionFault::OutOfRange},
        {"det_conf", -1e39, OptionFault::OutOfRange},
        {"yolo_region_frac", 3.5e38, OptionFault::OutOfRange},
        {"det_conf", "0.5", OptionFault::WrongType},
        {"det_conf", false, OptionFault::WrongType},
        {"det_conf", 1, OptionFault::None},
        {"det_conf", -1e38, OptionFault::OutOfRange},  // a float, but no confidence
        {"soft_confirm_window_ms", 0.0, OptionFault::None},
        {"bg_norm_sigma", 0.0, OptionFault::None},  // no background normalisation
        // As the stage holds them: a positive double that is 0 as a float is not above zero.
        {"presence_circle_param2", 1e-300, OptionFault::NotAboveZero},
        {"presence_circle_param2", 1e-46, OptionFault::NotAboveZero},
        {"presence_circle_param2", -1e-300, OptionFault::NotAboveZero},
        {"det_region_frac_x", 1e-300, OptionFault::NotAboveZero},
        {"presence_circle_param2", 1e-40, OptionFault::None},  // a float above zero
        {"det_conf", 1e-300, OptionFault::None},               // 0 is a confidence
        // Booleans only; strings only, and the refit mode's boolean.
        {"presence_gate_enabled", 1, OptionFault::WrongType},
        {"presence_gate_enabled", "true", OptionFault::WrongType},
        {"presence_gate_enabled", false, OptionFault::None},
        {"mu_orient_mode", 5, OptionFault::WrongType},
        {"mu_orient_mode", "fixed2", OptionFault::None},
        {"frame_destripe", nullptr, OptionFault::WrongType},
        {"reg_refit_all_peaks", 1, OptionFault::WrongType},
        {"reg_refit_all_peaks", true, OptionFault::None},
        {"reg_refit_all_peaks", "replace", OptionFault::None},
        {"raw_box_fallback", 1, OptionFault::None},  // its reader takes a number as a flag
        {"raw_box_fallback", "on", OptionFault::WrongType},
        // Options the defaults leave out, against the stage's fallback.
        {"reg_box_trim", 0, OptionFault::None},
        {"det_debug", 1, OptionFault::WrongType},
        {"mu_orient_retry_gate", false, OptionFault::WrongType},
        {"mu_orient_retry_frames", 1e20, OptionFault::OutOfRange},
        {"mu_orient_retry_frames", 7.0, OptionFault::None},
        {"rect_relaxed_f_deadline_ms", 1e300, OptionFault::OutOfRange},
        {"reg_peak_thr", 0.25, OptionFault::None},
    };
    const json defaults = defaultPipelineParams();
    const json stageOnly = stageOnlyOptions();
    for (const Case& c : cases) {
        const json& table = defaults.contains(c.key) ? defaults : stageOnly;
        ASSERT_TRUE(table.contains(c.key)) << c.key;
        EXPECT_EQ(optionFault(c.key, c.value, table[c.key]), c.fault) << c.key << " = " << c.value.dump();
    }
    EXPECT_EQ(optionFault("anything", "x", json::array()), OptionFault::None) << "no rule without a kind";
}

// The range of every numeric option, written out here rather than read from the tables: a value on
// each bound stands, one past it falls back (below a range that leaves out zero: "above zero").
struct Bounds {
    const char* key;
    double lowest;
    double highest;
    OptionFault below;  // the fault one step below `lowest`
};

constexpr double kFrame = 8192;  // the widest frame side the scanner takes
constexpr OptionFault kOut = OptionFault::OutOfRange;
constexpr OptionFault kPositive = OptionFault::NotAboveZero;

const std::vector<Bounds>& numericBounds() {
    static const std::vector<Bounds> bounds{
        // The defaults.
        {"yolo_conf_threshold", 0, 1, kOut},
        {"yolo_min_conf", 0, 1, kOut},
        {"yolo_mask_threshold", 0, 1, kOut},
        {"yolo_region_frac", 0.1, 1, kOut},
        {"yolo_min_area_ratio", 0, 1, kOut},
        {"yolo_poly_epsilon", 0, 1, kOut},
        {"aligned_det_conf", 0, 1, kOut},
        {"det_conf", 0, 1, kOut},
        {"det_region_frac", 0.1, 1, kOut},
        {"det_nms_iou", 0, 1, kOut},
        {"det_pad_frac", 0, 1, kOut},
        {"bg_norm_sigma", 0, 32, kOut},
        {"threshold", 0, 1, kOut},
        {"module_px", 1, kFrame, kPositive},
        {"mu_max_corrected", -1, 11, kOut},
        {"soft_confirm_window_ms", 0, 60000, kOut},
        {"presence_min_std_p90", 0, 255, kOut},
        {"presence_white_level", 0, 255, kOut},
        {"presence_grid", 1, kFrame, kPositive},
        {"presence_tile", 1, kFrame, kPositive},
        {"presence_disc_mean_max", 0, 255, kOut},
        {"presence_disc_mean_min", 0, 255, kOut},
        {"presence_circle_whole_frac", 0, 1, kOut},
        {"presence_circle_param2", 0, 4 * kFrame, kPositive},  // zero itself is refused
        {"presence_circle_ring_delta", 0, 255, kOut},
        {"presence_circle_ring_cons", 0, 1, kOut},
        {"presence_circle_inset_px", 0, kFrame, kOut},
        {"presence_tile_cover", 0, 1, kOut},
        {"presence_circle_outside_max_p90", 0, 255, kOut},
        {"roi_candidate_conf", 0, 1, kOut},
        // The options only stages know.
        {"det_region_frac_x", 0, 1, kPositive},  // zero itself is refused
        {"det_region_frac_y", 0, 1, kPositive},
        {"det_search_frac_x", 0, 1, kPositive},
        {"det_search_frac_y", 0, 1, kPositive},
        {"diag_box_jitter_sd", 0, 1, kOut},
        {"loc_peak_thr", 0, 1, kOut},
        {"reg_peak_thr", 0, 1, kOut},
        {"mu_orient_retry_l_margin", 0, 255, kOut},
        {"reg_l_polarity_margin", 0, 255, kOut},
        {"reg_phase_budget_ms", 0, 60000, kOut},
        {"reg_pooled_gate_deg", 0, 180, kOut},
        {"rect_joint_min_support", -255, 255, kOut},
        {"rect_relaxed_f_col_phase_offset", -1, 1, kOut},
        {"rect_relaxed_f_row_phase_offset", -1, 1, kOut},
        {"rect_relaxed_f_col_pitch_override", 0, kFrame, kOut},
        {"rect_relaxed_f_pitch_override", 0, kFrame, kOut},
        {"rect_relaxed_f_deadline_ms", 0, 60000, kOut},
        {"rect_relaxed_f_pixel_start_guard_ms", 0, 60000, kOut},
        {"bg_sigma", 0, 32, kOut},
        {"center_frac", 0, 1, kOut},
        {"mu_presence_thr", -1, 1, kOut},
        {"diag_box_jitter_seed", -2147483648.0, 2147483647.0, kOut},
        {"mu_orient_retry_frames", 1, 1000000, kPositive},
        {"rect_relaxed_f_geometry_select_one", 0, 6, kOut},
        {"rect_relaxed_f_registered_grid_mode", 0, 6, kOut},
        {"rect_relaxed_f_robust_candidate_capacity", 3, 12, kOut},
        {"rect_relaxed_f_robust_pitch_top_k", 1, 4, kPositive},
        {"reg_far_short_dir", 0, 2, kOut},
        {"reg_phase_search", 0, 32, kOut},
        {"reg_side_pitch", 0, 1, kOut},
        {"gs_l_corner", -1, 3, kOut},
        {"mu_max_erasures", -1, 11, kOut},
        {"soft_max_erase", 0, 11, kOut},
    };
    return bounds;
}

// The option's default, from whichever table holds it (null when none does).
json referenceOf(const std::string& key) {
    const json defaults = defaultPipelineParams();
    const json stageOnly = stageOnlyOptions();
    if (defaults.contains(key)) return defaults[key];
    if (stageOnly.contains(key)) return stageOnly[key];
    return nullptr;
}

TEST(OptionRange, EveryNumericOptionHasItsRangeWrittenHere) {
    std::set<std::string> listed;
    for (const Bounds& b : numericBounds()) {
        EXPECT_TRUE(listed.insert(b.key).second) << b.key << " twice";
        EXPECT_TRUE(referenceOf(b.key).is_number()) << b.key << " is no numeric option of either table";
    }
    for (const json& table : {defaultPipelineParams(), stageOnlyOptions()})
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it.value().is_number()) {
                EXPECT_TRUE(listed.count(it.key())) << it.key() << " has no bounds here";
            }
}

TEST(OptionRange, AValuePastEachBoundFallsBackAndOneOnItStands) {
    for (const Bounds& b : numericBounds()) {
        const json reference = referenceOf(b.key);
        ASSERT_TRUE(reference.is_number()) << b.key;
        const bool whole = reference.is_number_integer();
        auto value = [&](double v) { return whole ? json(static_cast<std::int64_t>(v)) : json(v); };
        // One whole step for the integers; for the rest a step below what any stage tells apart.
        auto step = [&](double at) { return whole ? 1.0 : std::max(1.0, std::fabs(at)) * 1e-6; };
        EXPECT_EQ(optionFault(b.key, value(b.highest), reference), OptionFault::None) << b.key << " at its highest";
        EXPECT_EQ(optionFault(b.key, value(b.highest + step(b.highest)), reference), kOut) << b.key << " above";
        EXPECT_EQ(optionFault(b.key, value(b.lowest - step(b.lowest)), reference), b.below) << b.key << " below";
        const bool lowestStands = !(b.below == kPositive && b.lowest == 0);
        EXPECT_EQ(optionFault(b.key, value(b.lowest), reference), lowestStands ? OptionFault::None : kPositive)
            << b.key << " at its lowest";
        EXPECT_EQ(optionFault(b.key, reference, reference), OptionFault::None) << b.key << " at its default";
    }
}

// The values that stopped recognition in the field: each is now refused for the default.
TEST(OptionRange, TheValuesThatStoppedRecognitionAreRefused) {
    struct Case {
        const char* key;
        json value;
        OptionFault fault;
    };
    const std::vector<Case> cases{
        {"bg_norm_sigma", 1e8, kOut},          {"bg_norm_sigma", 1e4, kOut},
        {"bg_norm_sigma", 1000.0, kOut},       {"presence_circle_param2", 0.0, kPositive},
        {"presence_circle_param2", 0, kPositive}, {"det_region_frac", 0.001, kOut},
        {"det_conf", 2.5, kOut},               {"presence_tile_cover", 3, kOut},
        {"det_pad_frac", -1, kOut},            {"bg_sigma", 1e8, kOut},
    };
    for (const Case& c : cases)
        EXPECT_EQ(optionFault(c.key, c.value, referenceOf(c.key)), c.fault) << c.key << " = " << c.value.dump();
}

// The options that take one of a few words: another word is refused for the default; the texts
// that name folders take any text.
TEST(OptionWords, AnUnknownWordIsRefusedAndEveryKnownOneStands) {
    struct Words {
        const char* key;
        std::vector<std::string> words;  // empty: any text
    };
    const std::vector<Words> options{
        {"frame_destripe", {"off", "auto", "on"}},
        {"reg_refit_all_peaks", {"off", "replace", "retry"}},
        {"mu_orient_mode", {"auto", "brute", "neutral", "l", "l_rect", "l_square", "fixed0", "fixed1", "fixed2", "fixed3"}},
        {"mu_orient_retry_gate", {"off", "l_weak", "streak", "l_weak_or_streak"}},
        {"reader_polarity", {"auto", "l", "off", "neutral"}},
        {"det_debug_dir", {}},
        {"mu_dump_dir", {}},
        {"mu16_dump_dir", {}},
    };
    std::set<std::string> listed;
    for (const Words& o : options) {
        listed.insert(o.key);
        const json reference = referenceOf(o.key);
        ASSERT_TRUE(reference.is_string()) << o.key;
        for (const std::string& w : o.words) EXPECT_EQ(optionFault(o.key, w, reference), OptionFault::None) << o.key << " " << w;
        const OptionFault other = o.words.empty() ? OptionFault::None : OptionFault::UnknownWord;
        for (const char* w : {"bogus", "", "AUTO", "fixed4", "retry "})
            EXPECT_EQ(optionFault(o.key, w, reference), other) << o.key << " '" << w << "'";
    }
    for (const json& table : {defaultPipelineParams(), stageOnlyOptions()})
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it.value().is_string()) {
                EXPECT_TRUE(listed.count(it.key())) << it.key() << " has no words here";
            }
    // The refit mode's boolean still stands for off or replace.
    EXPECT_EQ(optionFault("reg_refit_all_peaks", true, referenceOf("reg_refit_all_peaks")), OptionFault::None);
}

}  // namespace
}  // namespace tarvel::pipeline
