// The trained "aligned_square16" model behind the real engine and reader: a libdmtx symbol warped to
// 128 x 128 the way the reader dispatch warps a registered outline (L corner at the bottom left, one
// module of margin) must come out module for module, whatever the symbol's turn in the picture.
// Skipped while the model is not in models/.

#include "engines/microunet16_engine.h"
#include "imgproc/preprocess.h"
#include "imgproc/quad.h"
#include "kit/dm_symbols.h"
#include "readers/microunet16_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::pipeline {
namespace {

using testkit::DmSize;

const std::string kModel = std::string(TARVEL_MODELS_DIR) + "/aligned_square16.onnx";

// The outline corners in the order the registration hands them on (clockwise in the image from the
// corner nearest the origin) with the index of the L corner, then the 128 x 128 warp cut from them
// as the dispatch cuts it.
cv::Mat dispatchWarp(const testkit::RenderedSymbol& r) {
    // Upright module space: TL, TR, BR, BL; the L corner is the bottom left one.
    const std::array<cv::Point2f, 4> upright = {testkit::toImage(r, {0.f, 0.f}), testkit::toImage(r, {14.f, 0.f}),
                                                testkit::toImage(r, {14.f, 14.f}), testkit::toImage(r, {0.f, 14.f})};
    int first = 0;
    for (int i = 1; i < 4; ++i)
        if (upright[i].x + upright[i].y < upright[first].x + upright[first].y) first = i;
    std::array<cv::Point2f, 4> P;
    for (int i = 0; i < 4; ++i) P[i] = upright[(first + i) % 4];
    const int L = (3 - first + 4) % 4;

    const std::vector<cv::Point2f> ordered = {P[(L + 1) % 4], P[(L + 2) % 4], P[(L + 3) % 4], P[L]};
    const std::vector<cv::Point2f> grid = {{0.f, 0.f}, {14.f, 0.f}, {14.f, 14.f}, {0.f, 14.f}};
    const cv::Mat M = cv::getPerspectiveTransform(grid, ordered);
    const std::vector<cv::Point2f> margin = {{-1.f, -1.f}, {15.f, -1.f}, {15.f, 15.f}, {-1.f, 15.f}};
    std::vector<cv::Point2f> outer;
    cv::perspectiveTransform(margin, outer, M);
    imgproc::QuadF qf;
    for (int i = 0; i < 4; ++i) qf.pts[i] = outer[i];
    return imgproc::warpQuadF(r.image, qf, 128, 128).image;
}

class Mu16Model : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kModel)) GTEST_SKIP() << "aligned_square16.onnx not in models/";
        engine = std::make_shared<decoder::MicroUNet16Engine>(kModel);
    }
    std::shared_ptr<decoder::MicroUNet16Engine> engine;
};

// Positive logits are the finder's colour; row r, column c of the output is grid row r, column c
// with the symbol in rows and columns 1 to 14.
TEST_F(Mu16Model, LogitsMatchTheModulesOfTheDispatchWarp) {
    for (double turn : {0.0, 90.0, 180.0, 270.0, 33.0}) {
        SCOPED_TRACE(testing::Message() << "turn " << turn);
        const testkit::DmSymbol sym = testkit::encodeDm(testkit::randomUin(31), DmSize::Square14x14);
        testkit::RenderOptions o;
        o.rotationDeg = turn;
        o.blurSigma = 0.6;
        const cv::Mat warp = dispatchWarp(testkit::renderDm(sym, o));
        const auto out = engine->infer(imgproc::normalizeBackground(warp, 7.0));
        int wrong = 0;
        for (int r = 0; r < 14; ++r)
            for (int c = 0; c < 14; ++c) wrong += (out[r + 1][c + 1] > 0.f) != sym.at(r, c);
        EXPECT_LE(wrong, 2);
    }
}

TEST_F(Mu16Model, ReaderDecodesTheDispatchWarpInEitherPolarity) {
    MicroUNet16Pipeline reader(engine);
    uint32_t seed = 40;
    for (bool lightOnDark : {false, true})
        for (double turn : {0.0, 90.0, 180.0, 270.0, -21.0}) {
            SCOPED_TRACE(testing::Message() << "light on dark " << lightOnDark << " turn " << turn);
            const std::string uin = testkit::randomUin(++seed);
            testkit::RenderOptions o;
            o.rotationDeg = turn;
            o.lightOnDark = lightOnDark;
            o.blurSigma = 0.6;
            o.modulePx = 6.0;
            PipelineInput in;
            in.image = std::make_shared<cv::Mat>(
                dispatchWarp(testkit::renderDm(testkit::encodeDm(uin, DmSize::Square14x14), o)));
            in.label = "dm_square";
            const auto r = reader.decode(in, nlohmann::json::object());
            EXPECT_TRUE(r->valid);
            EXPECT_EQ(r->code, uin);
        }
}

}  // namespace
}  // namespace tarvel::pipeline
