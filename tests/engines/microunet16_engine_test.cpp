/*
 * Runs MicroUNet16Engine on small ONNX fixtures and checks the 16 x 16 grid it returns, its
 * refusal of unsuitable models and images, and cancellation. The echo fixture returns sampled
 * input pixels, so the grid can be predicted from the image alone. Cancellation goes through a
 * token pointer set on the engine before infer, and the token has to outlive that call.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "core/cancel.h"
#include "engines/engine_test_util.h"
#include "engines/microunet16_engine.h"

namespace {

using tarvel::decoder::MicroUNet16Engine;
using tarvel::test::readFixture;

cv::Mat ramp() {
    // The largest value is 127 + 127 = 254, so the ramp never wraps around in 8 bits.
    cv::Mat m(128, 128, CV_8UC1);
    for (int r = 0; r < 128; ++r)
        for (int c = 0; c < 128; ++c) m.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(r + c);
    return m;
}

TEST(MicroUNet16Engine, ReturnsSixteenRowsInOutputOrder) {
    MicroUNet16Engine engine(readFixture("mu16_echo.onnx"));
    const cv::Mat image = ramp();
    const auto grid = engine.infer(image);
    ASSERT_EQ(grid.size(), 16u);
    for (int r = 0; r < 16; ++r) {
        ASSERT_EQ(grid[r].size(), 16u);
        // The fixture keeps every eighth pixel: grid[2][3] is pixel (16, 24), which is 40 / 255.
        for (int c = 0; c < 16; ++c) EXPECT_FLOAT_EQ(grid[r][c], image.at<std::uint8_t>(8 * r, 8 * c) / 255.0f);
    }
    EXPECT_EQ(engine.infer(cv::Mat(128, 128, CV_8UC1, cv::Scalar(255)))[15][15], 1.0f);
    const cv::Mat big(300, 300, CV_8UC1, cv::Scalar(9));
    // The const header does not protect the pixels: the sub-rectangle shares them, so the copy
    // lands in big. Its rows are 300 bytes apart, which infer has to respect.
    ramp().copyTo(big(cv::Rect(40, 30, 128, 128)));
    EXPECT_EQ(engine.infer(big(cv::Rect(40, 30, 128, 128))), grid);
}

TEST(MicroUNet16Engine, RefusesWrongModelsAndImages) {
    // The inner catch checks the message and rethrows, so the outer macro still sees the exception
    // and fails if none came.
    EXPECT_THROW(
        {
            try {
                MicroUNet16Engine e(readFixture("mu16_four_dim.onnx"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "mu16 model shape must be [1,1,128,128] -> [1,16,16]");
                throw;
            }
        },
        std::runtime_error);
    try {
        MicroUNet16Engine e(std::vector<std::uint8_t>{});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mu16 model bytes are empty");
    }
    try {
        MicroUNet16Engine e(std::vector<std::uint8_t>{1, 2, 3});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // Only the prefix is compared, because the rest of the text comes from ONNX Runtime.
        EXPECT_EQ(std::string(e.what()).rfind("mu16 ORT session creation failed: ", 0), 0u);
    }
    MicroUNet16Engine engine(readFixture("mu16_echo.onnx"));
    for (const cv::Mat& bad : {cv::Mat(128, 128, CV_8UC3), cv::Mat(127, 128, CV_8UC1)}) {
        try {
            engine.infer(bad);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "mu16 infer requires CV_8UC1 128x128 input");
        }
    }
    // An already cancelled token: the image is still checked first, then the run is cancelled.
    tarvel::CancelToken token;
    token.cancel();
    engine.cancelToken = &token;
    EXPECT_THROW(engine.infer(cv::Mat(127, 128, CV_8UC1)), std::runtime_error);
    EXPECT_THROW(engine.infer(ramp()), tarvel::OperationCancelled);
}

TEST(MicroUNet16Engine, CancellationDuringARun) {
    MicroUNet16Engine engine(readFixture("mu16_slow.onnx"));
    tarvel::CancelToken token;
    engine.cancelToken = &token;
    // If the run ended by itself, cancelDuring would throw a plain runtime_error, which does not
    // satisfy this expectation.
    EXPECT_THROW(tarvel::test::cancelDuring(
                     token, [&] { engine.infer(cv::Mat(128, 128, CV_8UC1, cv::Scalar(255))); }),
                 tarvel::OperationCancelled);
    tarvel::CancelToken fresh;
    // The first token stays cancelled, so the engine needs a new one before it can run again.
    engine.cancelToken = &fresh;
    EXPECT_EQ(engine.infer(cv::Mat(128, 128, CV_8UC1, cv::Scalar(0)))[0][0], 0.0f);
}

}  // namespace
