/*
 * Feeds rendered square symbols with a quiet zone to the 16 x 16 network reader and checks the
 * decoded code, the reported turn and the correction limit. The network's grid covers the symbol
 * and a ring one cell wide around it; innerSymbolCells cuts that ring off before decoding, and the
 * last test checks this step by itself. The fixture gives each test a new reader with its own
 * engine argument, so the tests do not depend on their order.
 */
#include "readers/microunet16_reader.h"

#include "reader_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvel::pipeline {
namespace {

using json = nlohmann::json;
using readertest::inputOf;
using testkit::DmSize;

// 128 x 128: the 14 x 14 symbol with one module of quiet zone, 8 pixels per module.
cv::Mat warp16(const testkit::DmSymbol& s, const testkit::RenderOptions& r = {}) {
    return readertest::warpedSymbol(s, 128, 128, 1.0, r);
}

class MicroUNet16Reader : public ::testing::Test {
protected:
    MicroUNet16Pipeline reader{readertest::microUNet16Engine()};
};

TEST_F(MicroUNet16Reader, DecodesInAnyQuarterTurnInOnePass) {
    testkit::RenderOptions render;
    render.blurSigma = 0.7;
    render.noiseSigma = 3.0;
    for (uint32_t seed : {11u, 12u}) {
        const std::string uin = testkit::randomUin(seed);
        const cv::Mat upright = warp16(testkit::encodeDm(uin, DmSize::Square14x14), render);
        // The second number counts the clockwise quarter turns that would set the picture upright
        // again, so a picture turned clockwise once needs three more.
        const std::pair<int, int> turns[] = {{-1, 0}, {cv::ROTATE_90_CLOCKWISE, 3}, {cv::ROTATE_180, 2}};
        for (const auto& [code, quarterTurns] : turns) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " turn " << code);
            const auto r = reader.decode(inputOf(code < 0 ? upright : readertest::turned(upright, code), "dm_square"),
                                         json::object());
            EXPECT_TRUE(r->valid);
            EXPECT_EQ(r->code, uin);
            EXPECT_EQ(r->route, "dmdecode");
            EXPECT_EQ(r->pipelineName, "microunet16_experimental");
            EXPECT_EQ(r->metrics.at("orient_passes"), 1);
            // The picture itself is not rotated for a second try: the turn is found from the cells
            // of the single pass and shows up in dm_quarter_turns alone.
            EXPECT_EQ(r->metrics.at("orient_rot_used"), 0);
            EXPECT_EQ(r->metrics.at("dm_quarter_turns"), quarterTurns);
            EXPECT_EQ(r->frameIndex, 17);
        }
    }
}

TEST_F(MicroUNet16Reader, OuterRingIsNeverRead) {
    const std::string uin = testkit::randomUin(13);
    cv::Mat warp = warp16(testkit::encodeDm(uin, DmSize::Square14x14));
    const cv::Rect inner(8, 8, 112, 112);
    cv::Mat ring(warp.size(), CV_8UC1, cv::Scalar(0));
    // Copies just the 112 x 112 symbol onto black, so the one-module quiet zone around it,
    // normally light, turns dark. A reader that used those cells would see a different border.
    warp(inner).copyTo(ring(inner));
    const auto r = reader.decode(inputOf(ring, "dm_square"), json::object());
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(r->code, uin);
}

TEST_F(MicroUNet16Reader, ResizesOtherSizesAndAppliesTheLimits) {
    const std::string uin = testkit::randomUin(14);
    // At 256 pixels the 16 modules are 16 pixels wide, twice what warp16 draws, so the reader has
    // to scale the picture down.
    const cv::Mat big = readertest::warpedSymbol(testkit::encodeDm(uin, DmSize::Square14x14), 256, 256, 1.0);
    EXPECT_TRUE(reader.decode(inputOf(big, "dm_square"), json::object())->valid);

    // One codeword inverted needs one correction; a limit of 0 refuses it.
    cv::Mat damaged = warp16(testkit::encodeDm(uin, DmSize::Square14x14));
    for (int b = 0; b < 8; ++b) {
        // Entries 24 to 31 are the eight modules of codeword 3, counted from 0. Adding 1 steps
        // over the quiet zone: a module at row 0, column 0 starts at pixel (8, 8).
        const auto& e = dmdecode::squareProfile().placement[3 * 8 + b];
        cv::Mat block = damaged(cv::Rect((e.col + 1) * 8, (e.row + 1) * 8, 8, 8));
        // The block shares its pixels with the warp, so inverting it in place changes the warp
        // itself.
        cv::bitwise_not(block, block);
    }
    const auto fixed = reader.decode(inputOf(damaged, "dm_square"), json::object());
    EXPECT_TRUE(fixed->valid);
    EXPECT_EQ(fixed->rsCorrected, 1);
    const auto refused = reader.decode(inputOf(damaged, "dm_square"), json{{"mu_max_corrected", 0}});
    EXPECT_FALSE(refused->valid);
    EXPECT_TRUE(refused->found);
    EXPECT_EQ(refused->code, uin);
    // No pass was accepted, hence -1, although the refused result still carries the code it read.
    EXPECT_EQ(refused->metrics.at("orient_rot_used"), -1);
}

TEST_F(MicroUNet16Reader, EmptyInputAndNullEngine) {
    const auto r = reader.decode(PipelineInput{}, json::object());
    EXPECT_EQ(r->pipelineName, "microunet16_experimental");
    EXPECT_TRUE(r->metrics.empty());
    EXPECT_FALSE(r->found);
    // The message is checked as well as the type, so the exception is caught by hand; FAIL() is
    // reached just when the constructor does not throw.
    try {
        MicroUNet16Pipeline bad(nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "MicroUNet16Pipeline: engine must not be null");
    }
}

TEST(MicroUNet16Grid, EveryRowMustHoldSixteenValues) {
    std::vector<std::vector<float>> grid(16, std::vector<float>(16, 0.f));
    // Each cell holds its own index, so a wrong offset shows in the values: the inner grid must
    // start at 1 * 16 + 1 = 17 and end at 14 * 16 + 14 = 238.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) grid[static_cast<size_t>(r)][static_cast<size_t>(c)] = static_cast<float>(r * 16 + c);
    const dmdecode::ProbGrid inner = innerSymbolCells(grid);
    ASSERT_EQ(inner.size(), 14u);
    EXPECT_EQ(inner[0][0], 17.f);
    EXPECT_EQ(inner[13][13], 14.f * 16 + 14);

    auto ragged = grid;
    // Row 9 now has 15 values. Checking the number of rows and the first row would not notice it.
    ragged[9].pop_back();  // row 0 is fine, a later one is short
    try {
        innerSymbolCells(ragged);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "mu16 engine returned a non-16x16 grid");
    }
    auto shortGrid = grid;
    shortGrid.pop_back();
    EXPECT_THROW(innerSymbolCells(shortGrid), std::runtime_error);
}

}  // namespace
}  // namespace tarvel::pipeline
