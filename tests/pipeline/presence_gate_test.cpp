#include "pipeline/presence_gate.h"

#include "kit/surface_frames.h"
#include "pipeline/default_params.h"
#ifdef TARVEL_HAVE_FRAME_SET
#include "frame_set.h"
#endif

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tarvel::pipeline {
namespace {

TEST(PresenceGateTest, Percentile90) {
    EXPECT_FLOAT_EQ(percentile90({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 9.1f);
    EXPECT_FLOAT_EQ(percentile90({4.5f}), 4.5f);
    EXPECT_FLOAT_EQ(percentile90({}), 0.f);
}

TEST(PresenceGateTest, UniformFramesAreNamedByTheirMean) {
    struct Case {
        int level;
        int32_t code;
    } cases[] = {{128, kPresenceEmpty}, {230, kPresenceOverexposed}, {5, kPresenceUnderexposed}};
    for (const auto& c : cases) {
        const auto v = evaluatePresence(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(c.level)), PresenceOptions{});
        EXPECT_EQ(v.code, c.code) << c.level;
        EXPECT_FLOAT_EQ(v.stdP90, 0.f);
        EXPECT_NEAR(v.discMean, c.level, 0.5);
    }
    EXPECT_EQ(evaluatePresence(cv::Mat(), PresenceOptions{}).code, kPresenceEmpty);
}

TEST(PresenceGateTest, TexturedItemOnWhiteBackgroundPasses) {
    cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(240));
    cv::Mat item = frame(cv::Rect(200, 120, 240, 240));
    cv::randu(item, cv::Scalar(20), cv::Scalar(180));
    const auto v = evaluatePresence(frame, PresenceOptions{});
    EXPECT_EQ(v.code, kPresencePass);
    EXPECT_NEAR(v.roi.x, 200, 8);
    EXPECT_NEAR(v.roi.width, 240, 8);
    EXPECT_GT(v.tilesUsed, 0);
}

TEST(PresenceGateTest, DegenerateTilingMeasuresNothing) {
    cv::Mat frame(480, 640, CV_8UC1);
    cv::randu(frame, cv::Scalar(20), cv::Scalar(180));
    struct Case {
        int grid;
        int tile;
    } cases[] = {{192, 400}, {192, 0}, {0, 24}, {192, -3}};
    for (const auto& c : cases) {
        PresenceOptions o;
        o.grid = c.grid;
        o.tile = c.tile;
        const auto v = evaluatePresence(frame, o);
        EXPECT_EQ(v.tilesUsed, 0) << c.grid << "/" << c.tile;
        EXPECT_EQ(v.code, kPresenceEmpty) << c.grid << "/" << c.tile;  // mean ~100: neither bright nor dark
    }
}

TEST(PresenceGateTest, TinyFramesGetAVerdict) {
    // Below four pixels a side the quarter-size view for the ring search has no pixels at all.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 3), cv::Size(2, 40), cv::Size(40, 3), cv::Size(5, 6)}) {
        const cv::Mat frame(size, CV_8UC3, cv::Scalar::all(128));
        PresenceVerdict v;
        ASSERT_NO_THROW(v = evaluatePresence(frame, PresenceOptions{})) << size;
        EXPECT_EQ(v.code, kPresenceEmpty) << size;
        EXPECT_FALSE(v.circleUsed) << size;
        EXPECT_EQ(v.roi, cv::Rect(0, 0, size.width, size.height)) << size;
    }
}

// Grey blocks of `kBlock` x `kBlock` pixels with levels drawn from [lo, hi).
template <int kBlock>
cv::Mat blockTexture(cv::Size size, int lo, int hi) {
    cv::Mat small(size.height / kBlock + 1, size.width / kBlock + 1, CV_8UC1);
    cv::randu(small, cv::Scalar(lo), cv::Scalar(hi));
    cv::Mat big;
    cv::resize(small, big, cv::Size(small.cols * kBlock, small.rows * kBlock), 0, 0, cv::INTER_NEAREST);
    return big(cv::Rect(cv::Point(0, 0), size)).clone();
}

// A microscope view of a round item at the camera's 1280x720: a darker disc (flat, or marked all
// over in 4 px cells) inside a brighter rim, on a surround that is flat or coarsely textured.
cv::Mat roundItemFrame(bool texturedSurround, bool texturedDisc) {
    cv::setRNGSeed(7);
    const cv::Size size(1280, 720);
    const cv::Point centre(640, 360);
    cv::Mat frame = texturedSurround ? blockTexture<16>(size, 60, 190) : cv::Mat(size, CV_8UC1, cv::Scalar(185));
    cv::circle(frame, centre, 330, cv::Scalar(190), -1, cv::LINE_AA);
    cv::Mat disc = cv::Mat::zeros(size, CV_8UC1);
    cv::circle(disc, centre, 280, cv::Scalar(255), -1);
    const cv::Mat inside = texturedDisc ? blockTexture<4>(size, 30, 150) : cv::Mat(size, CV_8UC1, cv::Scalar(90));
    inside.copyTo(frame, disc);
    return frame;
}

// The region search labels the mask by its own runs; the box must be the one OpenCV's labelling
// gives, ties between two largest regions included (OpenCV's order decides those).
TEST(PresenceGateTest, RegionSearchFindsTheBoxOfOpenCvsLabelling) {
    cv::RNG rng(11);
    for (int i = 0; i < 200; ++i) {
        // Each quarter-size pixel is a 4x4 block, so the search image is exactly `small`.
        cv::Mat small(20 + rng.uniform(0, 60), 20 + rng.uniform(0, 60), CV_8UC1, cv::Scalar(250));
        const int blobs = rng.uniform(1, 6);
        for (int b = 0; b < blobs; ++b) {
            const cv::Point c(rng.uniform(0, small.cols), rng.uniform(0, small.rows));
            if (i % 4 == 0) cv::rectangle(small, c, c + cv::Point(9, 9), cv::Scalar(90), -1);  // equal areas: ties
            else cv::ellipse(small, c, cv::Size(rng.uniform(2, 20), rng.uniform(2, 20)), rng.uniform(0, 180), 0, 360, cv::Scalar(90), -1);
        }
        if (i % 3 == 0) cv::line(small, {0, rng.uniform(0, small.rows)}, {small.cols, rng.uniform(0, small.rows)}, cv::Scalar(250), 2);
        cv::Mat grey;
        cv::resize(small, grey, small.size() * 4, 0, 0, cv::INTER_NEAREST);

        cv::Mat m = small < 200;
        cv::morphologyEx(m, m, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
        cv::Rect expected(0, 0, grey.cols, grey.rows);
        if (n > 1) {
            int best = 1;
            for (int k = 2; k < n; ++k)
                if (stats.at<int>(k, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = k;
            const cv::Rect r(stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
                             stats.at<int>(best, cv::CC_STAT_WIDTH), stats.at<int>(best, cv::CC_STAT_HEIGHT));
            if (r.width >= 8 && r.height >= 8) expected = cv::Rect(r.x * 4, r.y * 4, r.width * 4, r.height * 4);
        }
        EXPECT_EQ(findNonWhiteRegion(grey, 200), expected) << i;
    }
}

TEST(PresenceGateTest, DiscOnAFlatSurroundIsMeasuredAlone) {
    PresenceOptions noDisc;
    noDisc.circleEnabled = false;
    struct Case {
        bool texturedDisc;
        int32_t code;
    } cases[] = {{false, kPresenceEmpty}, {true, kPresencePass}};
    for (const auto& c : cases) {
        const cv::Mat frame = roundItemFrame(false, c.texturedDisc);
        PresenceTrace trace;
        const auto v = evaluatePresence(frame, PresenceOptions{}, &trace);
        const auto whole = evaluatePresence(frame, noDisc);
        ASSERT_TRUE(trace.circleSearched) << c.texturedDisc;
        ASSERT_GT(trace.circle.r, 0.f) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.x, 640, 32) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.y, 360, 32) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.r, 280, 40) << c.texturedDisc;
        EXPECT_LT(trace.outsideP90, PresenceOptions{}.outsideMaxP90) << c.texturedDisc;
        EXPECT_TRUE(v.circleUsed) << c.texturedDisc;
        EXPECT_GT(v.tilesUsed, 0) << c.texturedDisc;
        EXPECT_LT(v.tilesUsed, whole.tilesUsed / 2) << c.texturedDisc;  // only tiles inside the disc
        EXPECT_EQ(static_cast<size_t>(v.tilesUsed), trace.tiles.size()) << c.texturedDisc;
        EXPECT_NEAR(v.discMean, 90, 6) << c.texturedDisc;
        EXPECT_EQ(v.code, c.code) << c.texturedDisc;
        if (!c.texturedDisc) {
            // The rim's edges are not the item's texture: measured over the whole frame they pass it.
            EXPECT_FLOAT_EQ(v.stdP90, 0.f);
            EXPECT_EQ(whole.code, kPresencePass);
        }
    }
}

TEST(PresenceGateTest, DiscOnATexturedSurroundFallsBackToTheWholeFrame) {
    PresenceTrace trace;
    PresenceOptions noDisc;
    noDisc.circleEnabled = false;
    const cv::Mat frame = roundItemFrame(true, false);
    const auto v = evaluatePresence(frame, PresenceOptions{}, &trace);
    ASSERT_GT(trace.circle.r, 0.f);
    EXPECT_GE(trace.outsideP90, PresenceOptions{}.outsideMaxP90);
    EXPECT_FALSE(v.circleUsed);
    EXPECT_EQ(v.tilesUsed, evaluatePresence(frame, noDisc).tilesUsed);
    EXPECT_EQ(v.code, kPresencePass);
}

// The measure is the deviation of the most textured tile of the view that samples the frame one
// row and one pixel pair in four (the pair averaged), tiles of 8 view pixels stepping by 4:
// computed here the plain way.
float directMeasure(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Mat view(grey.rows / 4, grey.cols / 4, CV_8UC1);
    for (int y = 0; y < view.rows; ++y)
        for (int x = 0; x < view.cols; ++x)
            view.at<uint8_t>(y, x) = static_cast<uint8_t>((grey.at<uint8_t>(4 * y, 4 * x) + grey.at<uint8_t>(4 * y, 4 * x + 1) + 1) / 2);
    float best = 0.f;
    for (int y = 0; y + 8 <= view.rows / 4 * 4; y += 4)
        for (int x = 0; x + 8 <= view.cols / 4 * 4; x += 4) {
            cv::Scalar mean, sd;
            cv::meanStdDev(view(cv::Rect(x, y, 8, 8)), mean, sd);
            best = std::max(best, static_cast<float>(sd[0]));
        }
    return best;
}

TEST(PresenceGateTest, MeasureIsTheMostTexturedTileOfTheSampledView) {
    PresenceOptions noDisc;
    noDisc.circleEnabled = false;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const cv::Mat frame = testkit::metalFrame(testkit::MetalKind::Smooth, seed != 2, seed);
        PresenceTrace trace;
        const auto v = evaluatePresence(frame, noDisc, &trace);
        EXPECT_EQ(trace.factor, 4);
        EXPECT_EQ(trace.viewSize, cv::Size(320, 180));
        EXPECT_EQ(v.tilesUsed, 79 * 44);
        EXPECT_NEAR(v.stdP90, directMeasure(frame), 1e-3) << seed;
        // A width whose blocks do not fill the last vector: 250 view pixels, 62 blocks (measured
        // whole, whatever is bright in this corner of the metal).
        const cv::Mat narrower = frame(cv::Rect(0, 0, 1000, 600)).clone();
        PresenceOptions whole = noDisc;
        whole.whiteLevel = 256;
        const auto n = evaluatePresence(narrower, whole, &trace);
        EXPECT_EQ(trace.viewSize, cv::Size(250, 150));
        EXPECT_EQ(n.tilesUsed, 61 * 36);
        EXPECT_NEAR(n.stdP90, directMeasure(narrower), 1e-3) << seed;
    }
}

// What the gate was mended for: a small marked spot on smooth, evenly lit metal is an item in view.
// The former measure (the 90th percentile of 64 tiles of a 192x192 view, threshold 22) followed the
// metal around the spot and called such a frame "empty"; a deployment that sets those values still
// gets that gate.
TEST(PresenceGateTest, SmallMarkedSpotOnSmoothMetalPasses) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(110, 150, 170));  // polished gold, evenly lit
    cv::setRNGSeed(11);
    cv::Mat noise(frame.size(), CV_16SC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(3));
    cv::add(frame, noise, frame, cv::noArray(), CV_8UC3);
    // A 14x14 symbol's worth of 3 px modules with a one-module margin: light marks adding 40 levels.
    cv::Mat marks(16, 16, CV_8UC1);
    cv::randu(marks, 0, 2);
    marks *= 40;
    cv::resize(marks, marks, cv::Size(48, 48), 0, 0, cv::INTER_NEAREST);
    cv::Mat marksBgr;
    cv::cvtColor(marks, marksBgr, cv::COLOR_GRAY2BGR);
    cv::Mat spot = frame(cv::Rect(700, 330, 48, 48));
    spot += marksBgr;
    cv::GaussianBlur(spot, spot, cv::Size(0, 0), 0.8);

    const auto v = evaluatePresence(frame, readPresenceOptions(defaultPipelineParams()));
    EXPECT_EQ(v.code, kPresencePass) << v.stdP90;
    PresenceOptions former;
    former.grid = 192;
    former.tile = 24;
    former.minStdP90 = 22.f;
    const auto old = evaluatePresence(frame, former);
    EXPECT_EQ(old.code, kPresenceEmpty) << old.stdP90;
}

// The default options as the application reads them, on generated frames of both sides: every flat
// frame (empty stage, blown out, nearly black, with vignetting, defocus, noise and JPEG) is turned
// away under its own verdict, and every frame with a symbol passes, on smooth polished metal and
// with light marks as well.
TEST(PresenceGateTest, DefaultsTurnAwayFlatFramesAndPassEverySymbol) {
    const PresenceOptions defaults = readPresenceOptions(defaultPipelineParams());
    EXPECT_FLOAT_EQ(defaults.minStdP90, PresenceOptions{}.minStdP90);
    EXPECT_EQ(defaults.grid, PresenceOptions{}.grid);
    EXPECT_EQ(defaults.tile, PresenceOptions{}.tile);
    using testkit::FlatKind;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        for (const FlatKind kind : {FlatKind::EmptyStage, FlatKind::BlownOut, FlatKind::NearlyBlack}) {
            const auto v = evaluatePresence(testkit::flatFrame(kind, seed), defaults);
            SCOPED_TRACE(testing::Message() << "flat kind " << static_cast<int>(kind) << " seed " << seed << " measure " << v.stdP90);
            switch (kind) {
                case FlatKind::EmptyStage: EXPECT_EQ(v.code, kPresenceEmpty); break;
                case FlatKind::NearlyBlack: EXPECT_EQ(v.code, kPresenceUnderexposed); break;
                // A vignetted blown-out frame has a darker rim, which the gate may measure alone.
                case FlatKind::BlownOut: EXPECT_TRUE(v.code == kPresenceOverexposed || v.code == kPresenceEmpty); break;
            }
        }
    }
    auto expectPass = [&](const cv::Mat& frame, const std::string& what) {
        const auto v = evaluatePresence(frame, defaults);
        EXPECT_EQ(v.code, kPresencePass) << what << " measure " << v.stdP90;
    };
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        expectPass(testkit::metalFrame(testkit::MetalKind::Smooth, true, seed), "smooth metal, symbol, seed " + std::to_string(seed));
        expectPass(testkit::metalFrame(testkit::MetalKind::Textured, true, seed), "textured metal, symbol, seed " + std::to_string(seed));
    }
#ifdef TARVEL_HAVE_FRAME_SET
    for (const bench::FrameCase c : {bench::FrameCase::Common, bench::FrameCase::LightOnDark, bench::FrameCase::DotPeen,
                                     bench::FrameCase::SmallFaint}) {
        bench::FrameSetOptions set;
        set.seed = 4242;
        set.frameCase = c;
        for (int i = 0; i < 4; ++i)
            expectPass(bench::generateFrame(set, i).image, std::string(bench::frameCaseName(c)) + " frame " + std::to_string(i));
    }
#endif
}

TEST(PresenceGateTest, OptionsReadTheirKeys) {
    const auto o = readPresenceOptions(nlohmann::json{{"presence_tile", 12}, {"presence_min_std_p90", 5}});
    EXPECT_EQ(o.tile, 12);
    EXPECT_FLOAT_EQ(o.minStdP90, 5.f);
    EXPECT_EQ(o.grid, 320);
    EXPECT_THROW(readPresenceOptions(nlohmann::json{{"presence_tile", "big"}}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace tarvel::pipeline
