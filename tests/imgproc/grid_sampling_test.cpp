/*
 * Images with known cell contents are sampled on a regular grid, and the resulting bits are scored
 * against the fixed edges of a 14x14 symbol. Sampling yields a dark and a light bit grid, the
 * scores decide between them, and the choice is stored back into the same record. Other tests
 * cover smoothing of doubtful cells, the rendering of grids as pictures, and a contrast probe
 * along a symbol's outline that works from a quad instead of a grid. Unusable input is expected to
 * give empty or not-ok records, not exceptions.
 */
#include "imgproc/grid_sampling.h"

#include "dmdecode/grid_ops.h"
#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel::pipeline {
namespace {

// Flattens the grid row by row with dark as 1. The column count comes from the first row, so the
// grid needs at least one row, and the rows must be equally long.
CellBits bitsFrom(const dmdecode::BitGrid& g) {
    CellBits b;
    b.rows = static_cast<int>(g.size());
    b.cols = static_cast<int>(g[0].size());
    for (const auto& row : g)
        for (bool v : row) b.bits.push_back(v ? 1 : 0);
    return b;
}

TEST(GridSamplingTest, CellMeansCoverOnlyPixelsInsideTheImage) {
    cv::Mat img(20, 20, CV_8UC1, cv::Scalar(0));
    img(cv::Rect(8, 0, 12, 20)).setTo(100);
    GridSamplingParams p;
    const CellGrid g = sampleCellMeans(img, 4, 4, p);  // 32 x 32 grid over a 20 x 20 image
    ASSERT_EQ(g.values.size(), 16u);
    EXPECT_DOUBLE_EQ(g.values[0], 0.0);
    EXPECT_DOUBLE_EQ(g.values[1], 100.0);
    // The sum is divided by the pixels that exist. Counting the missing column as zero would give
    // 75 instead of 100.
    EXPECT_DOUBLE_EQ(g.values[2], 100.0);  // block 17..20 cut to 17..19
    EXPECT_DOUBLE_EQ(g.values[3], 0.0);    // wholly outside
    // A zero centre fraction shrinks the block to one pixel, (4, 4) in an 8-pixel cell, so the
    // lone bright dot comes back undiluted.
    p.centerFrac = 0.0;
    cv::Mat dot(8, 8, CV_8UC1, cv::Scalar(0));
    dot.at<uint8_t>(4, 4) = 200;
    EXPECT_DOUBLE_EQ(sampleCellMeans(dot, 1, 1, p).values[0], 200.0);
    // An empty image still gives a grid of the requested size, filled with zeros.
    EXPECT_EQ(sampleCellMeans(cv::Mat(), 2, 3, p).values, std::vector<double>(6, 0.0));
}

TEST(GridSamplingTest, FixedPatternScore) {
    const dmdecode::BitGrid sym = testkit::encodeDm("1212121212121212", testkit::DmSize::Square14x14).toBitGrid();
    // Four edges of 14 cells make 56, so a corner counts once for either edge it belongs to.
    EXPECT_EQ(fixedPatternScore14(bitsFrom(sym)), 56);
    // Each edge takes its better phase: the right column read in the other phase (dark at even
    // rows) costs only the two modules it shares with the top row and the L.
    dmdecode::BitGrid otherPhase = sym;
    for (size_t r = 0; r < 14; ++r) otherPhase[r][13] = r % 2 == 0;
    EXPECT_EQ(fixedPatternScore14(bitsFrom(otherPhase)), 56 - 2);
    dmdecode::BitGrid oneOff = sym;
    // Column 4 of the top row is a dark timing cell away from the corners, so flipping it costs a
    // single point.
    oneOff[0][4] = false;
    EXPECT_EQ(fixedPatternScore14(bitsFrom(oneOff)), 55);
    // An all-light grid matches neither solid edge but half of each timing edge, 7 + 7. All dark
    // adds the two solid edges: 28 + 14 = 42.
    EXPECT_EQ(fixedPatternScore14(bitsFrom(dmdecode::BitGrid(14, std::vector<bool>(14, false)))), 14);
    EXPECT_EQ(fixedPatternScore14(bitsFrom(dmdecode::BitGrid(14, std::vector<bool>(14, true)))), 42);
    // The score is defined for 14x14 grids, so an 8x32 grid gets 0 even though its cells are dark.
    EXPECT_EQ(fixedPatternScore14(bitsFrom(dmdecode::BitGrid(8, std::vector<bool>(32, true)))), 0);
    CellBits broken = bitsFrom(sym);
    broken.bits.resize(10);  // inconsistent record: no score, no out-of-bounds read
    EXPECT_EQ(fixedPatternScore14(broken), 0);
}

// A picture of only the fixed pattern on a flat ground: the local statistics single out the
// pattern cells, and the polarity whose bits score best against the pattern wins.
TEST(GridSamplingTest, PolarityFollowsThePatternScore) {
    dmdecode::BitGrid pattern(14, std::vector<bool>(14, false));
    // Writes the fixed edges into the blank grid, leaving the interior light as plain ground.
    dmdecode::forceFinderPattern(pattern);
    for (bool lightOnDark : {false, true}) {
        const uint8_t ink = lightOnDark ? 210 : 40, ground = lightOnDark ? 40 : 210;
        cv::Mat img(112, 112, CV_8UC1, cv::Scalar(ground));
        for (int r = 0; r < 14; ++r)
            for (int c = 0; c < 14; ++c)
                if (pattern[static_cast<size_t>(r)][static_cast<size_t>(c)]) img(cv::Rect(c * 8, r * 8, 8, 8)).setTo(ink);
        GridSamplingParams p;
        GridSampling s = sampleGrid(img, p);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.rows, 14);
        EXPECT_GT(lightOnDark ? s.lightScore : s.darkScore, lightOnDark ? s.darkScore : s.lightScore);
        // choosePolarity also writes to the record: the polarity and chosenBits checked below are
        // set by this call.
        const std::string chosen = choosePolarity(s, "auto");
        EXPECT_EQ(chosen, lightOnDark ? "light" : "dark");
        EXPECT_EQ(s.polarity, chosen);
        EXPECT_EQ(s.chosenBits.bits, lightOnDark ? s.lightBits.bits : s.darkBits.bits);
        // An explicit name overrides the scores, while an unknown one such as "Dark" is handled
        // like "auto".
        EXPECT_EQ(choosePolarity(s, "light"), "light");
        EXPECT_EQ(choosePolarity(s, "Dark"), lightOnDark ? "light" : "dark");  // case matters
    }
}

// Each bad parameter is put back to a usable value before the next is tried, so a failure has one
// cause at a time. A cell of 100 pixels does not fit into 64, which leaves no cells.
TEST(GridSamplingTest, UnusableInputsGiveEmptyRecords) {
    const cv::Mat img(64, 64, CV_8UC1, cv::Scalar(90));
    GridSamplingParams p;
    p.radius = -1;
    EXPECT_FALSE(sampleGridCells(img, 8, 8, p).ok);
    p.radius = 2;
    EXPECT_FALSE(sampleGridCells(cv::Mat(), 8, 8, p).ok);
    EXPECT_FALSE(sampleGridCells(cv::Mat(64, 64, CV_8UC3), 8, 8, p).ok);
    EXPECT_FALSE(sampleGridCells(img, 0, 8, p).ok);
    EXPECT_FALSE(sampleGridCells(img, -3, -3, p).ok);
    p.cellPx = 0;
    EXPECT_FALSE(sampleGrid(img, p).ok);
    p.cellPx = 100;
    EXPECT_FALSE(sampleGrid(img, p).ok);
    p.cellPx = 8;
    // A flat image is still a valid sampling. 64 / 8 gives an 8x8 grid, and the score is 0 because
    // that is not 14x14.
    const GridSampling flat = sampleGrid(img, p);
    ASSERT_TRUE(flat.ok);
    EXPECT_EQ(flat.rows, 8);
    EXPECT_EQ(flat.darkScore, 0);
}

TEST(GridSamplingTest, MajoritySmoothing) {
    // Index 12 is the centre of the 5x5 grid, with dark cells on all eight sides; index 0 is a
    // corner without a full neighbourhood.
    CellBits bits{5, 5, std::vector<uint8_t>(25, 1)};
    bits.bits[12] = 0;  // isolated light cell
    bits.bits[0] = 0;   // border cell
    CellGrid conf{5, 5, std::vector<double>(25, 0.1)};
    GridSamplingParams p;
    CellBits untouched = bits;
    smoothMajority3x3(untouched, conf, p);  // "off"
    EXPECT_EQ(untouched.bits, bits.bits);
    p.smoothing = "majority3x3";
    CellBits sure = bits;
    CellGrid sureConf = conf;
    // Confidence equal to the threshold is enough to keep a cell, since the vote overrules just
    // the cells below it.
    sureConf.values[12] = p.confThreshold;
    smoothMajority3x3(sure, sureConf, p);
    EXPECT_EQ(sure.bits[12], 0);
    smoothMajority3x3(bits, conf, p);
    EXPECT_EQ(bits.bits[12], 1);
    // The corner keeps its value despite low confidence, because border cells are left out of the
    // vote.
    EXPECT_EQ(bits.bits[0], 0);
}

TEST(GridSamplingTest, Renderings) {
    const CellGrid zeros{2, 3, std::vector<double>(6, 0.0)};
    const cv::Mat s = renderSignedGrid(zeros, 4);
    // cv::Size is width first: 3 columns by 4 pixels give 12, and 2 rows give 8. Zero maps to
    // mid-grey 128, also when the grid has no largest value to scale by.
    EXPECT_EQ(s.size(), cv::Size(12, 8));
    EXPECT_EQ(cv::countNonZero(s != 128), 0);
    const cv::Mat m = renderCellMeans(CellGrid{2, 2, {7, 7, 7, 7}}, 3);
    // Equal means have no range to stretch, so they are drawn as 0.
    EXPECT_EQ(cv::countNonZero(m), 0);
    // Values are scaled by the largest magnitude, here 2, around 128, so -2 becomes 128 - 127 = 1
    // and 2 becomes 255.
    const cv::Mat signedImg = renderSignedGrid(CellGrid{1, 3, {-2, 0, 2}}, 1);
    EXPECT_EQ(signedImg.at<uint8_t>(0, 0), 1);
    EXPECT_EQ(signedImg.at<uint8_t>(0, 1), 128);
    EXPECT_EQ(signedImg.at<uint8_t>(0, 2), 255);
    // A cell size of 0 is drawn as one pixel per cell. Dark bits come out black unless the last
    // argument inverts them.
    const cv::Mat bits = renderCellBits(CellBits{1, 2, {1, 0}}, 0, false);
    EXPECT_EQ(bits.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(bits.at<uint8_t>(0, 1), 255);
    EXPECT_EQ(renderCellBits(CellBits{1, 2, {1, 0}}, 1, true).at<uint8_t>(0, 0), 255);
    // 0.5 · 255 is 127.5, which is cut to 127 and not rounded up.
    EXPECT_EQ(renderUnitGrid(CellGrid{1, 3, {-1, 0.5, 3}}, 1).at<uint8_t>(0, 1), 127);
    EXPECT_EQ(renderCellMeans(CellGrid{2, 2, {}}, 5).size(), cv::Size(2, 2));  // inconsistent: initial value, cell 1
}

TEST(GridSamplingTest, FinderContrastProbe) {
    const testkit::DmSymbol sym = testkit::encodeDm("5555666677778888", testkit::DmSize::Rect8x32);
    for (bool lightOnDark : {false, true}) {
        testkit::RenderOptions opt;
        opt.lightOnDark = lightOnDark;
        opt.quietModules = 3;
        const testkit::RenderedSymbol img = testkit::renderDm(sym, opt);
        const QuadBorderContrast c = quadCellSamples(img.image, img.quad, 3, sym.rows, sym.cols, 6.0f);
        ASSERT_TRUE(c.ok);
        // One sample pair per module along the two solid edges that meet at corner 3 gives 8 + 32
        // = 40.
        EXPECT_EQ(c.count, sym.rows + sym.cols);
        // The sign tells the polarity: 1 for light modules on a dark ground, -1 for the reverse.
        EXPECT_EQ(c.polarity, lightOnDark ? 1 : -1);
        EXPECT_GT(c.contrast, 50.0f);
        EXPECT_NEAR(c.pitch, 8.0f, 0.01f);
    }
    // A crop cut at the symbol's outline loses every outer (quiet-zone) sample but keeps its pitch.
    const testkit::RenderedSymbol img = testkit::renderDm(sym, testkit::RenderOptions{});
    const cv::Point origin(static_cast<int>(img.quad.pts[0].x), static_cast<int>(img.quad.pts[0].y));
    const cv::Mat crop = img.image(cv::Rect(origin, cv::Size(sym.cols * 8, sym.rows * 8)));
    imgproc::QuadF shifted = img.quad;
    // The quad moves by the same whole-pixel origin as the crop, so any fractional part of its
    // corners is kept.
    for (auto& p : shifted.pts) p -= cv::Point2f(origin);
    const QuadBorderContrast edge = quadCellSamples(crop, shifted, 3, sym.rows, sym.cols, 6.0f);
    EXPECT_EQ(edge.count, 0);
    EXPECT_FALSE(edge.ok);
    EXPECT_GT(edge.pitch, 7.0f);
    imgproc::QuadF bad = img.quad;
    // Non-finite corners are refused, as is a corner index outside 0..3 in the next check.
    bad.pts[2].y = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(quadCellSamples(img.image, bad, 3, sym.rows, sym.cols, 6.0f).ok);
    EXPECT_FALSE(quadCellSamples(img.image, img.quad, 4, sym.rows, sym.cols, 6.0f).ok);
}

}  // namespace
}  // namespace tarvel::pipeline
