// The recognition models are trained on crops and detector targets made by the training code's own
// copy of this geometry (tools/train/render.py, datasets.py). These tests hold the C++ to the numbers
// that copy wrote into aligned_crop_vectors.json (tools/train/geometry_vectors.py), so that a model
// sees at run time the crops it was trained on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "engine_test_util.h"
#include "engines/aligned_crop.h"
#include "engines/angle_detector.h"

namespace {

using nlohmann::json;
using namespace tarvel::localizer;

constexpr double kMatrixRelTol = 1e-6;
constexpr double kPointTol = 1e-3;          // px in the aligned frame
constexpr double kLengthRelTol = 1e-9;
constexpr double kAngleTol = 1e-6;          // rad; the network's angle vector is single precision
constexpr double kLetterboxBoxTol = 2e-3;   // px in the frame; the detector maps boxes in single precision
constexpr int kWarpGreyTol = 2;             // OpenCV builds may differ by a grey level
constexpr int kLetterboxGreyTol = 1;
constexpr int kInputSide = 256;

const json& vectors() {
    static const json doc = [] {
        std::ifstream in(tarvel::test::enginesFixture("aligned_crop_vectors.json"));
        return json::parse(in);
    }();
    return doc;
}

Box boxOf(const json& v) { return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()}; }

bool isRect(const json& c) { return c.at("kind").get<std::string>() == "rect"; }

// The synthetic frames of the vectors: v = (ax x + ay y + ac c + checker ((x/cell + y/cell) mod 2)) mod 256.
cv::Mat patternFrame(int width, int height, int channels, const json& p) {
    const std::int64_t ax = p.at("ax"), ay = p.at("ay"), ac = p.at("ac"), checker = p.at("checker"), cell = p.at("cell");
    cv::Mat frame(height, width, CV_8UC(channels));
    for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const std::int64_t v = ax * x + ay * y + ac * c + checker * (((x / cell) + (y / cell)) % 2);
                row[x * channels + c] = static_cast<std::uint8_t>(v % 256);
            }
    }
    return frame;
}

// Checks the transform of one case against the vectors; returns it for further use.
cv::Mat expectSameCrop(const json& c) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Box box = boxOf(c.at("box"));
    const double angle = c.at("angle");
    const double aspect = vectors().at("aspect").at(c.at("kind").get<std::string>());
    const double length = estimateCodeLength(box.x1 - box.x0, box.y1 - box.y0, angle, aspect);
    EXPECT_NEAR(length, c.at("length").get<double>(), kLengthRelTol * length);
    // The box of the rectangle the detector is trained to draw gives back its length exactly.
    if (c.contains("virtual_length")) {
        EXPECT_NEAR(length, c.at("virtual_length").get<double>(), kLengthRelTol * length);
    }

    int side = 0, band = 0;
    const cv::Mat m = alignedCropTransform(box, angle, isRect(c), side, band);
    EXPECT_EQ(side, c.at("side").get<int>());
    const auto& want = c.at("transform");
    for (int i = 0; i < 6; ++i) {
        const double w = want[i];
        EXPECT_NEAR(m.at<double>(i / 3, i % 3), w, kMatrixRelTol * std::max(1.0, std::fabs(w))) << "element " << i;
    }
    const auto& points = c.at("points");
    const auto& mapped = c.at("mapped");
    for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
        const double x = points[i], y = points[i + 1];
        const double mx = m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2);
        const double my = m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2);
        EXPECT_NEAR(mx, mapped[i].get<double>(), kPointTol) << "point " << i / 2;
        EXPECT_NEAR(my, mapped[i + 1].get<double>(), kPointTol) << "point " << i / 2;
    }
    return m;
}

TEST(AlignedCropVectors, TransformsMatchTheTrainingCrops) {
    const auto& crops = vectors().at("crops");
    ASSERT_GE(crops.size(), 40u);
    for (const auto& c : crops) expectSameCrop(c);
}

TEST(AlignedCropVectors, DetectorFoldsTheAngleAsTheTrainingDoes) {
    const auto& folds = vectors().at("folds");
    ASSERT_FALSE(folds.empty());
    const float box[4] = {0.4f, 0.4f, 0.6f, 0.6f};
    for (const auto& f : folds) {
        const bool rect = isRect(f);
        const float scores[2] = {rect ? 0.9f : 0.1f, rect ? 0.1f : 0.9f};
        std::vector<float> vec;
        for (const auto& v : f.at("vector")) vec.push_back(v.get<float>());
        ASSERT_EQ(vec.size(), 6u);
        const tarvel::yolo::AngleDetection d =
            tarvel::yolo::decodeAngleDetection(box, scores, vec.data(), 1, 2, 6, tarvel::yolo::AngleLetterbox{});
        ASSERT_EQ(d.isRect, rect);
        const double want = f.at("det_angle");
        const double period = rect ? M_PI : M_PI / 2;
        const double diff = d.angle - want;
        SCOPED_TRACE(f.at("kind").get<std::string>() + " at " + std::to_string(f.at("symbol_angle").get<double>()));
        if (std::fabs(std::fabs(want) - period / 2) < 1e-5) {
            // On the fold either end of the range names the same symbol orientation.
            EXPECT_NEAR(std::fabs(std::remainder(diff, period)), 0.0, kAngleTol);
        } else {
            EXPECT_NEAR(diff, 0.0, kAngleTol);
        }
        EXPECT_LE(std::fabs(d.angle), period / 2 + kAngleTol);
    }
}

TEST(AlignedCropVectors, WarpsMatchTheTrainingCrops) {
    const auto& warps = vectors().at("warps");
    const auto& f = warps.at("frame");
    const cv::Mat frame = patternFrame(f.at("width"), f.at("height"), f.at("channels"), f.at("pattern"));
    const int stride = warps.at("stride");
    for (const auto& c : warps.at("cases")) {
        const cv::Mat m = expectSameCrop(c);
        SCOPED_TRACE(c.at("name").get<std::string>());
        const int side = c.at("side");
        const cv::Mat out = warpAlignedCrop(frame, m, side, side);
        ASSERT_EQ(out.type(), CV_8UC1);
        const auto& pixels = c.at("pixels");
        std::size_t i = 0;
        int worst = 0;
        for (int y = 0; y < side; y += stride)
            for (int x = 0; x < side; x += stride, ++i) {
                ASSERT_LT(i, pixels.size());
                worst = std::max(worst, std::abs(out.at<std::uint8_t>(y, x) - pixels[i].get<int>()));
            }
        EXPECT_EQ(i, pixels.size());
        EXPECT_LE(worst, kWarpGreyTol);
    }
}

TEST(AlignedCropVectors, LetterboxMatchesTheTrainingInput) {
    const auto& lb = vectors().at("letterbox");
    const int stride = lb.at("stride");
    for (const auto& c : lb.at("cases")) {
        const int width = c.at("width"), height = c.at("height");
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const cv::Mat frame = patternFrame(width, height, 3, lb.at("pattern"));
        std::vector<float> buffer;
        const tarvel::yolo::AngleLetterbox box = tarvel::yolo::letterboxAngleInput(frame, c.at("fraction"), buffer);

        const auto& rgb = c.at("rgb");
        const std::size_t plane = static_cast<std::size_t>(kInputSide) * kInputSide;
        std::size_t i = 0;
        int worst = 0;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < kInputSide; y += stride)
                for (int x = 0; x < kInputSide; x += stride, ++i) {
                    ASSERT_LT(i, rgb.size());
                    const int got = static_cast<int>(std::lround(buffer[p * plane + y * kInputSide + x] * 255.0f));
                    worst = std::max(worst, std::abs(got - rgb[i].get<int>()));
                }
        EXPECT_EQ(i, rgb.size());
        EXPECT_LE(worst, kLetterboxGreyTol);

        // The training's box target, answered by the network, comes back as the box in the frame.
        float norm[4];
        for (int k = 0; k < 4; ++k) norm[k] = static_cast<float>(c.at("letterbox_box")[k].get<double>() / kInputSide);
        const float scores[2] = {0.9f, 0.1f};
        const float angles[6] = {0, 1, 0, 1, 0, 1};
        const tarvel::yolo::AngleDetection d = tarvel::yolo::decodeAngleDetection(norm, scores, angles, 1, 2, 6, box);
        const Box want = boxOf(c.at("frame_box"));
        EXPECT_NEAR(d.x0, want.x0, kLetterboxBoxTol);
        EXPECT_NEAR(d.y0, want.y0, kLetterboxBoxTol);
        EXPECT_NEAR(d.x1, want.x1, kLetterboxBoxTol);
        EXPECT_NEAR(d.y1, want.y1, kLetterboxBoxTol);
    }
}

}  // namespace
