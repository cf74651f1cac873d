/*
 * Exercises the detector in three stages: letterboxing a frame into a 256x256 planar float input,
 * decoding raw network outputs into one box with class and angle, and running whole fixture
 * models. The first two are plain functions, so they are tested with handmade buffers and no
 * model. The letterbox returned by the first is what lets the decoder map normalised boxes back to
 * frame pixels. The last tests check that unsuitable models are refused with exact messages and
 * that a run can be cancelled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/cancel.h"
#include "engines/angle_detector.h"
#include "engines/engine_test_util.h"

namespace {

using namespace tarvel::yolo;
using tarvel::test::readFixture;

// The value of the canvas where the scaled image does not reach. Comparisons with it are exact, so
// it has to be computed in single precision like the input itself.
constexpr float kGrey = 114.0f / 255.0f;
constexpr std::size_t kPlane = 256 * 256;

// The buffer is planar: a whole 256x256 plane per colour, rows within it.
float at(const std::vector<float>& buf, int plane, int row, int col) {
    return buf[plane * kPlane + static_cast<std::size_t>(row) * 256 + col];
}

TEST(AngleDetectorLetterbox, FullHdAtSevenTenths) {
    std::vector<float> buf;
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
    const AngleLetterbox lb = letterboxAngleInput(frame, 0.7, buf);
    // The region is 1344x756, so its width sets the scale. The height becomes 756 * 256 / 1344 =
    // 144 rows, which leaves 56 grey rows above and 56 below: the image fills rows 56 to 199.
    EXPECT_DOUBLE_EQ(lb.scale, 256.0 / 1344.0);
    EXPECT_DOUBLE_EQ(lb.padX, 0.0);
    EXPECT_DOUBLE_EQ(lb.padY, 56.0);
    EXPECT_EQ(lb.originX, 288);
    EXPECT_EQ(lb.originY, 162);
    ASSERT_EQ(buf.size(), 3 * kPlane);
    for (int plane = 0; plane < 3; ++plane) {
        // Rows 55 and 200 are the last grey row above the image and the first below it, so a shift
        // by one row shows.
        EXPECT_EQ(at(buf, plane, 55, 100), kGrey);
        EXPECT_EQ(at(buf, plane, 200, 100), kGrey);
    }
    // Planes are red, green, blue of a blue-green-red frame.
    EXPECT_EQ(at(buf, 0, 56, 0), 30 / 255.0f);
    EXPECT_EQ(at(buf, 1, 128, 128), 20 / 255.0f);
    EXPECT_EQ(at(buf, 2, 199, 255), 10 / 255.0f);
}

TEST(AngleDetectorLetterbox, OddSlackAndBgra) {
    std::vector<float> buf;
    const cv::Mat frame(99, 100, CV_8UC3, cv::Scalar(200, 100, 50));
    const AngleLetterbox lb = letterboxAngleInput(frame, 1.0, buf);
    // 99 rows scaled by 2.56 round to 253, which leaves 3 spare rows. The padding is reported as
    // the exact half, 1.5, while the image starts at whole row 1 and ends at row 253, with one
    // grey row above and two below.
    EXPECT_DOUBLE_EQ(lb.padY, 1.5);
    EXPECT_EQ(at(buf, 0, 0, 10), kGrey);
    EXPECT_EQ(at(buf, 0, 1, 10), 50 / 255.0f);
    EXPECT_EQ(at(buf, 0, 253, 10), 50 / 255.0f);
    EXPECT_EQ(at(buf, 0, 254, 10), kGrey);
    // A four-channel frame reads as its colour channels.
    cv::Mat bgra;
    cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
    std::vector<float> fromBgra;
    letterboxAngleInput(bgra, 1.0, fromBgra);
    // Compares the whole buffers, so the alpha channel must affect neither the planes nor the
    // padding.
    EXPECT_EQ(fromBgra, buf);
    // Any other frame type would leave the canvas grey without a word.
    try {
        letterboxAngleInput(cv::Mat(99, 100, CV_8UC1, cv::Scalar(7)), 1.0, buf);
        ADD_FAILURE() << "grey frame accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AngleDetector: frame must be 8-bit BGR or BGRA, got type=0");
    }
    EXPECT_THROW(letterboxAngleInput(cv::Mat(1, 1, CV_8UC3), 0.5, buf), std::runtime_error);  // empty region
    // Fractions outside (0, 1] use half the frame.
    const cv::Mat big(1080, 1920, CV_8UC3);
    EXPECT_EQ(letterboxAngleInput(big, -1.0, buf).originX, 480);
    EXPECT_EQ(letterboxAngleInput(big, 1.5, buf).originY, 270);
}

// One row of the network's output. Shorter angle vectors are filled up with zeros by decode.
struct Candidate {
    std::array<float, 4> box;
    std::vector<float> scores;
    std::vector<float> angle;
};

// Flattens the candidates into the three row-major arrays that the decoder reads. The class count
// comes from the first candidate, so all candidates in a call need the same number of scores; with
// no candidates it is 2.
AngleDetection decode(const std::vector<Candidate>& cands, int A = 6) {
    std::vector<float> boxes, scores, angles;
    const int C = cands.empty() ? 2 : static_cast<int>(cands[0].scores.size());
    for (const auto& c : cands) {
        boxes.insert(boxes.end(), c.box.begin(), c.box.end());
        scores.insert(scores.end(), c.scores.begin(), c.scores.end());
        std::vector<float> a = c.angle;
        // Also cuts a longer vector down to A; without one fixed width the rows after the first
        // would be read at wrong offsets.
        a.resize(A, 0.0f);
        angles.insert(angles.end(), a.begin(), a.end());
    }
    // With scale 1 and no shift, a decoded coordinate is the normalised one times 256.
    const AngleLetterbox identity{1.0, 0.0, 0.0, 0, 0};
    return decodeAngleDetection(boxes.data(), scores.data(), angles.data(), static_cast<int>(cands.size()), C, A,
                                identity);
}

// A rectangle looks the same after half a turn, so the angle is doubled before sine and cosine are
// taken: 10 and 190 degrees give the same vector. It sits in components 0 and 1.
std::vector<float> rectAngle(double degrees) {
    const double t = 2 * degrees * M_PI / 180;
    return {static_cast<float>(std::sin(t)), static_cast<float>(std::cos(t))};
}

// A square repeats every 90 degrees, hence the factor 4. Its pair sits in components 4 and 5.
std::vector<float> squareAngle(double degrees) {
    const double t = 4 * degrees * M_PI / 180;
    return {0, 0, 0, 0, static_cast<float>(std::sin(t)), static_cast<float>(std::cos(t))};
}

TEST(AngleDetectorDecode, BestBoxClassAndVote) {
    // No candidates is a valid answer and not an error: a zero score, box and angle, with the
    // class left at rect.
    const auto none = decode({});
    EXPECT_EQ(none.score, 0.0f);
    EXPECT_TRUE(none.isRect);
    EXPECT_EQ(none.angle, 0.0);
    EXPECT_EQ(none.x1, 0.0);

    // Equal best scores: the earlier box wins; equal class scores: class 0 (rect).
    const auto tie = decode({{{0, 0, 0.1f, 0.1f}, {0.7f, 0.7f}, rectAngle(10)}, {{0.5f, 0.5f, 0.6f, 0.6f}, {0.7f, 0.1f}, rectAngle(10)}});
    // 0.1 * 256 = 25.6 is the first box; the second would give 153.6.
    EXPECT_FLOAT_EQ(tie.x1, 25.6f);
    EXPECT_TRUE(tie.isRect);
    EXPECT_NEAR(tie.angle, 10 * M_PI / 180, 1e-6);

    // IoU exactly 0.5 votes when its score is at least 0.05.
    const std::array<float, 4> best{0, 0, 0.5f, 0.5f}, half{0, 0, 0.5f, 0.25f};
    const auto voted = decode({{best, {0.9f, 0.0f}, rectAngle(0)}, {half, {0.05f, 0.0f}, rectAngle(45)}});
    // At 45 degrees the doubled angle gives the vector (1, 0), which pulls the result away from
    // zero as soon as it takes part.
    EXPECT_GT(voted.angle, 0.01);
    const auto unvoted = decode({{best, {0.9f, 0.0f}, rectAngle(0)}, {half, {0.049f, 0.0f}, rectAngle(45)}});
    EXPECT_NEAR(unvoted.angle, 0.0, 1e-7);

    // A best box below 0.05 on its own: reported, but no angle.
    const auto weak = decode({{best, {0.04f, 0.01f}, rectAngle(30)}});
    EXPECT_FLOAT_EQ(weak.score, 0.04f);
    EXPECT_FLOAT_EQ(weak.x1, 128.0f);
    EXPECT_EQ(weak.angle, 0.0);
}

TEST(AngleDetectorDecode, AngleFolding) {
    // A square at 60 degrees is the square at -30; a rectangle at 100 degrees is the one at -80.
    const auto square = decode({{{0, 0, 0.5f, 0.5f}, {0.1f, 0.9f}, squareAngle(60)}});
    EXPECT_FALSE(square.isRect);
    // Four times 60 is 240 degrees, which the arctangent returns as -120; a quarter of that is
    // -30.
    EXPECT_NEAR(square.angle, -M_PI / 6, 1e-6);
    const auto rect = decode({{{0, 0, 0.5f, 0.5f}, {0.9f, 0.1f}, rectAngle(100)}});
    // Twice 100 is 200 degrees, read back as -160; half of that is -80.
    EXPECT_NEAR(rect.angle, -4 * M_PI / 9, 1e-6);
    // Single class: always rect, angle from components 0 and 1.
    const auto single = decode({{{0, 0, 0.5f, 0.5f}, {0.8f}, rectAngle(20)}});
    EXPECT_TRUE(single.isRect);
    EXPECT_NEAR(single.angle, 20 * M_PI / 180, 1e-6);
    // Five components: no angle.
    EXPECT_EQ(decode({{{0, 0, 0.5f, 0.5f}, {0.9f, 0.1f}, rectAngle(20)}}, 5).angle, 0.0);
}

TEST(AngleDetector, RunsTheFixtureModel) {
    AngleDetector detector(readFixture("angle_det_const.onnx"));
    const auto d = detector.run(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3)), 0.7);
    EXPECT_FLOAT_EQ(d.score, 0.9f);
    EXPECT_FALSE(d.isRect);
    EXPECT_NEAR(d.angle, M_PI / 6, 1e-6);
    // Undoes the letterbox: (624 - 288) * 256 / 1344 = 64 on the canvas, and (204 - 162) * 256 /
    // 1344 + 56 = 64 as well. The far corner (1296, 876) is (192, 192) in the same way.
    EXPECT_NEAR(d.x0, 624, 1e-3);
    EXPECT_NEAR(d.y0, 204, 1e-3);
    EXPECT_NEAR(d.x1, 1296, 1e-3);
    EXPECT_NEAR(d.y1, 876, 1e-3);
    // A BGRA frame gives the same answer.
    EXPECT_FLOAT_EQ(detector.run(cv::Mat(1080, 1920, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 0.7).score, 0.9f);
}

TEST(AngleDetector, ModelsOutsideTheContractAreRefused) {
    struct Case {
        const char* model;
        const char* expected;
        // True when the constructor has to refuse the model, false when the error comes only from
        // its outputs during a run.
        bool atConstruction;
    };
    const std::vector<Case> cases = {
        {"angle_det_two_outputs.onnx", "AngleDetector: ожидается 3 выхода (boxes_norm, scores, angle)", true},
        {"angle_det_four_outputs.onnx", "AngleDetector: ожидается 3 выхода (boxes_norm, scores, angle)", true},
        {"angle_det_small_input.onnx", "AngleDetector: input must be float [1,3,256,256], got [1,3,128,128]", true},
        {"angle_det_rank2_boxes.onnx", "AngleDetector: unexpected output ranks", false},
        {"angle_det_n_mismatch.onnx", "AngleDetector: boxes/scores/angle N mismatch (3 vs 2 vs 3)", false},
        {"angle_det_box_width5.onnx", "AngleDetector: boxes trailing dim must be 4, got 5", false},
        {"angle_det_nan.onnx", "AngleDetector: non-finite output", false},
    };
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(50, 50, 50));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        try {
            AngleDetector detector(readFixture(c.model));
            // Reached only after successful construction, so a model that should have been refused
            // earlier is reported here, even if its run then throws.
            EXPECT_FALSE(c.atConstruction);
            detector.run(frame, 0.7);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
    try {
        // The argument type picks the constructor: a byte vector is the model itself, a string is
        // a path.
        AngleDetector detector(std::vector<std::uint8_t>{});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AngleDetector: model bytes are empty");
    }
    try {
        AngleDetector detector(std::string("/nonexistent/model.onnx"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AngleDetector: model not found: /nonexistent/model.onnx");
    }
}

TEST(AngleDetector, Cancellation) {
    AngleDetector detector(readFixture("angle_det_slow.onnx"));
    tarvel::CancelToken token;
    // The detector holds a pointer, so the token has to stay alive for as long as runs may consult
    // it.
    detector.cancelToken = &token;
    EXPECT_THROW(tarvel::test::cancelDuring(
                     token, [&] { detector.run(cv::Mat(300, 300, CV_8UC3, cv::Scalar::all(255)), 1.0); }),
                 tarvel::OperationCancelled);
    // Cancelled before the run: the callback fires at installation.
    EXPECT_THROW(detector.run(cv::Mat(300, 300, CV_8UC3, cv::Scalar::all(0)), 1.0), tarvel::OperationCancelled);
    // A cancelled token stays cancelled, so the detector needs another one. The run below shows
    // that an interrupted detector remains usable.
    tarvel::CancelToken fresh;
    detector.cancelToken = &fresh;
    // A black frame that fills the whole input runs at once.
    EXPECT_FLOAT_EQ(detector.run(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(0)), 1.0).score, 0.9f);
}

}  // namespace
