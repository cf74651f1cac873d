/*
 * Checks the grid helpers on true-is-dark bit grids indexed row first, using symbols encoded by
 * libdmtx as the reference. The tests cover the fixed border pattern, turns and flips, the ranking
 * of possible orientations, and conversion to bits and images. The turn formula is pinned module
 * by module, and the orientation test then relies on those turns to build its inputs. Ragged and
 * empty grids check that malformed shapes are tolerated.
 */
#include "dmdecode/grid_ops.h"

#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

namespace tarvel::dmdecode {
namespace {

using testkit::DmSize;

BitGrid filled(int rows, int cols, bool v) { return BitGrid(static_cast<size_t>(rows), std::vector<bool>(static_cast<size_t>(cols), v)); }

TEST(GridOpsTest, ForcedPatternMatchesLibdmtxBorders) {
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const testkit::DmSymbol sym = testkit::encodeDm("5566778899001122", size);
        const BitGrid truth = sym.toBitGrid();
        // Opposite fills expose what the pattern writes: a forced module ends up equal in both
        // grids, while an untouched data module still differs.
        BitGrid light = filled(sym.rows, sym.cols, false);
        BitGrid dark = filled(sym.rows, sym.cols, true);
        forceFinderPattern(light);
        forceFinderPattern(dark);
        // Every module outside the data regions equals libdmtx's; forcing the real symbol is a no-op.
        BitGrid forcedTruth = truth;
        forceFinderPattern(forcedTruth);
        EXPECT_EQ(forcedTruth, truth);
        for (int r = 0; r < sym.rows; ++r)
            for (int c = 0; c < sym.cols; ++c)
                if (light[static_cast<size_t>(r)][static_cast<size_t>(c)] != dark[static_cast<size_t>(r)][static_cast<size_t>(c)]) {
                    continue;  // a data module: the pattern leaves it alone
                } else {
                    EXPECT_EQ(light[static_cast<size_t>(r)][static_cast<size_t>(c)], sym.at(r, c)) << r << "," << c;
                }
        int32_t solid = 0, alternating = 0;
        patternAgreement(truth, solid, alternating);
        // The sides are counted separately, so a shared corner counts twice: 14 + 14 = 28. In 8 x
        // 32 the inner alignment column adds 8 to each count: 8 + 32 + 8 = 48.
        const int expected = size == DmSize::Square14x14 ? 28 : 48;
        EXPECT_EQ(solid, expected);
        EXPECT_EQ(alternating, expected);
    }
}

TEST(GridOpsTest, AllDarkRectLightsOnlyTheAlternatingModules) {
    BitGrid g = filled(8, 32, true);
    forceFinderPattern(g);
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 32; ++c) {
            // Light modules sit at odd columns of row 0 and at even rows of columns 15 and 31. So
            // (0, 15) is light, (1, 15) stays dark, and column 16 is solid dark.
            const bool lit = (r == 0 && c % 2 == 1) || ((c == 15 || c == 31) && r % 2 == 0);
            EXPECT_EQ(g[static_cast<size_t>(r)][static_cast<size_t>(c)], !lit) << r << "," << c;
        }
    }
    // The alignment columns belong to 8 x 32 only.
    BitGrid other = filled(14, 32, false);
    forceFinderPattern(other);
    // Column 16 would be forced dark in an 8 x 32 grid, so a light module here shows that 32
    // columns alone do not trigger the alignment pattern.
    EXPECT_FALSE(other[5][16]);
}

TEST(GridOpsTest, QuarterTurns) {
    const BitGrid g = testkit::encodeDm("1029384756473829", DmSize::Rect8x32).toBitGrid();
    EXPECT_EQ(rotateGrid(g, 4), g);
    // Turn counts wrap modulo 4, negative ones included, so -1 means three turns.
    EXPECT_EQ(rotateGrid(g, -1), rotateGrid(g, 3));
    EXPECT_EQ(rotateGrid(rotateGrid(g, 1), 3), g);
    EXPECT_EQ(rotateQuarter(rotateQuarter(g)), rotateHalf(g));
    EXPECT_EQ(rotateHalf(g), mirrorRows(flipRows(g)));
    const BitGrid q = rotateQuarter(g);
    ASSERT_EQ(q.size(), 32u);
    ASSERT_EQ(q[0].size(), 8u);
    // A quarter turn is clockwise: the left column, read from the bottom up, becomes the top row,
    // so q[0][0] comes from g[7][0].
    for (size_t r = 0; r < 32; ++r)
        for (size_t c = 0; c < 8; ++c) EXPECT_EQ(q[r][c], g[7 - c][r]);
    ProbGrid p(2, std::vector<float>{0.1f, 0.2f, 0.3f});
    p[1] = {0.4f, 0.5f, 0.6f};
    const ProbGrid pq = rotateProbGrid(p, 1);
    EXPECT_EQ(pq, (ProbGrid{{0.4f, 0.1f}, {0.5f, 0.2f}, {0.6f, 0.3f}}));
}

TEST(GridOpsTest, OrientationOrderFindsTheUprightTurn) {
    const BitGrid sq = testkit::encodeDm("7766554433221100", DmSize::Square14x14).toBitGrid();
    for (int k = 0; k < 4; ++k) {
        const std::vector<OrientationCandidate> order = orientationOrder(rotateGrid(sq, k));
        ASSERT_EQ(order.size(), 4u);
        // A grid already turned k times needs the rest of the full circle: k = 1 gives 3, and k =
        // 0 gives 0 rather than 4. The score of 56 is a full match, 28 solid plus 28 alternating.
        EXPECT_EQ(order[0].quarterTurns, (4 - k) % 4);
        EXPECT_EQ(order[0].score, 56);
    }
    const BitGrid rect = testkit::encodeDm("7766554433221100", DmSize::Rect8x32).toBitGrid();
    const std::vector<OrientationCandidate> ro = orientationOrder(rotateHalf(rect));
    // Only 0 and 2 turns keep the 8 x 32 shape, so a rectangle has two candidates instead of four.
    ASSERT_EQ(ro.size(), 2u);
    EXPECT_EQ(ro[0].quarterTurns, 2);
    EXPECT_EQ(ro[1].quarterTurns, 0);
    // A uniform grid looks the same at every turn, so all scores tie and the candidates must come
    // out in ascending turn order.
    const std::vector<OrientationCandidate> ties = orientationOrder(filled(14, 14, false));
    ASSERT_EQ(ties.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ties[static_cast<size_t>(k)].quarterTurns, k);
    EXPECT_TRUE(orientationOrder(BitGrid{}).empty());
}

TEST(GridOpsTest, RaggedGridsAreNeverReadOutOfBounds) {
    BitGrid ragged = filled(14, 14, true);
    ragged[3].resize(5);
    ragged[13].clear();
    forceFinderPattern(ragged);
    // Forcing the pattern must skip modules that a short row lacks, not grow the row to hold them.
    EXPECT_EQ(ragged[3].size(), 5u);
    int32_t solid = 0, alternating = 0;
    patternAgreement(ragged, solid, alternating);
    EXPECT_EQ(orientationOrder(ragged).size(), 4u);
    const BitGrid turned = rotateGrid(ragged, 1);
    EXPECT_EQ(turned.size(), 14u);
    EXPECT_FALSE(turned[0][0]);  // the missing bottom row reads light
}

TEST(GridOpsTest, ProbabilitiesAndDrawings) {
    const ProbGrid p = {{0.5f, 0.51f}, {-1.0f, 2.0f}};
    // The threshold is strict: exactly 0.5 stays light. For logits it applies after the sigmoid,
    // so 0.0 maps to 0.5 and is light, while 0.1 maps to about 0.525 and is dark.
    EXPECT_EQ(probsToBits(p, 0.5f), (BitGrid{{false, true}, {false, true}}));
    EXPECT_EQ(logitsToBits({{0.0f, 0.1f}}, 0.5f), (BitGrid{{false, true}}));
    EXPECT_FLOAT_EQ(sigmoid(0.0f), 0.5f);
    const cv::Mat img = renderBits(filled(14, 14, true), 8, 2);
    // Two margin modules on each side give (14 + 2 * 2) * 8 = 144 pixels. The margin is 16 pixels
    // wide, so pixel 15 is still white and pixel 16 starts the first dark module.
    EXPECT_EQ(img.rows, 144);
    EXPECT_EQ(img.cols, 144);
    EXPECT_EQ(img.at<uint8_t>(15, 15), 255);
    EXPECT_EQ(img.at<uint8_t>(16, 16), 0);
    EXPECT_EQ(renderBits(BitGrid{}, 8, 2).total(), 1u);
    const cv::Mat probs = renderProbs(p, 2);
    // 0.5 * 255 = 127.5 is cut to 127, and values outside 0..1 are clamped: -1 draws as 0 and 2 as
    // 255.
    EXPECT_EQ(probs.at<uint8_t>(0, 0), 127);
    EXPECT_EQ(probs.at<uint8_t>(2, 0), 0);
    EXPECT_EQ(probs.at<uint8_t>(2, 2), 255);
    const cv::Mat badge = drawStatusBadge(cv::Mat(40, 40, CV_8UC1, cv::Scalar(0)), true, false);
    EXPECT_EQ(badge.type(), CV_8UC3);
    // Channels are in BGR order, so this is yellow; the grey input has been widened to three
    // channels.
    EXPECT_EQ(badge.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 255, 255));
    EXPECT_EQ(badge.at<cv::Vec3b>(30, 30), cv::Vec3b(0, 0, 0));
}

}  // namespace
}  // namespace tarvel::dmdecode
