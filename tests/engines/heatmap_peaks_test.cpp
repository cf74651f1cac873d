/*
 * Builds small synthetic heatmaps in memory and checks the peak finder and the peak shape
 * measurements against values worked out by hand. Each test starts from an all-zero map, plants a
 * few values with set and passes the map to extractPeaks, halfMaxWidth or peakShapeStats. The
 * tests share no state and read no fixture files.
 */
#include <gtest/gtest.h>

#include "engines/heatmap_peaks.h"

namespace {

using namespace tarvel::localizer;

Heatmap zeros(int w, int h, int channels = 1) {
    return Heatmap{channels, h, w, std::vector<float>(static_cast<std::size_t>(channels) * w * h, 0.0f)};
}

void set(Heatmap& m, int x, int y, float v, int c = 0) {
    // Channels lie one after another, each stored row by row: in a map 9 wide, (4, 3) of channel 0
    // is index 3 * 9 + 4 = 31. Coordinates are not range-checked.
    m.data[(static_cast<std::size_t>(c) * m.height + y) * m.width + x] = v;
}

TEST(HeatmapPeaks, FindsLocalMaxima) {
    Heatmap m = zeros(9, 7);
    set(m, 4, 3, 0.9f);
    // The neighbours on both sides are equal (zero), so the subpixel offset is 0 and both modes
    // must give the same whole position.
    for (bool sub : {false, true}) {
        const auto peaks = extractPeaks(m, 0, 0.3f, sub);
        ASSERT_EQ(peaks.size(), 1u);
        EXPECT_EQ(peaks[0], cv::Point2f(4, 3));
    }
    // Equal neighbours both count, left one first; a value equal to the threshold is not a peak.
    Heatmap flat = zeros(9, 7);
    set(flat, 3, 3, 0.8f);
    set(flat, 4, 3, 0.8f);
    set(flat, 7, 5, 0.3f);
    const auto two = extractPeaks(flat, 0, 0.3f, false);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], cv::Point2f(3, 3));
    EXPECT_EQ(two[1], cv::Point2f(4, 3));
    // Border peaks keep whole positions; missing channels and inconsistent maps give none.
    Heatmap edge = zeros(5, 5);
    set(edge, 0, 2, 0.9f);
    set(edge, 1, 2, 0.5f);
    set(edge, 3, 4, 0.9f);
    // (0, 2) has 0.5 on its right and no cell on its left, so there is no third point for a
    // parabola along x.
    const auto border = extractPeaks(edge, 0, 0.3f, true);
    ASSERT_EQ(border.size(), 2u);
    EXPECT_EQ(border[0], cv::Point2f(0, 2));
    EXPECT_EQ(border[1], cv::Point2f(3, 4));
    EXPECT_TRUE(extractPeaks(edge, 1, 0.3f, false).empty());
    EXPECT_TRUE(extractPeaks(edge, -1, 0.3f, false).empty());
    Heatmap broken = zeros(5, 5);
    broken.data.resize(3);
    EXPECT_TRUE(extractPeaks(broken, 0, 0.3f, false).empty());
    EXPECT_EQ(peakShapeStats(broken, 0, {cv::Point2f(2, 2)}).peaks, 0);
}

TEST(HeatmapPeaks, SubpixelParabola) {
    Heatmap m = zeros(5, 5);
    for (int y = 1; y <= 3; ++y) {
        set(m, 1, y, 0.5f);
        set(m, 2, y, y == 2 ? 1.0f : 0.5f);
        set(m, 3, y, 0.7f);
    }
    set(m, 1, 2, 0.5f);
    set(m, 2, 1, 0.6f);
    set(m, 2, 3, 0.6f);
    // Along x the parabola through 0.5, 1.0, 0.7 shifts by 0.5 * (0.5 - 0.7) / (0.5 - 2 * 1.0 +
    // 0.7) = 0.125. Along y both sides are 0.6, so the shift is 0.
    const auto peaks = extractPeaks(m, 0, 0.3f, true);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0].x, 2.125f, 1e-6f);
    EXPECT_NEAR(peaks[0].y, 2.0f, 1e-6f);
}

TEST(HeatmapPeaks, ShapeStats) {
    Heatmap m = zeros(11, 7);
    // Peak of 1 with 0.5 then 0 on each side along x and y: width 2 both ways.
    set(m, 3, 3, 1.0f);
    for (int d : {-1, 1}) {
        set(m, 3 + d, 3, 0.5f);
        set(m, 3, 3 + d, 0.5f);
    }
    EXPECT_FLOAT_EQ(halfMaxWidth(m.data.data(), 11, 7, 3, 3, true), 2.0f);
    EXPECT_FLOAT_EQ(halfMaxWidth(m.data.data(), 11, 7, 3, 3, false), 2.0f);
    const auto one = peakShapeStats(m, 0, {cv::Point2f(3, 3)});
    EXPECT_EQ(one.peaks, 1);
    EXPECT_FLOAT_EQ(one.meanWidthX, 2.0f);
    EXPECT_EQ(one.valleyPairs, 0);
    EXPECT_EQ(one.meanValleyDepth, 0.0f);
    // Two peaks of 1 with 0.25 at the midpoint: depth 0.75 for each of the two pairs.
    Heatmap pair = zeros(11, 7);
    set(pair, 2, 3, 1.0f);
    set(pair, 6, 3, 1.0f);
    set(pair, 4, 3, 0.25f);
    const auto two = peakShapeStats(pair, 0, {cv::Point2f(2, 3), cv::Point2f(6, 3)});
    EXPECT_EQ(two.valleyPairs, 2);
    EXPECT_FLOAT_EQ(two.meanValleyDepth, 0.75f);
    set(pair, 4, 3, 2.0f);
    // The midpoint is now higher than both peaks; 1 - 2 = -1 is clamped to 0 instead of making the
    // mean negative.
    EXPECT_FLOAT_EQ(peakShapeStats(pair, 0, {cv::Point2f(2, 3), cv::Point2f(6, 3)}).meanValleyDepth, 0.0f);
    EXPECT_EQ(peakShapeStats(pair, 3, {cv::Point2f(2, 3)}).valleyPairs, 0);
}

}  // namespace
