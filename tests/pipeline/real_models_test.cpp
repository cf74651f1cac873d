// The pipeline with the trained models on generated microscope frames. Skipped until every model
// is in models/; the read rate itself is measured by bench/recognition.

#ifdef TARVEL_HAVE_FRAME_SET
#include "frame_set.h"
#endif

#include "engines/angle_detector.h"
#include "engines/constellation_model.h"
#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "pipeline/default_params.h"
#include "pipeline_kit.h"
#include "pipeline/detector_pipeline.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"
#include "kit/sample_frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>

namespace tarvel::pipeline {
namespace {

constexpr int kFrames = 20;
constexpr double kRegionFrac = 0.7;

std::optional<std::string> model(const char* name, std::initializer_list<const char*> exts = {".onnx"}) {
    for (const char* ext : exts) {
        const std::filesystem::path p = std::filesystem::path(TARVEL_MODELS_DIR) / (std::string(name) + ext);
        if (std::filesystem::exists(p)) return p.string();
    }
    return std::nullopt;
}

// The detector chain over the six trained models in models/, or none while any of them is missing.
std::unique_ptr<DetectorPipeline> trainedPipeline() {
    const auto square = model("square", {".snet", ".onnx"});
    const auto rect = model("rect", {".snet", ".onnx"});
    const auto det = model("aligned_detector");
    const auto cRect = model("aligned_constellation_rect");
    const auto cSquare = model("aligned_constellation_square");
    const auto mu16 = model("aligned_square16");
    if (!square || !rect || !det || !cRect || !cSquare || !mu16) return nullptr;
    auto mu = std::make_shared<decoder::MicroUNetEngine>(*square, *rect);
    auto dp = std::make_unique<DetectorPipeline>(
        std::make_unique<yolo::AngleDetector>(*det), std::make_unique<localizer::FieldConstellationModel>(*cRect, *cSquare),
        std::make_shared<MicroUNetPipeline>(mu), std::make_shared<GridSamplerPipeline>(),
        std::make_shared<MicroUNet16Pipeline>(std::make_shared<decoder::MicroUNet16Engine>(*mu16)));
    dp->setSquareDecoderKnown(mu->squareModelKnown != 0);
    return dp;
}

#ifdef TARVEL_HAVE_FRAME_SET
TEST(RealModelsTest, GeneratedFramesDecodeEndToEnd) {
    const auto dp = trainedPipeline();
    if (!dp) GTEST_SKIP() << "trained models not all in models/";
    nlohmann::json options = defaultPipelineParams();
    options["mu16_square_enabled"] = true;
    options["soft_confirm_enabled"] = false;  // single frames: a soft read counts at once
    options["det_region_frac_x"] = kRegionFrac;
    options["det_region_frac_y"] = kRegionFrac;
    // The generated frames show a small symbol on a wide metal surface: too few textured tiles for
    // the presence gate, which is made for an item that fills the microscope's view.
    options["presence_gate_enabled"] = false;

    bench::FrameSetOptions set;
    int withSymbol = 0, read = 0, wrong = 0, falsePositive = 0;
    for (int i = 0; i < kFrames; ++i) {
        const bench::GeneratedFrame frame = bench::generateFrame(set, i);
        PipelineInput in;
        in.image = std::make_shared<cv::Mat>(frame.image);
        in.frameIndex = i;
        dp->reset();
        const auto result = dp->process(in, options);
        ASSERT_TRUE(result);
        if (frame.uin.empty()) {
            if (result->valid) ++falsePositive;
            continue;
        }
        ++withSymbol;
        if (result->valid && result->code == frame.uin) ++read;
        else if (result->valid) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(falsePositive, 0);
    // The rate belongs to bench/recognition; here the chain must read frames at all, and never wrongly.
    EXPECT_GE(read, 1) << read << " of " << withSymbol << " frames read";
}
#endif

}  // namespace
}  // namespace tarvel::pipeline

namespace tarvel::pipeline {
namespace {

// The trained grid decoders behind the registered outline of a rendered libdmtx symbol: the warps
// that the dispatch cuts for them (L corner placement, margin, size) must be the ones they read.
TEST(RealModelsTest, TrainedDecodersReadTheRegisteredWarp) {
    const auto square = model("square", {".snet", ".onnx"});
    const auto rect = model("rect", {".snet", ".onnx"});
    const auto mu16 = model("aligned_square16");
    if (!square || !rect || !mu16) GTEST_SKIP() << "decoder models not all in models/";
    struct Case {
        const char* name;
        bool mu16Enabled;
        const char* orientMode;
        const char* metric;
    } cases[] = {{"microunet l", false, "l", "dp.n_mu"}, {"microunet brute", false, "brute", "dp.n_mu"}};
    for (const auto& c : cases) {
        const auto scene = testing::renderScene(testkit::DmSize::Square14x14, 51);
        auto mu = std::make_shared<decoder::MicroUNetEngine>(*square, *rect);
        auto fake = std::make_unique<testing::FakeConstellation>();
        fake->heatmap = testing::sceneHeatmap(scene, "det_square");
        std::unique_ptr<localizer::IConstellationModel> constellation = std::move(fake);
        DetectorPipeline dp(std::make_unique<yolo::AngleDetector>(testing::fixture("det_square")), std::move(constellation),
                            std::make_shared<MicroUNetPipeline>(mu), nullptr,
                            std::make_shared<MicroUNet16Pipeline>(std::make_shared<decoder::MicroUNet16Engine>(*mu16)));
        nlohmann::json options = defaultPipelineParams();
        options["perf_timings"] = true;
        options["mu16_square_enabled"] = c.mu16Enabled;
        options["mu_orient_mode"] = c.orientMode;
        options["soft_confirm_enabled"] = false;
        const auto result = dp.process(testing::frameInput(scene.frame), options);
        EXPECT_TRUE(result->valid) << c.name;
        EXPECT_EQ(result->code, scene.uin) << c.name;
        EXPECT_GE(result->metrics[c.metric], 1.0) << c.name;
    }
}

}  // namespace
}  // namespace tarvel::pipeline

namespace tarvel::pipeline {
namespace {

// The region whose codes count and the one the detector looks at, per axis, as the window sends
// them for the sample's 1280x720 frames; `middle` is where the code's middle is moved to.
struct RegionCase {
    const char* name;
    double countedX, countedY;
    double searchX, searchY;
    cv::Point2d middle;
    bool read;
};

// The window zoomed in, or with a small capture region, counts only a small region of the frame, in
// which the sample's code (120 pixels) fills most of the shorter side. The detector then still
// looks at the region it looks at unzoomed in the default window (its 700 x 720 video column shows
// 700 of the frame's columns, and 0.7 of its rows are searched) and finds the code there; a code whose middle lies outside the counted region is not read
// however plain it is to the detector, and draws no candidate outline either.
TEST(RealModelsTest, TheDetectorLooksAroundTheCountedRegionAndOnlyCodesInsideItCount) {
    const auto dp = trainedPipeline();
    if (!dp) GTEST_SKIP() << "trained models not all in models/";
    const std::vector<cv::Mat> held =
        testkit::heldSampleFrames(std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi");
    const cv::Point2d centre(640, 360);
    const double searchX = 700.0 / 1280, searchY = 0.7;  // the default window's, unzoomed
    // The 1024x700 screen's window: a 404 x 620 video column, 0.367 of the frame's width in view.
    const RegionCase cases[] = {
        {"zoom 1", 0.257, 0.7, searchX, searchY, centre, true},
        {"zoom 1.5", 0.171, 0.467, searchX, searchY, centre, true},
        {"zoom 2", 0.128, 0.35, searchX, searchY, centre, true},
        {"zoom 3", 0.0856, 0.233, searchX, searchY, centre, true},
        {"capture region 20 %", 0.0733, 0.2, searchX, searchY, centre, true},
        {"the smallest region", 0.05, 0.05, searchX, searchY, centre, true},
        // A region wider than the default window's: the detector looks at all of it.
        {"capture region 100 % in a wide window", 1.0, 1.0, 1.0, 1.0, centre, true},
        // The code's middle 40 pixels beside the counted region (82 pixels either side of the
        // centre at zoom 2), the code itself wholly inside the region the detector looks at.
        {"beside the frame at zoom 2", 0.128, 0.35, searchX, searchY, {640 + 82 + 40, 360}, false},
        {"below the frame at zoom 2", 0.128, 0.35, searchX, searchY, {640, 360 + 126 + 40}, false},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json options = defaultPipelineParams();
        options["mu16_square_enabled"] = true;
        options["roi_highlight"] = true;
        options["det_region_frac_x"] = c.countedX;
        options["det_region_frac_y"] = c.countedY;
        options["det_search_frac_x"] = c.searchX;
        options["det_search_frac_y"] = c.searchY;
        int read = 0, outlined = 0;
        const int frames = 6;
        dp->reset();
        for (int i = 0; i < frames; ++i) {
            PipelineInput in;
            in.image = std::make_shared<cv::Mat>(testkit::withSampleCodeAt(held[static_cast<std::size_t>(i)], c.middle));
            in.frameIndex = i;
            const auto result = dp->process(in, options);
            ASSERT_TRUE(result->alignedFront);
            if (result->valid) {
                EXPECT_EQ(result->code, "0905208776994666");
                ++read;
            }
            if (result->localizerDebug) ++outlined;
            if (!c.read) {
                EXPECT_EQ(result->alignedFront->failStage, "outside");
            }
        }
        if (c.read) {
            EXPECT_GE(read, frames - 1);
        } else {
            EXPECT_EQ(read, 0);
            EXPECT_EQ(outlined, 0);
        }
    }
}

}  // namespace
}  // namespace tarvel::pipeline
