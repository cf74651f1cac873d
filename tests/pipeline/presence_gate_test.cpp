#include "pipeline/presence_gate.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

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

TEST(PresenceGateTest, OptionsReadTheirKeys) {
    const auto o = readPresenceOptions(nlohmann::json{{"presence_tile", 12}, {"presence_min_std_p90", 5}});
    EXPECT_EQ(o.tile, 12);
    EXPECT_FLOAT_EQ(o.minStdP90, 5.f);
    EXPECT_EQ(o.grid, 192);
    EXPECT_THROW(readPresenceOptions(nlohmann::json{{"presence_tile", "big"}}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace tarvel::pipeline
