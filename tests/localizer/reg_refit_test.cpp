/*
 * Checks how a registered symbol outline is refitted to detected peaks, and the homography
 * helpers. Most refit tests make a synthetic heatmap, extract its peaks, register them and pass
 * both to regRefit, often after spoiling one input or limit. Two others write peaks and outline by
 * hand to get lattices that no real symbol gives. Peaks and outlines stay in heatmap cells, while
 * the parameters carry the scale to crop pixels.
 */
#include "localizer/reg_refit.h"

#include "engines/heatmap_peaks.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvel::localizer {
namespace {

constexpr float kCellToPixel = 2.f;  // stride 2, crop as large as the frame

struct Scene {
    testkit::DmSymbol symbol;
    testkit::SyntheticHeatmap hm;
    std::vector<cv::Point2f> peaks;
    RegisterLinesResult reg;
};

// Runs the chain up to the refit. Registration can fail, so each test asserts reg.ok before using
// the outline.
Scene squareScene(double rotationDeg, uint32_t seed = 3, double jitter = 0.0) {
    Scene s;
    s.symbol = testkit::encodeDm(testkit::randomUin(seed), testkit::DmSize::Square14x14);
    testkit::HeatmapSpec spec;
    const cv::Matx33d H = testkit::placeSymbol(14, 14, {38, 38}, 4.2, rotationDeg, jitter, seed);
    s.hm = testkit::buildHeatmap(s.symbol, H, spec);
    s.peaks = extractPeaks(s.hm.heatmap, 0, 0.3f, true);
    registerLines(s.reg, s.peaks, 14, 14, s.hm.heatmap);
    return s;
}

RegRefitParams params() {
    RegRefitParams p;
    p.scaleX = p.scaleY = kCellToPixel;
    return p;
}

// Truth outline corner (TL, TR, BR, BL) nearest to p.
int truthCorner(const testkit::SyntheticHeatmap& hm, cv::Point2f p, double* dist = nullptr) {
    int best = 0;
    // A NaN point loses each comparison, so it gives corner 0 at distance 1e30 and fails a
    // caller's distance check.
    double bestD = 1e30;
    for (int i = 0; i < 4; ++i) {
        const double d = cv::norm(hm.outline[static_cast<size_t>(i)] - p);
        if (d < bestD) {
            bestD = d;
            best = i;
        }
    }
    if (dist) *dist = bestD;
    return best;
}

TEST(RegRefit, PerfectLatticeIsRecovered) {
    for (double rot : {0.0, 9.0, 90.0, 187.0, -100.0}) {
        SCOPED_TRACE(rot);
        Scene s = squareScene(rot);
        ASSERT_TRUE(s.reg.ok);
        RegRefitResult r;
        regRefit(r, s.peaks, 14, 14, s.reg, params());
        EXPECT_TRUE(r.ok) << regFailName(r.fail);
        EXPECT_EQ(r.peaks, static_cast<int>(s.peaks.size()));
        EXPECT_EQ(r.inside, static_cast<int>(s.peaks.size()));
        EXPECT_FLOAT_EQ(r.patternBest, 1.f);
        EXPECT_LT(r.patternSecond, r.patternBest);
        EXPECT_LT(r.residMedian, 0.05f);
        EXPECT_LT(r.jump, 1.f);
        ASSERT_GE(r.lCorner, 0);
        // Corner 3 of the truth is bottom left, where the solid sides meet. The refitted quad may
        // start at another corner, so positions are compared and not indices.
        EXPECT_EQ(truthCorner(s.hm, r.quad[static_cast<size_t>(r.lCorner)]), 3);
        EXPECT_FALSE(r.lChanged);
        for (const cv::Point2f& q : r.quad) {
            double d;
            truthCorner(s.hm, q, &d);
            EXPECT_LT(d, 0.25 * s.hm.pitch);
        }
        // Occupancy mirrors the dark modules in the window's own orientation.
        int dark = 0;
        // With 0 or 1 per cell, the sum equals the inside count only if no two peaks share a cell.
        for (uint8_t v : r.occupancy) dark += v;
        EXPECT_EQ(dark, r.inside);
    }
}

TEST(RegRefit, FindsTheLWhereverItIs) {
    // The registration says the L is one corner; the peaks put it a quarter turn further.
    Scene s = squareScene(0.0);
    ASSERT_TRUE(s.reg.ok);
    RegisterLinesResult wrong = s.reg;
    // Only the label moves, wrapping from 3 to 0; the quad stays as it was, so the refit has to
    // find the corner from the peaks.
    wrong.lCorner = (s.reg.lCorner + 1) % 4;
    RegRefitResult r;
    regRefit(r, s.peaks, 14, 14, wrong, params());
    EXPECT_TRUE(r.ok) << regFailName(r.fail);
    EXPECT_EQ(r.lCorner, s.reg.lCorner);
    EXPECT_TRUE(r.lChanged);
}

TEST(RegRefit, RejectsAJumpOfTheOutline) {
    Scene s = squareScene(10.0);
    ASSERT_TRUE(s.reg.ok);
    // The same outline moved by three modules along its first edge: the lattice still fits the
    // peaks, but the corners move too far from the registration.
    RegisterLinesResult moved = s.reg;
    // The edge spans 14 modules, so 3/14 of it is three modules, and the jump, measured in
    // modules, should come out near 3.
    const cv::Point2f step = (s.reg.quad[1] - s.reg.quad[0]) * (3.f / 14.f);
    for (cv::Point2f& q : moved.quad) q += step;
    RegRefitResult r;
    regRefit(r, s.peaks, 14, 14, moved, params());
    EXPECT_EQ(r.fail, kRegFailJump);
    EXPECT_FALSE(r.ok);
    EXPECT_GT(r.jump, 2.5f);
    EXPECT_LT(r.jump, 3.5f);
    EXPECT_FLOAT_EQ(r.patternBest, 1.f);
}

TEST(RegRefit, FailureReasons) {
    Scene s = squareScene(5.0);
    ASSERT_TRUE(s.reg.ok);
    RegRefitResult r;

    regRefit(r, s.peaks, 8, 32, s.reg, params());
    EXPECT_EQ(r.fail, kRegFailNotApplicable);
    RegisterLinesResult failed;
    regRefit(r, s.peaks, 14, 14, failed, params());
    EXPECT_EQ(r.fail, kRegFailNotApplicable);

    // Needs at least 39 peaks to copy; the solid and timing sides alone hold 39 dark modules. The
    // count is reported even though the refit fails.
    std::vector<cv::Point2f> few(s.peaks.begin(), s.peaks.begin() + 39);
    regRefit(r, few, 14, 14, s.reg, params());
    EXPECT_EQ(r.fail, kRegFailFewPeaks);
    EXPECT_EQ(r.peaks, 39);

    // Outline edges less than 30 degrees apart.
    RegisterLinesResult skew = s.reg;
    // The first edge runs along (60, 0) and the last along (60, 20), about 18.4 degrees apart.
    skew.quad = {cv::Point2f(0, 0), cv::Point2f(60, 0), cv::Point2f(120, 20), cv::Point2f(60, 20)};
    regRefit(r, s.peaks, 14, 14, skew, params());
    EXPECT_EQ(r.fail, kRegFailBadSeed);

    // Non-finite geometry never reaches the lattice.
    RegisterLinesResult nan = s.reg;
    nan.quad[2].x = std::nanf("");
    regRefit(r, s.peaks, 14, 14, nan, params());
    EXPECT_EQ(r.fail, kRegFailBadSeed);
    RegRefitParams badScale = params();
    // The outline is valid here, so the failure comes from the peaks: scaling by infinity leaves
    // none with a finite x, and they drop out before the count is judged.
    badScale.scaleX = std::numeric_limits<float>::infinity();
    regRefit(r, s.peaks, 14, 14, s.reg, badScale);
    EXPECT_EQ(r.fail, kRegFailFewPeaks);  // no peak has a finite crop position left
}

TEST(RegRefit, LatticeLargerThanTheWindowIsAnIndexFailure) {
    // A full 20 x 20 lattice of peaks cannot be one 14 x 14 symbol.
    std::vector<cv::Point2f> peaks;
    // At pitch 3.5 the outline below covers the first 14 rows and columns, from 5 - 1.75 = 3.25 to
    // 3.25 + 14 * 3.5 = 52.25. All 400 peaks get an index, but at most 196 can fall in the window.
    for (int r = 0; r < 20; ++r)
        for (int c = 0; c < 20; ++c) peaks.emplace_back(5.f + 3.5f * c, 5.f + 3.5f * r);
    RegisterLinesResult reg;
    reg.ok = true;
    reg.rows = reg.cols = 14;
    reg.lCorner = 3;
    reg.quad = {cv::Point2f(3.25f, 3.25f), cv::Point2f(52.25f, 3.25f), cv::Point2f(52.25f, 52.25f),
                cv::Point2f(3.25f, 52.25f)};
    RegRefitResult r;
    regRefit(r, peaks, 14, 14, reg, params());
    EXPECT_EQ(r.fail, kRegFailIndex);
    EXPECT_EQ(r.indexed, 400);
}

TEST(RegRefit, AllDarkBorderFailsThePattern) {
    // Every module dark: the L fits any corner, the timing sides fit none.
    std::vector<cv::Point2f> peaks;
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 14; ++c) peaks.emplace_back(5.f + 4.f * c, 5.f + 4.f * r);
    RegisterLinesResult reg;
    reg.ok = true;
    reg.rows = reg.cols = 14;
    reg.lCorner = 3;
    reg.quad = {cv::Point2f(3, 3), cv::Point2f(59, 3), cv::Point2f(59, 59), cv::Point2f(3, 59)};
    RegRefitResult r;
    regRefit(r, peaks, 14, 14, reg, params());
    EXPECT_EQ(r.fail, kRegFailPattern);
    EXPECT_FLOAT_EQ(r.patternBest, r.patternSecond);
    // The border has 52 cells: 27 in the L, 12 more dark ones on the timing sides and 13 light
    // ones. An all-dark border matches 39 and misses 13, giving 0.75 whichever corner is tried.
    EXPECT_NEAR(r.patternBest, 39.f / 52.f, 1e-6);
}

TEST(RegRefit, QualityLimitsDecideInTheirOrder) {
    Scene s = squareScene(4.0);
    ASSERT_TRUE(s.reg.ok);
    struct Limit {
        void (*set)(RegRefitParams&);
        int32_t fail;
    };
    // Each entry sets a limit this scene cannot meet, such as an inside fraction of 1.01. The
    // entries that break two limits show the order: residual is judged before pattern, and both
    // pattern and ambiguity before jump.
    const Limit limits[] = {
        {[](RegRefitParams& p) { p.minInsideFraction = 1.01f; }, kRegFailIndex},
        {[](RegRefitParams& p) { p.maxResidMedian = 0.f; p.minPatternScore = 2.f; }, kRegFailResid},
        {[](RegRefitParams& p) { p.maxResidP90 = 0.f; }, kRegFailResid},
        {[](RegRefitParams& p) { p.minPatternScore = 1.01f; p.maxJump = -1.f; }, kRegFailPattern},
        {[](RegRefitParams& p) { p.minPatternMargin = 2.f; p.maxJump = -1.f; }, kRegFailAmbiguous},
        {[](RegRefitParams& p) { p.maxJump = 0.f; }, kRegFailJump},
    };
    for (const Limit& l : limits) {
        RegRefitParams p = params();
        l.set(p);
        RegRefitResult r;
        regRefit(r, s.peaks, 14, 14, s.reg, p);
        EXPECT_EQ(r.fail, l.fail) << regFailName(l.fail);
        EXPECT_FALSE(r.ok);
        EXPECT_GE(r.lCorner, 0);  // the outline was reached before the verdict
    }
}

TEST(Homography, FitsAndNormalises) {
    // A homography is free up to a factor. The last entry is 1, so comparing entry by entry also
    // checks that the fit is scaled to that.
    const cv::Matx33d truth(1.2, 0.1, 5, -0.05, 0.9, 7, 0.001, 0.002, 1);
    std::vector<cv::Point2d> src, dst;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            src.emplace_back(i * 3.0, j * 2.0);
            const cv::Vec3d v = truth * cv::Vec3d(i * 3.0, j * 2.0, 1);
            dst.emplace_back(v[0] / v[2], v[1] / v[2]);
        }
    cv::Matx33d H;
    ASSERT_TRUE(fitHomography(src, dst, H));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H.val[i], truth.val[i], 1e-6);
    EXPECT_FALSE(fitHomography({src.begin(), src.begin() + 3}, {dst.begin(), dst.begin() + 3}, H));
    // Four points, eight equations: the solution is the ninth right singular vector, which only
    // the full decomposition holds.
    const std::vector<cv::Point2d> four{src[0], src[4], src[20], src[24]};
    const std::vector<cv::Point2d> fourDst{dst[0], dst[4], dst[20], dst[24]};
    cv::Matx33d H4;
    ASSERT_TRUE(fitHomography(four, fourDst, H4));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(H4.val[i], truth.val[i], 1e-6);

    const cv::Matx33d T = normalizePoints({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
    EXPECT_NEAR(T(0, 0), 1.0, 1e-12);  // mean distance sqrt(2) already
    EXPECT_NEAR(T(0, 2), -1.0, 1e-12);
    // Unit steps along x and y become 2 and 4 long; their arithmetic mean is 3, where a geometric
    // mean would give about 2.83.
    EXPECT_NEAR(localModuleSize(cv::Matx33d(2, 0, 0, 0, 4, 0, 0, 0, 1), 3, 3), 3.0, 1e-12);
}

}  // namespace
}  // namespace tarvel::localizer
