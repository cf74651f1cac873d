#pragma once
// Registration refit of a square symbol: every module peak indexed on a lattice grown from a
// well-connected seed, a homography from lattice to crop pixels, the 14x14 window and quarter turn
// that best match the finder and timing pattern, and how well the lattice fits.

#include "localizer/registration.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tarvel::localizer {

struct RegRefitParams {
    float scaleX = 1.f;               // heatmap cell -> crop pixel factors
    float scaleY = 1.f;
    float matchTol = 0.3f;            // neighbour match tolerance, mean module steps
    float cellTol = 0.35f;            // largest distance from a cell centre when re-indexing, module sizes
    int32_t minPeaks = 40;
    float minInsideFraction = 0.7f;
    float maxResidMedian = 0.2f;
    float maxResidP90 = 0.35f;
    float minPatternScore = 0.8f;
    float minPatternMargin = 0.06f;
    float maxJump = 2.f;              // largest corner move from the registration, module sizes
};

struct RegRefitResult {
    bool ok = false;
    int32_t fail = 0;                   // RegFail
    std::array<cv::Point2f, 4> quad{};  // heatmap cells, corner order of the registration outline
    int32_t lCorner = -1;
    int32_t peaks = 0;
    int32_t grown = 0;
    int32_t indexed = 0;
    int32_t inside = 0;
    int32_t conflicts = 0;
    float residMedian = 0.f;
    float residP90 = 0.f;
    float patternBest = 0.f;
    float patternSecond = 0.f;
    float jump = 0.f;
    bool lChanged = false;
    std::vector<uint8_t> occupancy;  // rows x cols, 1 where the window holds an indexed peak
};

// Refits a successful square registration to the peaks (heatmap cells, as given to registerLines).
// Never throws except on memory exhaustion. Non-finite peaks are ignored; non-finite geometry
// fails with "bad_seed".
void regRefit(RegRefitResult& result, const std::vector<cv::Point2f>& peaks, int32_t rows, int32_t cols,
              const RegisterLinesResult& registration, const RegRefitParams& params);

// Normalised direct linear transform from at least 4 point pairs; false when degenerate.
bool fitHomography(const std::vector<cv::Point2d>& src, const std::vector<cv::Point2d>& dst, cv::Matx33d& H);
// Similarity that moves the centroid to the origin and the mean distance to sqrt(2).
cv::Matx33d normalizePoints(const std::vector<cv::Point2d>& pts);
// Mean image length of one lattice step in x and in y at lattice point (x, y).
double localModuleSize(const cv::Matx33d& H, double x, double y);

}  // namespace tarvel::localizer
