// The relaxed rectangle decoder end to end: libdmtx 8x32 symbols rendered into aligned crops with
// synthetic heatmaps, decoded by each route under an injected clock.

#include "localizer/rect_relaxed_scene.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/rect_relaxed.h"

#include "core/cancel.h"
#include "dmdecode/profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

using testkit::makeRectScene;
using testkit::RectScene;
using testkit::RectSceneSpec;

// A clock that moves only when told to, or by a fixed step per reading.
struct FakeClock {
    std::shared_ptr<double> now = std::make_shared<double>(0.0);
    double step = 0.0;
    Clock callable() const {
        auto n = now;
        const double s = step;
        return [n, s] {
            const double v = *n;
            *n += s;
            return v;
        };
    }
};

RectRelaxedFOptions optionsWith(const FakeClock& clock) {
    RectRelaxedFOptions o;
    o.clock = clock.callable();
    return o;
}

std::optional<RectRelaxedFResult> decode(const RectScene& s, const RectRelaxedFOptions& o,
                                         RectRelaxedFStats* stats = nullptr, CancelToken* cancel = nullptr) {
    return decodeRectRelaxedF(s.crop, s.heatmap, s.box, s.finderPeaks, s.angleDeg, s.pitchPx, std::nullopt,
                              dmdecode::rectProfile(), o, cancel, stats);
}

struct SceneCase {
    const char* name;
    RectSceneSpec spec;
};

class RelaxedScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(RelaxedScenes, DefaultOptionsDecodeTheUin) {
    const RectScene s = makeRectScene(GetParam().spec);
    FakeClock clock;
    RectRelaxedFStats stats;
    const auto r = decode(s, optionsWith(clock), &stats);
    ASSERT_TRUE(r.has_value()) << "cand=" << stats.trialCountA << "+" << stats.trialCountB
                               << " ch0=" << stats.ch0Attempts << " px=" << stats.pixelAttempts
                               << " pitch=" << stats.pitch << " peaks=" << s.finderPeaks.size();
    EXPECT_EQ(r->outcome.code, s.uin);
    EXPECT_TRUE(r->outcome.valid);
}

const SceneCase kScenes[] = {
    {"upright", {1, 10.0, 0.0}},
    {"half_turn", {2, 10.0, 180.0}},
    {"tilted", {3, 10.0, 3.0}},
    {"tilted_back", {4, 9.0, 182.5}},
    {"small_pitch", {5, 8.0, 0.0}},
    {"large_pitch", {6, 11.0, 180.0}},
    {"perspective", {7, 10.0, 1.0, 6.0}},
    {"missing_peaks", {8, 10.0, 0.0, 0.0, false, 10}},
    {"spurious_peaks", {9, 10.0, 180.0, 0.0, false, 0, 12}},
    {"light_on_dark", {10, 10.0, 0.0, 0.0, true}},
};

INSTANTIATE_TEST_SUITE_P(Crops, RelaxedScenes, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvel::localizer::rect_relaxed_f
