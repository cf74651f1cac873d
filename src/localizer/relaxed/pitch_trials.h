#pragma once
// Hypotheses for the middle alignment pair of an 8x32 symbol (a solid column of 8 dark modules on
// the long finder side with an alternating column beside it), each fixing the row pitch, a seed
// peak, the row direction, the seed's row, the side and parity of the timing column; scored
// against the channel-0 peaks and returned best first, de-duplicated.

#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

struct PitchTrial {
    double score = 0.0;  // baseScore + 2.5 edgeTerm
    double baseScore = 0.0;
    double edgeTerm = 0.0;
    double edgeDistance = 0.0;  // nearer column end to the long finder line, in row pitches
    double rowPitch = 0.0;
    double phase = 0.0;  // seed position along the long side, 0 first point .. 1 last
    double tiltDeg = 0.0;
    int32_t solidHits = 0;
    int32_t timingHits = 0;
    int32_t rowSign = 0;
    int32_t colSign = 0;
    int32_t parity = 0;
    int32_t edgeRow = 0;  // 0 or 7: the solid row on the long finder side
    bool inferred = false;  // the edge row was left out of the evidence
    std::array<int32_t, 8> solidPeak{};
    std::array<int32_t, 4> timingPeak{};
    std::array<bool, 8> solidHit{};
    std::array<bool, 4> timingHit{};
    std::array<double, 8> solidDistance{};
    std::array<double, 4> timingDistance{};
    std::array<cv::Point2d, 8> solidPoints{};
    std::array<cv::Point2d, 4> timingPoints{};
    std::array<cv::Point2d, 8> solidNodes{};
};

// Trials from the channel-0 plane (rows x cols floats) and its peaks, at most maxTrials, best first.
// rowPitches are tried in order; the stop predicate (may be empty) is asked before every seed.
std::vector<PitchTrial> searchPitchTrials(const float* channel, int rows, int cols, const CropBox& crop,
                                          const PeakList& peaks, const LRulerFit& ruler, bool inferred,
                                          int maxTrials, const std::array<double, 3>& rowPitches,
                                          const StopPredicate& shouldStop);

struct PeakAssignment {
    std::vector<int> index;         // per query, -1 for none
    std::vector<double> distance;   // +infinity for none
};

// Greedy one-to-one: each query in order takes the nearest free peak (ties to the lower index).
PeakAssignment assignNearestPeaks(const std::vector<cv::Point2d>& queries, const std::vector<cv::Point2d>& peaks);

// Bilinear value of the channel at crop point (x, y); cells outside the channel count 0, and a
// non-finite or far-away point gives 0.
double sampleChannelAt(const float* channel, int rows, int cols, double x, double y, const CropBox& crop);

}  // namespace tarvel::localizer::rect_relaxed_f
