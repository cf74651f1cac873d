// Which values can stand for a recognition option: the check the application runs over its live
// options before any frame carries them to the stages.

#include "pipeline/default_params.h"

#include <gtest/gtest.h>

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
        // Integer options: 32-bit ints, a whole float accepted as today.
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
        {"presence_grid", 2147483647, OptionFault::None},
        {"presence_tile", 1, OptionFault::None},
        {"presence_white_level", -5, OptionFault::None},      // a level, not a size
        {"presence_circle_inset_px", 0, OptionFault::None},  // no inset
        {"mu_max_corrected", -1, OptionFault::None},          // no cap
        // Floating options: any number a float holds.
        {"det_conf", 1e300, OptionFault::OutOfRange},
        {"det_conf", -1e39, OptionFault::OutOfRange},
        {"yolo_region_frac", 3.5e38, OptionFault::OutOfRange},
        {"det_conf", "0.5", OptionFault::WrongType},
        {"det_conf", false, OptionFault::WrongType},
        {"det_conf", 1, OptionFault::None},
        {"det_conf", -1e38, OptionFault::None},
        {"soft_confirm_window_ms", 0.0, OptionFault::None},
        {"bg_norm_sigma", 0.0, OptionFault::None},  // no background normalisation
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

}  // namespace
}  // namespace tarvel::pipeline
