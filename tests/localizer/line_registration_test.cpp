#include "localizer/line_probe.h"
#include "localizer/registration.h"

#include "engines/heatmap_peaks.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tarvel::localizer {
namespace {

using testkit::DmSize;

struct Scene {
    testkit::DmSymbol symbol;
    testkit::SyntheticHeatmap hm;
    std::vector<cv::Point2f> peaks;
};

// A symbol placed in the constellation map of its field: 76 x 76 cells for a square crop,
// 180 x 180 with the 76-row band for a rectangular one.
Scene scene(DmSize size, uint32_t seed, double rotationDeg, double jitter, int missing, int extra) {
    Scene s;
    const bool square = size == DmSize::Square14x14;
    s.symbol = testkit::encodeDm(testkit::randomUin(seed), size);
    testkit::HeatmapSpec spec;
    spec.missingPeaks = missing;
    spec.extraPeaks = extra;
    spec.extrasInside = true;
    spec.seed = seed;
    cv::Point2d centre;
    double pitch;
    if (square) {
        spec.width = spec.height = 76;
        centre = {38, 38};
        pitch = 4.6;
    } else {
        spec.width = spec.height = 180;
        spec.bandTop = 52;
        spec.bandBottom = 128;
        centre = {90, 90};
        pitch = 5.0;
    }
    const cv::Matx33d H = testkit::placeSymbol(s.symbol.rows, s.symbol.cols, centre, pitch, rotationDeg, jitter, seed);
    s.hm = testkit::buildHeatmap(s.symbol, H, spec);
    s.peaks = extractPeaks(s.hm.heatmap, 0, 0.3f, false);
    return s;
}

// Worst corner distance from the truth in module pitches, and which truth corner (TL, TR, BR, BL)
// each returned corner is.
double cornerError(const Scene& s, const RegisterLinesResult& res, std::array<int, 4>& match) {
    double worst = 0.0;
    for (size_t k = 0; k < 4; ++k) {
        double best = 1e30;
        for (int t = 0; t < 4; ++t) {
            const double d = cv::norm(s.hm.outline[static_cast<size_t>(t)] - res.quad[k]);
            if (d < best) {
                best = d;
                match[k] = t;
            }
        }
        worst = std::max(worst, best / s.hm.pitch);
    }
    return worst;
}

TEST(RegisterLines, FindsOutlineCornerAndCountsUnderDistortion) {
    // Rotation (square symbols turn freely; rectangular ones stay near 0 or 180 in the aligned
    // crop), perspective, and dark modules missing or spurious peaks inside the symbol.
    int cases = 0;
    for (const DmSize size : {DmSize::Square14x14, DmSize::Rect8x32})
        for (const int missing : {0, 4, 8})
            for (const int extra : {0, 3, 6})
                for (uint32_t seed = 1; seed <= 8; ++seed) {
                    const bool square = size == DmSize::Square14x14;
                    const double rot = square ? (seed * 47) % 360 : (seed % 2 ? 180.0 : 0.0) + (seed % 7) - 3.0;
                    const Scene s = scene(size, seed, rot, seed % 3 == 0 ? 2.0 : 0.5, missing, extra);
                    SCOPED_TRACE(testing::Message() << (square ? "14x14" : "8x32") << " seed " << seed << " rot " << rot
                                                    << " missing " << missing << " extra " << extra);
                    RegisterLinesResult res;
                    RegistrationDebug dbg;
                    RegistrationDiagnostics diag;
                    registerLines(res, s.peaks, square ? 14 : 8, square ? 14 : 32, s.hm.heatmap, &dbg, nullptr, &diag);
                    ASSERT_TRUE(res.ok) << regFailName(dbg.reason);
                    std::array<int, 4> match{};
                    EXPECT_LT(cornerError(s, res, match), 1.0);
                    ASSERT_GE(res.lCorner, 0);
                    EXPECT_EQ(match[static_cast<size_t>(res.lCorner)], 3);  // outer bottom-left of the upright symbol
                    // Truth corners 0-1 and 3-2 lie along the columns.
                    const bool alongCols = match[0] + match[1] == 1 || match[0] + match[1] == 5;
                    EXPECT_EQ(res.cols, alongCols ? s.symbol.cols : s.symbol.rows);
                    EXPECT_EQ(res.rows, alongCols ? s.symbol.rows : s.symbol.cols);
                    EXPECT_TRUE(diag.lConfirmed);
                    EXPECT_EQ(dbg.reason, kRegFailNone);
                    ++cases;
                }
    EXPECT_EQ(cases, 144);
}

TEST(RegisterLines, QuarterTurnOfARectangleSwapsTheCounts) {
    for (const double rot : {0.0, 90.0}) {
        Scene s = scene(DmSize::Rect8x32, 3, rot, 0.0, 0, 0);
        if (rot == 90.0) {
            // Upright in a square map large enough for the turned symbol.
            testkit::HeatmapSpec spec;
            spec.width = spec.height = 180;
            s.hm = testkit::buildHeatmap(s.symbol, testkit::placeSymbol(8, 32, {90, 90}, 5.0, rot), spec);
            s.peaks = extractPeaks(s.hm.heatmap, 0, 0.3f, false);
        }
        RegisterLinesResult res;
        registerLines(res, s.peaks, 8, 32, s.hm.heatmap);
        ASSERT_TRUE(res.ok);
        EXPECT_EQ(res.cols, rot == 0.0 ? 32 : 8);
        EXPECT_EQ(res.rows, rot == 0.0 ? 8 : 32);
    }
}

TEST(RegisterLines, FailureReasonsComeFromTheirCause) {
    const Scene s = scene(DmSize::Square14x14, 2, 0.0, 0.0, 0, 0);
    RegisterLinesResult res;
    RegistrationDebug dbg;

    // Too few peaks: not applicable, whatever the rest.
    std::vector<cv::Point2f> seven(s.peaks.begin(), s.peaks.begin() + 7);
    registerLines(res, seven, 14, 14, s.hm.heatmap, &dbg);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(dbg.reason, kRegFailNotApplicable);
    EXPECT_EQ(dbg.peaksIn, 7);
    EXPECT_EQ(dbg.peaksUsed, 7);
    registerLines(res, {}, 14, 14, s.hm.heatmap, &dbg);
    EXPECT_EQ(dbg.reason, kRegFailNotApplicable);
    EXPECT_EQ(dbg.peaksIn, 0);

    // Non-finite peaks are not counted: eight peaks of which one is NaN is still too few.
    std::vector<cv::Point2f> withNan(s.peaks.begin(), s.peaks.begin() + 8);
    withNan[3].x = std::numeric_limits<float>::quiet_NaN();
    registerLines(res, withNan, 14, 14, s.hm.heatmap, &dbg);
    EXPECT_EQ(dbg.reason, kRegFailNotApplicable);
    EXPECT_EQ(dbg.peaksIn, 8);
    EXPECT_EQ(dbg.peaksUsed, 7);

    // All peaks in one place: no spacing.
    registerLines(res, std::vector<cv::Point2f>(9, cv::Point2f(20, 20)), 14, 14, s.hm.heatmap, &dbg);
    EXPECT_EQ(dbg.reason, kRegFailFewPeaks);

    // A lone peak far from the symbol widens the peaks' rectangle; on a one-channel map nothing
    // restores the side it pulled away, which then has no line.
    std::vector<cv::Point2f> pulled = s.peaks;
    pulled.emplace_back(38.f, 75.5f);
    localizer::Heatmap oneChannel = s.hm.heatmap;
    oneChannel.channels = 1;
    oneChannel.data.resize(static_cast<size_t>(oneChannel.width * oneChannel.height));
    registerLines(res, pulled, 14, 14, oneChannel, &dbg);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(dbg.reason, kRegFailBadSeed) << " bands " << dbg.sides[0].bandCount << ","
                        << dbg.sides[1].bandCount << "," << dbg.sides[2].bandCount << "," << dbg.sides[3].bandCount << " rect " << dbg.sides[0].rectAngleDeg << " " << dbg.sides[0].rectLength;
    ASSERT_GE(dbg.reasonDetail, 0);
    EXPECT_EQ(dbg.sides[static_cast<size_t>(dbg.reasonDetail)].status, 2);  // one peak in its band
    EXPECT_EQ(res.lCorner, -1);
    EXPECT_EQ(res.rows, 0);
}

TEST(RegisterLines, SpuriousPeakBeyondATimingSideIsRecoveredFromTheTimingChannel) {
    // One spurious peak two modules beyond the right timing column: the right side of the peaks'
    // rectangle then runs through it alone, and the timing channel gives the side back.
    Scene s;
    s.symbol = testkit::encodeDm(testkit::randomUin(4), DmSize::Rect8x32);
    testkit::HeatmapSpec spec;
    spec.width = spec.height = 180;
    spec.bandTop = 52;
    spec.bandBottom = 128;
    spec.extraAt = {{33.5, 4.0}};
    s.hm = testkit::buildHeatmap(s.symbol, testkit::placeSymbol(8, 32, {85, 90}, 5.0, 0.0), spec);
    s.peaks = extractPeaks(s.hm.heatmap, 0, 0.3f, false);
    RegisterLinesResult res;
    RegistrationDebug dbg;
    registerLines(res, s.peaks, 8, 32, s.hm.heatmap, &dbg);
    ASSERT_TRUE(res.ok) << regFailName(dbg.reason) << " probe " << dbg.probeStatus << " side " << dbg.probeSide
                        << " detail " << dbg.reasonDetail << " bands " << dbg.sides[0].bandCount << ","
                        << dbg.sides[1].bandCount << "," << dbg.sides[2].bandCount << "," << dbg.sides[3].bandCount
                        << " L " << dbg.firstLSide << dbg.secondLSide;
    EXPECT_TRUE(dbg.probeTried);
    EXPECT_EQ(dbg.probeStatus, 8);
    ASSERT_GE(dbg.probeSide, 0);
    EXPECT_EQ(dbg.sides[static_cast<size_t>(dbg.probeSide)].role, 2);
    std::array<int, 4> match{};
    EXPECT_LT(cornerError(s, res, match), 1.0);
    EXPECT_EQ(match[static_cast<size_t>(res.lCorner)], 3);
}

TEST(RegisterLines, KeepsTheStrongestPeaksAboveTheCap) {
    const Scene s = scene(DmSize::Square14x14, 6, 0.0, 0.0, 0, 0);
    // Pad with weak spurious peaks on zero heat far from the symbol: they are dropped first.
    std::vector<cv::Point2f> many = s.peaks;
    for (int i = 0; many.size() < 1201; ++i) many.emplace_back(0.f, static_cast<float>(i % 3));
    RegisterLinesResult res;
    RegistrationDebug dbg;
    registerLines(res, many, 14, 14, s.hm.heatmap, &dbg);
    EXPECT_EQ(dbg.peaksIn, 1201);
    EXPECT_EQ(dbg.peaksUsed, 1200);
}

TEST(RegisterLines, OneChannelMapsPickTheLByFill) {
    // Only channel 0: the two adjacent sides with the most peaks per module are the L.
    const Scene s = scene(DmSize::Rect8x32, 5, 0.0, 0.0, 0, 0);
    localizer::Heatmap oneChannel = s.hm.heatmap;
    oneChannel.channels = 1;
    oneChannel.data.resize(static_cast<size_t>(oneChannel.width * oneChannel.height));
    RegisterLinesResult res;
    RegistrationDebug dbg;
    registerLines(res, s.peaks, 8, 32, oneChannel, &dbg);
    ASSERT_TRUE(res.ok) << regFailName(dbg.reason);
    const auto& a = dbg.sides[static_cast<size_t>(dbg.firstLSide)];
    const auto& b = dbg.sides[static_cast<size_t>(dbg.secondLSide)];
    for (int k = 0; k < 4; ++k) {
        if (k == dbg.firstLSide || k == dbg.secondLSide) continue;
        EXPECT_LT(dbg.sides[static_cast<size_t>(k)].fill, std::min(a.fill, b.fill));
        EXPECT_FALSE(dbg.sides[static_cast<size_t>(k)].refined);  // no line channels to refine on
    }
    EXPECT_FALSE(dbg.probeTried);
}

TEST(RegisterLines, SidePitchKeepsHalfPitchesOfTheSolidSides) {
    const Scene s = scene(DmSize::Rect8x32, 7, 1.0, 0.0, 0, 0);
    RegisterLinesOptions opt;
    opt.sidePitch = 1;
    RegisterLinesResult res;
    RegistrationDebug dbg;
    registerLines(res, s.peaks, 8, 32, s.hm.heatmap, &dbg, &opt);
    ASSERT_TRUE(res.ok);
    for (int k = 0; k < 4; ++k) {
        const auto& side = dbg.sides[static_cast<size_t>(k)];
        if (side.role == 2) {
            EXPECT_NEAR(side.alongPitch, 2.0 * s.hm.pitch, 0.6);  // every second module
        } else if (side.role == 1) {
            EXPECT_NEAR(side.alongPitch, s.hm.pitch, 0.3);
        }
    }
    EXPECT_NEAR(dbg.halfPitch, s.hm.pitch / 2.0, 0.3);
    std::array<int, 4> match{};
    EXPECT_LT(cornerError(s, res, match), 1.0);
}

TEST(RegisterLines, FarShortSideTakesTheShortFinderDirection) {
    const Scene s = scene(DmSize::Rect8x32, 8, 2.0, 1.5, 0, 0);
    RegisterLinesOptions opt;
    opt.farShortDir = 1;
    opt.scaleX = opt.scaleY = 2.f;
    RegisterLinesResult res;
    RegistrationDebug dbg;
    registerLines(res, s.peaks, 8, 32, s.hm.heatmap, &dbg, &opt);
    ASSERT_TRUE(res.ok);
    ASSERT_GE(dbg.farSide, 0);
    EXPECT_EQ(dbg.farAction, 1);
    EXPECT_TRUE(dbg.farDone);
    const int shortL = (dbg.farSide + 2) % 4;
    EXPECT_TRUE(shortL == dbg.firstLSide || shortL == dbg.secondLSide);
    EXPECT_EQ(dbg.sides[static_cast<size_t>(dbg.farSide)].role, 2);

    // A gate wider than the deviation leaves the side alone.
    opt.pooledGateDeg = 90.f;
    registerLines(res, s.peaks, 8, 32, s.hm.heatmap, &dbg, &opt);
    EXPECT_TRUE(dbg.farAngleKnown);
    EXPECT_FALSE(dbg.farDone);
    EXPECT_EQ(dbg.farAction, 0);
}

TEST(RegisterLines, ClearedRecords) {
    RegisterLinesResult res;
    res.ok = true;
    res.lCorner = 2;
    RegistrationDebug dbg;
    dbg.reasonDetail = 5;
    registerLines(res, {}, 14, 14, localizer::Heatmap{}, &dbg);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.lCorner, -1);
    EXPECT_EQ(res.quad[2], cv::Point2f(0, 0));
    EXPECT_EQ(dbg.reasonDetail, -1);
    EXPECT_EQ(dbg.firstLSide, -1);
    EXPECT_EQ(dbg.timingCorner, -1);
    EXPECT_EQ(dbg.probeSide, -1);
    EXPECT_EQ(dbg.farSide, -1);
    EXPECT_FLOAT_EQ(dbg.timingRatio, 1.f);
}

TEST(RegFailName, Texts) {
    const std::pair<int32_t, const char*> table[] = {{0, "none"},        {1, "not_applicable"}, {2, "few_peaks"},
                                                     {3, "bad_seed"},    {4, "index"},          {5, "resid"},
                                                     {6, "pattern"},     {7, "ambiguous"},      {8, "jump"},
                                                     {9, "?"},           {-1, "?"}};
    for (const auto& [v, text] : table) EXPECT_STREQ(regFailName(v), text) << v;
}

TEST(QuadGeometry, OrderAndExpand) {
    const std::array<cv::Point2f, 4> square{cv::Point2f(10, 10), cv::Point2f(20, 10), cv::Point2f(20, 20),
                                            cv::Point2f(10, 20)};
    const std::array<cv::Point2f, 4> shuffled{square[2], square[0], square[3], square[1]};
    EXPECT_EQ(orderQuadCorners(shuffled), square);  // top-left first, then clockwise on the image
    const auto grown = expandQuad(square, 1.f, 2.f);
    EXPECT_EQ(grown[0], cv::Point2f(9, 8));
    EXPECT_EQ(grown[1], cv::Point2f(21, 8));
    EXPECT_EQ(grown[2], cv::Point2f(21, 22));
    EXPECT_EQ(grown[3], cv::Point2f(9, 22));
}

TEST(SummarizeRegistration, CropPixelMeasures) {
    RegistrationSummary sum;
    RegistrationDiagnostics diag;
    const CropGeometry geo{2.f, 360.f, 360.f, 180.f};  // x twice as many pixels per cell as y
    summarizeRegistration(sum, diag, geo);
    EXPECT_FALSE(sum.valid);
    EXPECT_EQ(sum.longSide, -1);
    EXPECT_EQ(sum.shortSide, -1);

    diag.lConfirmed = true;
    diag.first = {2, true, cv::Point2f(1, 0), 150.f, cv::Point2f(1, 0), 160.f};
    diag.second = {3, false, cv::Point2f(), 0.f, cv::Point2f(0, 1), 40.f};
    diag.axisU = {1, 0};
    diag.axisV = {0, 1};
    diag.axisPitchU = 5.f;
    diag.axisPitchV = 5.f;
    summarizeRegistration(sum, diag, geo);
    EXPECT_TRUE(sum.valid);
    EXPECT_EQ(sum.longSide, 2);
    EXPECT_EQ(sum.shortSide, 3);
    EXPECT_FLOAT_EQ(sum.longLength, 320.f);
    EXPECT_FLOAT_EQ(sum.shortLength, 40.f);
    EXPECT_TRUE(sum.longFitted);
    EXPECT_FALSE(sum.shortFitted);
    EXPECT_FLOAT_EQ(sum.longSpan, 300.f);
    EXPECT_FLOAT_EQ(sum.longAngleDeg, 0.f);
    EXPECT_FLOAT_EQ(sum.longPitch, 10.f);
    EXPECT_FLOAT_EQ(sum.shortPitch, 5.f);

    // A geometry without a frame side gives nothing rather than infinite measures.
    summarizeRegistration(sum, diag, CropGeometry{2.f, 0.f, 360.f, 360.f});
    EXPECT_FALSE(sum.valid);
}

// One channel with a vertical line of strength `v` at column `x` over rows 10..50 of a 64 x 64 map.
std::vector<float> lineMap(std::initializer_list<std::pair<int, float>> lines) {
    std::vector<float> m(64 * 64, 0.f);
    for (const auto& [x, v] : lines)
        for (int y = 10; y <= 50; ++y) m[static_cast<size_t>(y * 64 + x)] = v;
    return m;
}

TEST(ProbeLine, Statuses) {
    LineProbeResult r;
    const cv::Point2f down(0, 1);
    // Pitch 2 gives offsets -5..5 around the start column 30.
    auto probe = [&](const std::vector<float>& m, float x) { probeLine(r, m.data(), 64, 64, {x, 30}, down, 40.f, 2.f); };

    probe(lineMap({{32, 0.9f}}), 30.f);
    EXPECT_EQ(r.status, kProbeFound);
    // The normal of (0, 1) points to -x; offsets -3..-1 all see the line through their 3 x 3
    // window, and the first of equal scores wins.
    EXPECT_FLOAT_EQ(r.offset, -3.f);
    EXPECT_NEAR(r.point.x, 33.f, 1e-4);
    EXPECT_TRUE(r.lineChecked);
    EXPECT_GT(r.end - r.start, 35.f);

    probe(lineMap({}), 30.f);
    EXPECT_EQ(r.status, kProbeWeak);
    EXPECT_TRUE(r.scanned);

    probe(lineMap({{25, 0.9f}, {35, 0.9f}}), 30.f);
    EXPECT_EQ(r.status, kProbeNotDistinct);

    probe(lineMap({{34, 0.9f}}), 30.f);  // offset -4 = -(K - 1)
    EXPECT_EQ(r.status, kProbeAtEdge);

    const std::vector<float> m = lineMap({{32, 0.9f}});
    probeLine(r, m.data(), 64, 64, {std::nanf(""), 30}, down, 40.f, 2.f);
    EXPECT_EQ(r.status, kProbeUnusable);
    probeLine(r, m.data(), 64, 64, {30, 30}, down, 1.f, 2.f);
    EXPECT_EQ(r.status, kProbeUnusable);
    probeLine(r, m.data(), 64, 64, {1000, 30}, down, 40.f, 2.f);
    EXPECT_EQ(r.status, kProbeUnusable);
    probeLine(r, m.data(), 64, 64, {30, 30}, {0.1f, 0.2f}, 40.f, 2.f);  // normalised, so usable
    EXPECT_NE(r.status, kProbeUnusable);
    probeLine(r, m.data(), 64, 64, {30, 30}, {0.f, 0.f}, 40.f, 2.f);
    EXPECT_EQ(r.status, kProbeUnusable);
}

TEST(BoxMean, ClipsAndRejects) {
    std::vector<float> m(4 * 4, 1.f);
    m[0] = 5.f;
    EXPECT_FLOAT_EQ(boxMean(m.data(), 4, 4, 0.f, 0.f, 1), (5.f + 3.f) / 4.f);  // 2 x 2 window at the corner
    EXPECT_FLOAT_EQ(boxMean(m.data(), 4, 4, 10.f, 10.f, 1), 0.f);
    EXPECT_FLOAT_EQ(boxMean(m.data(), 4, 4, std::numeric_limits<float>::infinity(), 1.f, 1), 0.f);
    EXPECT_FLOAT_EQ(boxMean(m.data(), 4, 4, 3e38f, 1.f, 1), 0.f);
}

}  // namespace
}  // namespace tarvel::localizer
