/*
 * Tests a model made of two networks, one for a wide rectangular field and one for a square field.
 * A caller first selects a field by frame side and band height, then passes a square frame to
 * inference, which feeds the centred band to the chosen network and places the result in a heat
 * map of half the frame's size. The selection is state that inference depends on, so the tests
 * also cover a failed selection. The rest covers unsuitable models, digests and cancellation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/cancel.h"
#include "core/sha256.h"
#include "engines/constellation_model.h"
#include "engines/engine_test_util.h"
#include "engines/file_digest.h"

namespace {

using tarvel::localizer::FieldConstellationModel;
using tarvel::test::enginesFixture;
using tarvel::test::readFixture;

FieldConstellationModel standard() {
    return FieldConstellationModel(readFixture("constellation_rect.onnx"), readFixture("constellation_square.onnx"));
}

// Turns the outcome into text, so that one comparison covers both the failure and its message. The
// fixed text for success lets a case also demand that nothing is thrown.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The expected values below are network outputs passed through this function, so the heat map
// holds values from 0 to 1 and not raw scores.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

TEST(FieldConstellationModel, SelectsTheFieldByBandSize) {
    auto model = standard();
    EXPECT_EQ(model.stride(), 2);
    EXPECT_TRUE(model.selectField(360, 152));
    EXPECT_EQ(model.frameSize(), 360);
    EXPECT_TRUE(model.selectField(152, 152));
    EXPECT_EQ(model.frameSize(), 152);
    tarvel::localizer::IConstellationModel& asInterface = model;
    // A failed selection also drops the earlier one: the frame size falls to 0 and inference
    // refuses to run, instead of quietly using the previous field.
    EXPECT_FALSE(asInterface.selectField(200, 100));
    EXPECT_EQ(model.frameSize(), 0);
    EXPECT_EQ(errorOf([&] { model.infer(cv::Mat(152, 152, CV_8UC1)); }),
              "FieldConstellationModel: вход не выбран (selectField)");
}

TEST(FieldConstellationModel, ReadsTheBandAndFillsOnlyItsRows) {
    auto model = standard();
    ASSERT_TRUE(model.selectField(360, 152));
    cv::Mat frame(360, 360, CV_8UC3, cv::Scalar::all(0));
    // The band is centred: (360 - 152) / 2 = 104, so it covers rows 104 to 255. Only these are
    // white, and a band read from another offset would pick up black rows.
    frame(cv::Rect(0, 104, 360, 152)).setTo(cv::Scalar::all(255));
    const auto heat = model.infer(frame);
    ASSERT_EQ(heat.channels, 3);
    ASSERT_EQ(heat.height, 180);
    ASSERT_EQ(heat.width, 180);
    // Channels come first, then rows, then columns.
    auto at = [&](int c, int y, int x) { return heat.data[(static_cast<std::size_t>(c) * 180 + y) * 180 + x]; };
    // At stride 2 the band covers heat rows 52 to 127. Rows outside it hold exactly 0, which a
    // sigmoid of an ordinary score would not give, so they were filled in and not computed; 51 and
    // 128 are the nearest such rows.
    for (int y : {0, 51, 128, 179}) EXPECT_EQ(at(0, y, 90), 0.0f) << y;
    for (int y : {52, 90, 127}) {
        EXPECT_FLOAT_EQ(at(0, y, 3), sigmoid(10.0f)) << y;
        EXPECT_FLOAT_EQ(at(1, y, 3), sigmoid(-10.0f)) << y;
        EXPECT_FLOAT_EQ(at(2, y, 3), 0.5f) << y;
    }
    ASSERT_TRUE(model.selectField(152, 152));
    const auto square = model.infer(cv::Mat(152, 152, CV_8UC1, cv::Scalar(0)));
    EXPECT_EQ(square.height, 76);
    // The square field fills its whole frame, so the very first element already comes from the
    // network; black input gives the low score.
    EXPECT_FLOAT_EQ(square.data[0], sigmoid(-10.0f));
    ASSERT_TRUE(model.selectField(360, 152));
    // The message puts width before height, while the matrix constructor takes rows first.
    EXPECT_EQ(errorOf([&] { model.infer(cv::Mat(360, 361, CV_8UC1)); }), "FieldConstellationModel: кроп 361x360 != кадр' 360");
}

TEST(FieldConstellationModel, ModelsOutsideTheContract) {
    const auto rect = readFixture("constellation_rect.onnx");
    const auto square = readFixture("constellation_square.onnx");
    EXPECT_EQ(errorOf([&] { FieldConstellationModel m({}, square); }), "FieldConstellationModel: model bytes are empty");
    EXPECT_EQ(errorOf([&] { FieldConstellationModel m(readFixture("constellation_rect_dynamic.onnx"), square); }),
              "FieldConstellationModel(rect): ожидается вход [1,1,H,W] с фиксированными H,W");
    // The two constructor arguments are not interchangeable: each network's input shape is checked
    // against the field it is meant for.
    EXPECT_EQ(errorOf([&] { FieldConstellationModel m(square, square); }),
              "FieldConstellationModel: вход rect 152x152 не похож на поле rect");
    EXPECT_EQ(errorOf([&] { FieldConstellationModel m(rect, rect); }),
              "FieldConstellationModel: вход square 360x152 не похож на поле square");
    // A batch dimension left open is accepted; only height and width must be fixed.
    EXPECT_EQ(errorOf([&] { FieldConstellationModel m(readFixture("constellation_rect_free_batch.onnx"), square); }),
              "(no error)");

    FieldConstellationModel odd(readFixture("constellation_rect_h150.onnx"), square);
    // Selection follows the loaded network's own band height, so 152 is refused and 150 is taken.
    EXPECT_FALSE(odd.selectField(360, 152));
    ASSERT_TRUE(odd.selectField(360, 150));
    // A band of 150 rows centred in 360 would start at row 105. That is odd, and at stride 2 it
    // falls between two heat rows.
    EXPECT_EQ(errorOf([&] { odd.infer(cv::Mat(360, 360, CV_8UC1)); }), "FieldConstellationModel: поле не ложится в кадр'");

    struct Case {
        const char* model;
        const char* expected;
    };
    // These models have a proper input and pass both construction and selection; what is wrong
    // with their output shows only once inference has run.
    for (const Case& c : {Case{"constellation_square_quarter.onnx", "FieldConstellationModel: stride != 2"},
                          Case{"constellation_square_nan.onnx", "FieldConstellationModel: non-finite output"},
                          Case{"constellation_square_rank3.onnx",
                               "FieldConstellationModel: output must be [1,C,H/2,W/2], got [3,76,76]"}}) {
        FieldConstellationModel m(rect, readFixture(c.model));
        ASSERT_TRUE(m.selectField(152, 152));
        EXPECT_EQ(errorOf([&] { m.infer(cv::Mat(152, 152, CV_8UC1, cv::Scalar(1))); }), c.expected);
    }
}

TEST(FieldConstellationModel, DigestsOfBothModels) {
    const auto rect = readFixture("constellation_rect.onnx");
    const auto square = readFixture("constellation_square.onnx");
    const FieldConstellationModel model(rect, square);
    // The combined digest is the rectangle's, a plus sign, then the square's, each taken over the
    // raw model bytes.
    const std::string want = tarvel::sha256Hex(rect.data(), rect.size()) + "+" + tarvel::sha256Hex(square.data(), square.size());
    EXPECT_EQ(model.modelSha256(), want);
    EXPECT_FALSE(model.isKnownModel());
    const FieldConstellationModel fromFiles(enginesFixture("constellation_rect.onnx"), enginesFixture("constellation_square.onnx"));
    // Loading from paths must give the same identity as loading from memory.
    EXPECT_EQ(fromFiles.modelSha256(), want);
    // A file that cannot be found yields an empty digest and no exception.
    EXPECT_EQ(tarvel::sha256FileHex(enginesFixture("no_such_file")), "");
}

TEST(FieldConstellationModel, Cancellation) {
    FieldConstellationModel model(readFixture("constellation_rect.onnx"), readFixture("constellation_square_slow.onnx"));
    tarvel::CancelToken token;
    // Set before a field is selected, and it still applies to the network chosen afterwards.
    model.setCancelToken(&token);
    ASSERT_TRUE(model.selectField(152, 152));
    EXPECT_THROW(tarvel::test::cancelDuring(token, [&] { model.infer(cv::Mat(152, 152, CV_8UC1, cv::Scalar(255))); }),
                 tarvel::OperationCancelled);
    tarvel::CancelToken fresh;
    model.setCancelToken(&fresh);
    // The selected field survives both the cancelled run and the change of token, so no new
    // selection is needed.
    EXPECT_EQ(model.infer(cv::Mat(152, 152, CV_8UC1, cv::Scalar(0))).channels, 3);
}

}  // namespace
