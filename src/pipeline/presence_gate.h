#pragma once
// The presence gate: before any crop is cut, is there anything in the frame that could carry a
// symbol? It turns away only frames with nothing in view (a flat stage, a covered lens, a blown-out
// picture): texture is the standard deviation of the most textured tile of a grey view sampled so
// that 3 px modules survive, measured on the largest non-white region and, when that covers almost
// the whole frame, inside a darker disc framed by a brighter ring whose surroundings are flat. One
// marked spot anywhere is enough: a symbol on smooth polished metal is as present as on brushed.

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace tarvel::pipeline {

struct PresenceOptions {
    int32_t whiteLevel = 200;
    int32_t grid = 320;      // the view's longer side at most; the frame shrinks by a whole factor
    int32_t tile = 8;        // view pixels; even sides overlap by half a tile
    float minStdP90 = 6.f;   // above every generated flat frame (see the default options)
    float discMeanMax = 200.f;
    float discMeanMin = 20.f;
    bool circleEnabled = true;
    float circleWholeFrac = 0.95f;
    float circleParam1 = 100.f;
    float circleParam2 = 35.f;
    float circleMinRadiusFrac = 0.22f;
    float circleMaxRadiusFrac = 0.75f;
    float ringDelta = 12.f;
    float ringConsistency = 0.85f;
    int32_t insetPx = 8;
    float tileCover = 0.9f;
    float outsideMaxP90 = 22.f;
};

enum PresenceCode : int32_t { kPresencePass = 0, kPresenceEmpty = 1, kPresenceOverexposed = 2, kPresenceUnderexposed = 3 };

struct PresenceVerdict {
    int32_t code = kPresencePass;
    float stdP90 = 0.f;    // texture measure: the deviation of the most textured tile
    float discMean = 0.f;  // mean grey of the measured area
    cv::Rect roi;          // non-white region, frame pixels (whole multiples of the view's factor)
    bool circleUsed = false;
    int32_t tilesUsed = 0;
};

// "pass", "empty", "overexposed" or "underexposed".
const char* presenceVerdictText(int32_t code);

// Defaults replaced by the keys the options hold. Throws the JSON library's type error for a key of
// the wrong type or options that are not an object.
PresenceOptions readPresenceOptions(const nlohmann::json& options);

struct RingCircle {
    float x = 0.f;
    float y = 0.f;
    float r = -1.f;  // -1: no circle qualifies
};

// What the gate looked at on the way to its verdict, for diagnostic tools; filling it changes nothing.
struct PresenceTrace {
    cv::Size viewSize;            // the measured region in view pixels
    int factor = 1;               // frame pixels per view pixel
    bool circleSearched = false;  // the region covered almost the whole frame, so a ring was looked for
    RingCircle circle;            // the ring found, frame pixels (r -1: none)
    float outsideP90 = 0.f;       // texture around the disc (most textured tile), when a disc was cut out
    std::vector<float> tiles;     // the tile deviations that entered the texture measure
};

// Never throws for an empty frame ("empty"); OpenCV errors of unusual frame types propagate.
PresenceVerdict evaluatePresence(const cv::Mat& frame, const PresenceOptions& options, PresenceTrace* trace = nullptr);

// Bounding box of the largest region darker than whiteLevel, or the whole image.
cv::Rect findNonWhiteRegion(const cv::Mat& grey, int whiteLevel);

// The darker disc framed by a brighter ring in a reduced grey image, in that image's pixels.
RingCircle findRingCircle(const cv::Mat& quarter, const PresenceOptions& options);

// Linear interpolation at (n - 1) * 0.9 of the sorted values; 0 for none.
float percentile90(std::vector<float> values);

}  // namespace tarvel::pipeline
