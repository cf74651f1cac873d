#include "readers.h"

#include <stdexcept>

#ifdef TARVEL_BENCH_WITH_PIPELINE
#include "app_pipeline.h"
#include "engines/angle_detector.h"
#include "engines/constellation_model.h"
#include "engines/file_digest.h"
#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "frame_diagnosis.h"
#include "option_override.h"
#include "pipeline/default_params.h"
#include "pipeline/detector_pipeline.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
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
// Every model used is listed with the start of its SHA-256, so that a measurement names its models.
std::string modelPath(const std::string& dir, const char* name, std::initializer_list<const char*> exts, std::string& used) {
    constexpr size_t kDigestChars = 12;
    for (const char* ext : exts) {
        const std::filesystem::path p = std::filesystem::path(dir) / (std::string(name) + ext);
        if (!std::filesystem::exists(p)) continue;
        used += "\n             " + p.filename().string() + " " + sha256FileHex(p.string()).substr(0, kDigestChars);
        return p.string();
    }
    throw std::runtime_error("model missing: " + (std::filesystem::path(dir) / name).string() + *exts.begin());
}

// The stage that ended a frame: the front's early exits, a soft decode waiting for confirmation, a
// registered symbol that no reader read, or nothing registered behind the front.
std::string stageOf(const Result& r) {
    if (r.valid) return "decoded";
    if (r.alignedFront && !r.alignedFront->failStage.empty())
        return r.alignedFront->failStage + (r.presenceVerdict.empty() ? "" : ":" + r.presenceVerdict);
    if (r.route == "dmdecode_soft") return "soft_pending";
    return r.found ? "found_unread" : "core_unread";
}

// The pipeline's "dp.*_ms" timings of one frame gathered into the stages the benchmark reports. The
// front's time covers the detector, the presence gate (timed on its own when it ran) and the aligned
// crop; the crop's total covers everything behind it. Only stages that ran are listed; "other" is what no stage timer covered
// (result assembly, polarity set-up, the grid sampler's fallbacks).
std::map<std::string, double> stageTimesOf(const Result& r) {
    auto value = [&](const char* key) {
        const auto it = r.metrics.find(key);
        return it == r.metrics.end() ? 0.0 : it->second;
    };
    auto sum = [&](std::initializer_list<const char*> keys) {
        double s = 0.0;
        for (const char* k : keys) s += value(k);
        return s;
    };
    std::map<std::string, double> t;
    const double detector = value("dp.aligned_det_ms");
    const double front = value("dp.aligned_front_ms");
    const double crop = value("dp.total_ms");
    if (front <= 0.0 && crop <= 0.0) return t;
    const double gate = value("dp.presence_ms");
    t["1 detector"] = detector;
    if (r.metrics.count("dp.presence_ms") > 0) t["2 presence gate"] = gate;
    t["3 crop"] = std::max(0.0, front - detector - gate);
    if (crop <= 0.0) {
        t["9 total"] = front;
        return t;
    }
    const double stages[] = {
        sum({"dp.sem3_infer_ms", "dp.sem3_peaks_ms"}),
        sum({"dp.register_ms", "dp.reg_refit_ms", "dp.l_polarity_ms", "dp.l_polarity_invert_ms"}),
        sum({"dp.mu_ms", "dp.mu16_ms", "dp.gs_ms", "dp.warp_ms"}),
        value("dp.relaxed_f_ms"),
    };
    const char* names[] = {"4 constellation", "5 registration+refit", "6 readers", "7 relaxed decoder"};
    double covered = 0.0;
    for (size_t i = 0; i < std::size(stages); ++i) {
        covered += stages[i];
        if (stages[i] > 0.0) t[names[i]] = stages[i];
    }
    t["8 other"] = std::max(0.0, crop - covered);
    t["9 total"] = front + crop;
    return t;
}

class DetectorPipelineReader : public FrameReader {
public:
    DetectorPipelineReader(const std::string& dir, bool softConfirm, const std::vector<std::string>& overrides,
                           bool diagnose, bool stageTimes)
        : softConfirm_(softConfirm), diagnose_(diagnose), stageTimes_(stageTimes) {
        pipeline_ = buildApplicationPipeline(dir, models_);
        options_ = applicationOptions();
        if (!softConfirm) options_["soft_confirm_enabled"] = false;
        if (diagnose) {
            // Records only: none of these changes what the pipeline decides.
            for (const char* key : {"stage_trace", "loc_overlay", "perf_timings", "mu_diag"}) options_[key] = true;
        }
        if (stageTimes) options_["perf_timings"] = true;  // timers only, no decision changes
        for (const std::string& o : overrides) {
            applyOptionOverride(options_, o);
            overrides_ += ", " + o;
        }
    }
    std::string name() const override { return "pipeline"; }
    std::string setup() const override {
        return std::string("DetectorPipeline, shipped models, application defaults") +
               (softConfirm_ ? ", soft decodes wait for a second sighting" : ", soft confirmation off") + overrides_ + models_;
    }
    std::string read(const cv::Mat& bgr) override {
        // Every frame is a first sighting: the no-decode streak of earlier frames must not widen
        // the readers' orientation search.
        pipeline_->reset();
        pipeline::PipelineInput in;
        in.image = std::make_shared<cv::Mat>(bgr);
        in.frameIndex = frameIndex_++;
        std::unique_ptr<Result> r = pipeline_->process(in, options_);
        stage_ = stageOf(*r);
        if (stageTimes_) times_ = stageTimesOf(*r);
        std::string code = r->valid ? r->code : std::string();
        if (diagnose_) last_ = std::move(r);
        return code;
    }
    std::string lastStage() const override { return stage_; }
    std::map<std::string, double> lastStageTimes() const override { return times_; }
    std::string lastDiagnosis(const FrameTruth& truth) const override {
        return last_ ? diagnoseFrame(*last_, stage_, truth).dump() : std::string();
    }

private:
    bool softConfirm_;
    bool diagnose_;
    bool stageTimes_;
    std::map<std::string, double> times_;  // of the last frame, when timed
    std::unique_ptr<Result> last_;  // kept for the diagnosis of the last frame
    std::string overrides_;
    std::string models_;  // file names and digests, one per line
    std::unique_ptr<Pipeline> pipeline_;
    nlohmann::json options_;
    int32_t frameIndex_ = 0;
    std::string stage_;
};

}  // namespace

std::unique_ptr<pipeline::DetectorPipeline> buildApplicationPipeline(const std::string& dir, std::string& used) {
    const std::string square = modelPath(dir, "square", {".snet", ".onnx"}, used);
    const std::string rect = modelPath(dir, "rect", {".snet", ".onnx"}, used);
    auto mu = std::make_shared<decoder::MicroUNetEngine>(square, rect);
    auto detector = std::make_unique<yolo::AngleDetector>(modelPath(dir, "aligned_detector", {".onnx"}, used));
    const std::string rectField = modelPath(dir, "aligned_constellation_rect", {".onnx"}, used);
    const std::string squareField = modelPath(dir, "aligned_constellation_square", {".onnx"}, used);
    std::unique_ptr<localizer::IConstellationModel> constellation =
        std::make_unique<localizer::FieldConstellationModel>(rectField, squareField);
    auto mu16 = std::make_shared<decoder::MicroUNet16Engine>(modelPath(dir, "aligned_square16", {".onnx"}, used));
    auto dp = std::make_unique<pipeline::DetectorPipeline>(
        std::move(detector), std::move(constellation), std::make_shared<pipeline::MicroUNetPipeline>(mu),
        std::make_shared<pipeline::GridSamplerPipeline>(), std::make_shared<pipeline::MicroUNet16Pipeline>(mu16));
    // A shipped square decoder lets the readers orient square symbols by the finder L.
    dp->setSquareDecoderKnown(mu->squareModelKnown != 0);
    return dp;
}

nlohmann::json applicationOptions() {
    nlohmann::json options = pipeline::defaultPipelineParams();
    options["mu16_square_enabled"] = true;
    options["det_region_frac_x"] = kRegionFrac;
    options["det_region_frac_y"] = kRegionFrac;
    return options;
}

bool detectorPipelineBuilt() { return true; }

std::unique_ptr<FrameReader> makeDetectorPipelineReader(const std::string& modelsDir, bool softConfirm,
                                                        const std::vector<std::string>& overrides, bool diagnose,
                                                        bool stageTimes) {
    return std::make_unique<DetectorPipelineReader>(modelsDir, softConfirm, overrides, diagnose, stageTimes);
}
#else
bool detectorPipelineBuilt() { return false; }

std::unique_ptr<FrameReader> makeDetectorPipelineReader(const std::string&, bool, const std::vector<std::string>&, bool, bool) {
    throw std::runtime_error("the detector pipeline is not part of this build");
}
#endif

}  // namespace tarvel::bench
