/*
 * Puts rendered square and rectangular symbols through the MicroUNet reader and checks the code
 * together with the metrics that tell how it was found. A warp runs through one or more
 * orientation passes, may be stopped by the presence gate, and is then decoded by the hard route
 * or, when asked, by the soft one that uses erasures. Limits on corrections and erasures can
 * refuse a result that was decoded. The tests damage chosen codewords or blank the picture to
 * reach each of these outcomes. The fixture keeps a handle on the engine, so that a test can look
 * at what the reader passes on to it.
 */
#include "readers/microunet_reader.h"

#include "core/cancel.h"
#include "dmdecode/profile.h"
#include "reader_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace tarvel::pipeline {
namespace {

using json = nlohmann::json;
using readertest::inputOf;
using readertest::turned;
using testkit::DmSize;

// Holds for both warps below, 112 / 14 and 256 / 32 or 64 / 8. Damage is painted in these units,
// so a change to the warp sizes must change this too.
constexpr int kModulePx = 8;

cv::Mat squareWarp(const testkit::DmSymbol& s, const testkit::RenderOptions& r = {}) {
    return readertest::warpedSymbol(s, 112, 112, 0.0, r);
}
cv::Mat rectWarp(const testkit::DmSymbol& s, const testkit::RenderOptions& r = {}) {
    return readertest::warpedSymbol(s, 256, 64, 0.0, r);
}

// Paints the modules of one codeword of an upright warp: inverted, or a flat grey.
void damageCodeword(cv::Mat& warp, const dmdecode::Profile& profile, int codeword, int grey = -1) {
    // The placement table lists eight modules per codeword, so codeword 2 uses entries 16 to 23.
    // These warps have no quiet zone, so row and column scale straight to pixels.
    for (int b = 0; b < 8; ++b) {
        const dmdecode::PlacementEntry& e = profile.placement[codeword * 8 + b];
        cv::Mat block = warp(cv::Rect(e.col * kModulePx, e.row * kModulePx, kModulePx, kModulePx));
        // Inverted modules read as clear but wrong bits, which cost corrections; grey ones leave
        // the bits undecided. The block is a view, so either way the caller's warp is changed.
        if (grey >= 0) block.setTo(grey);
        else cv::bitwise_not(block, block);
    }
}

class MicroUNetReader : public ::testing::Test {
protected:
    // Must stay declared before the reader: members are initialised in the order of declaration,
    // and the reader's initialiser uses the engine.
    std::shared_ptr<decoder::MicroUNetEngine> engine = readertest::microUNetEngine();
    MicroUNetPipeline reader{engine};
};

TEST_F(MicroUNetReader, DecodesIndependentSymbolsInEveryQuarterTurn) {
    struct Turn {
        int code;  // cv::rotate code, -1 none
        int quarterTurns;
    };
    // Each count is the number of clockwise quarter turns that would bring the picture upright:
    // one after a counter-clockwise turn, three after a clockwise one.
    const Turn turns[] = {{-1, 0}, {cv::ROTATE_90_CLOCKWISE, 3}, {cv::ROTATE_180, 2}, {cv::ROTATE_90_COUNTERCLOCKWISE, 1}};
    testkit::RenderOptions render;
    render.blurSigma = 0.8;
    render.noiseSigma = 4.0;
    render.cornerJitterPx = 2.0;
    for (uint32_t seed : {1u, 2u, 3u}) {
        const std::string uin = testkit::randomUin(seed);
        render.seed = seed;
        const cv::Mat square = squareWarp(testkit::encodeDm(uin, DmSize::Square14x14), render);
        for (const Turn& t : turns) {
            SCOPED_TRACE(testing::Message() << "square seed " << seed << " turn " << t.code);
            const auto r = reader.process(inputOf(t.code < 0 ? square : turned(square, t.code), "dm_square"), json::object());
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(r->valid);
            EXPECT_TRUE(r->found);
            EXPECT_EQ(r->code, uin);
            EXPECT_EQ(r->route, "dmdecode");
            EXPECT_EQ(r->pipelineName, "microunet");
            EXPECT_EQ(r->metrics.at("dm_quarter_turns"), t.quarterTurns);
            EXPECT_EQ(r->metrics.at("orient_passes"), 1);
            EXPECT_EQ(r->metrics.at("orient_rot_used"), 0);
            EXPECT_EQ(r->frameIndex, 17);
            EXPECT_EQ(r->timestampMs, 123456);
        }
        const cv::Mat rect = rectWarp(testkit::encodeDm(uin, DmSize::Rect8x32), render);
        // A quarter turn would make the 256 x 64 warp 64 x 256, so the rectangle is tried just
        // upright and upside down.
        for (const bool upsideDown : {false, true}) {
            SCOPED_TRACE(testing::Message() << "rect seed " << seed << " upside down " << upsideDown);
            // A null options value is accepted here and means the defaults.
            const auto r = reader.process(inputOf(upsideDown ? turned(rect, cv::ROTATE_180) : rect, "dm_rect"), json());
            EXPECT_TRUE(r->valid);
            EXPECT_EQ(r->code, uin);
            EXPECT_EQ(r->metrics.at("dm_quarter_turns"), upsideDown ? 2 : 0);
        }
    }
}

TEST_F(MicroUNetReader, PresenceGateFindsTheReadableQuarterTurn) {
    // The stand-in network's presence is high only when the symbol's light corner module is at
    // the top right, so of the four turns only the upright one passes the gate.
    const std::string uin = testkit::randomUin(4);
    const cv::Mat upright = squareWarp(testkit::encodeDm(uin, DmSize::Square14x14));
    // The gate alone would reject a turned symbol outright; the multi-orientation option gives the
    // reader further turns to try after a gated pass.
    const json opt = {{"mu_multi_orient", true}, {"mu_presence_thr", 0.5}};
    // Turned counter-clockwise, the reader's quarter turn clockwise (third pass) sets it upright.
    const auto r = reader.process(inputOf(turned(upright, cv::ROTATE_90_COUNTERCLOCKWISE), "dm_square"), opt);
    EXPECT_TRUE(r->valid);
    EXPECT_EQ(r->code, uin);
    EXPECT_EQ(r->metrics.at("orient_passes"), 3);
    EXPECT_EQ(r->metrics.at("orient_rot_used"), 90);
    // The first two of the three passes were gated. The first presence is that of the picture as
    // given, so it stays below the threshold while the maximum comes from the pass that got
    // through.
    EXPECT_EQ(r->metrics.at("mu_presence_gated"), 2);
    EXPECT_LT(r->metrics.at("mu_presence_first"), 0.5);
    EXPECT_GT(r->metrics.at("mu_presence_max"), 0.5);
    // The picture was already upright when it was decoded, so the decoder had no turn left to
    // report; the 90 degrees appear in orient_rot_used instead.
    EXPECT_EQ(r->metrics.at("dm_quarter_turns"), 0);

    // Dark corner modules on a light ground: whatever the turn, the top-right module is dark, so
    // every pass is gated and nothing is reported.
    cv::Mat corners(112, 112, CV_8UC1, cv::Scalar(200));
    // The last module starts at 112 - 8 = 104, so the four blocks fill exactly the corner modules.
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(104, 0), cv::Point(104, 104), cv::Point(0, 104)})
        corners(cv::Rect(p.x, p.y, 8, 8)).setTo(0);
    const auto dark = reader.process(inputOf(corners, "dm_square"), opt);
    EXPECT_FALSE(dark->found);
    EXPECT_FALSE(dark->valid);
    EXPECT_TRUE(dark->code.empty());
    EXPECT_TRUE(dark->route.empty());
    EXPECT_EQ(dark->metrics.at("orient_passes"), 4);
    EXPECT_EQ(dark->metrics.at("mu_presence_gated"), 4);
    // -1 stands for "none" in both metrics, since 0 would mean a pass that succeeded without a
    // turn.
    EXPECT_EQ(dark->metrics.at("orient_rot_used"), -1);
    EXPECT_EQ(dark->metrics.at("dm_quarter_turns"), -1);
    EXPECT_LT(dark->metrics.at("mu_presence_first"), 0.05);
    EXPECT_LT(dark->metrics.at("mu_presence_max"), 0.05);

    // Without a threshold the presence is never asked for.
    const auto plain = reader.process(inputOf(upright, "dm_square"), json::object());
    EXPECT_EQ(plain->metrics.at("mu_presence_first"), -1);
    EXPECT_EQ(plain->metrics.at("mu_presence_max"), -1);
}

TEST_F(MicroUNetReader, OrientationPassesPerClass) {
    // Passes end at the first success, so a blank picture is needed to see the full number: two
    // for a rectangle, which fits its frame in two ways, and four for a square.
    const cv::Mat blankRect(64, 256, CV_8UC1, cv::Scalar(200));
    const json multi = {{"mu_multi_orient", true}};
    EXPECT_EQ(reader.process(inputOf(blankRect, "dm_rect"), multi)->metrics.at("orient_passes"), 2);
    const cv::Mat blankSquare(112, 112, CV_8UC1, cv::Scalar(200));
    // "DM_RECT" is not the rectangular label: square class, four passes, input resized to 112.
    EXPECT_EQ(reader.process(inputOf(blankRect, "DM_RECT"), multi)->metrics.at("orient_passes"), 4);
    EXPECT_EQ(reader.process(inputOf(blankSquare, "dm_square"), json())->metrics.at("orient_passes"), 1);
    // Options that are not an object behave like no options at all.
    EXPECT_EQ(reader.process(inputOf(blankSquare, "dm_square"), json::array({1, 2}))->metrics.at("orient_passes"), 1);
}

TEST_F(MicroUNetReader, CorrectionLimitRefusesButReportsTheCode) {
    const std::string uin = testkit::randomUin(5);
    cv::Mat warp = rectWarp(testkit::encodeDm(uin, DmSize::Rect8x32));
    // All eight modules belong to codeword 2, so the eight wrong bits count as a single
    // correction.
    damageCodeword(warp, dmdecode::rectProfile(), 2);
    const auto ok = reader.process(inputOf(warp, "dm_rect"), json::object());
    EXPECT_TRUE(ok->valid);
    EXPECT_EQ(ok->rsCorrected, 1);

    const auto refused = reader.process(inputOf(warp, "dm_rect"), json{{"mu_max_corrected", 0}});
    EXPECT_FALSE(refused->valid);
    EXPECT_TRUE(refused->found);
    EXPECT_EQ(refused->code, uin);
    EXPECT_EQ(refused->route, "dmdecode");
    EXPECT_EQ(refused->metrics.at("orient_rot_used"), -1);
    // The damage needs exactly one correction, so this also shows that a limit equal to the need
    // is enough.
    EXPECT_TRUE(reader.process(inputOf(warp, "dm_rect"), json{{"mu_max_corrected", 1.9}})->valid);  // read as 1
}

TEST_F(MicroUNetReader, SoftRouteReadsThroughUncertainCodewords) {
    // Seven codewords painted mid-grey: more than the hard decoder can correct, but their
    // probabilities sit at one half, so the soft route takes them as erasures.
    const std::string uin = testkit::randomUin(6);
    cv::Mat warp = rectWarp(testkit::encodeDm(uin, DmSize::Rect8x32));
    // An 8 x 32 symbol has 11 check codewords. They repair at most five errors at unknown places,
    // but up to 11 when the places are known, so seven damaged codewords fall between the two
    // routes.
    for (int c : {0, 3, 5, 8, 11, 14, 17}) damageCodeword(warp, dmdecode::rectProfile(), c, 128);

    const auto hard = reader.process(inputOf(warp, "dm_rect"), json::object());
    EXPECT_FALSE(hard->valid);

    const auto soft = reader.process(inputOf(warp, "dm_rect"), json{{"soft_erasure", true}, {"debug_frames", true}});
    EXPECT_TRUE(soft->valid);
    EXPECT_EQ(soft->code, uin);
    EXPECT_EQ(soft->route, "dmdecode_soft");
    EXPECT_GT(soft->rsErasures, 0);
    std::vector<std::string> names;
    for (const auto& [name, picture] : soft->debugImages) {
        names.push_back(name);
        EXPECT_FALSE(picture.empty()) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"input", "nn_prob", "nn_bits", "dm_render", "result"}));

    // More than one erasure is needed, so the limit of 1 refuses the read. The route still names
    // the soft decoder, telling which one was tried last.
    const auto limited = reader.process(inputOf(warp, "dm_rect"), json{{"soft_erasure", true}, {"mu_max_erasures", 1}});
    EXPECT_FALSE(limited->valid);
    EXPECT_EQ(limited->route, "dmdecode_soft");
}

TEST_F(MicroUNetReader, DiagnosticTextIsValidJsonWhateverTheLabel) {
    const std::string uin = testkit::randomUin(7);
    const cv::Mat warp = squareWarp(testkit::encodeDm(uin, DmSize::Square14x14));
    // The quote, backslash and line break all need escaping in JSON; copied in unescaped, they
    // would break the text or change the label. As it is not the rectangular label, the symbol is
    // still read as square.
    const std::string label = "dm_\"sq\\uare\"\n";
    const auto r = reader.process(inputOf(warp, label), json{{"mu_diag", true}});
    ASSERT_TRUE(r->valid);
    json diag;
    // Parsing throws on malformed text, and the message then prints that text. The checks below
    // read the parsed object, so they would mean nothing if this failed.
    ASSERT_NO_THROW(diag = json::parse(r->readerDiag)) << r->readerDiag;
    EXPECT_EQ(diag.at("class"), label);
    EXPECT_EQ(diag.at("code"), uin);
    EXPECT_EQ(diag.at("rot"), 0);
    EXPECT_EQ(diag.at("orient_rot_used"), 0);
    EXPECT_EQ(diag.at("valid"), true);
    EXPECT_EQ(diag.at("route"), "dmdecode");
    EXPECT_EQ(diag.at("presence_first"), -1.0);
    EXPECT_EQ(diag.at("codewords_corrected").size(), 18u);  // 8 data and 10 check codewords
    ASSERT_EQ(diag.at("probs").size(), 14u);
    EXPECT_EQ(diag.at("probs")[0].size(), 14u);
    // Keys in their fixed order.
    EXPECT_EQ(r->readerDiag.find("{\"rot\":"), 0u);
    EXPECT_NE(r->readerDiag.find("\"presence_gated\":0,\"codewords_raw\":["), std::string::npos);
    std::vector<std::string> names;
    for (const auto& [name, picture] : r->debugImages) names.push_back(name);
    // The diagnostic option brings its own two pictures, without debug_frames being set.
    EXPECT_EQ(names, (std::vector<std::string>{"win_input", "win_bits"}));
}

TEST_F(MicroUNetReader, EmptyInputGivesANameOnlyResult) {
    PipelineInput none;
    const auto r = reader.process(none, json::object());
    EXPECT_EQ(r->pipelineName, "microunet");
    EXPECT_TRUE(r->metrics.empty());
    EXPECT_TRUE(r->debugImages.empty());
    EXPECT_FALSE(r->valid);
    // The image pointer was null above; now it points to a picture without pixels. Both must count
    // as empty input.
    none.image = std::make_shared<cv::Mat>();
    EXPECT_TRUE(reader.process(none, json::object())->metrics.empty());
}

TEST_F(MicroUNetReader, CancelTokenReachesTheEngine) {
    CancelToken token;
    // The engine gets the address, not a copy, and the fixture outlives this local token. Setting
    // the pointer back to null before the test ends keeps the engine from holding a dangling
    // address.
    reader.setCancelToken(&token);
    EXPECT_EQ(engine->cancelToken, &token);
    reader.setCancelToken(nullptr);
    EXPECT_EQ(engine->cancelToken, nullptr);
    EXPECT_THROW(MicroUNetPipeline(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace tarvel::pipeline
