#pragma once
// Records shared by the relaxed rectangle decoders of 8x32 symbols: where the heatmap lies in the
// crop, peak lists, options with their defaults, statistics with the per-trial trace, and the
// result. Coordinates are crop pixels (x right, y down) unless heatmap cells are named; an 8x32
// grid of module centres is row-major (row 0..7, column 0..31).

#include "dmdecode/decode_route.h"
#include "localizer/registration.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::localizer {

// Peaks of one heatmap channel in crop pixels, with the heat of each (same index).
struct PeakList {
    std::vector<cv::Point2d> points;
    std::vector<double> heat;
};

namespace rect_relaxed_f {

constexpr int kGridRows = 8;
constexpr int kGridCols = 32;
constexpr int kGridModules = kGridRows * kGridCols;

// Module centres of one 8x32 symbol, row-major.
using ModuleGrid = std::array<cv::Point2f, kGridModules>;
using Quad = std::array<cv::Point2f, 4>;

// Heatmap cell (c, r) is centred at x0 + (c + 0.5) * width / cols, y0 + (r + 0.5) * height / rows.
struct CropBox {
    double x0 = 0.0;
    double y0 = 0.0;
    double width = 0.0;
    double height = 0.0;
    int rows = 0;
    int cols = 0;
};

// Milliseconds from some fixed epoch; the only time source of the decoders.
using Clock = std::function<double()>;
// True once the decoder must stop (cancelled or past its deadline).
using StopPredicate = std::function<bool()>;

// A callable reading a process-wide monotonic clock; 0 at the first reading of any such callable.
Clock steadyClockMs();

// The grid of the registered-grid route, computed by the caller from the registration outline.
struct RegisteredGrid {
    ModuleGrid moduleCenters{};
    Quad quad{};  // outer corners of modules (0,0), (0,31), (7,31), (7,0)
    bool mirrored = false;
    bool refinePhase = false;
};

// The robust pitch search keeps the best k row-pitch hypotheses and each trial list this many
// candidates; options outside are taken to the nearer bound.
constexpr int kRobustPitchTopKMin = 1, kRobustPitchTopKMax = 4;
constexpr int kRobustCapacityMin = 3, kRobustCapacityMax = 12;

struct RectRelaxedFOptions {
    bool enabled = true;
    bool robustPitchHypotheses = false;
    int robustPitchTopK = 3;
    int robustCandidateCapacity = 8;
    double summaryLongPitch = 0.0;
    double colPitchOverride = 0.0;
    bool robustPhaseHypotheses = false;
    bool traceTrials = false;
    int geometrySelectOne = 0;
    double rowPhaseOffset = 0.0;
    double colPhaseOffset = 0.0;
    double deadlineMs = 20.0;
    double pixelStartGuardMs = 2.5;
    std::optional<RegisteredGrid> registeredGrid;
    const RegistrationDebug* jointLines = nullptr;  // not owned; null = no joint-grid route
    double jointMinSupport = 0.0;
    Clock clock = steadyClockMs();
};

// One pitch trial and phase shift examined by the L-ruler route.
struct TrialTrace {
    bool inferred = false;
    bool gridOk = false;
    bool ch0Tried = false;
    bool ch0Ok = false;
    bool pixelTried = false;
    bool pixelOk = false;
    double score = 0.0;
    double rowPitch = 0.0;
    int solid = 0;
    int timing = 0;
    int rowSign = 0;
    int colSign = 0;
    int parity = 0;
    double phase = 0.0;
    double rowPhase = 0.0;
    std::array<double, 2> origin{};
    std::array<double, 2> rowStep{};
    std::array<double, 2> comb{};
    double finder = 0.0;
    double signal = 0.0;
};

struct RectRelaxedFStats {
    int trialCountA = 0;
    int trialCountB = 0;
    int ch0Attempts = 0;
    int pixelAttempts = 0;
    double elapsedMs = 0.0;
    bool deadlineHit = false;
    double rowPhase = 0.0;
    double colPhase = 0.0;
    double rowPhaseEnd = 0.0;
    double colPhaseEnd = 0.0;
    double finderScore = 0.0;
    double margin = 0.0;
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
    int pitchCount = 0;
    std::array<double, 4> pitches{};
    std::array<double, 4> pitchSources{};
    int columnPitchCount = 0;
    std::array<double, 3> columnPitches{};
    std::array<double, 3> columnPitchScores{};
    std::vector<TrialTrace> trials;
};

struct RectRelaxedFResult {
    pipeline::ReaderOutcome outcome;
    Quad quad{};
    ModuleGrid moduleCenters{};
    RectRelaxedFStats stats;
    std::string route;  // "ch0" or "pixel"
};

}  // namespace rect_relaxed_f
}  // namespace tarvel::localizer
