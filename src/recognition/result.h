#pragma once
// What one recognition run hands back: the decoded code, where the symbol was, and the
// diagnostics that the stages attach on request.

#include "localizer/localizer_debug.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {

namespace pipeline {

// Where the symbol was searched for and found in the frame.
struct DetectionInfo {
    int32_t roiX = 0;  // search region, frame pixels
    int32_t roiY = 0;
    int32_t roiWidth = 0;
    int32_t roiHeight = 0;
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    std::unique_ptr<std::array<cv::Point2f, 4>> quad;  // normalised to the frame; null when unknown
    std::string className = "unknown";                 // "unknown", "dm_square" or "dm_rect"
    float confidence = 0.f;
    std::string reason;
};

// The aligned front's detection and crop geometry.
struct AlignedFrontInfo {
    std::string failStage;  // empty, "det_conf", "presence" or "no_field"
    float confidence = 0.f;
    bool isRect = false;
    double angleDeg = 0.0;
    std::array<double, 4> detBox{};   // x1, y1, x2, y2, frame pixels
    std::array<double, 4> cropBox{};  // after edge completion
    std::string clipCase;
    int32_t cropSide = 0;
};

// How far each stage of one frame got.
struct StageTrace {
    bool presenceRan = false;
    float presenceStdP90 = 0.f;
    bool detectorRan = false;
    int32_t field = -1;  // 0 rectangular, 1 square
    float detConfidence = 0.f;
    bool sem3CropOk = false;
    int32_t peakCount = 0;
    bool sem3PeaksOk = false;
    bool regRan = false;
    int32_t regReason = -1;
    int32_t regCode2 = -1;
    bool regSeeded = false;
    float regMeasure1 = 0.f;
    int32_t regCandidates = 0;
    bool regIndexed = false;
    bool registered = false;
    bool rawRan = false;
    bool relaxedRan = false;
    bool relaxedDecoded = false;
    std::string tag;
    float peakHalfWidthX = 0.f;
    float peakHalfWidthY = 0.f;
    int32_t shapePeakCount = 0;
    float peakValleyDepth = 0.f;
    float regMeasure2 = 0.f;
    float regMeasure3 = 0.f;
    float cellScaleX = 0.f;
    float cellScaleY = 0.f;
    float regMeasure4 = 0.f;
    std::array<cv::Point2f, 4> registeredCorners{};
    std::array<cv::Point2f, 4> relaxedCorners{};
};

// Statistics of the relaxed rectangle stage.
struct RelaxedStageInfo {
    bool seeded = false;
    std::string stage;  // "pixel" or "ch0"; empty when nothing decoded
    double elapsedMs = 0.0;
    bool deadlineHit = false;
    int32_t candidates = 0;
    int32_t candidatesExtra = 0;
    int32_t ch0Count = 0;
    int32_t pixelCount = 0;
    // The decoder's pitch measurements, as its statistics report them.
    double pitch = 0.0;
    bool rulerPitchOk = false;
    double seedPitch = 0.0;
    double shortSidePitch = 0.0;
    double longSidePitch = 0.0;
    double summaryLongPitch = 0.0;
    double columnPitch = 0.0;
    double rulerPitch = 0.0;
    double rulerPitchMedian = 0.0;
    bool robustPitch = false;
    int32_t pitchCount = 0;
    std::array<double, 4> pitches{};
    std::array<double, 4> pitchSources{};
    int32_t columnPitchCount = 0;
    std::array<double, 3> columnPitches{};
    std::array<double, 3> columnPitchScores{};
};

}  // namespace pipeline

// The outcome of one Pipeline::process call; owns everything it holds.
struct Result {
    std::string code;
    bool valid = false;
    bool found = false;
    std::array<cv::Point, 4> quad{};  // frame pixels, reverse order of detection->quad
    int32_t frameIndex = 0;
    int64_t timestampMs = 0;
    std::vector<std::pair<std::string, cv::Mat>> debugImages;
    std::map<std::string, double> metrics;
    std::string pipelineName;
    std::string route;
    int32_t rsCorrected = 0;
    int32_t rsErasures = 0;
    std::unique_ptr<pipeline::DetectionInfo> detection;
    std::unique_ptr<LocalizerDebug> localizerDebug;
    std::unique_ptr<pipeline::RelaxedStageInfo> relaxedStage;
    std::unique_ptr<pipeline::StageTrace> stageTrace;
    std::unique_ptr<pipeline::AlignedFrontInfo> alignedFront;
    std::string readerDiag;
    std::string presenceVerdict;
    std::string sourcePipeline;
};

}  // namespace tarvel
