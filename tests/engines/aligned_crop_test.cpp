/*
 * Pins the crop geometry to hand-computed numbers, from the centred region and the transform of a
 * box to the repair of a cut box and the final warp. The transforms run forward, from frame pixels
 * to crop pixels, so the tests push known box corners and centres through the matrix and look
 * where they land. The same 2x3 matrix form then drives the warp, which is compared with plain
 * OpenCV calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engines/aligned_crop.h"

namespace {

using namespace tarvel::localizer;

TEST(AlignedCrop, CenterCropRect) {
    // 0.7 of 1920x1080 is 1344x756, and half of what is left on each axis gives the origin: (1920
    // - 1344) / 2 = 288 and (1080 - 756) / 2 = 162.
    EXPECT_EQ(centerCropRect(1920, 1080, 0.7), cv::Rect(288, 162, 1344, 756));
    // NaN compares false with everything, so it has to take the same fallback as the out-of-range
    // fractions: half the frame, centred.
    for (double f : {0.0, -1.0, 1.5, std::nan("")}) EXPECT_EQ(centerCropRect(1920, 1080, f), cv::Rect(480, 270, 960, 540));
    EXPECT_EQ(centerCropRect(1920, 1080, 1.0), cv::Rect(0, 0, 1920, 1080));
}

// Elements are compared row by row, with i / 3 as the row and i % 3 as the column. The shape
// checks leave this helper before a smaller matrix could be read out of bounds; they do not end
// the calling test. The matrix must hold doubles.
void expectTransform(const cv::Mat& m, std::array<double, 6> want, double tol) {
    ASSERT_EQ(m.rows, 2);
    ASSERT_EQ(m.cols, 3);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.at<double>(i / 3, i % 3), want[i], tol) << i;
}

cv::Point2d apply(const cv::Mat& m, cv::Point2d p) {
    return {m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
            m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2)};
}

TEST(AlignedCrop, TransformsOfKnownBoxes) {
    int side = 0, band = 0;
    const Box square{100, 100, 200, 200};
    cv::Mat m = alignedCropTransform(square, 0.0, false, side, band);
    EXPECT_EQ(side, 152);
    EXPECT_EQ(band, 152);
    // The scale is 152 / 100 = 1.52, and the shift brings the box centre to the crop centre: 76 -
    // 1.52 * 150 = -152.
    expectTransform(m, {1.52, 0, -152, 0, 1.52, -152}, 1e-9);
    const cv::Point2d c = apply(m, {150, 150});
    EXPECT_NEAR(c.x, 76, 1e-9);
    EXPECT_NEAR(c.y, 76, 1e-9);

    // A square of side L turned by 45 degrees has a bounding box of L * sqrt(2), so a 100 px box
    // holds a code 70.7 px long.
    EXPECT_NEAR(estimateCodeLength(100, 100, M_PI / 4, 1.0), 50 * std::sqrt(2.0), 1e-9);
    m = alignedCropTransform(square, M_PI / 4, false, side, band);
    // The scale is now 152 / 70.71 = 2.15, and times cos 45 degrees that is 1.52 again. The centre
    // (150, 150) still lands on 76: 76 - 2 * 1.52 * 150 = -380 in x, while in y the two products
    // cancel and leave 76.
    expectTransform(m, {1.52, 1.52, -380, -1.52, 1.52, 76}, 1e-9);

    // The height is 0.423 of the 200 px width, so box and code agree at angle zero. The scale is
    // 360 / 200 = 1.8 and the y shift is 180 - 1.8 * 242.3 = -256.14.
    const Box rect{100, 200, 300, 284.6};
    m = alignedCropTransform(rect, 0.0, true, side, band);
    EXPECT_EQ(side, 360);
    expectTransform(m, {1.8, 0, -180, 0, 1.8, -256.14}, 1e-6);
    EXPECT_NEAR(apply(m, {100, 200}).y, 103.86, 1e-6);
    EXPECT_NEAR(apply(m, {300, 284.6}).y, 256.14, 1e-6);

    m = alignedBandTransform(square, 0.0, false, side, band);
    EXPECT_NEAR(apply(m, {150, 150}).y, 76, 1e-9);
    // The band transform differs from the crop's in its vertical origin: the box centre goes to y
    // = 76, the middle of a 152-row band, instead of y = 180, the middle of the square crop.
    m = alignedBandTransform(rect, 0.0, true, side, band);
    EXPECT_NEAR(apply(m, {200, 242.3}).x, 180, 1e-9);
    EXPECT_NEAR(apply(m, {200, 242.3}).y, 76, 1e-9);
}

TEST(AlignedCrop, DegenerateBoxesAreRefused) {
    int side = 0, band = 0;
    const double inf = std::numeric_limits<double>::infinity();
    // Covers an empty box, one with swapped corners, an infinite width and a NaN corner; none of
    // them yields a usable length to divide by.
    for (const Box& b : {Box{10, 10, 10, 10}, Box{10, 10, 5, 5}, Box{0, 0, inf, 10}, Box{std::nan(""), 0, 10, 10}})
        EXPECT_THROW(alignedCropTransform(b, 0.0, false, side, band), std::invalid_argument);
    EXPECT_THROW(alignedCropTransform(Box{0, 0, 10, 10}, std::nan(""), true, side, band), std::invalid_argument);
    EXPECT_THROW(alignedBandTransform(Box{3, 3, 3, 3}, 0.0, true, side, band), std::invalid_argument);
    // A box with width only still has a length.
    EXPECT_NO_THROW(alignedCropTransform(Box{0, 0, 10, 0}, 0.0, false, side, band));
}

TEST(AlignedCrop, CompleteClippedBoxModes) {
    // The region spans x 288 to 1632 and y 162 to 918. A side closer than 3 px to its border
    // counts as cut.
    const cv::Rect region(288, 162, 1344, 756);
    struct Case {
        Box box;
        bool isRect;
        Box want;
        const char* mode;
    };
    // A box cut on one side is extended from its opposite side until its length fits the uncut
    // dimension: 120 px high gives 400 - 120 = 280. For a rectangle the length is height / 0.423.
    // Nothing moves when the box is already long enough (130 against 120), or when the cut is at a
    // corner or on two opposite sides, where no full dimension is left to measure from.
    const std::vector<Case> cases = {
        {{289, 300, 400, 420}, false, {280, 300, 400, 420}, "x"},
        {{1500, 300, 1630, 420}, false, {1500, 300, 1630, 420}, "x_noop"},
        {{289, 300, 400, 350}, true, {400 - 50 / 0.423, 300, 400, 350}, "x"},
        {{500, 163, 620, 250}, false, {500, 130, 620, 250}, "y"},
        {{500, 800, 620, 916}, false, {500, 800, 620, 920}, "y"},
        {{289, 163, 400, 420}, false, {289, 163, 400, 420}, "corner"},
        {{288, 300, 1631, 420}, false, {288, 300, 1631, 420}, "both_x"},
        {{500, 162, 620, 917}, false, {500, 162, 620, 917}, "both_y"},
        {{500, 300, 620, 420}, false, {500, 300, 620, 420}, "inside"},
        {{291, 300, 400, 420}, false, {291, 300, 400, 420}, "inside"},  // exactly 3 px: not cut
    };
    for (const auto& c : cases) {
        // Starts with a leftover value to show that the mode is written in every case, also when
        // the box stays as it was.
        std::string mode = "stale";
        const Box out = completeClippedBox(c.box, 0.0, c.isRect, region, mode);
        EXPECT_EQ(mode, c.mode) << c.box.x0 << "," << c.box.y0;
        EXPECT_NEAR(out.x0, c.want.x0, 1e-9);
        EXPECT_NEAR(out.y0, c.want.y0, 1e-9);
        EXPECT_NEAR(out.x1, c.want.x1, 1e-9);
        EXPECT_NEAR(out.y1, c.want.y1, 1e-9);
    }
}

TEST(AlignedCrop, WarpBlursOnlyWhenShrinking) {
    // A one-pixel bright dot: shrinking by 0.5 blurs it (sigma 0.866) before sampling, enlarging does not.
    cv::Mat frame(64, 64, CV_8UC1, cv::Scalar(0));
    frame.at<std::uint8_t>(32, 32) = 255;
    const cv::Mat half = (cv::Mat_<double>(2, 3) << 0.5, 0, 0, 0, 0.5, 0);
    const cv::Mat shrunk = warpAlignedCrop(frame, half, 32, 32);
    cv::Mat blurred, expected;
    // The sigma follows from the scale as 0.5 * sqrt(1 / s^2 - 1), which for s = 0.5 is 0.5 *
    // sqrt(3).
    cv::GaussianBlur(frame, blurred, cv::Size(0, 0), 0.5 * std::sqrt(3.0), 0.5 * std::sqrt(3.0), cv::BORDER_REFLECT_101);
    cv::warpAffine(blurred, expected, half, cv::Size(32, 32), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    EXPECT_EQ(cv::norm(shrunk, expected, cv::NORM_INF), 0.0);
    EXPECT_LT(shrunk.at<std::uint8_t>(16, 16), 255);
    const cv::Mat unit = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    // At scale 1 the sigma formula gives zero, so the frame has to come back unchanged to the last
    // bit.
    EXPECT_EQ(cv::norm(warpAlignedCrop(frame, unit, 64, 64), frame, cv::NORM_INF), 0.0);
    // Outside the frame the nearest edge pixel is repeated.
    cv::Mat edge(8, 8, CV_8UC1, cv::Scalar(77));
    // Moves the content by 4 px, so output pixel (0, 0) samples the source at (-4, -4); a black
    // border would give 0 there instead of 77.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 4, 0, 1, 4);
    EXPECT_EQ(warpAlignedCrop(edge, shift, 16, 16).at<std::uint8_t>(0, 0), 77);
}

}  // namespace
