#pragma once
// Line registration: the symbol outline, finder-L corner and module counts fitted to the module
// peaks of one constellation heatmap, with the records it shares with its callers.
//
// Coordinates are heatmap cells (column c, row r has its centre at (c, r)) unless crop pixels are
// named. Every record is a plain value; the functions only write the records handed to them.

#include "engines/heatmap.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tarvel::localizer {

// Failure reasons of registerLines and regRefit.
using RegFail = int32_t;
enum : RegFail {
    kRegFailNone = 0,
    kRegFailNotApplicable = 1,
    kRegFailFewPeaks = 2,
    kRegFailBadSeed = 3,
    kRegFailIndex = 4,
    kRegFailResid = 5,
    kRegFailPattern = 6,
    kRegFailAmbiguous = 7,
    kRegFailJump = 8,
};

// "none", "not_applicable", ..., "jump"; "?" for any other value.
const char* regFailName(int32_t fail);

struct RegisterLinesOptions {
    int32_t farShortDir = 0;    // far short side: 0 off, 1 copy the short L side's direction, >= 2 probe
    float pooledGateDeg = 0.f;  // angle gate of the far short side step; <= 0 disables it
    float scaleX = 1.f;         // heatmap cell -> crop pixel factors; <= 1e-6 counts as 1
    float scaleY = 1.f;
    int32_t sidePitch = 0;      // nonzero: each side measures its own pitch
    int32_t axisPitches = 0;    // nonzero: side bands use the per-axis pitches
    bool boxTrim = false;       // side bands stop at the rectangle corners
};

struct RegisterLinesResult {
    bool ok = false;
    std::array<cv::Point2f, 4> quad{};  // outer outline, corner 0 nearest the origin, then clockwise
    int32_t rows = 0;                   // modules along corner 0 -> corner 3
    int32_t cols = 0;                   // modules along corner 0 -> corner 1
    int32_t lCorner = -1;               // corner of quad at the finder L
};

struct RegSideDebug {
    int32_t status = 0;  // 0 line, 1 short rectangle side, 2 < 3 band peaks, 3 no line, 4 < 2 points
    float rectLength = 0.f;
    float rectAngleDeg = 0.f;
    int32_t bandCount = 0;
    int32_t inliers = 0;
    float span = 0.f;
    float fittedAngleDeg = 0.f;
    float fill = 0.f;
    bool refined = false;
    float refinedExtent = 0.f;
    float refinedAngleDeg = 0.f;
    float alongPitch = 0.f;
    float acrossPitch = 0.f;
    cv::Point2f firstEnd;
    cv::Point2f lastEnd;
    cv::Point2f refinedFirstEnd;
    cv::Point2f refinedLastEnd;
    cv::Point2f centroid;
    cv::Point2f direction;
    cv::Point2f refinedCentroid;
    cv::Point2f refinedDirection;
    int32_t role = 0;
};

struct RegistrationDebug {
    int32_t reason = 0;         // RegFail of this call
    int32_t reasonDetail = -1;  // side without a line ("bad_seed"), corner of parallel lines ("index")
    int32_t peaksIn = 0;
    int32_t peaksUsed = 0;
    float pitch = 0.f;
    float axisPitchU = 0.f;
    float axisPitchV = 0.f;
    cv::Point2f axisU;
    cv::Point2f axisV;
    float halfPitch = 0.f;
    std::array<RegSideDebug, 4> sides{};
    int32_t firstLSide = -1;
    int32_t secondLSide = -1;
    int32_t timingCorner = -1;
    int32_t nearestCorner = -1;
    float timingRatio = 1.f;
    bool timingCornerReplaced = false;
    std::array<float, 8> rawQuad{};
    std::array<float, 8> rawOutline{};
    std::array<float, 8> finalCorners{};
    std::array<float, 8> outline{};
    bool probeTried = false;
    int32_t probeSide = -1;
    float probeOffset = 0.f;
    float probeMean = 0.f;
    float probeFraction = 0.f;
    bool probeScanned = false;
    int32_t probeStrongCount = 0;
    bool probeLineFound = false;
    float probeDistance = 0.f;
    bool probeDistanceKnown = false;
    int32_t probeStatus = 0;  // probe's own status, or 2 not tried, 6 too close, 7 outline check, 8 restored
    int32_t farSide = -1;
    float farAngleDeg = 0.f;
    bool farAngleKnown = false;
    int32_t farAction = 0;  // 1 direction copied, 2 side replaced, 3 side added
    bool farDone = false;
};

struct RegSideSummary {
    int32_t index = -1;
    bool fitted = false;
    cv::Point2f fitDirection;
    float span = 0.f;
    cv::Point2f rectDirection;
    float rectLength = 0.f;
};

struct RegistrationDiagnostics {
    bool lConfirmed = false;
    int32_t firstLSide = -1;
    int32_t secondLSide = -1;
    RegSideSummary first;
    RegSideSummary second;
    float pitch = 0.f;
    float axisPitchU = 0.f;
    float axisPitchV = 0.f;
    cv::Point2f axisU;
    cv::Point2f axisV;
};

// Heatmap cell -> crop pixel: x by stride * cropWidth / frameSide, y by stride * cropHeight / frameSide.
struct CropGeometry {
    float stride = 0.f;
    float frameSide = 0.f;
    float cropWidth = 0.f;
    float cropHeight = 0.f;
};

// Crop-pixel measures of the two finder sides, for the relaxed rectangle decoder.
struct RegistrationSummary {
    bool valid = false;
    int32_t longSide = -1;
    int32_t shortSide = -1;
    float longLength = 0.f;
    float shortLength = 0.f;
    bool longFitted = false;
    bool shortFitted = false;
    float longAngleDeg = 0.f;
    float shortAngleDeg = 0.f;
    float longSpan = 0.f;
    float shortSpan = 0.f;
    float longPitch = 0.f;
    float shortPitch = 0.f;
};

// Working record of one side of the peaks' minimum-area rectangle.
struct RegSide {
    bool valid = false;
    cv::Point2f centroid;
    cv::Point2f direction;
    cv::Point2f firstEnd;
    cv::Point2f lastEnd;
    bool hasEnds = false;
    double modules = 0.0;
    double fill = 0.0;
    double channel1Mean = 0.0;
    double channel2Mean = 0.0;
    int32_t role = 0;  // -1 line found, then 1 finder, 2 timing, 0 no line
    cv::Point2f rectMid;
    cv::Point2f rectDirection;
    float rectLength = 0.f;
    int32_t bandCount = 0;
    bool fitted = false;
    cv::Point2f fitDirection;
    float span = 0.f;
    float alongPitch = 0.f;
    float acrossPitch = 0.f;
};

// Fits the outline of a rows x cols symbol to the channel-0 peaks. Never throws except on memory
// exhaustion; failure leaves `result` cleared and puts the reason into `debug` when given.
// Non-finite peaks are ignored.
void registerLines(RegisterLinesResult& result, const std::vector<cv::Point2f>& peaks, int32_t rows, int32_t cols,
                   const Heatmap& heatmap, RegistrationDebug* debug = nullptr,
                   const RegisterLinesOptions* options = nullptr, RegistrationDiagnostics* diagnostics = nullptr);

// Crop-pixel lengths, angles, spans and pitches of the two finder sides of a registration.
void summarizeRegistration(RegistrationSummary& summary, const RegistrationDiagnostics& diagnostics,
                           const CropGeometry& geometry);

// Moves the corners of an ordered quad outward by c along the 0-1 / 3-2 edges and d along the 0-3 / 1-2 edges.
std::array<cv::Point2f, 4> expandQuad(const std::array<cv::Point2f, 4>& quad, float c, float d);
// Clockwise on the image (y down), starting with the corner nearest to the origin.
std::array<cv::Point2f, 4> orderQuadCorners(const std::array<cv::Point2f, 4>& points);

}  // namespace tarvel::localizer
