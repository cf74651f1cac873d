/*
 * Renders random codes as Data Matrix symbols, turns the picture where a case asks for it, and
 * checks that the grid sampler reader gives the same code back. The parameterised cases cross the
 * square and rectangular shapes with two sources of orientation: a corner named in the options, or
 * the symbol's own pattern. The remaining tests pin down option types, debug pictures, empty and
 * blank input, and the corner range that quadCellSamples accepts. A reader is built inside the
 * test that uses it, so no state passes from one test to another.
 */
#include "readers/grid_sampler_reader.h"

#include "imgproc/grid_sampling.h"
#include "reader_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace tarvel::pipeline {
namespace {

using json = nlohmann::json;
using readertest::inputOf;
using readertest::turned;
using testkit::DmSize;

struct Case {
    // Becomes the last part of the test's name, so it must be unique in the list and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    DmSize size;
    int turn;     // cv::rotate code of the warp, -1 none
    int lCorner;  // "gs_l_corner", -1 not given
};

class GridSamplerCases : public ::testing::TestWithParam<Case> {};

TEST_P(GridSamplerCases, DecodesTheRenderedPixels) {
    const Case& c = GetParam();
    const bool square = c.size == DmSize::Square14x14;
    testkit::RenderOptions render;
    render.blurSigma = 0.8;
    render.noiseSigma = 4.0;
    render.cornerJitterPx = 1.5;
    GridSamplerPipeline reader;
    for (uint32_t seed : {21u, 22u, 23u}) {
        SCOPED_TRACE(seed);
        render.seed = seed;
        const std::string uin = testkit::randomUin(seed);
        // Both shapes come out at 8 pixels per module with no quiet zone: 112 / 14 = 8 for the
        // square, 256 / 32 = 8 and 64 / 8 = 8 for the rectangle.
        cv::Mat warp = readertest::warpedSymbol(testkit::encodeDm(uin, c.size), square ? 112 : 256, square ? 112 : 64,
                                                0.0, render);
        // cv::ROTATE_90_CLOCKWISE is 0, so "no turn" has to be a negative number; a plain non-zero
        // test would skip the clockwise cases.
        if (c.turn >= 0) warp = turned(warp, c.turn);
        json opt = json::object();
        // Corner 0 is a real choice, so just a negative value leaves the key out. Without the key
        // the reader must find the orientation from the pattern.
        if (c.lCorner >= 0) opt["gs_l_corner"] = c.lCorner;
        const auto r = reader.process(inputOf(warp, square ? "dm_square" : "dm_rect"), opt);
        EXPECT_TRUE(r->valid);
        EXPECT_TRUE(r->found);
        EXPECT_EQ(r->code, uin);
        EXPECT_EQ(r->route, "dmdecode");
        EXPECT_EQ(r->pipelineName, "gridsampler");
        // A valid code alone could hide misread modules that error correction repaired. Zero
        // corrections demands that every codeword survives the blur, noise and jitter as sampled.
        EXPECT_EQ(r->rsCorrected, 0);
        EXPECT_EQ(r->frameIndex, 17);
        EXPECT_TRUE(r->metrics.count("total"));
        EXPECT_TRUE(r->debugImages.empty());
    }
}

// An upright symbol has its corner at 3, and each clockwise quarter turn adds one modulo 4:
// clockwise gives (3 + 1) % 4 = 0, a half turn (3 + 2) % 4 = 1, counter-clockwise (3 + 3) % 4 = 2.
// A new case must keep turn and corner in step by this rule.
INSTANTIATE_TEST_SUITE_P(
    Orientations, GridSamplerCases,
    ::testing::Values(Case{"square_upright_corner", DmSize::Square14x14, -1, 3},
                      Case{"square_ccw_corner", DmSize::Square14x14, cv::ROTATE_90_COUNTERCLOCKWISE, 2},
                      Case{"square_cw_corner", DmSize::Square14x14, cv::ROTATE_90_CLOCKWISE, 0},
                      Case{"square_half_corner", DmSize::Square14x14, cv::ROTATE_180, 1},
                      Case{"square_upright_by_pattern", DmSize::Square14x14, -1, -1},
                      Case{"square_cw_by_pattern", DmSize::Square14x14, cv::ROTATE_90_CLOCKWISE, -1},
                      Case{"square_half_by_pattern", DmSize::Square14x14, cv::ROTATE_180, -1},
                      Case{"rect_upright", DmSize::Rect8x32, -1, 3},
                      Case{"rect_half_corner", DmSize::Rect8x32, cv::ROTATE_180, 1},
                      Case{"rect_half_by_pattern", DmSize::Rect8x32, cv::ROTATE_180, -1},
                      // A quarter turn cannot be asked of an 8 x 32 grid: the pattern decides.
                      Case{"rect_half_quarter_corner_ignored", DmSize::Rect8x32, cv::ROTATE_180, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GridSampler, StrictOptionTypes) {
    GridSamplerPipeline reader;
    const std::string uin = testkit::randomUin(24);
    const cv::Mat warp = readertest::warpedSymbol(testkit::encodeDm(uin, DmSize::Square14x14), 112, 112);
    const auto in = inputOf(warp, "dm_square");
    // The two numeric options differ: both refuse strings, but bg_sigma also refuses a boolean,
    // which module_px takes as a number further down.
    EXPECT_THROW(reader.process(in, json{{"bg_sigma", "7"}}), json::type_error);
    EXPECT_THROW(reader.process(in, json{{"bg_sigma", true}}), json::type_error);
    EXPECT_THROW(reader.process(in, json{{"module_px", "8"}}), json::type_error);
    EXPECT_THROW(reader.process(in, json{{"debug_frames", 1}}), json::type_error);
    EXPECT_THROW(reader.process(in, json::array()), json::type_error);
    EXPECT_THROW(reader.process(in, json()), json::type_error);
    EXPECT_TRUE(reader.process(in, json{{"module_px", 8.9}})->valid);  // truncated to 8
    EXPECT_TRUE(reader.process(in, json{{"bg_sigma", 7}})->valid);     // any number
    EXPECT_FALSE(reader.process(in, json{{"module_px", true}})->valid);  // read as 1
    EXPECT_FALSE(reader.process(in, json{{"module_px", 1e12}})->valid);  // clamped, never undefined
}

TEST(GridSampler, DebugPicturesAndEmptyInput) {
    GridSamplerPipeline reader;
    const cv::Mat warp =
        readertest::warpedSymbol(testkit::encodeDm(testkit::randomUin(25), DmSize::Rect8x32), 256, 64);
    const auto r = reader.process(inputOf(warp, "dm_rect"), json{{"debug_frames", true}});
    std::vector<std::string> names;
    for (const auto& [name, picture] : r->debugImages) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"input", "bg_norm", "grid_mean", "after_rotate", "dm_render"}));
    // Picture 2 is "grid_mean", drawn at 10 pixels per cell: 32 columns give 320 and 8 rows give
    // 80.
    EXPECT_EQ(r->debugImages[2].second.size(), cv::Size(320, 80));

    const auto none = reader.process(PipelineInput{}, json::object());
    EXPECT_EQ(none->pipelineName, "gridsampler");
    EXPECT_TRUE(none->route.empty());
    EXPECT_TRUE(none->metrics.empty());

    // A flat grey picture is not empty input: it goes as far as the decoder, so the route is set,
    // and the failed read must leave both correction counts at 0.
    const auto blank = reader.process(inputOf(cv::Mat(112, 112, CV_8UC1, cv::Scalar(180)), "dm_square"), json::object());
    EXPECT_EQ(blank->route, "dmdecode");
    EXPECT_FALSE(blank->valid);
    EXPECT_EQ(blank->rsCorrected, 0);
    EXPECT_EQ(blank->rsErasures, 0);
}

TEST(QuadCellSamples, OrientationOutsideTheFourCornersIsRejected) {
    const testkit::DmSymbol sym = testkit::encodeDm(testkit::randomUin(26), DmSize::Square14x14);
    testkit::RenderOptions render;
    render.modulePx = 6.0;
    const testkit::RenderedSymbol img = testkit::renderDm(sym, render);
    EXPECT_TRUE(quadCellSamples(img.image, img.quad, 3, 14, 14, 6.f).ok);
    // Corners run from 0 to 3. Both -4 and 4 leave remainder 0 when divided by 4, so reducing the
    // value modulo 4 would wrongly accept them, and the smallest int cannot be negated without
    // overflow.
    for (const int orientation : {-1, -4, std::numeric_limits<int>::min(), 4}) {
        const QuadBorderContrast c = quadCellSamples(img.image, img.quad, orientation, 14, 14, 6.f);
        EXPECT_FALSE(c.ok) << orientation;
        EXPECT_EQ(c.count, 0) << orientation;
        EXPECT_EQ(c.polarity, 0) << orientation;
    }
}

}  // namespace
}  // namespace tarvel::pipeline
