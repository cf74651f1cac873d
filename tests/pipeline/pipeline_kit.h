#pragma once
// Test doubles and scenes of the pipeline tests: a constellation model that answers a prepared
// heatmap, detector fixtures, and camera frames with an independent-encoder symbol at the spot the
// fixture detectors point at.

#include "engines/constellation_model.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"
#include "pipeline/detector_pipeline.h"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarvel::pipeline::testing {

class FakeConstellation : public localizer::IConstellationModel {
public:
    localizer::Heatmap heatmap;  // answered for every crop; an empty one becomes zeros of the field's size
    bool fieldOk = true;
    bool known = false;
    std::function<void(CancelToken*)> onInfer;  // runs inside infer (cancellation tests)
    int inferCalls = 0;
    int selectedWidth = 0;
    int selectedBand = 0;
    CancelToken* token = nullptr;

    bool selectField(int width, int bandHeight) override;
    localizer::Heatmap infer(const cv::Mat& frame) override;
    void setCancelToken(CancelToken* t) override { token = t; }
    int frameSize() const override { return selectedWidth; }
    int stride() const override { return 2; }
    const std::string& modelSha256() const override { return sha_; }
    bool isKnownModel() const override { return known; }

private:
    std::string sha_ = "fake";
};

std::string fixture(const std::string& name);  // tests/fixtures/pipeline/<name>.onnx

struct Scene {
    testkit::DmSymbol symbol;
    std::string uin;
    cv::Mat frame;           // 640 x 640 BGR
    cv::Matx33d moduleToFrame;
};

// A symbol of 8-pixel modules centred in a 640 x 640 light frame (dark modules unless lightOnDark).
Scene renderScene(testkit::DmSize size, uint32_t seed, bool lightOnDark = false);

// The constellation heatmap the real model would give for the crop that the pipeline cuts around
// the detection of `detectorModel` on the scene's frame.
localizer::Heatmap sceneHeatmap(const Scene& scene, const std::string& detectorModel);

struct Built {
    std::unique_ptr<DetectorPipeline> pipeline;
    FakeConstellation* constellation = nullptr;  // owned by the pipeline
};

// A detector pipeline over a fixture detector and a fake constellation model, with a grid sampler.
Built buildPipeline(const std::string& detectorModel, bool withGridSampler = true);

PipelineInput frameInput(const cv::Mat& frame, int32_t frameIndex = 1);

}  // namespace tarvel::pipeline::testing
