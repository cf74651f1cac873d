#pragma once
// The finder L of an 8x32 symbol fitted from the finder-channel peaks: the long side as a line with
// its peaks in order and a projective ruler of module index -> position along it, the short side's
// spacing; plus the small numeric routines the relaxed decoders share. Crop pixels throughout.

#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

struct LRulerFit {
    bool ok = false;
    std::string reason;  // "cannot_fit_line", "ch1_lines_too_short", "long_L_span_too_short",
                         // "ruler_singular", "stopped"; empty on success
    std::vector<cv::Point2d> longPoints;  // long side inliers, ascending along longDir
    cv::Point2d longCentroid;
    cv::Point2d longDir;  // unit, x not negative
    cv::Point2d spanDir;  // unit, first -> last of longPoints
    double spanLength = 0.0;
    double spanStart = 0.0;  // spanDir . first of longPoints
    double angleCos = 0.0;   // column direction of the symbol (the caller's angle)
    double angleSin = 0.0;
    double shortSpacing = 0.0;  // median spacing of the short side's points
    double longSpacing = 0.0;   // median spacing of longPoints
    double pitchPx = 0.0;       // the caller's pitch, stored first
    double rulerA = 0.0;        // module k at t(k) = (A k + B) / (C k + 1), t = p . longDir
    double rulerB = 0.0;
    double rulerC = 0.0;
    std::vector<double> moduleIndex;  // per long point, the first 0
};

struct RobustLine {
    bool ok = false;
    std::vector<uint8_t> inlier;  // per input point
    cv::Point2d centroid;
    cv::Point2d dir;  // unit, x not negative
    bool stopped = false;  // the stop predicate ended the search (ok is false)
};

// Non-finite and far-off points (beyond 1e7 px) are ignored. The stop predicate (may be empty)
// is polled during the line searches of a flood of points; a stop fails the fit with "stopped".
LRulerFit fitLRuler(const std::vector<cv::Point2d>& points, double angleDeg, double pitchPx,
                    const StopPredicate& stop = {});

// Best line through pairs of points (most inliers strictly within `tolerance`, then the longest
// extent), refitted twice on its inliers. The pair search is bounded so that a noisy heatmap
// cannot stall the worker: with more than kMaxLineSeedPoints points only that many, evenly spread
// over the input order, seed pairs (every point still counts as an inlier), and the stop predicate
// is polled every few pairs; a stop gives ok false. Up to kMaxLineSeedPoints points the search is
// exhaustive and never polls.
constexpr int kMaxLineSeedPoints = 160;
RobustLine fitRobustLine(const std::vector<cv::Point2d>& points, double tolerance, const StopPredicate& stop = {});

// Least squares of rows (x, y, z) . out ~ targets by Gaussian elimination of the normal equations;
// false when singular (pivot below 1e-12).
bool solveLeastSquares3(const std::vector<std::array<double, 3>>& rows, const std::vector<double>& targets,
                        std::array<double, 3>& out);

// Median (mean of the two middle values for an even count); 0 for none. Reorders `values`.
double medianOf(std::vector<double>& values);

// Unit vector along the major axis of the points' scatter; (1, 0) for none.
cv::Point2d principalAxis(const std::vector<cv::Point2d>& points);

}  // namespace tarvel::localizer::rect_relaxed_f
