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

// Grey blocks of 8 x 8 pixels with levels drawn from [lo, hi): texture coarse enough to survive the
// downscale to the measuring grid.
cv::Mat blockTexture(cv::Size size, int lo, int hi) {
    cv::Mat small(size.height / 8 + 1, size.width / 8 + 1, CV_8UC1);
    cv::randu(small, cv::Scalar(lo), cv::Scalar(hi));
    cv::Mat big;
    cv::resize(small, big, cv::Size(small.cols * 8, small.rows * 8), 0, 0, cv::INTER_NEAREST);
    return big(cv::Rect(cv::Point(0, 0), size)).clone();
}

// A microscope view of a round item: a darker disc (flat or textured) inside a brighter rim, on a
// surround that is flat or textured.
cv::Mat roundItemFrame(bool texturedSurround, bool texturedDisc) {
    cv::setRNGSeed(7);
    const cv::Size size(640, 480);
    const cv::Point centre(320, 240);
    cv::Mat frame = texturedSurround ? blockTexture(size, 60, 190) : cv::Mat(size, CV_8UC1, cv::Scalar(185));
    cv::circle(frame, centre, 180, cv::Scalar(190), -1, cv::LINE_AA);
    cv::Mat disc = cv::Mat::zeros(size, CV_8UC1);
    cv::circle(disc, centre, 150, cv::Scalar(255), -1);
    const cv::Mat inside = texturedDisc ? blockTexture(size, 30, 150) : cv::Mat(size, CV_8UC1, cv::Scalar(90));
    inside.copyTo(frame, disc);
    return frame;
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
        ASSERT_TRUE(trace.circleSearched) << c.texturedDisc;
        ASSERT_GT(trace.circle.r, 0.f) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.x * 4, 320, 12) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.y * 4, 240, 12) << c.texturedDisc;
        EXPECT_NEAR(trace.circle.r * 4, 150, 16) << c.texturedDisc;
        EXPECT_LT(trace.outsideP90, 22.f) << c.texturedDisc;
        EXPECT_TRUE(v.circleUsed) << c.texturedDisc;
        EXPECT_GT(v.tilesUsed, 0) << c.texturedDisc;
        EXPECT_LT(v.tilesUsed, 16) << c.texturedDisc;  // only tiles inside the disc
        EXPECT_EQ(static_cast<size_t>(v.tilesUsed), trace.tiles.size()) << c.texturedDisc;
        EXPECT_NEAR(v.discMean, 90, 6) << c.texturedDisc;
        EXPECT_EQ(v.code, c.code) << c.texturedDisc;
        if (!c.texturedDisc) {
            // The rim's edges are not the item's texture: measured over the whole frame they pass it.
            EXPECT_FLOAT_EQ(v.stdP90, 0.f);
            const auto whole = evaluatePresence(frame, noDisc);
            EXPECT_EQ(whole.tilesUsed, 64);
            EXPECT_EQ(whole.code, kPresencePass);
        }
    }
}

TEST(PresenceGateTest, DiscOnATexturedSurroundFallsBackToTheWholeFrame) {
    PresenceTrace trace;
    const auto v = evaluatePresence(roundItemFrame(true, false), PresenceOptions{}, &trace);
    ASSERT_GT(trace.circle.r, 0.f);
    EXPECT_GE(trace.outsideP90, 22.f);
    EXPECT_FALSE(v.circleUsed);
    EXPECT_EQ(v.tilesUsed, 64);
    EXPECT_EQ(v.code, kPresencePass);
}

TEST(PresenceGateTest, SmallTexturedPatchOnFlatMetalStaysBelowTheThreshold) {
    // A few textured tiles among 64 are beyond the 90th percentile's reach: the verdict follows the rest.
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(120, 140, 160));
    cv::Mat patch;
    cv::cvtColor(blockTexture(cv::Size(120, 120), 0, 200), patch, cv::COLOR_GRAY2BGR);
    patch.copyTo(frame(cv::Rect(600, 300, 120, 120)));
    PresenceTrace trace;
    const auto v = evaluatePresence(frame, PresenceOptions{}, &trace);
    EXPECT_EQ(v.code, kPresenceEmpty);
    EXPECT_FLOAT_EQ(v.stdP90, 0.f);
    EXPECT_EQ(trace.viewSize, cv::Size(1280, 720));
    ASSERT_EQ(trace.tiles.size(), 64u);
    EXPECT_GT(*std::max_element(trace.tiles.begin(), trace.tiles.end()), 22.f);
}

// The default threshold as the application reads it, on generated frames of both sides: every flat
// frame (empty stage, blown out, nearly black, with vignetting, defocus, noise and JPEG) is turned
// away under its own verdict, and most metal frames like the recognition set's pass (the smoothest
// measure like a vignetted flat frame), more than the former default of 22 let through.
TEST(PresenceGateTest, DefaultThresholdTurnsAwayFlatFramesAndPassesMetal) {
    const PresenceOptions defaults = readPresenceOptions(defaultPipelineParams());
    EXPECT_FLOAT_EQ(defaults.minStdP90, PresenceOptions{}.minStdP90);
    using testkit::FlatKind;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        for (const FlatKind kind : {FlatKind::EmptyStage, FlatKind::BlownOut, FlatKind::NearlyBlack}) {
            const auto v = evaluatePresence(testkit::flatFrame(kind, seed), defaults);
            SCOPED_TRACE(testing::Message() << "flat kind " << static_cast<int>(kind) << " seed " << seed << " p90 " << v.stdP90);
            switch (kind) {
                case FlatKind::EmptyStage: EXPECT_EQ(v.code, kPresenceEmpty); break;
                case FlatKind::NearlyBlack: EXPECT_EQ(v.code, kPresenceUnderexposed); break;
                // A vignetted blown-out frame has a darker rim, which the gate may measure alone.
                case FlatKind::BlownOut: EXPECT_TRUE(v.code == kPresenceOverexposed || v.code == kPresenceEmpty); break;
            }
        }
    }

    PresenceOptions former = defaults;
    former.minStdP90 = 22.f;
    int frames = 0, passed = 0, passedFormer = 0;
    auto measure = [&](const cv::Mat& frame) {
        const auto v = evaluatePresence(frame, defaults);
        ++frames;
        passed += v.code == kPresencePass;
        passedFormer += v.stdP90 >= former.minStdP90;
    };
    for (uint32_t seed = 1; seed <= 2; ++seed)
        for (const testkit::MetalKind kind : {testkit::MetalKind::Smooth, testkit::MetalKind::Textured})
            for (const bool symbol : {false, true}) measure(testkit::metalFrame(kind, symbol, seed));
#ifdef TARVEL_HAVE_FRAME_SET
    bench::FrameSetOptions set;
    set.seed = 4242;
    for (int i = 0; i < 12; ++i) measure(bench::generateFrame(set, i).image);
#endif
    EXPECT_GE(passed * 10, frames * 7) << passed << " of " << frames << " metal frames passed";
    EXPECT_LT(passedFormer, passed) << passedFormer << " passed the former default";
    std::printf("metal frames passed: %d of %d (former default: %d)\n", passed, frames, passedFormer);
}

TEST(PresenceGateTest, OptionsReadTheirKeys) {
    const auto o = readPresenceOptions(nlohmann::json{{"presence_tile", 12}, {"presence_min_std_p90", 5}});
    EXPECT_EQ(o.tile, 12);
    EXPECT_FLOAT_EQ(o.minStdP90, 5.f);
    EXPECT_EQ(o.grid, 192);
    EXPECT_THROW(readPresenceOptions(nlohmann::json{{"presence_tile", "big"}}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace tarvel::pipeline
