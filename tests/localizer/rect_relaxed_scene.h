#pragma once
// An aligned 360 x 360 crop holding one rendered 8x32 libdmtx symbol, with synthetic constellation
// heatmaps at stride 2 and the inputs the relaxed rectangle decoder takes from the pipeline.

#include "engines/heatmap.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarvel::testkit {

struct RectSceneSpec {
    uint32_t seed = 1;        // symbol text and jitter
    double modulePx = 10.0;   // module pitch in crop pixels
    double rotationDeg = 0.0;
    double cornerJitterPx = 0.0;
    bool lightOnDark = false;
    int missingPeaks = 0;
    int extraPeaks = 0;
    double blurSigma = 0.6;
    double noiseSigma = 0.0;
};

struct RectScene {
    std::string uin;
    cv::Mat crop;  // 360 x 360 BGR
    localizer::Heatmap heatmap;
    localizer::rect_relaxed_f::CropBox box;
    std::vector<cv::Point2d> finderPeaks;  // heatmap channel 1 peaks in crop pixels
    double angleDeg = 0.0;                 // short finder side
    double pitchPx = 0.0;                  // along the short finder side
    double longPitchPx = 0.0;
    localizer::rect_relaxed_f::Quad quad{};  // candidate-orientation corners of the symbol
    cv::Matx33d moduleToCrop;                // module space of the upright symbol -> crop pixels
};

constexpr int kSceneSide = 360;
constexpr int kSceneStride = 2;

RectScene makeRectScene(const RectSceneSpec& spec);

}  // namespace tarvel::testkit
