/*
 * Checks the way from a camera frame to a detected box: choosing a search region, scaling it into
 * the square model input, picking the best scored box and mapping it back to frame coordinates.
 * The geometry helpers are tested first with plain numbers, then DetectorModel runs the whole
 * chain on small ONNX fixtures. Both parts use the same region and input size, so the corners
 * worked out for the helpers are also what the model must return.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engines/engine_test_util.h"
#include "engines/letterbox_detector.h"

namespace {

using namespace tarvel::yolo;
using tarvel::test::readFixture;

TEST(LetterboxGeometry, RegionsAndMapping) {
    // Sizes are truncated and the margin is halved in whole pixels: (1920 - 1343) / 2 = 288 and
    // (1080 - 755) / 2 = 162.
    const SearchRegion r = centerSearchRegionXY(1920, 1080, 0.7f, 0.7f);
    EXPECT_EQ(r.x, 288);
    EXPECT_EQ(r.y, 162);
    EXPECT_EQ(r.width, 1343);  // 0.7f x 1920 lies just below 1344
    EXPECT_EQ(r.height, 755);
    EXPECT_EQ(r.frameWidth, 1920);
    // Fractions of zero, below zero or above 1 fall back to one half, 1920 / 2 = 960; exactly 1 is
    // still accepted.
    for (float f : {0.0f, -0.3f, 1.5f}) EXPECT_EQ(centerSearchRegion(1920, 1080, f).width, 960);
    EXPECT_EQ(centerSearchRegion(640, 480, 1.0f).height, 480);

    const SearchRegion region{100, 50, 640, 480, 1000, 1000};
    // The tighter side sets the scale: min(320 / 640, 320 / 480) = 0.5. The content is then 320 x
    // 240, leaving (320 - 240) / 2 = 40 above and below.
    const LetterboxGeometry g = letterboxGeometry(640, 480, 320);
    EXPECT_DOUBLE_EQ(g.scale, 0.5);
    EXPECT_DOUBLE_EQ(g.padY, 40.0);
    EXPECT_DOUBLE_EQ(g.padX, 0.0);
    // Padding comes off first, then the scale, then the region origin is added: x = 80 / 0.5 + 100
    // = 260, y = (80 - 40) / 0.5 + 50 = 130.
    const cv::Point2d p0 = unletterboxPoint(0.25 * 320, 0.25 * 320, region, g);
    const cv::Point2d p1 = unletterboxPoint(0.75 * 320, 0.75 * 320, region, g);
    EXPECT_DOUBLE_EQ(p0.x, 260);
    EXPECT_DOUBLE_EQ(p0.y, 130);
    EXPECT_DOUBLE_EQ(p1.x, 580);
    EXPECT_DOUBLE_EQ(p1.y, 450);
    // The scaled height 99 * 0.64 = 63.36 becomes 63 whole pixels before padding, so the pad is
    // (64 - 63) / 2 = 0.5 and not 0.32.
    EXPECT_DOUBLE_EQ(letterboxGeometry(100, 99, 64).padY, 0.5);

    EXPECT_DOUBLE_EQ(boxIoU(0, 0, 2, 2, 0, 0, 2, 2), 1.0);
    EXPECT_DOUBLE_EQ(boxIoU(0, 0, 2, 2, 2, 0, 4, 2), 0.0);
    // Two boxes without area have an empty union; the result must be 0, not the NaN of 0 / 0.
    EXPECT_DOUBLE_EQ(boxIoU(1, 1, 1, 1, 1, 1, 1, 1), 0.0);
}

TEST(LetterboxGeometry, BestDetection) {
    const float boxes[] = {0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 1};
    const float scores[] = {0.4f, 0.4f, 0.3f, 0.5f};
    auto best = bestDetection(boxes, scores, 2, 2, 0.5f, 100);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->classId, 1);
    EXPECT_FLOAT_EQ(best->x0, 50.0f);  // the score equal to the threshold qualifies
    best = bestDetection(boxes, scores, 2, 2, 0.4f, 100);
    ASSERT_TRUE(best);
    EXPECT_FLOAT_EQ(best->score, 0.5f);
    EXPECT_FALSE(bestDetection(boxes, scores, 2, 2, 0.51f, 100));
    const float tie[] = {0.6f, 0.6f};
    EXPECT_EQ(bestDetection(boxes, tie, 1, 2, 0.1f, 100)->classId, 0);
    EXPECT_FALSE(bestDetection(boxes, scores, 0, 2, 0.1f, 100));
}

TEST(DetectorModel, FindsOutputsByNameAndMapsTheBestBox) {
    DetectorModel model(readFixture("yolo_scores_first.onnx"), 0);
    EXPECT_EQ(model.inputSize(), 320);
    const cv::Mat frame(1000, 1000, CV_8UC3, cv::Scalar(9, 9, 9));
    const SearchRegion region{100, 50, 640, 480, 1000, 1000};
    // The corners match the geometry test above, and the overlap argument must not change them.
    for (float overlap : {0.0f, 0.5f, 1.0f}) {
        const auto d = model.detect(frame, region, 0.5f, overlap);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->classId, 0);  // tie between classes: the lower index
        EXPECT_FLOAT_EQ(d->score, 0.7f);
        EXPECT_FLOAT_EQ(d->x0, 260);
        EXPECT_FLOAT_EQ(d->y0, 130);
        EXPECT_FLOAT_EQ(d->x1, 580);
        EXPECT_FLOAT_EQ(d->y1, 450);
    }
    EXPECT_FALSE(model.detect(frame, region, 0.8f, 0.5f));
    try {
        model.detect(frame, SearchRegion{10, 10, 0, 20, 1000, 1000}, 0.5f, 0.5f);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Detector: search region is empty");
    }
    // Four channels are accepted, one is refused below. The 0.8 threshold lies above the fixture's
    // 0.7 score, hence no detection.
    EXPECT_FALSE(model.detect(cv::Mat(1000, 1000, CV_8UC4, cv::Scalar::all(1)), region, 0.8f, 0.5f));
    try {
        model.detect(cv::Mat(1000, 1000, CV_8UC1), region, 0.5f, 0.5f);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Detector: letterboxed image has < 3 channels");
    }
}

TEST(DetectorModel, DynamicInputNeedsAnOverride) {
    try {
        DetectorModel model(readFixture("yolo_dynamic.onnx"), 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Detector: dynamic input size and no override given");
    }
    DetectorModel model(readFixture("yolo_dynamic.onnx"), 64);
    EXPECT_EQ(model.inputSize(), 64);
    // A 100 x 99 region at input size 64 takes the half-pixel padding through the full detect
    // path.
    EXPECT_TRUE(model.detect(cv::Mat(100, 100, CV_8UC3), SearchRegion{0, 0, 100, 99, 100, 100}, 0.1f, 0.0f));
    try {
        DetectorModel m(readFixture("decoder_square_echo.onnx"), 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Detector: expected 3-channel input, got C=1");
    }
    try {
        DetectorModel m(std::vector<std::uint8_t>{}, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Detector model bytes are empty");
    }
}

}  // namespace
