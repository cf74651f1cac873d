#pragma once
// Scans one line channel of the heatmap for a straight line parallel to a given direction, to
// restore a symbol side that the peaks did not show.

#include <opencv2/core.hpp>

#include <cstdint>

namespace tarvel::localizer {

struct LineProbeResult {
    cv::Point2f point;      // a point of the line found
    cv::Point2f direction;  // its unit direction
    float start = 0.f;      // first and last strong sample, as distances from `point`
    float end = 0.f;
    float offset = 0.f;     // best offset across the line, cells
    float mean = 0.f;       // mean response of the best offset
    float fraction = 0.f;   // share of strong samples of the best offset
    int32_t strongCount = 0;
    bool scanned = false;
    bool lineChecked = false;
    // 0 final line too short or sparse, 1 unusable input, 3 too weak, 4 not distinct,
    // 5 at the edge of the search range, 8 line found
    int32_t status = 0;
};

enum : int32_t {
    kProbeShort = 0,
    kProbeUnusable = 1,
    kProbeWeak = 3,
    kProbeNotDistinct = 4,
    kProbeAtEdge = 5,
    kProbeFound = 8,
};

// Mean of the (2r + 1)^2 window around the cell nearest to (x, y), clipped to the image;
// 0 when the window is empty or the point is not finite.
float boxMean(const float* image, int height, int width, float x, float y, int r);

// Looks for the strongest line of the channel parallel to `direction` near `origin`, over
// `length` cells, for a module pitch `pitch`.
void probeLine(LineProbeResult& result, const float* channel, int height, int width, cv::Point2f origin,
               cv::Point2f direction, float length, float pitch);

}  // namespace tarvel::localizer
