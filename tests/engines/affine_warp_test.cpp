#include "engines/affine_warp.h"
#include "engines/aligned_crop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

namespace tarvel::localizer {
namespace {

cv::Mat noise(int rows, int cols, int type, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// Turned, scaled and shifted so that the output reaches past every edge of the source.
cv::Matx23d similarity(double turn, double scale, double tx, double ty) {
    return {scale * std::cos(turn), scale * std::sin(turn), tx, -scale * std::sin(turn), scale * std::cos(turn), ty};
}

TEST(AffineWarp, SamePixelsAsOpenCv) {
    // Otherwise the comparison below would hold trivially, and the crop would cost what it did.
    EXPECT_TRUE(affineWarpIsOwn());
    struct Case {
        int type;
        int interpolation;
        double turn, scale, tx, ty;
        cv::Size size;
    };
    const Case cases[] = {
        {CV_8UC3, cv::INTER_CUBIC, 0.3, 2.7, -40, 10, {152, 152}},
        {CV_8UC3, cv::INTER_CUBIC, -2.2, 1.0, 90, 60, {200, 120}},
        {CV_8UC3, cv::INTER_LINEAR, 1.1, 0.55, 30, -20, {97, 131}},
        {CV_8UC3, cv::INTER_LINEAR, 0.0, 1.0, 0, 0, {120, 90}},  // whole pixels: the uncorrected kernels
        {CV_8UC1, cv::INTER_CUBIC, 0.7, 1.6, 5, -5, {101, 77}},
        {CV_8UC1, cv::INTER_LINEAR, 3.0, 0.8, 70, 50, {64, 64}},
        {CV_8UC4, cv::INTER_CUBIC, 0.2, 1.2, 0, 0, {50, 40}},   // handed to OpenCV
        {CV_8UC3, cv::INTER_NEAREST, 0.2, 1.2, 0, 0, {50, 40}},  // handed to OpenCV
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " interpolation " << c.interpolation << " turn " << c.turn);
        const cv::Mat src = noise(90, 120, c.type, seed++);
        const cv::Matx23d t = similarity(c.turn, c.scale, c.tx, c.ty);
        cv::Mat ours, theirs;
        warpAffineReplicate(src, ours, t, c.size, c.interpolation);
        cv::warpAffine(src, theirs, cv::Mat(t), c.size, c.interpolation, cv::BORDER_REPLICATE);
        ASSERT_EQ(ours.size(), theirs.size());
        ASSERT_EQ(ours.type(), theirs.type());
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
    }
}

TEST(AffineWarp, ReadsNothingOutsideItsFootprint) {
    for (int interpolation : {cv::INTER_LINEAR, cv::INTER_CUBIC})
        for (double turn : {0.0, 0.8, -1.9}) {
            SCOPED_TRACE(testing::Message() << interpolation << " " << turn);
            cv::Mat src = noise(300, 400, CV_8UC3, 7);
            const cv::Matx23d t = similarity(turn, 1.3, 20, 90);
            const cv::Size size(120, 100);
            const cv::Rect read = affineWarpFootprint(src.size(), t, size, interpolation);
            ASSERT_FALSE(read.empty());
            EXPECT_LT(read.area(), src.size().area() / 2);
            cv::Mat before;
            warpAffineReplicate(src, before, t, size, interpolation);
            // Everything else scrambled: the same output.
            cv::Mat scrambled = noise(300, 400, CV_8UC3, 8);
            src(read).copyTo(scrambled(read));
            cv::Mat after;
            warpAffineReplicate(scrambled, after, t, size, interpolation);
            EXPECT_EQ(cv::norm(before, after, cv::NORM_INF), 0.0);
        }
    // An output wholly beyond a corner reads the corner pixel alone.
    const cv::Rect corner = affineWarpFootprint({50, 40}, similarity(0.0, 1.0, 500, 500), {10, 10}, cv::INTER_CUBIC);
    EXPECT_EQ(corner, cv::Rect(0, 0, 1, 1));
    EXPECT_TRUE(affineWarpFootprint({0, 0}, similarity(0.0, 1.0, 0, 0), {10, 10}, cv::INTER_CUBIC).empty());
}

TEST(AffineWarp, ShrinkingCropEqualsBlurOfTheWholeFrame) {
    // The crop blurs only what it reads; the pixels are those of a blur of the whole frame, also
    // for crops that reach past the frame's edges.
    const cv::Mat frame = noise(720, 1280, CV_8UC3, 11);
    struct Case {
        double turn, scale, tx, ty;
    };
    const Case cases[] = {{0.4, 0.62, -300, -100}, {2.5, 0.9, 700, 500}, {-1.0, 0.75, 20, 30}, {0.0, 0.5, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turn);
        const cv::Matx23d t = similarity(c.turn, c.scale, c.tx, c.ty);
        const double sigma = 0.5 * std::sqrt(1.0 / (c.scale * c.scale) - 1.0);
        cv::Mat blurred, expected;
        cv::GaussianBlur(frame, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
        cv::warpAffine(blurred, expected, cv::Mat(t), cv::Size(360, 360), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const cv::Mat crop = warpAlignedCrop(frame, cv::Mat(t), 360, 360);
        EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0.0);
    }
}

}  // namespace
}  // namespace tarvel::localizer
