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

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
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

#ifdef TARVEL_HAVE_FRAME_SET
TEST(RealModelsTest, GeneratedFramesDecodeEndToEnd) {
    const auto square = model("square", {".snet", ".onnx"});
    const auto rect = model("rect", {".snet", ".onnx"});
    const auto det = model("aligned_detector");
    const auto cRect = model("aligned_constellation_rect");
    const auto cSquare = model("aligned_constellation_square");
    const auto mu16 = model("aligned_square16");
    if (!square || !rect || !det || !cRect || !cSquare || !mu16) GTEST_SKIP() << "trained models not all in models/";

    auto mu = std::make_shared<decoder::MicroUNetEngine>(*square, *rect);
    std::unique_ptr<localizer::IConstellationModel> constellation =
        std::make_unique<localizer::FieldConstellationModel>(*cRect, *cSquare);
    DetectorPipeline dp(std::make_unique<yolo::AngleDetector>(*det), std::move(constellation),
                        std::make_shared<MicroUNetPipeline>(mu), std::make_shared<GridSamplerPipeline>(),
                        std::make_shared<MicroUNet16Pipeline>(std::make_shared<decoder::MicroUNet16Engine>(*mu16)));
    dp.setSquareDecoderKnown(mu->squareModelKnown != 0);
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
        dp.reset();
        const auto result = dp.process(in, options);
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
