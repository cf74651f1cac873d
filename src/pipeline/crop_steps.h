#pragma once
// The stages of the per-crop core and the small decisions between them, in crop coordinates:
// constellation peaks, registration, the reader context, orientation and retry settings, the
// polarity inversion and the phase-search order.

#include "localizer/registration.h"
#include "recognition/metrics.h"
#include "recognition/pipeline.h"

#include "engines/heatmap.h"
#include "engines/letterbox_detector.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel {
struct LocalizerDebug;
namespace localizer {
class IConstellationModel;
}
}  // namespace tarvel

namespace tarvel::pipeline {

class DetectorPipeline;

using QuadN = std::array<cv::Point2f, 4>;  // corners normalised to the crop

// Options of type "flag": a boolean, or a number (non-zero is true); any other type gives the
// fallback. Options that are not an object throw the JSON library's type error.
bool readFlag(const nlohmann::json& options, const char* key, bool fallback);

// The constellation heatmap of one crop and its channel-0 peaks.
struct Sem3Result {
    bool cropOk = false;
    bool peaksOk = false;
    std::vector<cv::Point2f> peaks;  // heatmap cells
    localizer::Heatmap heatmap;
    float stride = 1.f;
    float frameSize = 1.f;
    float roiWidth = 0.f;
    float roiHeight = 0.f;
    float roiX = 0.f;
    float roiY = 0.f;
    cv::Rect roi;
};

constexpr int kMinPeaks = 8;

void runSem3Stage(Sem3Result& out, localizer::IConstellationModel& model, const cv::Mat& image,
                  const yolo::Detection& box, double padFrac, bool detDebug, LocalizerDebug* debug, float locPeakThr,
                  bool wantMaps, float regPeakThr, bool regSubpix, Metrics& metrics, bool locOverlay);

// The registered outline for the readers and for the polarity test.
struct RegisteredQuad {
    QuadN readerQuad{};
    int32_t readerLCorner = -1;
    QuadN polarityQuad{};
    int32_t polarityLCorner = -1;
};

enum RefitMode : int32_t { kRefitOff = 0, kRefitReplace = 1, kRefitRetry = 2 };
// "reg_refit_all_peaks": "replace", "retry", another text off, otherwise a boolean (true: replace).
int32_t readRefitMode(const nlohmann::json& options);

// Whether a quadrilateral in crop pixels can be a symbol: finite, inside the crop grown by a
// quarter, edges of at least 4 pixels, area of at least 256, convex.
bool quadGeometryOk(const std::array<cv::Point2f, 4>& px, int cropWidth, int cropHeight);

struct RegistrationParams {
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    bool detDebug = false;
    int32_t farShortDir = 0;
    float pooledGateDeg = 0.f;
    int32_t sidePitch = 0;
    bool boxTrim = false;
    int32_t refitMode = kRefitOff;
};

// Empty when registration failed or the outline was rejected; in retry mode the refit outline
// may land in retryOut.
std::optional<RegisteredQuad> runRegistrationStage(const Sem3Result& sem, const RegistrationParams& params,
                                                   LocalizerDebug* debug, localizer::RegistrationDiagnostics* diag,
                                                   localizer::RegistrationDebug* trace, Metrics& metrics,
                                                   std::optional<RegisteredQuad>& retryOut);

// How the readers orient the warp.
struct OrientationSettings {
    std::string mode;           // resolved "mu_orient_mode"
    bool useL = false;          // orient by the L corner
    int32_t fixedTurn = -1;     // start corner of a fixed mode
    bool singleOrientation = false;  // the MicroUNet reader gets "mu_multi_orient" false
    bool unknownMode = false;   // the text was not recognised (read as "brute")
};
OrientationSettings resolveOrientation(const nlohmann::json& options, bool isRect, bool squareDecoderKnown);

// The orientation retry gate before the L-polarity test: retry, gate mode, and its verdict.
struct RetryGate {
    bool retry = false;       // "mu_orient_retry"
    std::string mode;         // "mu_orient_retry_gate"
    bool watchesL = false;    // "l_weak" or "l_weak_or_streak"
    bool unknownMode = false;
    float lMargin = 0.f;      // "mu_orient_retry_l_margin"
    bool open = false;
};
RetryGate resolveRetryGate(const nlohmann::json& options, int32_t streakAtStart);

// Per-crop state handed to every read.
struct ReaderContext {
    bool invertPolarity = false;
    Metrics& metrics;
    bool mu16Enabled = false;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    const PipelineInput& cropInput;
    bool detDebug = false;
    DetectorPipeline& pipeline;
    const nlohmann::json& options;
    std::string mu16DumpDir;
    std::string detDebugDir;
    bool isRect = false;
    bool useL = false;
    int32_t fixedTurn = -1;
    int32_t warpWidth = 0;
    int32_t warpHeight = 0;
    std::string className;
    std::string muDumpDir;
    const nlohmann::json& muOptions;
    bool retryGate = false;
    bool rectGsAligned = true;
};

// Inverts an 8-bit warp in place when the frame's readers must see the symbol inverted.
void invertForPolarity(const bool& invertPolarity, Metrics& metrics, cv::Mat& image);

// Largest module shift the phase search tries: the offsets grow with the square of the shift, so an
// outsized option would otherwise exhaust memory before the first read.
constexpr int32_t kMaxPhaseShift = 32;

// Whole-module shifts (dc, dr, |dc| + |dr|) up to n (at most kMaxPhaseShift), nearest first,
// generation order within a distance; empty for n < 1.
std::vector<std::array<int32_t, 3>> phaseOffsets(int32_t n);

// (c3, c0, c1, c2) when the c0->c3 edge is longer in pixels than c0->c1.
QuadN rotateWhenPortrait(const QuadN& quad, int cropWidth, int cropHeight);

}  // namespace tarvel::pipeline
