#pragma once
// Generated whole microscope frames for measuring the presence gate: flat frames (nothing on the
// stage, the exposure blown out, the light off or the lens covered) and frames of metal, smooth or
// textured, with or without a laser-marked symbol from the independent encoder.
//
//   cv::Mat f = flatFrame(FlatKind::BlownOut, 7);          // 1280x720 BGR
//   cv::Mat m = metalFrame(MetalKind::Smooth, true, 7);     // with a symbol
//
// A flat frame is one level with what the camera adds to it: uneven illumination and vignetting,
// defocus, sensor noise and, on half of them, JPEG. Every frame depends only on its arguments.

#include <opencv2/core.hpp>

#include <cstdint>

namespace tarvel::testkit {

enum class FlatKind {
    EmptyStage,   // a plain stage or backdrop at a middle level (30-195)
    BlownOut,     // saturated: level 225-255
    NearlyBlack,  // lamp off or lens covered: level 1-14
};

// Both follow the recognition frames' surfaces (bench/recognition): a level, tilt and vignette, slow
// undulation, brushing and, on most frames, soft bands of the mirrored room; the two kinds split
// the brushing and undulation ranges in halves.
enum class MetalKind {
    Smooth,    // polished: brushing 3-6 grey levels, undulation 5-10
    Textured,  // brushing 6-12, undulation 10-20, scratches and pits
};

cv::Mat flatFrame(FlatKind kind, uint32_t seed, cv::Size size = cv::Size(1280, 720));

// With `withSymbol` a 14x14 or 8x32 symbol (3-14 px modules, either polarity, any angle) is marked
// near the frame's centre.
cv::Mat metalFrame(MetalKind kind, bool withSymbol, uint32_t seed, cv::Size size = cv::Size(1280, 720));

}  // namespace tarvel::testkit
