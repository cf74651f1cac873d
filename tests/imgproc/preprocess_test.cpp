/*
 * Small synthetic images pin down the image helpers that run before a symbol is read: grey
 * conversion, background flattening, scaling, filtering, thresholding and blob search. Several
 * checks compare data pointers, because a helper that changes nothing must still return its own
 * copy, which a caller can edit without touching the source. The rest fix what happens at the
 * limits, such as empty images, zero or negative sizes, and images without contrast.
 */
#include "imgproc/preprocess.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace tarvel::imgproc {
namespace {

TEST(PreprocessTest, GrayAndBackground) {
    cv::Mat bgr(10, 12, CV_8UC3, cv::Scalar(10, 200, 30));
    const cv::Mat g = toGray(bgr);
    EXPECT_EQ(g.type(), CV_8UC1);
    cv::Mat one(5, 5, CV_8UC1, cv::Scalar(77));
    const cv::Mat copy = toGray(one);
    EXPECT_NE(copy.data, one.data);
    EXPECT_TRUE(toGray(cv::Mat()).empty());

    cv::Mat ramp(20, 20, CV_8UC1);
    // The largest value is 19 · 7 + 19 = 152, so the ramp does not wrap in 8 bits and an unwanted
    // change would show.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ramp.at<uint8_t>(y, x) = static_cast<uint8_t>(x * 7 + y);
    // A sigma of zero or less switches the flattening off, but the result is still a separate
    // buffer.
    for (double sigma : {0.0, -3.0}) {
        const cv::Mat same = normalizeBackground(ramp, sigma);
        EXPECT_EQ(cv::norm(same, ramp, cv::NORM_INF), 0.0);
        EXPECT_NE(same.data, ramp.data);
    }
    // A uniform image ends up at 128 whatever its own grey, the level that stands for plain
    // background.
    const cv::Mat flat = normalizeBackground(cv::Mat(30, 30, CV_8UC1, cv::Scalar(200)), 5.0);
    EXPECT_EQ(cv::countNonZero(flat != 128), 0);
}

TEST(PreprocessTest, FlatnessThresholdIsStrict) {
    // Half 0, half 4: standard deviation exactly 2.0 is not flat; half 0, half 3 (1.5) is.
    cv::Mat two(4, 4, CV_8UC1, cv::Scalar(0));
    two.rowRange(0, 2).setTo(4);
    // Despite its name, grayStdDev answers a yes or no question: true means the image is flat,
    // which an empty image also counts as.
    EXPECT_FALSE(grayStdDev(two));
    cv::Mat lower(4, 4, CV_8UC1, cv::Scalar(0));
    lower.rowRange(0, 2).setTo(3);
    EXPECT_TRUE(grayStdDev(lower));
    EXPECT_TRUE(grayStdDev(cv::Mat()));
    cv::Mat bgr;
    cv::cvtColor(two, bgr, cv::COLOR_GRAY2BGR);
    EXPECT_FALSE(grayStdDev(bgr));
}

TEST(PreprocessTest, ResizeToFit) {
    const ScaledImage wide = resizeToFit(cv::Mat(10, 1000, CV_8UC1, cv::Scalar(1)), 100);
    EXPECT_EQ(wide.image.cols, 100);
    EXPECT_EQ(wide.image.rows, 1);
    // The scales lead from the small image back to the source: 1000 / 100 = 10 source pixels per
    // output pixel.
    EXPECT_DOUBLE_EQ(wide.scaleX, 10.0);
    EXPECT_DOUBLE_EQ(wide.scaleY, 10.0);
    const cv::Mat tallSrc(300, 150, CV_8UC1, cv::Scalar(1));
    const ScaledImage tall = resizeToFit(tallSrc, 100);
    // The longer side sets the factor, so 300 rows become 100 and 150 columns become 50.
    EXPECT_EQ(tall.image.size(), cv::Size(50, 100));
    // An image that already fits is copied at scale 1, not enlarged.
    const ScaledImage same = resizeToFit(tallSrc, 300);
    EXPECT_EQ(same.image.size(), tallSrc.size());
    EXPECT_NE(same.image.data, tallSrc.data);
    EXPECT_DOUBLE_EQ(same.scaleX, 1.0);
}

TEST(PreprocessTest, KernelSizesAndThresholds) {
    cv::Mat dots(21, 21, CV_8UC1, cv::Scalar(0));
    dots.at<uint8_t>(10, 10) = 250;
    // An even kernel size is raised to the next odd one, so 4 acts as 5, and 0 leaves the image
    // unchanged.
    EXPECT_EQ(cv::norm(boxBlur(dots, 4), boxBlur(dots, 5), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(boxBlur(dots, 0), dots, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(morphOpen(dots, 4), morphOpen(dots, 5), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(morphClose(dots, 0), dots, cv::NORM_INF), 0.0);

    // Without gradients there are no weights to average by, so the threshold falls back to 128. A
    // two-row image gets the same value.
    EXPECT_DOUBLE_EQ(gradientWeightedThreshold(cv::Mat(9, 9, CV_8UC1, cv::Scalar(40))).threshold, 128.0);
    EXPECT_DOUBLE_EQ(gradientWeightedThreshold(cv::Mat(2, 50, CV_8UC1, cv::Scalar(40))).threshold, 128.0);
    cv::Mat halves(20, 20, CV_8UC1, cv::Scalar(20));
    halves.colRange(10, 20).setTo(220);
    const ThresholdedImage t = gradientWeightedThreshold(halves);
    // The gradient is non-zero just at columns 9 and 10, on either side of the step and equally
    // strong, so the weighted mean is (20 + 220) / 2.
    EXPECT_NEAR(t.threshold, 120.0, 1e-9);
    EXPECT_EQ(t.image.at<uint8_t>(5, 15), 255);
    EXPECT_EQ(t.image.at<uint8_t>(5, 5), 0);
    const cv::Mat local = localContrastThreshold(halves, 128, 2, 10);
    EXPECT_EQ(local.at<uint8_t>(5, 12), 255);
    EXPECT_EQ(local.at<uint8_t>(5, 8), 0);
    const ImageStats s = imageStats(halves);
    EXPECT_EQ(s.min, 20);
    EXPECT_EQ(s.max, 220);
    EXPECT_DOUBLE_EQ(s.mean, 120.0);
    EXPECT_EQ(invertImage(halves).at<uint8_t>(0, 0), 235);
}

TEST(PreprocessTest, BlobDetection) {
    // No usable scale range, or a step that would never end the scan: no centres.
    const cv::Mat empty640(480, 640, CV_8UC1, cv::Scalar(128));
    for (double step : {0.0, -1.0}) {
        const BlobSet b = detectBlobs(empty640, 1.0, 4.0, step, 0.0);
        EXPECT_TRUE(b.centres.empty()) << step;
    }
    // The radius is filled in even without a scale range to scan. It differs with the image, 7.5
    // for 640x480 and 3 for 100x100, while an empty image or a reversed range gives 5.
    EXPECT_DOUBLE_EQ(detectBlobs(empty640, 2.0, 2.0, 0.5, 0.0).radius, 7.5);
    EXPECT_DOUBLE_EQ(detectBlobs(cv::Mat(100, 100, CV_8UC1, cv::Scalar(9)), 1.0, 3.0, 0.5, 0.0).radius, 3.0);
    EXPECT_DOUBLE_EQ(detectBlobs(cv::Mat(), 1.0, 3.0, 0.5, 0.0).radius, 5.0);
    EXPECT_DOUBLE_EQ(detectBlobs(empty640, 3.0, 1.0, 0.5, 0.0).radius, 5.0);

    cv::Mat img(80, 80, CV_8UC1, cv::Scalar(20));
    cv::circle(img, {20, 20}, 4, cv::Scalar(220), cv::FILLED);
    cv::circle(img, {55, 50}, 4, cv::Scalar(220), cv::FILLED);
    const BlobSet b = detectBlobs(img, 1.5, 5.0, 0.5, 1.0);
    ASSERT_GE(b.centres.size(), 2u);
    int near1 = 0, near2 = 0;
    // One disc may produce several nearby centres, so the test counts hits within 1.5 pixels and
    // asks for at least one per disc.
    for (const cv::Point& c : b.centres) {
        near1 += cv::norm(c - cv::Point(20, 20)) <= 1.5 ? 1 : 0;
        near2 += cv::norm(c - cv::Point(55, 50)) <= 1.5 ? 1 : 0;
    }
    EXPECT_GE(near1, 1);
    EXPECT_GE(near2, 1);
    EXPECT_NEAR(b.radius, 4.0, 1.5);
    EXPECT_EQ(drawBlobs(img, b.centres, b.radius).type(), CV_8UC3);
}

}  // namespace
}  // namespace tarvel::imgproc
