#include "readers.h"

#include <stdexcept>

#ifdef TARVEL_BENCH_WITH_PIPELINE
#include "engines/angle_detector.h"
#include "engines/constellation_model.h"
#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "pipeline/default_params.h"
#include "pipeline/detector_pipeline.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"

#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#endif

namespace tarvel::bench {

#ifdef TARVEL_BENCH_WITH_PIPELINE
namespace {

// The application's detector region: the default fraction on both axes.
constexpr double kRegionFrac = 0.7;

// The model file `name` in `dir`: the first of the given extensions that exists (the decoders
// ship both as snet blob, run by our own engine, and as ONNX).
std::string modelPath(const std::string& dir, const char* name, std::initializer_list<const char*> exts = {".onnx"}) {
    for (const char* ext : exts) {
        const std::filesystem::path p = std::filesystem::path(dir) / (std::string(name) + ext);
        if (std::filesystem::exists(p)) return p.string();
    }
    throw std::runtime_error("model missing: " + (std::filesystem::path(dir) / name).string() + *exts.begin());
}

// Built the way the application builds it: decoder engine, detector, constellation model,
// MicroUNet16 engine, then the three readers and the pipeline over them.
class DetectorPipelineReader : public FrameReader {
public:
    DetectorPipelineReader(const std::string& dir, bool softConfirm) : softConfirm_(softConfirm) {
        auto mu = std::make_shared<decoder::MicroUNetEngine>(modelPath(dir, "square", {".snet", ".onnx"}),
                                                           modelPath(dir, "rect", {".snet", ".onnx"}));
        auto detector = std::make_unique<yolo::AngleDetector>(modelPath(dir, "aligned_detector"));
        std::unique_ptr<localizer::IConstellationModel> constellation = std::make_unique<localizer::FieldConstellationModel>(
            modelPath(dir, "aligned_constellation_rect"), modelPath(dir, "aligned_constellation_square"));
        auto mu16 = std::make_shared<decoder::MicroUNet16Engine>(modelPath(dir, "aligned_square16"));
        auto dp = std::make_unique<pipeline::DetectorPipeline>(
            std::move(detector), std::move(constellation), std::make_shared<pipeline::MicroUNetPipeline>(mu),
            std::make_shared<pipeline::GridSamplerPipeline>(), std::make_shared<pipeline::MicroUNet16Pipeline>(mu16));
        // A shipped square decoder lets the readers orient square symbols by the finder L.
        dp->setSquareDecoderKnown(mu->squareModelKnown != 0);
        pipeline_ = std::move(dp);
        options_ = pipeline::defaultPipelineParams();
        options_["mu16_square_enabled"] = true;
        options_["det_region_frac_x"] = kRegionFrac;
        options_["det_region_frac_y"] = kRegionFrac;
        if (!softConfirm) options_["soft_confirm_enabled"] = false;
    }
    std::string name() const override { return "pipeline"; }
    std::string setup() const override {
        return std::string("DetectorPipeline, shipped models, application defaults") +
               (softConfirm_ ? ", soft decodes wait for a second sighting" : ", soft confirmation off");
    }
    std::string read(const cv::Mat& bgr) override {
        // Every frame is a first sighting: the no-decode streak of earlier frames must not widen
        // the readers' orientation search.
        pipeline_->reset();
        pipeline::PipelineInput in;
        in.image = std::make_shared<cv::Mat>(bgr);
        in.frameIndex = frameIndex_++;
        const std::unique_ptr<Result> r = pipeline_->process(in, options_);
        return r->valid ? r->code : std::string();
    }

private:
    bool softConfirm_;
    std::unique_ptr<Pipeline> pipeline_;
    nlohmann::json options_;
    int32_t frameIndex_ = 0;
};

}  // namespace

bool detectorPipelineBuilt() { return true; }

std::unique_ptr<FrameReader> makeDetectorPipelineReader(const std::string& modelsDir, bool softConfirm) {
    return std::make_unique<DetectorPipelineReader>(modelsDir, softConfirm);
}
#else
bool detectorPipelineBuilt() { return false; }

std::unique_ptr<FrameReader> makeDetectorPipelineReader(const std::string&, bool) {
    throw std::runtime_error("the detector pipeline is not part of this build");
}
#endif

}  // namespace tarvel::bench
