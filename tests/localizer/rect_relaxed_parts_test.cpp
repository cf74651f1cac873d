// The pieces of the relaxed rectangle decoder: finder-L ruler, geometry, pitch trials and
// hypotheses, solid column grids and the grid reads.

#include "localizer/rect_relaxed_scene.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/grid_candidates.h"
#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/pitch_hypotheses.h"
#include "localizer/relaxed/pitch_trials.h"
#include "localizer/relaxed/solid_grid.h"

#include "dmdecode/grid_ops.h"
#include "dmdecode/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The start point itself is included and the last one lies at start + (n - 1) * step, so 32 points
// at pitch 10 span 310 pixels, not 320. An n of zero gives an empty list.
std::vector<cv::Point2d> lineOf(cv::Point2d start, cv::Point2d step, int n) {
    std::vector<cv::Point2d> out;
    for (int i = 0; i < n; ++i) out.push_back(start + double(i) * step);
    return out;
}

// An L: 32 points along x at pitch 10 and 8 along y, sharing the corner.
std::vector<cv::Point2d> lPoints() {
    std::vector<cv::Point2d> pts = lineOf({20, 200}, {10, 0}, 32);
    // Begins one step above the corner (20, 200) so that the corner enters the list once, through
    // the long side. Seven points plus the shared corner make the eight of the short side, 39
    // points in all.
    const auto shortSide = lineOf({20, 190}, {0, -10}, 7);
    pts.insert(pts.end(), shortSide.begin(), shortSide.end());
    return pts;
}

// ---- numeric routines ----

TEST(RelaxedNumeric, MedianOf) {
    const struct {
        std::vector<double> v;
        // An even count averages the two middle values after sorting: 1, 2, 3, 4 gives (2 + 3) / 2
        // = 2.5. Empty input has a defined answer of 0 instead of an out-of-range read.
        double median;
    } cases[] = {{{}, 0.0}, {{5}, 5}, {{3, 1, 2, 4}, 2.5}, {{9, 1, 5}, 5}, {{2, 2, 2, 8}, 2}};
    for (auto c : cases) EXPECT_DOUBLE_EQ(medianOf(c.v), c.median);
}

TEST(RelaxedNumeric, SolveLeastSquares3) {
    std::vector<std::array<double, 3>> rows;
    std::vector<double> targets;
    for (int i = 0; i < 6; ++i) {
        // The columns i, 1 and i * i are linearly independent over six distinct values of i, and
        // the targets are built without noise, so the least-squares solution must return the
        // coefficients 2, -3 and 0.5 themselves.
        const std::array<double, 3> r = {double(i), 1.0, double(i * i)};
        rows.push_back(r);
        targets.push_back(2.0 * r[0] - 3.0 * r[1] + 0.5 * r[2]);
    }
    std::array<double, 3> out{};
    ASSERT_TRUE(solveLeastSquares3(rows, targets, out));
    EXPECT_NEAR(out[0], 2.0, 1e-9);
    EXPECT_NEAR(out[1], -3.0, 1e-9);
    EXPECT_NEAR(out[2], 0.5, 1e-9);
    EXPECT_FALSE(solveLeastSquares3({}, {}, out));
    // Third column a copy of the first: singular.
    EXPECT_FALSE(solveLeastSquares3({{1, 1, 1}, {2, 1, 2}, {3, 1, 3}}, {1, 2, 3}, out));
}

TEST(RelaxedNumeric, PrincipalAxisAndLineFit) {
    const cv::Point2d v = principalAxis(lineOf({5, 0}, {0, 3}, 6));
    // An axis has no preferred sign, so only the magnitude is checked. The points lie along y, and
    // (0, 1) and (0, -1) are equally good answers.
    EXPECT_NEAR(std::fabs(v.y), 1.0, 1e-9);
    // Without points there is no spread to measure, and the x axis serves as the fallback, so
    // callers still get a unit vector.
    EXPECT_EQ(principalAxis({}), cv::Point2d(1, 0));
    double slope = 0, intercept = 0;
    fitLineLeastSquares({0, 7}, {3, 17}, slope, intercept);
    EXPECT_NEAR(slope, 2.0, 1e-12);
    EXPECT_NEAR(intercept, 3.0, 1e-12);
    // With every x equal the slope is undefined. The routine settles for slope 0 and the mean of
    // the targets, (1 + 2 + 6) / 3 = 3, rather than dividing by zero.
    fitLineLeastSquares({4, 4, 4}, {1, 2, 6}, slope, intercept);
    EXPECT_EQ(slope, 0.0);
    EXPECT_NEAR(intercept, 3.0, 1e-12);
    std::vector<double> v2 = {3, -1, 2, 10};
    // The two smallest values are -1 and 2, and their squares 1 and 4 average to 2.5. The outlier
    // 10 must have no influence.
    EXPECT_DOUBLE_EQ(meanSquareOfSmallest(v2, 2), (1 + 4) / 2.0);
    std::vector<double> none;
    // Asking for more values than exist is allowed; with none at all the mean is 0, not 0 / 0.
    EXPECT_EQ(meanSquareOfSmallest(none, 27), 0.0);
}

// ---- robust line and L-ruler ----

TEST(RelaxedLRuler, RobustLineTolerancesAndTies) {
    // Points exactly at the tolerance distance are outliers.
    std::vector<cv::Point2d> pts = lineOf({0, 0}, {10, 0}, 5);
    // Its distance to the line y = 0 is 4.0, equal to the tolerance passed below, so the inlier
    // comparison has to be strict for this point to be left out.
    pts.push_back({15, 4.0});
    const RobustLine l = fitRobustLine(pts, 4.0);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.inlier.back(), 0);
    EXPECT_NEAR(l.dir.y, 0.0, 1e-9);
    // A line's direction could point either way; the fit reports the one with a non-negative x
    // component, which keeps the order of points projected on it predictable.
    EXPECT_GE(l.dir.x, 0.0);
    // Two lines of four points: the one spread over the longer extent wins.
    std::vector<cv::Point2d> two = lineOf({0, 100}, {5, 0}, 4);
    const auto longer = lineOf({0, 0}, {0, 20}, 4);
    two.insert(two.end(), longer.begin(), longer.end());
    const RobustLine t = fitRobustLine(two, 1.0);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(std::vector<uint8_t>(t.inlier.begin() + 4, t.inlier.end()), std::vector<uint8_t>(4, 1));
    // One point, or several copies of one point, define no direction, so the fit must report
    // failure instead of inventing a line.
    EXPECT_FALSE(fitRobustLine({{1, 1}}, 4.0).ok);
    EXPECT_FALSE(fitRobustLine({{1, 1}, {1, 1}, {1, 1}}, 4.0).ok);
}

// A heatmap full of noise must not stall the worker: the pair search is bounded and polls the stop
// predicate; a line among the noise is still found without one.
TEST(RelaxedLRuler, RobustLineIsBoundedOnNoisyInput) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0.0, 360.0);
    std::vector<cv::Point2d> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back({u(rng), u(rng)});
    int polls = 0;
    // The predicate first answers true on its fifth call. A poll count of exactly 5 shows that the
    // search quits at that answer and does not ask again, and the result carries stopped so a
    // caller can tell this from finding no line.
    const RobustLine stopped = fitRobustLine(pts, 4.0, [&polls] { return ++polls >= 5; });
    EXPECT_FALSE(stopped.ok);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_EQ(polls, 5);
    // The stop predicate has to reach the line search inside the ruler fit, and its effect must
    // surface as its own reason, distinct from "cannot_fit_line".
    const LRulerFit lr = fitLRuler(pts, 90.0, 10.0, [] { return true; });
    EXPECT_FALSE(lr.ok);
    EXPECT_EQ(lr.reason, "stopped");

    // Up to the seed cap the search never asks the predicate.
    std::vector<cv::Point2d> line = lPoints();
    // Any call both records a failure and asks for a stop, so a poll would show up twice: as the
    // recorded failure and as a fit that is not ok.
    const RobustLine quiet = fitRobustLine(line, 4.0, [] {
        ADD_FAILURE() << "polled";
        return true;
    });
    EXPECT_TRUE(quiet.ok);

    // 32 collinear peaks among 400 noise peaks: found, with the seeds spread over the input.
    std::vector<cv::Point2d> noisy;
    // Scaling y by 0.4 keeps the noise between 0 and 144, well away from the line at y = 300, so
    // no noise point can become an inlier and shift the expected centroid.
    for (int i = 0; i < 400; ++i) noisy.push_back({u(rng), u(rng) * 0.4});
    const auto row = lineOf({20, 300}, {10, 0}, 32);
    // Later insertions go further back, so row[i] ends up at index 13 * i, the last at 403 of 432
    // entries. Seeds taken only from the front of the list would meet few line points.
    for (size_t i = 0; i < row.size(); ++i) noisy.insert(noisy.begin() + static_cast<long>(i * 13), row[i]);
    const RobustLine found = fitRobustLine(noisy, 2.0);
    ASSERT_TRUE(found.ok);
    EXPECT_NEAR(found.centroid.y, 300.0, 0.5);
    EXPECT_NEAR(found.dir.y, 0.0, 1e-3);
}

TEST(RelaxedLRuler, FitsTheL) {
    const LRulerFit f = fitLRuler(lPoints(), 90.0, 10.0);
    ASSERT_TRUE(f.ok) << f.reason;
    // The corner counts as part of the long side, which therefore keeps all 32 of its points.
    EXPECT_EQ(f.longPoints.size(), 32u);
    EXPECT_NEAR(f.longSpacing, 10.0, 1e-9);
    EXPECT_NEAR(f.shortSpacing, 10.0, 1e-9);
    // The span runs from the first to the last point, 31 gaps of 10 pixels, not 32 modules.
    EXPECT_NEAR(f.spanLength, 310.0, 1e-9);
    EXPECT_NEAR(f.angleCos, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(f.angleSin, 1.0);
    // With evenly spaced points rulerA equals the pitch of 10 and rulerC vanishes; a non-zero
    // rulerC here would mean the ruler bends where the points do not.
    EXPECT_NEAR(f.rulerA, 10.0, 1e-6);
    EXPECT_NEAR(f.rulerC, 0.0, 1e-9);
    EXPECT_EQ(f.moduleIndex.back(), 31.0);
}

TEST(RelaxedLRuler, ModuleIndicesFollowTheGaps) {
    // Gaps of 1, 2 and 9 medians: the index advances by 1, 2 and at most 5.
    std::vector<cv::Point2d> pts = {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {50, 0}, {60, 0}, {150, 0}, {160, 0}};
    const auto shortSide = lineOf({0, -10}, {0, -10}, 5);
    pts.insert(pts.end(), shortSide.begin(), shortSide.end());
    const LRulerFit f = fitLRuler(pts, 90.0, 10.0);
    ASSERT_TRUE(f.ok) << f.reason;
    // The gaps are 10, 10, 10, 20, 10, 90 and 10 with median 10, giving steps 1, 1, 1, 2, 1, 9 and
    // 1. The 9 is cut to 5, so index 6 is followed by 11 instead of 15.
    EXPECT_EQ(f.moduleIndex, (std::vector<double>{0, 1, 2, 3, 5, 6, 11, 12}));
}

TEST(RelaxedLRuler, Failures) {
    EXPECT_EQ(fitLRuler({}, 0, 10).reason, "cannot_fit_line");
    EXPECT_EQ(fitLRuler({{1, 2}}, 0, 10).reason, "cannot_fit_line");
    // Everything on one line but one point: no short side.
    auto one = lineOf({0, 0}, {10, 0}, 6);
    one.push_back({0, 50});
    // Once the six points of the first line are taken, a single point remains, and that cannot
    // carry a second line.
    EXPECT_EQ(fitLRuler(one, 0, 10).reason, "cannot_fit_line");
    // A long side of three points.
    auto three = lineOf({0, 0}, {10, 0}, 3);
    const auto s = lineOf({100, 100}, {0, 10}, 2);
    three.insert(three.end(), s.begin(), s.end());
    const LRulerFit f = fitLRuler(three, 0, 7.5);
    EXPECT_EQ(f.reason, "ch1_lines_too_short");
    // This failure comes after both lines were found, so the long points and the caller's pitch of
    // 7.5 are still filled in. Code that reads them after a failed fit depends on that.
    EXPECT_EQ(f.longPoints.size(), 3u);
    EXPECT_EQ(f.pitchPx, 7.5);
}

// ---- geometry ----

Heatmap heatmapOf(int w, int h, const std::vector<float>& values, int channels = 1) {
    Heatmap hm;
    hm.channels = channels;
    hm.width = w;
    hm.height = h;
    hm.data = values;
    // Brings the buffer to exactly w * h * channels cells: a short list is padded with zeros, a
    // longer one is cut.
    hm.data.resize(static_cast<size_t>(w * h * channels), 0.f);
    return hm;
}

TEST(RelaxedGeometry, LocalMaxima) {
    // A plateau of three cells and two equal cells touching diagonally: one peak each, at the
    // first cell in row-major order; a value equal to the threshold is no peak.
    const Heatmap hm = heatmapOf(6, 4,
                                 {0, .8f, .8f, .8f, 0, 0,   //
                                  0, 0,   0,   0,   0, .5f,  //
                                  0, 0,   0,   0,   .5f, 0,  //
                                  .3f, 0, 0,   0,   0, 0});
    const auto peaks = heatmapLocalMaxima(hm, 0, 0.3f);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0], cv::Point2f(1, 0));
    EXPECT_EQ(peaks[1], cv::Point2f(5, 1));
    // A channel index beyond the last plane, or a negative one, yields no peaks rather than a read
    // outside the buffer.
    EXPECT_TRUE(heatmapLocalMaxima(hm, 1, 0.3f).empty());
    EXPECT_TRUE(heatmapLocalMaxima(hm, -1, 0.3f).empty());
    // The box is 60 pixels wide over 6 columns and 40 high over 4 rows, so a cell measures 10 by
    // 10. The centre of cell (1, 0) is then 10 + 1.5 * 10 = 25 and 20 + 0.5 * 10 = 25.
    const CropBox box{10, 20, 60, 40, 4, 6};
    const PeakList pl = heatmapPeaksInImage(hm, 0, 0.3f, box);
    ASSERT_EQ(pl.points.size(), 2u);
    EXPECT_EQ(pl.points[0], cv::Point2d(25, 25));
    EXPECT_FLOAT_EQ(static_cast<float>(pl.heat[1]), .5f);
}

TEST(RelaxedGeometry, PeaksAboveEqualsAScanAtThatThreshold) {
    testkit::RectSceneSpec spec;
    spec.seed = 78;
    spec.missingPeaks = 20;
    spec.extraPeaks = 10;
    const testkit::RectScene s = testkit::makeRectScene(spec);
    // Scanning once at the lowest threshold and filtering afterwards must give the same peaks,
    // heats and order as a fresh scan at each higher threshold; code that reuses one list for
    // several thresholds relies on it.
    const PeakList lowest = heatmapPeaksInImage(s.heatmap, 0, 0.18f, s.box);
    for (float t : {0.18f, 0.3f, 0.81f, 0.95f}) {
        const PeakList fresh = heatmapPeaksInImage(s.heatmap, 0, t, s.box);
        const PeakList filtered = peaksAbove(lowest, t);
        EXPECT_EQ(filtered.points, fresh.points) << t;
        EXPECT_EQ(filtered.heat, fresh.heat) << t;
    }
}

TEST(RelaxedGeometry, ModuleCentresAndSampling) {
    // The quad holds 32 by 8 modules of 10 pixels. Index 3 * 32 + 17 is row 3, column 17, whose
    // centre is 17.5 * 10 = 175 and 3.5 * 10 = 35.
    const ModuleGrid g = rectModuleCenters({cv::Point2f(0, 0), {320, 0}, {320, 80}, {0, 80}}, 0.0, 0.0);
    EXPECT_NEAR(g[0].x, 5, 1e-4);
    EXPECT_NEAR(g[0].y, 5, 1e-4);
    EXPECT_NEAR(g[3 * 32 + 17].x, 175, 1e-3);
    EXPECT_NEAR(g[3 * 32 + 17].y, 35, 1e-3);
    // The two offsets are in modules, rows first and columns second: +0.5 moves y from 5 to 10 and
    // -0.5 moves x from 5 to 0.
    const ModuleGrid shifted = rectModuleCenters({cv::Point2f(0, 0), {320, 0}, {320, 80}, {0, 80}}, 0.5, -0.5);
    EXPECT_NEAR(shifted[0].x, 0, 1e-4);
    EXPECT_NEAR(shifted[0].y, 10, 1e-4);

    cv::Mat img = (cv::Mat_<float>(2, 3) << 0, 10, 20, 30, 40, 50);
    // Halfway between four pixels the result is their mean, (0 + 10 + 30 + 40) / 4 = 20, so
    // whole-number coordinates stand for pixel centres.
    EXPECT_DOUBLE_EQ(sampleBilinearClamped(img, 0.5, 0.5), 20.0);
    EXPECT_DOUBLE_EQ(sampleBilinearClamped(img, 7.0, 0.0), 20.0);  // beyond the last column
    EXPECT_DOUBLE_EQ(sampleBilinearClamped(img, kNan, 0.0), 0.0);
    // Coordinates this large are treated like NaN and give 0. Plain clamping would land on the
    // last column of row 0 and give 20 instead.
    EXPECT_DOUBLE_EQ(sampleBilinearClamped(img, 1e300, -1e300), 0.0);
    EXPECT_DOUBLE_EQ(sampleBilinearClamped(cv::Mat(), 1, 1), 0.0);

    // Channel samples: outside cells count 0, gx = -0.25 uses column 0 with weight 0.75.
    const std::vector<float> ch = {4, 8, 2, 6};
    const CropBox box{0, 0, 4, 4, 2, 2};  // cell c centred at 2c + 1
    // Here x = 0.5 maps to 0.5 / 2 - 0.5 = -0.25, and the quarter of the weight that falls on
    // column -1 is lost, leaving 3. The image sampler above would clamp to the border and return
    // 4.
    EXPECT_DOUBLE_EQ(sampleChannelAt(ch.data(), 2, 2, 0.5, 1.0, box), 0.75 * 4);
    EXPECT_DOUBLE_EQ(sampleChannelAt(ch.data(), 2, 2, 1e300, kNan, box), 0.0);
    EXPECT_DOUBLE_EQ(sampleChannelAt(ch.data(), 2, 2, 100, 100, box), 0.0);
}

TEST(RelaxedGeometry, PixelImagesRegion) {
    cv::Mat crop(100, 120, CV_8UC3, cv::Scalar(200, 200, 200));
    ModuleGrid g{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) g[i * 32 + j] = cv::Point2f(40.f + 2.f * j, 50.f + 2.f * i);
    const PixelImages im = preparePixelImages(crop, {g});
    ASSERT_TRUE(im.ready);
    // Spacing 2: sigma 3, margin ceil(4 * 3 + 2) = 14.
    EXPECT_EQ(im.originX, 40 - 14);
    EXPECT_EQ(im.originY, 50 - 14);
    EXPECT_EQ(im.gray.cols, (102 + 14 + 1) - (40 - 14));
    EXPECT_EQ(im.gray.type(), CV_32F);
    // The leftmost centre moves to x = 5, less than the margin of 14, so the region would begin at
    // -9 and has to be cut at 0.
    for (auto& p : g) p.x -= 35.f;  // near the left border: clipped
    EXPECT_EQ(preparePixelImages(crop, {g}).originX, 0);
    EXPECT_FALSE(preparePixelImages(cv::Mat(), {g}).ready);
    EXPECT_FALSE(preparePixelImages(crop, {}).ready);
    // One non-finite centre is enough to reject the whole request, since no region bounds can be
    // derived from it.
    g[5].x = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(preparePixelImages(crop, {g}).ready);
}

// ---- scene-based pieces ----

class RelaxedOnScene : public ::testing::Test {
protected:
    // The scene is built once and shared by all tests of this fixture, so they must leave it
    // unchanged. TearDownTestSuite owns its release.
    static void SetUpTestSuite() {
        testkit::RectSceneSpec spec;
        spec.seed = 77;
        spec.modulePx = 9.0;
        spec.rotationDeg = 180.0;  // the candidate orientation: not mirrored
        scene_ = new testkit::RectScene(testkit::makeRectScene(spec));
    }
    static void TearDownTestSuite() {
        delete scene_;
        scene_ = nullptr;
    }
    // Row 0, column 0 maps to module point (31.5, 7.5), the far corner of the upright symbol: both
    // axes run backwards, which undoes the half turn given to the scene.
    static ModuleGrid trueGrid() {
        ModuleGrid g{};
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 32; ++j)
                g[i * 32 + j] = testkit::mapModulePoint(scene_->moduleToCrop, {31 - j + 0.5, 7 - i + 0.5});
        return g;
    }
    // Points into the scene's heatmap at its first plane, so it is valid only while scene_ exists.
    static const float* ch0() { return scene_->heatmap.data.data(); }
    static testkit::RectScene* scene_;
};
testkit::RectScene* RelaxedOnScene::scene_ = nullptr;

TEST_F(RelaxedOnScene, FinderContrastPrefersTheTrueGrid) {
    const ModuleGrid g = trueGrid();
    // Holds the same 256 centres with the row order turned over, so the image region prepared from
    // g serves both grids and the contrast can differ only through the order.
    ModuleGrid reversed{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) reversed[i * 32 + j] = g[(7 - i) * 32 + j];
    const PixelImages im = preparePixelImages(scene_->crop, {g});
    ASSERT_TRUE(im.ready);
    const double good = finderContrast(im, g);
    EXPECT_GT(good, 0.0);
    EXPECT_LT(finderContrast(im, reversed), good);
}

TEST_F(RelaxedOnScene, RulerPitchAndPitchHypotheses) {
    const LRulerFit lr = fitLRuler(scene_->finderPeaks, scene_->angleDeg, scene_->pitchPx);
    ASSERT_TRUE(lr.ok);
    EXPECT_NEAR(lr.longSpacing, 9.0, 1.01);  // whole-cell peaks: gaps of 8 or 10 pixels
    // The ruler gives only whole-cell spacing, good to about a pixel; sampling the heatmap along
    // it must narrow the pitch to within 0.2.
    const RulerPitch rp = estimateRulerPitch(scene_->heatmap, scene_->box, lr);
    ASSERT_TRUE(rp.ok);
    EXPECT_NEAR(rp.pitch, 9.0, 0.2);
    EXPECT_GE(rp.totalSamples, rp.keptSamples);
    const PitchHypotheses rows = rowPitchHypotheses(scene_->heatmap, scene_->box, lr, 3);
    ASSERT_TRUE(rows.ok);
    EXPECT_NEAR(rows.hypotheses[0].pitch, 9.0, 0.3);
    EXPECT_EQ(rows.passes, 5);
    const PitchHypotheses cols = pitchHypothesesAlongAxis(lr.longPoints, lr.longDir, 31, 3);
    ASSERT_TRUE(cols.ok);
    EXPECT_NEAR(cols.hypotheses[0].pitch, 9.0, 0.3);
}

TEST_F(RelaxedOnScene, TrialsFindTheAlignmentColumn) {
    const LRulerFit lr = fitLRuler(scene_->finderPeaks, scene_->angleDeg, scene_->pitchPx);
    const PeakList peaks = heatmapPeaksInImage(scene_->heatmap, 0, 0.3f, scene_->box);
    const std::array<double, 3> pitches = {0.95 * 9, 9, 1.05 * 9};
    // The search runs in two modes. In the inferred one the edge row has no peak of its own, so at
    // most seven of the eight solid rows can be hits; the fit and the decode that follow must
    // succeed either way.
    for (const bool inferred : {false, true}) {
        const auto trials = searchPitchTrials(ch0(), scene_->heatmap.height, scene_->heatmap.width, scene_->box,
                                              peaks, lr, inferred, 3, pitches, {});
        ASSERT_FALSE(trials.empty());
        const PitchTrial& t = trials[0];
        EXPECT_EQ(t.inferred, inferred);
        EXPECT_EQ(t.solidHits, inferred ? 7 : 8);
        EXPECT_EQ(t.colSign, 1);  // the timing column follows the solid one along the long side
        EXPECT_NEAR(t.rowPitch, 9.0, 1e-9);
        EXPECT_LE(t.edgeDistance, 1.5);
        if (inferred) {
            EXPECT_FALSE(t.solidHit[static_cast<size_t>(t.edgeRow)]);
        }
        // Trials come back best first, which is why taking trials[0] above is enough.
        for (size_t k = 1; k < trials.size(); ++k) EXPECT_LE(trials[k].score, trials[k - 1].score);

        const SolidGridFit fit = fitSolidGrid(t, lr, {});
        ASSERT_TRUE(fit.ok);
        EXPECT_FALSE(fit.mirrored);
        // In a grid that is not mirrored the solid column found by the trial is column 15; a
        // mirrored one puts it at 16.
        EXPECT_EQ(fit.columnOffset, 15);
        EXPECT_NEAR(fit.ruler.pitch, 9.0, 0.1);
        EXPECT_NEAR(fit.ruler.perspective, 0.0, 1e-3);
        EXPECT_LT(fit.ruler.rmsModel, 1.0);
        const ModuleGrid truth = trueGrid();
        for (int k = 0; k < kGridModules; ++k) EXPECT_LT(cv::norm(fit.centres[k] - truth[k]), 1.5) << k;

        // The fitted centres go straight to the decoder without using the true grid, so this
        // covers the whole path from peaks through trial and fit to the code.
        const CandidateDecode d = decodeCh0Grid(ch0(), scene_->heatmap.height, scene_->heatmap.width,
                                                scene_->box, fit.centres, dmdecode::rectProfile(), fit.mirrored);
        ASSERT_TRUE(d.decoded);
        EXPECT_EQ(d.outcome.code, scene_->uin);
        EXPECT_EQ(d.outcome.route, "rect_relaxed_f");
        EXPECT_EQ(d.feature, "ch0 detrended");
        EXPECT_EQ(d.attempts, 1);  // the Otsu threshold of the first feature already reads it
    }
    // A stop predicate that answers at once: no trials.
    EXPECT_TRUE(searchPitchTrials(ch0(), scene_->heatmap.height, scene_->heatmap.width, scene_->box, peaks, lr,
                                  false, 3, pitches, [] { return true; })
                    .empty());
}

TEST_F(RelaxedOnScene, PixelReadOfTheTrueGrid) {
    const ModuleGrid g = trueGrid();
    const PixelImages im = preparePixelImages(scene_->crop, {g});
    const CandidateDecode d = decodePixelGrid(im, g, dmdecode::rectProfile(), false);
    ASSERT_TRUE(d.decoded);
    EXPECT_EQ(d.outcome.code, scene_->uin);
    // Default-constructed images are not ready, and the read has to fail on them instead of
    // sampling.
    EXPECT_FALSE(decodePixelGrid(PixelImages{}, g, dmdecode::rectProfile(), false).decoded);
    // The same columns read in mirrored order need the mirrored flag.
    ModuleGrid mirrored{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) mirrored[i * 32 + j] = g[i * 32 + 31 - j];
    EXPECT_EQ(decodePixelGrid(im, mirrored, dmdecode::rectProfile(), true).outcome.code, scene_->uin);
}

TEST(RelaxedTrials, AssignNearestPeaks) {
    const std::vector<cv::Point2d> peaks = {{0, 0}, {10, 0}, {20, 0}};
    std::vector<cv::Point2d> queries(8, cv::Point2d(5, 0));
    // A peak can serve one query only. All eight queries sit at x = 5: the first takes peak 0, the
    // next peak 1, also 5 away, and the third is left with peak 2 at distance 15. The other five
    // find nothing and keep index -1 with infinite distance.
    const PeakAssignment a = assignNearestPeaks(queries, peaks);
    EXPECT_EQ(a.index[0], 0);  // equidistant: the lower index
    EXPECT_EQ(a.index[1], 1);
    EXPECT_EQ(a.index[2], 2);
    for (int q = 3; q < 8; ++q) {
        EXPECT_EQ(a.index[q], -1);
        EXPECT_EQ(a.distance[q], kInf);
    }
    EXPECT_DOUBLE_EQ(a.distance[2], 15.0);
}

// The trial search looks peaks up through buckets; its answers must be those of the plain scan.
// A search over random peaks is compared with trials rebuilt by the plain assignment.
TEST(RelaxedTrials, BucketedSearchAssignsAsThePlainScan) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 360.0);
    // The ruler is filled in by hand so that the search does not depend on a successful fit to
    // random points.
    LRulerFit lr;
    lr.ok = true;
    lr.longDir = {1, 0};
    lr.longCentroid = {180, 200};
    lr.spanDir = {1, 0};
    lr.spanStart = 20;
    lr.spanLength = 320;
    lr.angleCos = 0;
    lr.angleSin = -1;
    lr.longSpacing = 10;
    lr.pitchPx = 10;
    PeakList peaks;
    for (int i = 0; i < 300; ++i) {
        // Whole-pixel positions make equal distances (ties) common.
        peaks.points.push_back({std::round(u(rng)), std::round(u(rng) * 0.3 + 120)});
        peaks.heat.push_back(0.5);
    }
    const std::vector<float> plane(180 * 180, 0.f);
    const CropBox box{0, 0, 360, 360, 180, 180};
    const auto trials = searchPitchTrials(plane.data(), 180, 180, box, peaks, lr, false, 12, {9.5, 10, 10.5}, {});
    // Without this check an empty result would let the comparison loop pass without comparing
    // anything.
    ASSERT_FALSE(trials.empty());
    for (const PitchTrial& t : trials) {
        const PeakAssignment solid = assignNearestPeaks(
            std::vector<cv::Point2d>(t.solidPoints.begin(), t.solidPoints.end()), peaks.points);
        const PeakAssignment timing = assignNearestPeaks(
            std::vector<cv::Point2d>(t.timingPoints.begin(), t.timingPoints.end()), peaks.points);
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(t.solidPeak[j], solid.index[j]);
            // Exact equality is intended: a bucket lookup may change which peaks are visited, not
            // the distance computed to the chosen one.
            EXPECT_EQ(t.solidDistance[j], solid.distance[j]);
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ(t.timingPeak[k], timing.index[k]);
    }
}

TEST(RelaxedSolidGrid, OneHitRowIsNotEnough) {
    PitchTrial t;
    t.solidHit[3] = true;
    t.colSign = -1;
    LRulerFit lr;
    lr.longDir = {1, 0};
    const SolidGridFit f = fitSolidGrid(t, lr, {});
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.reason, "solid_ok_lt_2");
    // A failed fit leaves the offset at its default even though colSign is set, so ok must be
    // checked before the offset is used.
    EXPECT_EQ(f.columnOffset, 0);
    // Two hit rows are the minimum for a row step. Rows 3 and 6 lie at y = 23 and y = -4, so the
    // step is -27 / 3 = -9 and extending back to row 0 gives the origin at 50.
    t.solidHit[6] = true;
    for (int i = 0; i < 8; ++i) t.solidNodes[i] = {100.0, 50.0 - 9.0 * i};
    // Starts 16 pitches to the left of the solid column, so the long point with index 16 falls on
    // x = 100, matching the offset expected of a mirrored grid.
    lr.longPoints = lineOf({100 - 16 * 9.0, 60}, {9, 0}, 32);
    const SolidGridFit ok = fitSolidGrid(t, lr, {});
    ASSERT_TRUE(ok.ok);
    EXPECT_TRUE(ok.mirrored);
    EXPECT_EQ(ok.columnOffset, 16);
    EXPECT_NEAR(ok.rowStep.y, -9.0, 1e-9);  // through the two hit nodes exactly
    EXPECT_NEAR(ok.origin.y, 50.0, 1e-9);
    EXPECT_NEAR(ok.ruler.pitch, 9.0, 0.05);
}

TEST(RelaxedSolidGrid, StoppedRulerSearch) {
    const auto pts = lineOf({0, 0}, {9, 0}, 32);
    // A search stopped at once must still return a well-defined result: infinite cost, so it loses
    // against any finite fit, with pitch and positions at zero.
    const ColumnRulerFit f = fitColumnRuler(pts, {15 * 9.0, 0}, {1, 0}, 15, [] { return true; });
    EXPECT_EQ(f.cost, kInf);
    EXPECT_EQ(f.pitch, 0.0);
    for (double x : f.positions) EXPECT_EQ(x, 0.0);
    const ColumnRulerFit g = fitColumnRuler(pts, {15 * 9.0, 0}, {1, 0}, 15, {});
    EXPECT_NEAR(g.pitch, 9.0, 0.01);
    EXPECT_NEAR(g.perspective, 0.0, 1e-4);
    EXPECT_LT(g.rmsPoints, 0.1);
}

// ---- grid reads ----

TEST(RelaxedGridReads, ThresholdsAndPatterns) {
    ValueGrid flat{};
    flat.fill(0.4);
    std::vector<FeatureGrid> f = {{"flat", flat}};
    const CandidateDecode d = decodeFeatureGrids(f, {20, 50, 80}, dmdecode::rectProfile(), false);
    EXPECT_FALSE(d.decoded);
    // The 20th, 50th and 80th percentiles of a flat grid are all 0.4, so the three thresholds
    // yield identical bits, and identical bits count as one attempt.
    EXPECT_EQ(d.attempts, 1);  // every threshold gives the bare fixed pattern

    ValueGrid ramp{};
    for (int k = 0; k < kGridModules; ++k) ramp[k] = k;
    EXPECT_DOUBLE_EQ(gridPercentile(ramp, 0), 0);
    EXPECT_DOUBLE_EQ(gridPercentile(ramp, 100), 255);
    // Percentiles interpolate between ranks: half of 255 is rank 127.5, midway between the values
    // 127 and 128.
    EXPECT_DOUBLE_EQ(gridPercentile(ramp, 50), 127.5);

    ValueGrid quad{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) {
            const double u = 2.0 * j / 31 - 1, v = 2.0 * i / 7 - 1;
            // Uses exactly the six terms of a quadratic surface, 1, u, v, u * u, v * v and u * v,
            // so removing the fitted surface must leave nothing.
            quad[i * 32 + j] = 3 + u - 2 * v + 0.5 * u * u + v * v - u * v;
        }
    for (double r : detrendQuadratic(quad)) EXPECT_NEAR(r, 0.0, 1e-9);

    const CandidateBits pattern = forceCandidateFinder(CandidateBits{});
    int dark = 0, fixed = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) {
            fixed += isFixedPatternModule(i, j) ? 1 : 0;
            dark += pattern[i * 32 + j];
        }
    // The counts match two 8 by 16 regions side by side. Each has a border of 2 * 16 + 2 * 6 = 44
    // modules, of which 23 lie on the solid L and 7 + 3 more are dark in the alternating sides, so
    // 33 dark per region.
    EXPECT_EQ(fixed, 88);
    EXPECT_EQ(dark, 66);
    // The forced candidate is the upright symbol's fixed pattern after the half turn.
    dmdecode::BitGrid upright = candidateBitGrid(pattern, false);
    dmdecode::BitGrid forced = upright;
    dmdecode::forceFinderPattern(forced);
    EXPECT_EQ(upright, forced);

    // Mirrored reading of a column-reversed candidate equals the plain reading of the original.
    CandidateBits bits{};
    std::mt19937 rng(5);
    for (auto& b : bits) b = rng() & 1;
    CandidateBits reversed{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 32; ++j) reversed[i * 32 + j] = bits[i * 32 + 31 - j];
    EXPECT_EQ(candidateBitGrid(reversed, true), candidateBitGrid(bits, false));
}

// ---- pitch table and trial classes ----

TEST(RelaxedPitchTable, Admission) {
    RectRelaxedFStats st;
    std::vector<PitchTriple> triples;
    // The accepted range is 3.5 to 13.0 with both ends included, as the later calls show. NaN
    // fails it too and must not occupy a slot.
    addPitchHypothesis(st, triples, 3.49, -1);
    addPitchHypothesis(st, triples, 13.01, -1);
    addPitchHypothesis(st, triples, kNan, -1);
    EXPECT_EQ(st.pitchCount, 0);
    addPitchHypothesis(st, triples, 9.5, -1);
    // The gap of 0.5 is below 0.055 * 9.5 = 0.5225, so this counts as a duplicate and the earlier
    // entry stays.
    addPitchHypothesis(st, triples, 10.0, -2);  // within 5.5 % of 9.5
    EXPECT_EQ(st.pitchCount, 1);
    addPitchHypothesis(st, triples, 3.5, -3);
    addPitchHypothesis(st, triples, 13.0, 2.0);
    addPitchHypothesis(st, triples, 6.0, 1.0);
    // The table holds four pitches. Later ones are dropped without displacing earlier entries, so
    // the order of the calls decides which survive.
    addPitchHypothesis(st, triples, 8.0, 1.0);  // a fifth distinct pitch
    EXPECT_EQ(st.pitchCount, 4);
    EXPECT_EQ(st.pitches, (std::array<double, 4>{9.5, 3.5, 13.0, 6.0}));
    EXPECT_EQ(st.pitchSources, (std::array<double, 4>{-1, -3, 2.0, 1.0}));
    // The triples grow in step with the table, so triples[k] belongs to pitches[k]; a rejected
    // pitch must add to neither.
    ASSERT_EQ(triples.size(), 4u);
    EXPECT_DOUBLE_EQ(triples[0][0], 0.95 * 9.5);
    EXPECT_DOUBLE_EQ(triples[0][2], 1.05 * 9.5);

    RectRelaxedFStats s2;
    std::vector<PitchTriple> t2;
    addPitchHypothesis(s2, t2, 9.4, -1);
    addPitchHypothesis(s2, t2, 10.0, -1);  // 0.6 is not below 0.055 x 9.4
    EXPECT_EQ(s2.pitchCount, 2);
}

TEST(RelaxedPitchTable, TrialClasses) {
    RectRelaxedFStats st;
    st.pitch = 10.0;
    LRulerFit lr;
    lr.shortSpacing = 8.0;
    const struct {
        double rowPitch, rowPhase;
        int cls;
    } cases[] = {{0.95 * 10 + 0.019, 0.0, 0}, {8.4, 0.0, 2}, {7.0, 0.0, 3}, {8.0, -0.25, 1},
                 {7.0, -0.25, 4},            {10.0, -0.1, 4}, {10.0, 0.25, 5}};
    for (const auto& c : cases) {
        TrialTrace t;
        t.rowPitch = c.rowPitch;
        t.rowPhase = c.rowPhase;
        // Replaces the list each round, so index 0 is the case at hand and nothing carries over
        // from the previous one.
        st.trials.assign(1, t);
        EXPECT_EQ(trialClass(st, lr, 0), c.cls) << c.rowPitch << " " << c.rowPhase;
    }
}

TEST(RelaxedPitchTable, AxisHypothesesNeedFourPoints) {
    const PitchHypotheses three = pitchHypothesesAlongAxis(lineOf({0, 0}, {9, 0}, 3), {1, 0}, 31, 3);
    EXPECT_FALSE(three.ok);
    // Three points are turned away before any pairs are formed, hence a count of 0 rather than 3.
    EXPECT_EQ(three.pairCount, 0);
    const PitchHypotheses four = pitchHypothesesAlongAxis(lineOf({0, 0}, {9, 0}, 4), {2, 0}, 31, 3);
    // Four points form 4 * 3 / 2 = 6 pairs. The direction passed here has length 2, so it need not
    // be a unit vector.
    EXPECT_EQ(four.pairCount, 6);
    EXPECT_EQ(four.passes, 1);
    // Eight points would be plenty, but a zero direction gives no axis to project them on.
    EXPECT_FALSE(pitchHypothesesAlongAxis(lineOf({0, 0}, {9, 0}, 8), {0, 0}, 31, 3).ok);
}

}  // namespace
}  // namespace tarvel::localizer::rect_relaxed_f
