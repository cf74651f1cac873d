#pragma once
// Operations on module grids: probabilities and bits, quarter turns, the fixed finder/timing
// pattern, orientation ranking and diagnostic drawings.

#include "dmdecode/profile.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace tarvel::dmdecode {

struct OrientationCandidate {
    int32_t quarterTurns = 0;  // clockwise turns that make the grid upright, 0 .. 3
    int32_t score = 0;         // solid + alternating
    int32_t solid = 0;
    int32_t alternating = 0;
};

// Writes the fixed pattern of an upright symbol over the grid's border (and, for exactly 8 x 32,
// the alignment columns 15 and 16). An empty grid is left alone.
void forceFinderPattern(BitGrid& grid);
// Counts border modules that agree with the fixed pattern (corners count in both lines).
void patternAgreement(const BitGrid& grid, int32_t& solid, int32_t& alternating);

// One quarter turn clockwise: out[r][c] = in[R-1-c][r].
BitGrid rotateQuarter(const BitGrid& grid);
// k clockwise quarter turns, k taken modulo 4 (-1 means 3).
BitGrid rotateGrid(const BitGrid& grid, int32_t k);
ProbGrid rotateProbGrid(const ProbGrid& grid, int32_t k);
BitGrid rotateHalf(const BitGrid& grid);
BitGrid flipRows(const BitGrid& grid);
BitGrid mirrorRows(const BitGrid& grid);
// rotateGrid followed by forceFinderPattern.
BitGrid rotateAndForce(const BitGrid& grid, int32_t k);

// Quarter turns ranked best first by pattern agreement (0..3 for square grids, 0 and 2 otherwise).
std::vector<OrientationCandidate> orientationOrder(const BitGrid& grid);

// Dark where the value is strictly above the threshold.
BitGrid probsToBits(const ProbGrid& probs, float threshold);
float sigmoid(float x);
ProbGrid sigmoidGrid(const ProbGrid& logits);
// Dark where sigmoid(logit) is strictly above the threshold.
BitGrid logitsToBits(const ProbGrid& logits, float threshold);

// White picture with every dark module a scale x scale black block, `border` quiet modules around.
cv::Mat renderBits(const BitGrid& grid, int32_t scale, int32_t border);
cv::Mat renderBits(const BitGrid& grid, int32_t scale);
// Grey picture of the probabilities (0 -> black, 1 -> white).
cv::Mat renderProbs(const ProbGrid& grid, int32_t scale);
// Colour copy with a red (not found), yellow (found, not valid) or green (valid) square at (5, 5).
cv::Mat drawStatusBadge(const cv::Mat& picture, bool found, bool valid);

}  // namespace tarvel::dmdecode
