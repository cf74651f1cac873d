#pragma once
// One pitch trial turned into a full 8x32 geometry: the solid column as a row line (origin and row
// step), a projective column ruler along the long finder side, the module centres and corners.

#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/pitch_trials.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

// Column c lies at x(c) = u p / (u q + 1), u = c - columnOffset, along the ruler direction.
struct ColumnRulerFit {
    double cost = 0.0;  // +infinity when no candidate was valid
    double pitch = 0.0;
    double perspective = 0.0;
    double rmsModel = 0.0;
    double rmsPoints = 0.0;
    std::array<double, kGridCols> positions{};
    int32_t columnOffset = 0;
};

struct SolidGridFit {
    bool ok = false;
    std::string reason;  // "solid_ok_lt_2" when fewer than two column rows were usable
    int32_t columnOffset = 0;  // 15, or 16 when mirrored
    bool mirrored = false;     // the timing column lies before the solid one
    cv::Point2d origin;        // solid column at row 0
    cv::Point2d rowStep;
    ColumnRulerFit ruler;
    ModuleGrid centres{};
    Quad corners{};
};

struct SolidGridCandidate {
    SolidGridFit fit;
    bool inferred = false;
    int32_t traceIndex = -1;  // entry in the statistics' trials
};

// The stop predicate may be empty (never stops); a stop ends the ruler search with what it has.
SolidGridFit fitSolidGrid(const PitchTrial& trial, const LRulerFit& lruler, const StopPredicate& stop);

// Coarse-to-fine grid search of pitch and perspective placing 32 columns on the projected points.
ColumnRulerFit fitColumnRuler(const std::vector<cv::Point2d>& points, cv::Point2d origin, cv::Point2d direction,
                              int32_t columnOffset, const StopPredicate& stop);

// The calling decoder's state that collectSolidGridCandidates reads and appends to.
struct SolidGridContext {
    const LRulerFit& ruler;
    const StopPredicate& stop;
    const RectRelaxedFOptions& options;
    const bool& pitchDisagreement;
    RectRelaxedFStats& stats;
    std::vector<SolidGridCandidate>& candidates;
};

// Fits the trial and appends one trace entry per row phase shift and one candidate per shift
// when the fit succeeded.
void collectSolidGridCandidates(const PitchTrial& trial, bool inferred, SolidGridContext& context);

// Slope and intercept of y over x; slope 0 and the mean for a degenerate x.
void fitLineLeastSquares(const std::vector<double>& x, const std::vector<double>& y, double& slope,
                         double& intercept);

// Mean square of the k smallest values (0 when none). Reorders `values`.
double meanSquareOfSmallest(std::vector<double>& values, int k);

}  // namespace tarvel::localizer::rect_relaxed_f
