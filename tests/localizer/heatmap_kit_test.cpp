// The synthetic constellation heatmaps that the registration and relaxed decoder tests build on.

#include "engines/heatmap_peaks.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"

#include <gtest/gtest.h>

namespace tarvel::testkit {
namespace {

// Compares the synthetic heatmap with the crop it was derived from, for both ways of mapping cells
// to pixels.
TEST(SyntheticHeatmap, PeaksSitOnTheDarkModulesOfARenderedCrop) {
    const DmSymbol sym = encodeDm(randomUin(31), DmSize::Rect8x32);
    RenderOptions render;
    render.modulePx = 10.6;
    render.rotationDeg = 3.0;
    render.cornerJitterPx = 3.0;
    const RenderedSymbol crop = renderDm(sym, render);
    for (const double offset : {0.0, 1.0}) {  // cell c at pixel 2c, or at 2c + 1
        HeatmapSpec spec;
        // One cell covers two crop pixels, so modules of 10.6 pixels lie 5.3 cells apart, the
        // pitch expected below.
        spec.width = crop.image.cols / 2;
        spec.height = crop.image.rows / 2;
        spec.missingPeaks = 5;
        spec.extraPeaks = 4;
        const SyntheticHeatmap hm = buildHeatmap(sym, cellsFromRendering(crop, 2.0, offset), spec);
        EXPECT_NEAR(hm.pitch, 5.3, 0.3);
        int dark = 0;
        for (bool m : sym.modules) dark += m;
        EXPECT_EQ(static_cast<int>(hm.darkCentres.size()), dark - 5);
        EXPECT_EQ(hm.extras.size(), 4u);

        const auto peaks = localizer::extractPeaks(hm.heatmap, 0, 0.3f, true);
        // An exact count: a lost peak, or two that merged, would fail here.
        EXPECT_EQ(peaks.size(), hm.darkCentres.size() + hm.extras.size());
        for (const cv::Point2f& c : hm.darkCentres) {
            // Maps a cell back to crop pixels: with offset 1, cell (10, 7) is pixel (21, 15).
            const cv::Point2f px = c * 2.f + cv::Point2f(static_cast<float>(offset), static_cast<float>(offset));
            double best = 1e9;
            for (const cv::Point2f& m : crop.moduleCentres) best = std::min(best, cv::norm(m - px));
            EXPECT_LT(best, 1e-3);  // every peak centre is a module centre of the crop
            double nearest = 1e9;
            for (const cv::Point2f& p : peaks) nearest = std::min(nearest, cv::norm(p - c));
            EXPECT_LT(nearest, 0.5);
        }
        // Channel 1 along the finder L, channel 2 along the timing sides.
        const auto finder = localizer::extractPeaks(hm.heatmap, 1, 0.15f, false);
        const auto timing = localizer::extractPeaks(hm.heatmap, 2, 0.2f, false);
        // The L of an 8x32 symbol has 32 + 8 - 1 = 39 modules, so the bound tolerates a few
        // without a peak.
        EXPECT_GE(finder.size(), 32u);
        EXPECT_GE(timing.size(), 16u);
    }
}

TEST(SyntheticHeatmap, BandAndDroppedSide) {
    const DmSymbol sym = encodeDm(randomUin(32), DmSize::Square14x14);
    HeatmapSpec spec;
    spec.bandTop = 30;
    spec.bandBottom = 50;
    spec.dropSide = SymbolSide::Left;
    // The symbol is 14 * 4.5 = 63 cells wide around 38, from 6.5 to 69.5, so the band of rows 30
    // to 49 cuts through it.
    const SyntheticHeatmap hm = buildHeatmap(sym, placeSymbol(14, 14, {38, 38}, 4.5, 0.0), spec);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 76; ++y)
            for (int x = 0; x < 76; ++x)
                if (y < 30 || y >= 50) {
                    // Values are stored by channel, row, then column: channel 1, row 2, column 3
                    // is index (76 + 2) * 76 + 3 = 5931.
                    ASSERT_EQ(hm.heatmap.data[static_cast<size_t>((c * 76 + y) * 76 + x)], 0.f);
                }
    // The bound is 11, between the first column's centre at 8.75 and the second's at 13.25.
    for (const cv::Point2f& p : hm.darkCentres) EXPECT_GT(p.x, 38 - 7 * 4.5 + 4.5);  // no left-column peak
}

}  // namespace
}  // namespace tarvel::testkit
