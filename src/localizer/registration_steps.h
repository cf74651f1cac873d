#pragma once
// Steps of registerLines shared between its source files (not part of the module's interface).

#include "localizer/registration.h"

#include <array>
#include <cmath>
#include <vector>

namespace tarvel::localizer::detail {

// What the steps of one registration share.
struct RegContext {
    const std::vector<cv::Point2f>* peaks = nullptr;
    const Heatmap* heatmap = nullptr;
    const float* channel1 = nullptr;  // null unless the heatmap has at least 3 usable channels
    const float* channel2 = nullptr;
    int width = 0;
    int height = 0;
    float pitch = 0.f;
    cv::Point2f axisU;
    cv::Point2f axisV;
    float axisPitchU = 0.f;
    float axisPitchV = 0.f;
    RegisterLinesOptions options;
    bool sidePitch = false;
    RegistrationDebug* debug = nullptr;
    RegistrationDiagnostics* diagnostics = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
};

// Values of channel c, or null when the heatmap does not hold that channel completely.
const float* channelData(const Heatmap& heatmap, int c);

// Line of side k through the band of peaks along rectangle side a -> b.
void fitSideLine(const RegContext& ctx, int k, cv::Point2f a, cv::Point2f b, RegSide& side);
// Re-centres a side line on the heatmap channel of its role.
void refineSideOnChannel(const RegContext& ctx, int k, RegSide& side);

// Picks the finder L pair, sets roles and fills the diagnostics.
void chooseFinderL(const RegContext& ctx, std::array<RegSide, 4>& sides, int& firstL, int& secondL);
// Shares along-side pitches between perpendicular sides.
void propagatePitches(const RegContext& ctx, std::array<RegSide, 4>& sides);
// Restores one missing timing side from the timing channel; returns the side restored or -1.
int recoverTimingSide(const RegContext& ctx, std::array<RegSide, 4>& sides, int firstL, int secondL);
// Re-aims or re-finds the timing side opposite the short finder side of a rectangular symbol.
void fixFarShortSide(const RegContext& ctx, std::array<RegSide, 4>& sides, int firstL, int secondL, int restored);

// Intersection of two lines given by a point and a direction; false when they are parallel
// within 1e-6 (cross product of the directions).
bool intersectLines(cv::Point2f p, cv::Point2f d, cv::Point2f q, cv::Point2f e, cv::Point2f& out);

inline float cross2(cv::Point2f a, cv::Point2f b) { return a.x * b.y - a.y * b.x; }
inline float dot2(cv::Point2f a, cv::Point2f b) { return a.x * b.x + a.y * b.y; }
inline float norm2(cv::Point2f a) { return std::sqrt(a.x * a.x + a.y * a.y); }

}  // namespace tarvel::localizer::detail
