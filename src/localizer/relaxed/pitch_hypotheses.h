#pragma once
// Module pitch hypotheses by a comb scan: candidate pitches 3.5..13 px scored by how well measured
// distances fall on whole multiples; plus the hypothesis table of the decoder and the priority
// class of a grid candidate.

#include "engines/heatmap.h"
#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

struct PitchHypothesis {
    double pitch = 0.0;
    double score = 0.0;
    int32_t support = 0;
};

struct PitchHypotheses {
    bool ok = false;
    std::vector<PitchHypothesis> hypotheses;  // best first
    int32_t pairCount = 0;
    int32_t passes = 0;
};

using PitchTriple = std::array<double, 3>;

// Pairwise distances of the points projected on `direction`, multiples up to maxMultiple.
PitchHypotheses pitchHypothesesAlongAxis(const std::vector<cv::Point2d>& points, cv::Point2d direction,
                                         int maxMultiple, int maxCount);
// Row pitch from same-column pairs of channel-0 peaks. Like estimateRulerPitch, a flood of peaks
// polls the stop predicate (may be empty); a stop gives ok false.
PitchHypotheses rowPitchHypotheses(const Heatmap& heatmap, const CropBox& crop, const LRulerFit& ruler, int maxCount,
                                   const StopPredicate& stop = {});
// Admits pitch into the statistics' table (3.5..13 px, not within 5.5 % of a held one, at most four)
// and appends its triple (0.95 p, p, 1.05 p).
void addPitchHypothesis(RectRelaxedFStats& table, std::vector<PitchTriple>& triples, double pitch, double source);
// Priority class 0..5 (0 most trusted) of trace entry `traceIndex`; the statistics' pitch is the base.
int trialClass(const RectRelaxedFStats& stats, const LRulerFit& ruler, int traceIndex);

}  // namespace tarvel::localizer::rect_relaxed_f
