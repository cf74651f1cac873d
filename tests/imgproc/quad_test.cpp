/*
 * Checks quad warping, point mapping and quad search against results known by hand or from a
 * rendered symbol. The warp tests pass an image and four corners, then judge the warped image and
 * the inverse matrix, which takes output pixels back to source pixels. The arithmetic tests pin
 * rounding and clamping, and the last test pins how a score map becomes a quad and how a region is
 * cut at the image border.
 */
#include "imgproc/quad.h"

#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace tarvel::imgproc {
namespace {

TEST(QuadTest, RectangleWarpReproducesTheCrop) {
    cv::Mat src(30, 40, CV_8UC1);
    cv::randu(src, 0, 255);
    // Corners sit on pixel centres, so the last ones are 39 and 29 for a 40 by 30 image. With 40
    // and 30 the warp would stretch slightly and the inverse would no longer be the identity.
    const Quad q{{{0, 0}, {39, 0}, {39, 29}, {0, 29}}};
    const WarpResult r = warpQuad(src, q, 40, 30);
    EXPECT_LE(cv::norm(r.image, src, cv::NORM_INF), 1.0);
    EXPECT_LE(cv::norm(r.inverse, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);
}

TEST(QuadTest, UnusableWarpsGiveEmptyResults) {
    const cv::Mat src(30, 40, CV_8UC1, cv::Scalar(3));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(warpQuadF(src, QuadF{{{0, 0}, {nan, 0}, {9, 9}, {0, 9}}}, 10, 10).image.empty());
    EXPECT_TRUE(warpQuadF(src, QuadF{{{0, 0}, {9, 0}, {9, 9}, {0, 9}}}, 0, 10).image.empty());
    EXPECT_TRUE(warpQuadSquare(src, Quad{{{0, 0}, {9, 0}, {9, 9}, {0, 9}}}, -4).image.empty());
}

// Warping a rendered symbol's quad: every output cell centre maps back onto the true module
// centre within a fraction of a module.
TEST(QuadTest, WarpInverseFindsModuleCentres) {
    const testkit::DmSymbol sym = testkit::encodeDm("1234567812345678", testkit::DmSize::Rect8x32);
    testkit::RenderOptions opt;
    opt.rotationDeg = 23;
    opt.cornerJitterPx = 4;
    const testkit::RenderedSymbol img = testkit::renderDm(sym, opt);
    const int w = sym.cols * 8, h = sym.rows * 8;
    const WarpResult r = warpQuadF(img.image, testkit::warpQuadFor(img, sym.rows, sym.cols, w, h), w, h);
    ASSERT_EQ(r.image.size(), cv::Size(w, h));
    for (int row = 0; row < sym.rows; ++row) {
        for (int col = 0; col < sym.cols; ++col) {
            // A module is 8 output pixels wide with centres 0 to 7, so its middle is 3.5; column 2
            // gives 19.5.
            std::vector<cv::Point2f> in{{col * 8 + 3.5f, row * 8 + 3.5f}}, out;
            cv::perspectiveTransform(in, out, r.inverse);
            const cv::Point2f truth = img.moduleCentres[static_cast<size_t>(row * sym.cols + col)];
            EXPECT_LT(cv::norm(out[0] - truth), 0.05 * opt.modulePx) << row << "," << col;
        }
    }
}

TEST(QuadTest, PointMappingAndQuadArithmetic) {
    const cv::Mat shift = (cv::Mat_<double>(3, 3) << 1, 0, 2.5, 0, 1, -2.5, 0, 0, 1);
    // 1 + 2.5 = 3.5 becomes 4, and 1 - 2.5 = -1.5 becomes -2.
    EXPECT_EQ(mapPoint({1, 1}, shift), cv::Point(4, -2));  // halves away from zero
    const cv::Mat zeroW = (cv::Mat_<float>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 0);
    // The bottom row makes w zero, so there is nothing to divide by and the point comes back
    // unchanged.
    EXPECT_EQ(mapPoint({3, 4}, zeroW), cv::Point(3, 4));
    EXPECT_EQ(mapPoint({3, 4}, cv::Mat()), cv::Point(3, 4));
    EXPECT_EQ(mapPoint({3, 4}, cv::Mat::eye(2, 2, CV_64F)), cv::Point(3, 4));
    const Quad q{{{10, 10}, {20, 10}, {20, 20}, {10, 20}}};
    EXPECT_EQ(scaleQuad(q, 1.55, 0.5).pts[1], cv::Point(31, 5));
    EXPECT_EQ(translateQuad(q, -3, 4).pts[2], cv::Point(17, 24));
    EXPECT_EQ(mapQuad(q, shift).pts[0], cv::Point(13, 8));
    // Absurd factors are clamped before the conversion to int.
    const Quad huge = scaleQuad(q, 1e300, -1e300);
    EXPECT_GT(huge.pts[0].x, 0);
    EXPECT_LT(huge.pts[0].y, 0);
}

TEST(QuadTest, LargestQuadAndClippedRoi) {
    std::vector<std::vector<float>> map(20, std::vector<float>(20, 0.f));
    for (int r = 4; r < 14; ++r)
        for (int c = 5; c < 17; ++c) map[static_cast<size_t>(r)][static_cast<size_t>(c)] = 0.9f;
    map[18][18] = 0.9f;
    const QuadFit fit = largestQuad(map, 0.5f, 0.02f);
    ASSERT_TRUE(fit.found);
    cv::Rect box = cv::boundingRect(std::vector<cv::Point>(fit.quad.pts, fit.quad.pts + 4));
    // Columns 5 to 16 and rows 4 to 13 count inclusively, giving 12 by 10. The lone cell at 18,18
    // must not widen the box.
    EXPECT_EQ(box, cv::Rect(5, 4, 12, 10));
    EXPECT_FALSE(largestQuad({}, 0.5f, 0.02f).found);
    EXPECT_FALSE(largestQuad(std::vector<std::vector<float>>(5, std::vector<float>(5, 0.f)), 0.5f, 0.02f).found);
    map[7].resize(3);  // ragged: rejected, never read past the short row
    EXPECT_FALSE(largestQuad(map, 0.5f, 0.02f).found);

    const cv::Mat img(50, 60, CV_8UC1, cv::Scalar(1));
    EXPECT_TRUE(clippedRoi(img, {70, 10, 5, 5}).empty());
    const cv::Mat corner = clippedRoi(img, {-5, 40, 20, 20});
    EXPECT_EQ(corner.size(), cv::Size(15, 10));
    // The same data pointer shows that the region is a view into row 40 of img, not a copy.
    EXPECT_EQ(corner.data, img.ptr<uint8_t>(40));
}

}  // namespace
}  // namespace tarvel::imgproc
