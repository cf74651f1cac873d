/*
 * Encoded symbols become grids of two grey levels, one value per module, so that orientation,
 * reference levels and threshold can be checked against exact numbers. The functions form a chain:
 * the orientation gives a clockwise angle, the grid is turned by it, levels are read from the
 * cells of the fixed pattern, and the resulting threshold turns means into bits. Small
 * hand-written grids cover the statistics and the turns, and ragged or empty grids cover the
 * edges.
 */
#include "imgproc/grid_levels.h"

#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

namespace tarvel::pipeline {
namespace {

MeanGrid fromSymbol(const testkit::DmSymbol& sym, double dark, double light) {
    MeanGrid g = zeroMeanGrid(sym.rows, sym.cols);
    for (int r = 0; r < sym.rows; ++r)
        for (int c = 0; c < sym.cols; ++c) g[static_cast<size_t>(r)][static_cast<size_t>(c)] = sym.at(r, c) ? dark : light;
    return g;
}

TEST(GridLevelsTest, MedianAndSteps) {
    std::vector<double> odd{3, 1, 2}, even{4, 1, 3, 2}, none;
    EXPECT_DOUBLE_EQ(median(odd), 2.0);
    EXPECT_DOUBLE_EQ(median(even), 2.5);
    EXPECT_DOUBLE_EQ(median(none), 0.0);
    // The absolute steps between neighbours are 0, 50 and 50, so one outlier among equal cells
    // counts twice. A single value has no steps and gives 0.
    const StepStats s = stepStats({10, 10, 60, 10});
    EXPECT_NEAR(s.mean, 100.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(s.median, 50.0);
    EXPECT_DOUBLE_EQ(stepStats({5}).mean, 0.0);
    EXPECT_DOUBLE_EQ(gridMedian(MeanGrid{}), 0.0);
    EXPECT_TRUE(firstColumn(MeanGrid{}).empty());
}

// Turns are clockwise: at 90 the left column, read upwards, becomes the top row. The flag, not the
// grid's shape, permits quarter turns; without it 90 leaves the grid as it is, while 180 still
// works. Angles such as 45 are ignored.
TEST(GridLevelsTest, TurnsMatchTheBitGridTurns) {
    const MeanGrid g = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(rotateMeanGrid(g, 90, true), (MeanGrid{{4, 1}, {5, 2}, {6, 3}}));
    EXPECT_EQ(rotateMeanGrid(g, 270, true), (MeanGrid{{3, 6}, {2, 5}, {1, 4}}));
    EXPECT_EQ(rotateMeanGrid(g, 180, false), (MeanGrid{{6, 5, 4}, {3, 2, 1}}));
    EXPECT_EQ(rotateMeanGrid(g, 90, false), g);
    EXPECT_EQ(rotateMeanGrid(g, 45, true), g);
}

TEST(GridLevelsTest, OrientationFromCornerOrFromActivity) {
    const testkit::DmSymbol sq = testkit::encodeDm("1357924680135792", testkit::DmSize::Square14x14);
    const MeanGrid upright = fromSymbol(sq, 40, 200);
    const GridOrientation o = estimateOrientation(upright, true, -1);
    EXPECT_EQ(o.angle, 0);
    EXPECT_DOUBLE_EQ(o.solidActivity, 0.0);
    // Both timing edges alternate between 40 and 200, a step of 160 on either edge, and the two
    // add up to 320. The solid edges have no steps at all.
    EXPECT_DOUBLE_EQ(o.timingActivity, 320.0);
    EXPECT_TRUE(o.confident);
    for (int angle : {90, 180, 270}) {
        // Turned by `angle` counter-clockwise, it takes `angle` clockwise to come back.
        const MeanGrid turned = rotateMeanGrid(upright, 360 - angle, true);
        EXPECT_EQ(estimateOrientation(turned, true, -1).angle, angle);
    }
    // Corner -1 means unknown and leaves the decision to the grid. A known corner overrides the
    // contents, so this upright grid is still given 90, with score -1 because no activity was
    // compared.
    const GridOrientation fromCorner = estimateOrientation(upright, true, 2);
    EXPECT_EQ(fromCorner.angle, 90);
    EXPECT_TRUE(fromCorner.confident);
    EXPECT_DOUBLE_EQ(fromCorner.score, -1.0);

    const testkit::DmSymbol rect = testkit::encodeDm("1357924680135792", testkit::DmSize::Rect8x32);
    const MeanGrid upsideDown = rotateMeanGrid(fromSymbol(rect, 40, 200), 180, false);
    EXPECT_EQ(estimateOrientation(upsideDown, false, 2).angle, 180);  // a quarter turn is ignored
    EXPECT_EQ(estimateOrientation(upsideDown, false, 1).angle, 180);
    // The comparison is inclusive at its limit, and two flat edge pairs do not count as a timing
    // pattern.
    EXPECT_FALSE(timingDominates(0, 0));
    EXPECT_TRUE(timingDominates(10, 12));
    EXPECT_FALSE(timingDominates(10, 11.9));
}

TEST(GridLevelsTest, LevelsFromThePattern) {
    const testkit::DmSymbol sq = testkit::encodeDm("1357924680135792", testkit::DmSize::Square14x14);
    const MeanGrid g = fromSymbol(sq, 40, 200);
    // Six dark timing cells on the top edge and six on the right, corners left out, make 12.
    // Adding the two solid edges of 14 makes 40.
    EXPECT_EQ(darkReferences(g, true, true).size(), 12u);
    EXPECT_EQ(darkReferences(g, true, false).size(), 40u);
    const ModuleLevels l = estimateLevels(g, true, false);
    EXPECT_EQ(l.method, "edge_phase");
    EXPECT_DOUBLE_EQ(l.threshold, 120.0);
    EXPECT_EQ(l.darkCount, 40);
    EXPECT_EQ(l.lightCount, 12);
    // A negative picture contradicts the pattern: fall back to the median.
    const ModuleLevels neg = estimateLevels(fromSymbol(sq, 200, 40), true, false);
    EXPECT_EQ(neg.method, "median_fallback");
    EXPECT_FALSE(neg.fromPattern);
    EXPECT_EQ(neg.darkCount, 0);
    // Without usable pattern cells the dark level is just the threshold, so it says nothing about
    // contrast.
    EXPECT_DOUBLE_EQ(neg.dark, neg.threshold);

    const testkit::DmSymbol rect = testkit::encodeDm("1357924680135792", testkit::DmSize::Rect8x32);
    const MeanGrid rg = fromSymbol(rect, 40, 200);
    // An 8x32 symbol has two data regions side by side, so besides its outer edges it has an inner
    // solid column of 8 and an inner timing column with 3 more dark cells.
    EXPECT_EQ(darkReferences(rg, false, false).size(), 8u + 32u + 15u + 3u + 8u + 3u);
    EXPECT_EQ(lightReferences(rg, false).size(), 15u + 3u + 3u);
    EXPECT_EQ(lightReferences(rg, true).size(), 15u + 3u);

    // Dark means strictly below the threshold, so a cell exactly on it reads as light.
    const dmdecode::BitGrid bits = thresholdMeanGrid(MeanGrid{{119.9, 120.0}}, 120.0);
    EXPECT_EQ(bits, (dmdecode::BitGrid{{true, false}}));
    EXPECT_TRUE(isSixteenDigits("0123456789012345"));
    EXPECT_FALSE(isSixteenDigits("012345678901234a"));
    EXPECT_FALSE(isSixteenDigits("012345678901234"));
}

TEST(GridLevelsTest, RaggedGridsAreReadSafely) {
    // Row 5 keeps two cells and row 13 none, yet columns and turned grids must still come out 14
    // long.
    MeanGrid ragged = zeroMeanGrid(14, 14);
    ragged[5].resize(2);
    ragged[13].clear();
    EXPECT_EQ(lastColumn(ragged).size(), 14u);
    EXPECT_EQ(rotateMeanGrid(ragged, 90, true).size(), 14u);
    EXPECT_NO_FATAL_FAILURE(estimateLevels(ragged, false, false));
    EXPECT_EQ(estimateOrientation(ragged, true, -1).angle % 90, 0);
}

}  // namespace
}  // namespace tarvel::pipeline
