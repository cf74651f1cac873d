/*
 * Exercises MicroUNetEngine, which holds one decoder for square crops and one for rectangular
 * crops and picks between them by the class string given to infer. Either decoder can be an ONNX
 * model or an snet blob, so the tests cover both kinds, alone and against each other. Echo
 * fixtures return sampled input pixels, which makes the expected grids computable from the crop.
 * The remaining tests cover load errors, the optional presence output, cancellation through a
 * token pointer set on the engine, and cloning.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <opencv2/core.hpp>

#include "core/cancel.h"
#include "core/sha256.h"
#include "engines/engine_test_util.h"
#include "engines/microunet_engine.h"

namespace {

using tarvel::decoder::MicroUNetEngine;
using tarvel::test::enginesFixture;
using tarvel::test::readFixture;

cv::Mat pattern(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC1);
    // Rows and columns step by different amounts, so swapped axes show up: pixel (8, 0) is 56
    // while (0, 8) is 104.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>((r * 7 + c * 13) % 256);
    return m;
}

// Only the square decoder varies between tests; the rectangular one is always the echo fixture.
MicroUNetEngine echoEngine(const char* square = "decoder_square_echo.onnx") {
    return MicroUNetEngine(readFixture(square), readFixture("decoder_rect_echo.onnx"));
}

// Returns the constructor's message, or a fixed marker when construction succeeds, so that success
// and failure can be compared as plain strings.
std::string buildError(std::vector<std::uint8_t> square, std::vector<std::uint8_t> rect) {
    try {
        MicroUNetEngine e(std::move(square), std::move(rect));
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "(no error)";
}

TEST(MicroUNetEngine, OnnxDecodersSeeTheCropScaledByOneOver255) {
    auto engine = echoEngine();
    const cv::Mat square = pattern(112, 112);
    const auto grid = engine.infer(square, "dm_square");
    ASSERT_EQ(grid.size(), 14u);
    for (int r = 0; r < 14; ++r) {
        ASSERT_EQ(grid[r].size(), 14u);
        // The comparison is exact, so the expected value multiplies by 1/255 as a float; dividing
        // by 255 can differ in the last bit. For example grid[1][2] is pixel (8, 16): (56 + 208) %
        // 256 = 8, scaled to 8 * (1/255).
        for (int c = 0; c < 14; ++c)
            EXPECT_EQ(grid[r][c], static_cast<float>(square.at<std::uint8_t>(8 * r, 8 * c)) * (1.0f / 255.0f));
    }
    // The crop is given as 64 rows by 256 columns; one cell per 8 pixels gives 8 rows of 32.
    const auto rect = engine.infer(pattern(64, 256), "dm_rect");
    ASSERT_EQ(rect.size(), 8u);
    ASSERT_EQ(rect[0].size(), 32u);
    EXPECT_EQ(engine.infer(cv::Mat(112, 112, CV_8UC1, cv::Scalar(255)), "dm_square")[3][5], 1.0f);
    EXPECT_EQ(engine.infer(cv::Mat(112, 112, CV_8UC1, cv::Scalar(0)), "dm_square")[3][5], 0.0f);
    // A view into a larger image reads through its row stride.
    const cv::Mat big = pattern(200, 300);
    const cv::Mat view = big(cv::Rect(17, 9, 112, 112));
    // The view's rows are 300 bytes apart, while clone packs them to 112. Equal grids show that
    // the stride is honoured.
    EXPECT_EQ(engine.infer(view, "dm_square"), engine.infer(view.clone(), "dm_square"));
}

TEST(MicroUNetEngine, InferRefusesWrongInputs) {
    auto engine = echoEngine();
    struct Case {
        cv::Mat crop;
        std::string cls;
        std::string expected;
    };
    // Messages give sizes as width x height, whereas pattern takes rows first: 256 rows by 64
    // columns is reported as 64x256. Types 16 and 5 are OpenCV's numbers for CV_8UC3 and CV_32FC1.
    // Class names are case-sensitive.
    const std::vector<Case> cases = {
        {pattern(256, 64), "dm_rect", "infer: image size mismatch: got 64x256, want 256x64"},
        {cv::Mat(112, 112, CV_8UC3), "dm_square", "infer: expected CV_8UC1, got type=16"},
        {cv::Mat(112, 112, CV_32FC1), "dm_square", "infer: expected CV_8UC1, got type=5"},
        {cv::Mat(), "dm_square", "infer: input image is empty"},
        {pattern(112, 112), "DM_SQUARE", "unknown symbol_class: DM_SQUARE"},
        {pattern(112, 112), "", "unknown symbol_class: "},
    };
    for (const auto& c : cases) {
        try {
            engine.infer(c.crop, c.cls);
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
    // An unknown class is an error for infer but simply false for hasPresence.
    EXPECT_FALSE(engine.hasPresence("anything"));
    EXPECT_NO_THROW(engine.infer(pattern(112, 112), "dm_square"));  // still usable
}

TEST(MicroUNetEngine, LoadErrorsNameTheDecoder) {
    const auto square = readFixture("decoder_square_echo.onnx");
    const auto rect = readFixture("decoder_rect_echo.onnx");
    const auto rectSnet = readFixture("net_rect.snet");
    struct Case {
        std::vector<std::uint8_t> square, rect;
        std::string expectedStart;
    };
    // The first bytes select the loader: without the full four-byte magic the data goes to ONNX
    // Runtime, with it to the snet loader, even if the blob is cut short. Passing the rectangular
    // model twice names the square decoder, as that one is checked first. Dynamic extents appear
    // as -1.
    const std::vector<Case> cases = {
        {{}, rect, "square decoder model bytes are empty"},
        {square, {}, "rect decoder model bytes are empty"},
        {{'S', 'N', 'E'}, rect, "ORT session creation failed for 'square': "},
        {{'S', 'N', 'E', 'T', 1, 0, 0}, rect, "snet engine load failed for 'square': snet: truncated"},
        {rectSnet, rect, "snet 'square': форма модели не совпала с профилем square"},
        {readFixture("decoder_square_dynamic.onnx"), rect,
         "square: unexpected input shape [1,1,-1,-1], want [1,1,112,112]"},
        {rect, rect, "square: unexpected input shape [1,1,64,256], want [1,1,112,112]"},
        {readFixture("decoder_square_presence_pair.onnx"), rect,
         "square: output 'presence' has shape [1,2], want a single value"},
        {square, square, "rect: unexpected input shape [1,1,112,112], want [1,1,64,256]"},
    };
    for (const auto& c : cases) {
        const std::string error = buildError(c.square, c.rect);
        // rfind from position 0 matches only at the start, which leaves room for library text
        // after the prefix.
        EXPECT_EQ(error.rfind(c.expectedStart, 0), 0u) << error;
    }
    // snet blobs without declared extents do not match any profile.
    const auto bare = tarvel::test::makeBlob(std::string(R"({"inputs":["input"],"outputs":["input"]})"));
    EXPECT_EQ(buildError(bare, rect), "snet 'square': форма модели не совпала с профилем square");
    // Extents are compared by their product only.
    const auto flat = tarvel::test::makeBlob(
        std::string(R"({"inputs":["input"],"outputs":["input"],"input_dims":[1,12544],"output_dims":[196]})"));
    // 1 * 12544 equals 112 * 112 and 196 equals 14 * 14, so the products fit the square profile
    // although the ranks differ.
    EXPECT_EQ(buildError(flat, rect), "(no error)");
}

TEST(MicroUNetEngine, PresenceIsWrittenOnlyWhenTheDecoderHasIt) {
    for (const char* model : {"decoder_square_presence.onnx", "decoder_square_presence_1d.onnx"}) {
        auto engine = echoEngine(model);
        EXPECT_TRUE(engine.hasPresence("dm_square"));
        EXPECT_FALSE(engine.hasPresence("dm_rect"));
        // A value the model cannot produce here, so an untouched variable is easy to tell from a
        // written one.
        float presence = -5.0f;
        engine.infer(cv::Mat(112, 112, CV_8UC1, cv::Scalar(255)), "dm_square", &presence);
        EXPECT_FLOAT_EQ(presence, 1.0f);  // the fixture's presence is the mean input
        presence = -5.0f;
        engine.infer(pattern(64, 256), "dm_rect", &presence);
        // The rectangular decoder has no presence output, so the caller's value must survive.
        // Callers therefore need hasPresence to know whether the number means anything.
        EXPECT_EQ(presence, -5.0f);
        EXPECT_NO_THROW(engine.infer(pattern(112, 112), "dm_square", nullptr));
    }
}

// Compares the two runtimes on equivalent networks. They may round and sum in a different order,
// hence a tolerance of 1e-4 instead of exact equality.
TEST(MicroUNetEngine, SnetBlobAgreesWithItsOnnxTwin) {
    MicroUNetEngine snet(readFixture("net_square.snet"), readFixture("net_rect.snet"));
    MicroUNetEngine onnx(readFixture("net_square.onnx"), readFixture("net_rect.onnx"));
    float presence = 42.0f;
    struct Case {
        cv::Mat crop;
        const char* cls;
    };
    for (const Case& c : {Case{pattern(112, 112), "dm_square"}, Case{pattern(64, 256), "dm_rect"}}) {
        const auto a = snet.infer(c.crop, c.cls, &presence);
        const auto b = onnx.infer(c.crop, c.cls);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t r = 0; r < a.size(); ++r)
            for (std::size_t k = 0; k < a[r].size(); ++k) EXPECT_NEAR(a[r][k], b[r][k], 1e-4f) << c.cls << r << "," << k;
    }
    // Both snet runs received the pointer and neither may write to it, as these decoders have no
    // presence output.
    EXPECT_EQ(presence, 42.0f);
    EXPECT_FALSE(snet.hasPresence("dm_square"));
}

TEST(MicroUNetEngine, DigestOfTheSquareModelIsRecorded) {
    const auto square = readFixture("net_square.snet");
    MicroUNetEngine engine(square, readFixture("net_rect.snet"));
    // The digest covers the raw bytes of the square model only; the rectangular model has no part
    // in it.
    EXPECT_EQ(engine.squareModelSha256, tarvel::sha256Hex(square.data(), square.size()));
    EXPECT_EQ(engine.squareModelKnown, 0);
}

TEST(MicroUNetEngine, CancelledTokenStopsBeforeTheLock) {
    // One pass for each kind of decoder, as both must honour the token.
    for (const char* square : {"decoder_square_echo.onnx", "net_square.snet"}) {
        MicroUNetEngine engine(readFixture(square), readFixture("decoder_rect_echo.onnx"));
        tarvel::CancelToken token;
        token.cancel();
        engine.cancelToken = &token;
        EXPECT_THROW(engine.infer(pattern(112, 112), "dm_square"), tarvel::OperationCancelled);
        tarvel::CancelToken fresh;
        engine.cancelToken = &fresh;
        // A cancelled call must leave nothing behind that blocks or spoils the next one.
        EXPECT_NO_THROW(engine.infer(pattern(112, 112), "dm_square"));
    }
}

TEST(MicroUNetEngine, CancellationAbortsARunningInferenceAndTheEngineStaysUsable) {
    auto engine = echoEngine("decoder_square_slow.onnx");
    tarvel::CancelToken token;
    engine.cancelToken = &token;
    const cv::Mat white(112, 112, CV_8UC1, cv::Scalar(255));
    EXPECT_THROW(tarvel::test::cancelDuring(token, [&] { engine.infer(white, "dm_square"); }),
                 tarvel::OperationCancelled);
    // A cancelled token stays cancelled, so the engine is pointed at a new one before it is used
    // again.
    tarvel::CancelToken fresh;
    engine.cancelToken = &fresh;
    const auto grid = engine.infer(cv::Mat(112, 112, CV_8UC1, cv::Scalar(0)), "dm_square");
    EXPECT_EQ(grid[0][0], 0.0f);
}

TEST(MicroUNetEngine, CloneNeedsModelFiles) {
    auto fromBytes = echoEngine();
    try {
        // An engine built from bytes has no paths to load the models from again, so clone has to
        // throw.
        fromBytes.clone();
        ADD_FAILURE() << "clone of an engine built from bytes";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("MicroUNetEngine::clone: ", 0), 0u);
    }
    MicroUNetEngine fromPaths(enginesFixture("net_square.snet"), enginesFixture("decoder_rect_echo.onnx"));
    tarvel::CancelToken token;
    fromPaths.cancelToken = &token;
    const auto copy = fromPaths.clone();
    // The clone receives the same token pointer, not a token of its own: one cancel reaches both
    // engines, and the token must outlive their runs.
    EXPECT_EQ(copy->cancelToken, &token);
    EXPECT_EQ(copy->squareModelSha256, fromPaths.squareModelSha256);
    EXPECT_EQ(copy->infer(pattern(112, 112), "dm_square"), fromPaths.infer(pattern(112, 112), "dm_square"));
}

TEST(MicroUNetEngine, PathConstructorReportsAMissingFile) {
    const std::string missing = enginesFixture("no_such_model.onnx");
    try {
        MicroUNetEngine e(missing, enginesFixture("decoder_rect_echo.onnx"));
        ADD_FAILURE() << "built from a missing file";
    } catch (const std::runtime_error& e) {
        // The message must contain the path, so that a user can see which of the two files failed.
        EXPECT_EQ(std::string(e.what()).rfind("ORT session creation failed for " + missing + ": ", 0), 0u) << e.what();
    }
    EXPECT_THROW(MicroUNetEngine("", "x"), std::runtime_error);
}

}  // namespace
