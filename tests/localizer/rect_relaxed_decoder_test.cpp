// The relaxed rectangle decoder end to end: libdmtx 8x32 symbols rendered into aligned crops with
// synthetic heatmaps, decoded by each route under an injected clock.

#include "localizer/rect_relaxed_scene.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/joint_grid.h"
#include "localizer/relaxed/rect_relaxed.h"

#include "core/cancel.h"
#include "dmdecode/profile.h"
#include "engines/heatmap_peaks.h"
#include "localizer/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>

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
    bool jointAlone;  // the line registration is good enough for the joint-grid route on its own
};

class RelaxedScenes : public ::testing::TestWithParam<SceneCase> {};

// The line registration's debug record of a scene; with spurious peaks it may fail, and the joint
// route then hands the call on.
RegistrationDebug registerScene(const RectScene& s, bool mustSucceed = true) {
    const std::vector<cv::Point2f> peaks = extractPeaks(s.heatmap, 0, 0.3f, false);
    RegisterLinesResult lines;
    RegistrationDebug dbg;
    registerLines(lines, peaks, 8, 32, s.heatmap, &dbg);
    if (mustSucceed) {
        EXPECT_TRUE(lines.ok);
    }
    return dbg;
}

TEST_P(RelaxedScenes, EveryRouteDecodesTheUin) {
    const SceneCase& c = GetParam();
    const RectScene s = makeRectScene(c.spec);
    FakeClock clock;
    auto expectUin = [&](const RectRelaxedFOptions& o, const char* route, RectRelaxedFStats& stats) {
        const auto r = decode(s, o, &stats);
        ASSERT_TRUE(r.has_value()) << route << ": cand=" << stats.trialCountA << "+" << stats.trialCountB
                                   << " ch0=" << stats.ch0Attempts << " px=" << stats.pixelAttempts
                                   << " pitch=" << stats.pitch << " peaks=" << s.finderPeaks.size();
        EXPECT_EQ(r->outcome.code, s.uin) << route;
        EXPECT_TRUE(r->outcome.valid) << route;
        EXPECT_EQ(r->outcome.route, "rect_relaxed_f") << route;
        EXPECT_EQ(r->stats.elapsedMs, stats.elapsedMs) << route;
    };
    RectRelaxedFStats stats;
    expectUin(optionsWith(clock), "legacy", stats);

    RectRelaxedFOptions robust = optionsWith(clock);
    robust.robustPitchHypotheses = true;
    robust.robustPhaseHypotheses = true;
    expectUin(robust, "robust L-ruler", stats);
    EXPECT_FALSE(stats.trials.empty());

    RectRelaxedFOptions registered = optionsWith(clock);
    RegisteredGrid g;
    g.quad = s.quad;
    g.moduleCenters = rectModuleCenters(s.quad, 0.0, 0.0);
    // The phase refinement scores dark modules on a light ground, so it is for that polarity only.
    g.refinePhase = !c.spec.lightOnDark;
    registered.registeredGrid = g;
    expectUin(registered, "registered grid", stats);
    EXPECT_EQ(stats.trialCountA + stats.trialCountB, 0);

    const RegistrationDebug lines = registerScene(s, c.jointAlone);
    RectRelaxedFOptions joint = optionsWith(clock);
    joint.jointLines = &lines;
    expectUin(joint, "joint grid", stats);
    if (c.jointAlone) {
        EXPECT_EQ(stats.trialCountA + stats.trialCountB, 0);
        EXPECT_EQ(stats.ch0Attempts, 1);
    }
}

const SceneCase kScenes[] = {
    {"upright", {1, 10.0, 0.0}, false},
    {"half_turn", {2, 10.0, 180.0}, false},
    {"tilted", {3, 10.0, 3.0}, true},
    {"tilted_back", {4, 9.0, 182.5}, true},
    {"small_pitch", {5, 8.0, 0.0}, true},
    {"large_pitch", {6, 11.0, 180.0}, true},
    {"pitch_7_5", {17, 7.5, 0.0}, false},
    {"pitch_12", {16, 12.0, 180.0}, false},
    {"perspective", {7, 10.0, 1.0, 6.0}, true},
    {"missing_peaks", {8, 10.0, 0.0, 0.0, false, 10}, false},
    {"spurious_peaks", {9, 10.0, 180.0, 0.0, false, 0, 12}, false},
    {"light_on_dark", {10, 10.0, 0.0, 0.0, true}, false},
    {"light_on_dark_turned", {11, 9.0, 179.0, 3.0, true}, false},
};

INSTANTIATE_TEST_SUITE_P(Crops, RelaxedScenes, ::testing::ValuesIn(kScenes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- routes ----

void expectSameStats(const RectRelaxedFStats& a, const RectRelaxedFStats& b) {
    EXPECT_EQ(a.trialCountA, b.trialCountA);
    EXPECT_EQ(a.trialCountB, b.trialCountB);
    EXPECT_EQ(a.ch0Attempts, b.ch0Attempts);
    EXPECT_EQ(a.pixelAttempts, b.pixelAttempts);
    EXPECT_EQ(a.elapsedMs, b.elapsedMs);
    EXPECT_EQ(a.deadlineHit, b.deadlineHit);
    EXPECT_EQ(a.pitch, b.pitch);
    EXPECT_EQ(a.rulerPitchOk, b.rulerPitchOk);
    EXPECT_TRUE(a.trials.empty());
    EXPECT_TRUE(b.trials.empty());
}

TEST(RelaxedDecoder, DefaultOptionsGiveTheLegacyAnswer) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        RectSceneSpec spec;
        spec.seed = seed;
        spec.rotationDeg = seed == 12 ? 180.0 : 1.5;
        spec.missingPeaks = seed == 13 ? 30 : 0;
        const RectScene s = makeRectScene(spec);
        for (const std::optional<std::array<double, 3>>& triple :
             {std::optional<std::array<double, 3>>{}, std::optional<std::array<double, 3>>{{9.5, 10.0, 10.5}}}) {
            FakeClock c1, c2;
            c1.step = c2.step = 0.01;
            RectRelaxedFStats s1, s2;
            const auto a = decodeRectRelaxedF(s.crop, s.heatmap, s.box, s.finderPeaks, s.angleDeg, s.pitchPx, triple,
                                              dmdecode::rectProfile(), optionsWith(c1), nullptr, &s1);
            const auto b = decodeLegacyRectRelaxedF(s.crop, s.heatmap, s.box, s.finderPeaks, s.angleDeg, s.pitchPx,
                                                    triple, dmdecode::rectProfile(), optionsWith(c2), nullptr, &s2);
            ASSERT_EQ(a.has_value(), b.has_value()) << seed;
            expectSameStats(s1, s2);
            if (a) {
                EXPECT_EQ(a->outcome.code, b->outcome.code);
                EXPECT_EQ(a->route, b->route);
                EXPECT_EQ(a->quad, b->quad);
                EXPECT_EQ(a->moduleCenters, b->moduleCenters);
                EXPECT_EQ(a->stats.elapsedMs, s1.elapsedMs);
            }
        }
    }
}

TEST(RelaxedDecoder, AnyOverrideLeavesTheLegacyDecoder) {
    RectRelaxedFOptions o;
    EXPECT_TRUE(usesLegacyDecoder(o));
    o.enabled = false;
    o.deadlineMs = 1.0;
    EXPECT_TRUE(usesLegacyDecoder(o));
    const std::function<void(RectRelaxedFOptions&)> overrides[] = {
        [](RectRelaxedFOptions& x) { x.traceTrials = true; },
        [](RectRelaxedFOptions& x) { x.robustPitchHypotheses = true; },
        [](RectRelaxedFOptions& x) { x.robustPhaseHypotheses = true; },
        [](RectRelaxedFOptions& x) { x.geometrySelectOne = 1; },
        [](RectRelaxedFOptions& x) { x.rowPhaseOffset = 0.25; },
        [](RectRelaxedFOptions& x) { x.colPhaseOffset = std::numeric_limits<double>::quiet_NaN(); },
        [](RectRelaxedFOptions& x) { x.colPitchOverride = 7.0; },
        [](RectRelaxedFOptions& x) { x.registeredGrid = RegisteredGrid{}; },
    };
    for (const auto& set : overrides) {
        RectRelaxedFOptions x;
        set(x);
        EXPECT_FALSE(usesLegacyDecoder(x));
    }
}

// The L-ruler route in plain and robust modes, every geometry selection mode.
TEST(RelaxedDecoder, LRulerRouteDecodesInEveryMode) {
    RectSceneSpec spec;
    spec.seed = 21;
    spec.rotationDeg = 181.0;
    spec.cornerJitterPx = 3.0;
    const RectScene s = makeRectScene(spec);
    struct Mode {
        bool robust;
        bool phases;
        int select;
    };
    const Mode modes[] = {{false, false, 0}, {true, false, 0}, {true, true, 0}, {true, true, 1}, {true, true, 2},
                          {true, true, 3},   {true, true, 4},  {true, true, 5}, {true, true, 6}};
    for (const Mode& m : modes) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = true;
        o.robustPitchHypotheses = m.robust;
        o.robustPhaseHypotheses = m.phases;
        o.geometrySelectOne = m.select;
        RectRelaxedFStats stats;
        const auto r = decode(s, o, &stats);
        EXPECT_FALSE(stats.trials.empty());
        EXPECT_EQ(stats.robustPitch, m.robust);
        EXPECT_GE(stats.pitchCount, 1);
        if (m.select == 2) {
            // Selection by pixel separability reads one grid only: the one with the best signal.
            int tried = 0;
            double bestSignal = -1e30;
            for (const auto& t : stats.trials) bestSignal = std::max(bestSignal, t.signal);
            for (const auto& t : stats.trials) {
                if (!t.ch0Tried && !t.pixelTried) continue;
                ++tried;
                EXPECT_EQ(t.signal, bestSignal);
            }
            EXPECT_EQ(tried, 1);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << "robust=" << m.robust << " select=" << m.select;
        EXPECT_EQ(r->outcome.code, s.uin);
        // The trace records the attempt that decoded.
        bool decodedInTrace = false;
        for (const auto& t : stats.trials) decodedInTrace = decodedInTrace || t.ch0Ok || t.pixelOk;
        EXPECT_TRUE(decodedInTrace);
    }
}

// A channel 0 that carries the solid and timing columns but little else: only the pixels can read
// the data, so the pixel sampling must do it.
TEST(RelaxedDecoder, PixelReadRescuesAWeakHeatmap) {
    RectSceneSpec spec;
    spec.seed = 31;
    const RectScene base = makeRectScene(spec);
    RectScene s = base;
    // Flatten channel 0 everywhere but the finder rows and the alignment columns, keeping peaks
    // there for the trials.
    const int plane = s.heatmap.width * s.heatmap.height;
    for (int i = 0; i < plane; ++i) {
        const cv::Point2d px = heatmapCellToImage(i % s.heatmap.width, i / s.heatmap.width, s.box);
        const cv::Matx33d inv = s.moduleToCrop.inv();
        const cv::Vec3d m = inv * cv::Vec3d(px.x, px.y, 1.0);
        const double mx = m[0] / m[2], my = m[1] / m[2];
        const bool keep = my > 7.0 || (mx > 15.0 && mx < 17.0) || mx < 1.0;
        if (!keep) s.heatmap.data[static_cast<size_t>(i)] = 0.f;
    }
    FakeClock clock;
    RectRelaxedFStats stats;
    const auto r = decode(s, optionsWith(clock), &stats);
    ASSERT_TRUE(r.has_value()) << "cand=" << stats.trialCountA << "+" << stats.trialCountB
                               << " ch0=" << stats.ch0Attempts << " px=" << stats.pixelAttempts;
    EXPECT_EQ(r->outcome.code, s.uin);
    EXPECT_EQ(r->route, "pixel");
    EXPECT_GE(stats.pixelAttempts, 1);

    // The same through the plain L-ruler route with its trace: every grid is read on the heatmap
    // first, then at most the first two grids of the excluding search and the first three of the
    // counting one on the pixels, in list order.
    RectRelaxedFOptions traced = optionsWith(clock);
    traced.traceTrials = true;
    const auto t = decode(s, traced, &stats);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->outcome.code, s.uin);
    int counted = 0, inferred = 0, lastPixel = -1;
    for (size_t i = 0; i < stats.trials.size(); ++i) {
        const TrialTrace& e = stats.trials[i];
        if (e.gridOk) {
            EXPECT_TRUE(e.ch0Tried) << i;
        }
        EXPECT_FALSE(e.ch0Ok);
        if (!e.pixelTried) continue;
        (e.inferred ? inferred : counted) += 1;
        lastPixel = static_cast<int>(i);
    }
    EXPECT_LE(counted, 3);
    EXPECT_LE(inferred, 2);
    EXPECT_EQ(counted + inferred, stats.pixelAttempts);
    ASSERT_GE(lastPixel, 0);
    EXPECT_TRUE(stats.trials[static_cast<size_t>(lastPixel)].pixelOk);
    EXPECT_EQ(stats.ch0Attempts, static_cast<int>(std::count_if(stats.trials.begin(), stats.trials.end(),
                                                                [](const TrialTrace& e) { return e.gridOk; })));
}

TEST(RelaxedDecoder, RegisteredGridRouteReadsTheGivenGrid) {
    for (const bool refine : {false, true}) {
        RectSceneSpec spec;
        spec.seed = 41;
        spec.rotationDeg = 1.0;
        const RectScene s = makeRectScene(spec);
        RegisteredGrid g;
        g.quad = s.quad;
        // Register the grid a third of a module off so that the refinement has something to do.
        g.moduleCenters = rectModuleCenters(s.quad, refine ? 0.3 : 0.0, refine ? -0.3 : 0.0);
        g.refinePhase = refine;
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.registeredGrid = g;
        RectRelaxedFStats stats;
        const auto r = decode(s, o, &stats);
        ASSERT_TRUE(r.has_value()) << refine;
        EXPECT_EQ(r->outcome.code, s.uin);
        EXPECT_EQ(r->quad, s.quad);
        EXPECT_EQ(stats.ch0Attempts, 1);
        EXPECT_EQ(stats.trialCountA, 0);
        if (refine) {
            EXPECT_LT(stats.rowPhase, -0.1);
            EXPECT_GT(stats.colPhase, 0.1);
            EXPECT_GT(stats.finderScore, 0.0);
        }
    }
}

TEST(RelaxedDecoder, RegisteredGridPixelReadWaitsForItsGuard) {
    RectSceneSpec spec;
    spec.seed = 42;
    RectScene s = makeRectScene(spec);
    std::fill(s.heatmap.data.begin(), s.heatmap.data.begin() + s.heatmap.width * s.heatmap.height, 0.f);
    RegisteredGrid g;
    g.quad = s.quad;
    g.moduleCenters = rectModuleCenters(s.quad, 0.0, 0.0);
    struct Case {
        double now;  // elapsed when the route reaches its pixel read
        bool pixelRuns;
    };
    for (const Case& c : {Case{17.4, true}, Case{17.5, false}, Case{18.0, false}}) {
        auto readings = std::make_shared<int>(0);
        RectRelaxedFOptions o;
        // Reading 0 is the start; every later reading is `now`.
        o.clock = [readings, now = c.now] { return (*readings)++ == 0 ? 0.0 : now; };
        o.registeredGrid = g;
        RectRelaxedFStats stats;
        const auto r = decode(s, o, &stats);
        EXPECT_EQ(stats.pixelAttempts, c.pixelRuns ? 1 : 0) << c.now;
        EXPECT_EQ(r.has_value(), c.pixelRuns) << c.now;
        if (r) {
            EXPECT_EQ(r->route, "pixel");
        }
        EXPECT_FALSE(stats.deadlineHit);
    }
}

TEST(RelaxedDecoder, JointGridRouteFromTheLineRegistration) {
    for (const double rotation : {0.0, 180.0}) {
        RectSceneSpec spec;
        spec.seed = 56;
        spec.rotationDeg = rotation;
        const RectScene s = makeRectScene(spec);
        const RegistrationDebug dbg = registerScene(s);
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.jointLines = &dbg;
        RectRelaxedFStats stats;
        const auto r = decode(s, o, &stats);
        ASSERT_TRUE(r.has_value()) << rotation;
        EXPECT_EQ(r->outcome.code, s.uin);
        EXPECT_EQ(r->route, "ch0");
        EXPECT_EQ(stats.ch0Attempts, 1);
        EXPECT_GT(stats.finderScore, 0.0);
        EXPECT_GE(stats.margin, 0.0);
        EXPECT_EQ(stats.trialCountA + stats.trialCountB, 0);  // the L-ruler route did not run
        // The contrast search pulls the samples of the outer finder modules towards the quiet zone,
        // so the grid and its quad sit within a good half module of the truth.
        const double slack = 0.6 * spec.modulePx;
        for (int k = 0; k < 4; ++k) EXPECT_LT(cv::norm(r->quad[k] - s.quad[k]), slack) << k;
        double worst = 0;
        for (int i = 0; i < kGridRows; ++i)
            for (int j = 0; j < kGridCols; ++j) {
                const cv::Point2f t = testkit::mapModulePoint(s.moduleToCrop, {31 - j + 0.5, 7 - i + 0.5});
                worst = std::max(worst, double(cv::norm(t - r->moduleCenters[i * kGridCols + j])));
            }
        EXPECT_LT(worst, slack);

        // A failed registration record sends the call on to the L-ruler route.
        RegistrationDebug failed = dbg;
        failed.reason = kRegFailBadSeed;
        o.jointLines = &failed;
        const auto r2 = decode(s, o, &stats);
        ASSERT_TRUE(r2.has_value());
        EXPECT_EQ(r2->outcome.code, s.uin);
        EXPECT_GT(stats.trialCountA + stats.trialCountB, 0);
    }
}

// ---- budget and cancellation ----

TEST(RelaxedDecoder, ZeroDeadlineRunsNoRead) {
    const RectScene s = makeRectScene({});
    for (const bool legacy : {true, false}) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.deadlineMs = 0.0;
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        EXPECT_FALSE(decode(s, o, &stats).has_value());
        EXPECT_TRUE(stats.deadlineHit);
        EXPECT_EQ(stats.ch0Attempts, 0);
        EXPECT_EQ(stats.pixelAttempts, 0);
        EXPECT_EQ(stats.trialCountA + stats.trialCountB, 0);
    }
}

TEST(RelaxedDecoder, ADeadlinePassingMidwayStopsTheReads) {
    // A flattened channel 0 keeps every heatmap read failing, so the reads go on until the clock
    // (one millisecond per reading) runs out.
    RectSceneSpec spec;
    spec.seed = 61;
    RectScene s = makeRectScene(spec);
    for (size_t i = 0; i < static_cast<size_t>(s.heatmap.width * s.heatmap.height); ++i)
        s.heatmap.data[i] = std::min(s.heatmap.data[i], 0.35f);
    std::fill(s.crop.begin<cv::Vec3b>(), s.crop.end<cv::Vec3b>(), cv::Vec3b(128, 128, 128));
    for (const bool legacy : {true, false}) {
        FakeClock clock;
        clock.step = 1.0;
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        EXPECT_FALSE(decode(s, o, &stats).has_value());
        EXPECT_TRUE(stats.deadlineHit) << legacy;
        EXPECT_GE(stats.elapsedMs, o.deadlineMs);
        EXPECT_LT(stats.ch0Attempts + stats.pixelAttempts, 20);
    }
}

TEST(RelaxedDecoder, CancelledTokenEndsTheCall) {
    const RectScene s = makeRectScene({});
    CancelToken token;
    token.cancel();
    for (const bool legacy : {true, false}) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        stats.ch0Attempts = 99;
        EXPECT_THROW(decode(s, o, &stats, &token), OperationCancelled);
        EXPECT_EQ(stats.ch0Attempts, 99);  // untouched by a cancelled call
    }
}

TEST(RelaxedDecoder, CancellationDuringTheSearchIsSeenAtTheNextCheckpoint) {
    const RectScene s = makeRectScene({});
    for (const bool legacy : {true, false}) {
        CancelToken token;
        auto readings = std::make_shared<int>(0);
        RectRelaxedFOptions o;
        // The token fires from inside the trial search (a clock reading of the stop predicate).
        o.clock = [readings, &token] {
            if (++*readings == 3) token.cancel();
            return 0.0;
        };
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        EXPECT_THROW(decode(s, o, &stats, &token), OperationCancelled);
    }
}

TEST(RelaxedDecoder, JointRouteHonoursCancellationAndDeadlineBeforeItsPixelRead) {
    RectSceneSpec spec;
    spec.seed = 56;
    RectScene s = makeRectScene(spec);
    const RegistrationDebug dbg = registerScene(s);
    // Leave the heatmap able to fit the grid but not to read it: flatten the data modules.
    const cv::Matx33d inv = s.moduleToCrop.inv();
    for (int i = 0; i < s.heatmap.width * s.heatmap.height; ++i) {
        const cv::Point2d px = heatmapCellToImage(i % s.heatmap.width, i / s.heatmap.width, s.box);
        const cv::Vec3d m = inv * cv::Vec3d(px.x, px.y, 1.0);
        const double mx = m[0] / m[2], my = m[1] / m[2];
        if (mx > 1.0 && mx < 31.0 && my > 1.0 && my < 7.0 && !(mx > 15.0 && mx < 17.0))
            s.heatmap.data[static_cast<size_t>(i)] = 0.f;
    }
    // First the undisturbed call, counting clock readings: start, the fit's stop tests, the pixel
    // gate, then three readings while the result is made.
    auto readings = std::make_shared<int>(0);
    RectRelaxedFOptions o;
    o.clock = [readings] {
        ++*readings;
        return 0.0;
    };
    o.jointLines = &dbg;
    RectRelaxedFStats stats;
    const auto r = decode(s, o, &stats);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->route, "pixel");
    const int lastFitReading = *readings - 4;

    // Cancelled during the fit's last stop test: the fit completes, the pixel read does not start.
    CancelToken token;
    *readings = 0;
    o.clock = [readings, &token, lastFitReading] {
        if (++*readings == lastFitReading) token.cancel();
        return 0.0;
    };
    EXPECT_FALSE(decode(s, o, &stats, &token).has_value());
    EXPECT_EQ(stats.ch0Attempts, 1);
    EXPECT_EQ(stats.pixelAttempts, 0);
    EXPECT_TRUE(stats.deadlineHit);

    // The same with the deadline passing right after the fit.
    *readings = 0;
    o.clock = [readings, lastFitReading] { return ++*readings > lastFitReading ? 25.0 : 0.0; };
    EXPECT_FALSE(decode(s, o, &stats).has_value());
    EXPECT_EQ(stats.ch0Attempts, 1);
    EXPECT_EQ(stats.pixelAttempts, 0);
    EXPECT_TRUE(stats.deadlineHit);
    EXPECT_EQ(stats.elapsedMs, 25.0);
}

TEST(RelaxedDecoder, DisabledGivesNothingAndZeroStats) {
    const RectScene s = makeRectScene({});
    for (const bool legacy : {true, false}) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.enabled = false;
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        stats.pixelAttempts = 7;
        EXPECT_FALSE(decode(s, o, &stats).has_value());
        EXPECT_EQ(stats.pixelAttempts, 0);
        EXPECT_EQ(stats.elapsedMs, 0.0);
        EXPECT_EQ(*clock.now, 0.0);
    }
}

// ---- unsafe inputs ----

TEST(RelaxedDecoder, ABoxThatDoesNotMatchTheHeatmapGivesNothing) {
    const RectScene s = makeRectScene({});
    CropBox boxes[] = {s.box, s.box, s.box, s.box};
    boxes[0].rows = s.box.rows * 2;
    boxes[1].cols = s.box.cols + 1;
    boxes[2].width = std::numeric_limits<double>::quiet_NaN();
    boxes[3].height = 0.0;
    for (const CropBox& b : boxes) {
        for (const bool legacy : {true, false}) {
            FakeClock clock;
            RectRelaxedFOptions o = optionsWith(clock);
            o.traceTrials = !legacy;
            EXPECT_FALSE(decodeRectRelaxedF(s.crop, s.heatmap, b, s.finderPeaks, s.angleDeg, s.pitchPx,
                                            std::nullopt, dmdecode::rectProfile(), o, nullptr, nullptr)
                             .has_value());
        }
        EXPECT_TRUE(heatmapPeaksInImage(s.heatmap, 0, 0.3f, b).points.empty());
    }
    Heatmap truncated = s.heatmap;
    truncated.data.resize(truncated.data.size() / 2);
    FakeClock clock;
    EXPECT_FALSE(decodeRectRelaxedF(s.crop, truncated, s.box, s.finderPeaks, s.angleDeg, s.pitchPx, std::nullopt,
                                    dmdecode::rectProfile(), optionsWith(clock), nullptr, nullptr)
                     .has_value());
}

TEST(RelaxedDecoder, NonFiniteInputsAreRejected) {
    const RectScene s = makeRectScene({});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Non-finite finder peaks are ignored: the symbol still decodes.
    std::vector<cv::Point2d> peaks = s.finderPeaks;
    peaks.insert(peaks.begin(), {cv::Point2d(nan, 3.0), cv::Point2d(inf, -inf), cv::Point2d(1e300, 1e300)});
    FakeClock clock;
    const auto r = decodeRectRelaxedF(s.crop, s.heatmap, s.box, peaks, s.angleDeg, s.pitchPx, std::nullopt,
                                      dmdecode::rectProfile(), optionsWith(clock), nullptr, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->outcome.code, s.uin);
    // Non-finite pitches and grids give nothing rather than undefined conversions.
    for (const bool legacy : {true, false}) {
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = !legacy;
        EXPECT_FALSE(decodeRectRelaxedF(s.crop, s.heatmap, s.box, s.finderPeaks, s.angleDeg, nan,
                                        std::array<double, 3>{nan, inf, 1e300}, dmdecode::rectProfile(), o, nullptr,
                                        nullptr)
                         .has_value());
    }
    RectRelaxedFOptions o = optionsWith(clock);
    RegisteredGrid g;
    g.moduleCenters.fill(cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 1e30f));
    g.refinePhase = true;
    o.registeredGrid = g;
    EXPECT_FALSE(decode(s, o).has_value());
}


// A broken heatmap (NaN and infinite cells) is read without faults; whatever it gives is not a
// wrong code.
TEST(RelaxedDecoder, NonFiniteHeatmapValuesAreHarmless) {
    RectScene s = makeRectScene({});
    for (size_t i = 0; i < s.heatmap.data.size(); i += 7)
        s.heatmap.data[i] =
            (i / 7) % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    RegisteredGrid g;
    g.quad = s.quad;
    g.moduleCenters = rectModuleCenters(s.quad, 0.0, 0.0);
    for (int mode = 0; mode < 3; ++mode) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.robustPitchHypotheses = mode == 1;
        o.robustPhaseHypotheses = mode == 1;
        o.geometrySelectOne = mode == 1 ? 1 : 0;
        if (mode == 2) o.registeredGrid = g;
        RectRelaxedFStats stats;
        const auto r = decode(s, o, &stats);
        if (r) {
            EXPECT_EQ(r->outcome.code, s.uin) << mode;
        }
    }
}

// A heatmap that is all noise floods every channel with thousands of peaks. The quadratic fits
// and estimates poll the deadline then, so the call ends once the clock has run out instead of
// working through the flood.
TEST(RelaxedDecoder, ANoisyHeatmapCannotStallTheDecoder) {
    RectScene s = makeRectScene({});
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> noise(0.35f, 1.0f);
    for (float& v : s.heatmap.data) v = noise(rng);
    s.finderPeaks = heatmapPeaksInImage(s.heatmap, 1, 0.15f, s.box).points;
    ASSERT_GT(s.finderPeaks.size(), 2000u);

    const LRulerFit lr = fitLRuler(s.finderPeaks, s.angleDeg, s.pitchPx);  // no predicate: bounded anyway
    int polls = 0;
    EXPECT_FALSE(estimateRulerPitch(s.heatmap, s.box, lr, [&polls] { return ++polls > 2; }).ok);
    EXPECT_EQ(polls, 3);

    for (const bool legacy : {true, false}) {
        FakeClock clock;
        clock.step = 1.0;  // every reading is a millisecond later
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = !legacy;
        o.robustPitchHypotheses = !legacy;
        RectRelaxedFStats stats;
        EXPECT_FALSE(decode(s, o, &stats).has_value());
        EXPECT_TRUE(stats.deadlineHit) << legacy;
        EXPECT_LT(*clock.now, 200.0) << legacy;  // few polls after the deadline
    }
}

TEST(RelaxedDecoder, JointFitRefusesUnusableRecords) {
    RectSceneSpec spec;
    spec.seed = 56;
    const RectScene s = makeRectScene(spec);
    const RegistrationDebug good = registerScene(s);
    const StopPredicate never = [] { return false; };
    RectRelaxedFStats stats;
    int checks = 0;
    ASSERT_TRUE(fitJointGrid(s.crop, s.heatmap, s.box, good, [&checks] { return ++checks < 0; }, stats, 0.0).ok);
    const double initialScore = stats.finderScore - stats.margin;

    std::vector<RegistrationDebug> bad(6, good);
    bad[0].reason = kRegFailIndex;
    bad[1].timingCornerReplaced = true;
    bad[2].sides[1].role = 0;  // a side without a line
    for (auto& side : bad[3].sides) side.role = side.role == 2 ? 1 : side.role;  // no timing side
    bad[4].pitch = std::numeric_limits<float>::quiet_NaN();
    bad[5].firstLSide = 7;
    bad[5].secondLSide = -3;
    for (size_t i = 0; i < bad.size(); ++i) {
        RectRelaxedFStats st;
        const JointGridFit f = fitJointGrid(s.crop, s.heatmap, s.box, bad[i], never, st, 0.0);
        EXPECT_FALSE(f.ok) << i;
        EXPECT_EQ(f.centers[0], cv::Point2f()) << i;
    }
    Heatmap oneChannel = s.heatmap;
    oneChannel.channels = 1;
    oneChannel.data.resize(static_cast<size_t>(oneChannel.width * oneChannel.height));
    EXPECT_FALSE(fitJointGrid(s.crop, oneChannel, s.box, good, never, stats, 0.0).ok);

    // A minimum support above the initial score fails and leaves that score in the statistics.
    RectRelaxedFStats st;
    EXPECT_FALSE(fitJointGrid(s.crop, s.heatmap, s.box, good, never, st, initialScore + 1.0).ok);
    EXPECT_DOUBLE_EQ(st.finderScore, initialScore);
    // A stop during the offset search fails the fit although a grid was built.
    int calls = 0;
    EXPECT_FALSE(
        fitJointGrid(s.crop, s.heatmap, s.box, good, [&calls, checks] { return ++calls == checks; }, st, 0.0).ok);
}

TEST(RelaxedDecoder, AGivenPitchTripleReplacesTheEstimate) {
    const RectScene s = makeRectScene({});
    for (const bool legacy : {true, false}) {
        FakeClock clock;
        RectRelaxedFOptions o = optionsWith(clock);
        o.traceTrials = !legacy;
        RectRelaxedFStats stats;
        const auto r = decodeRectRelaxedF(s.crop, s.heatmap, s.box, s.finderPeaks, s.angleDeg, s.pitchPx,
                                          std::array<double, 3>{9.5, 10.0, 10.5}, dmdecode::rectProfile(), o, nullptr,
                                          &stats);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->outcome.code, s.uin);
        EXPECT_EQ(stats.pitch, 10.0);
        EXPECT_FALSE(stats.rulerPitchOk);
    }
}

}  // namespace
}  // namespace tarvel::localizer::rect_relaxed_f
