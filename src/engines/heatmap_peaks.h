#pragma once

// Local maxima of one heatmap channel and the shape of its peaks. Positions are in cells: (x, y)
// is column x, row y, a whole number being the cell itself.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "engines/heatmap.h"

namespace tarvel::localizer {

struct PeakShapeStats {
    std::int32_t peaks = 0;       // interior peaks measured in both directions
    float meanWidthX = 0.0f;      // mean full width at half maximum along x, cells
    float meanWidthY = 0.0f;
    float meanValleyDepth = 0.0f;  // mean 1 - valley / lower peak towards the nearest peak, in [0, 1]
    std::int32_t valleyPairs = 0;
};

// Cells above the threshold that no neighbour exceeds, row by row; optional parabolic refinement of
// interior peaks. A missing channel, or a heatmap whose data does not match its extents, gives none.
std::vector<cv::Point2f> extractPeaks(const Heatmap& heatmap, int channel, float threshold, bool subpixel);
// The same, replacing the contents of `peaks`.
void extractPeaks(std::vector<cv::Point2f>& peaks, const Heatmap& heatmap, int channel, float threshold, bool subpixel);

PeakShapeStats peakShapeStats(const Heatmap& heatmap, int channel, const std::vector<cv::Point2f>& peaks);

// Full width at half maximum through cell (x, y) of one channel, or 0 when it cannot be measured.
float halfMaxWidth(const float* values, int width, int height, int x, int y, bool horizontal);

}  // namespace tarvel::localizer
