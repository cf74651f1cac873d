#pragma once
// Where the detector looks, per axis, as a fraction of the frame's side (centred).

#include <algorithm>

namespace tarvel {

// The region whose codes count, the green frame of the window. `regionFrac` is the operator's
// capture region, a share of what the window shows of the frame; `visible` is the part of the
// frame's side that the window shows (1 when it shows it all, 1/zoom of that zoomed in), so what
// lies beyond it is never read. A small floor keeps a region of a few pixels searchable.
inline float searchRegionFraction(float regionFrac, float visible) {
    constexpr float kMinFraction = 0.05f;
    return std::max(regionFrac * visible, std::min(visible, kMinFraction));
}

// The region the detector looks at, around the region whose codes count, as fractions of the
// frame's width and height. The detector finds a code only while the code is a modest part of what
// it is shown (the region is scaled into a fixed input): shown only a small region, zoomed in or
// with a small capture region, it misses a code that fills it. So it always looks at least at what
// it has always read from unzoomed in the default window: the default capture region's 0.7 of the
// frame, on each axis no more than that window's video column shows of it. A larger drawn region it
// looks at as it is. `drawnX` and `drawnY` are the region whose codes count.
struct RegionFractions {
    float x = 0.0f, y = 0.0f;
};

inline RegionFractions detectorSearchRegion(float drawnX, float drawnY, int width, int height) {
    constexpr float kDefaultCaptureRegion = 0.7f;
    // The default window's video column: 1280 x 720 less the two 290-wide side columns.
    constexpr float kColumnWidth = 700.0f, kColumnHeight = 720.0f;
    if (width <= 0 || height <= 0) return {std::min(drawnX, 1.0f), std::min(drawnY, 1.0f)};
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float cover = std::max(kColumnWidth / w, kColumnHeight / h);  // the picture covers the column
    const auto axis = [&](float drawn, float shown) {
        return std::min(std::max(drawn, std::min(kDefaultCaptureRegion, shown)), 1.0f);
    };
    return {axis(drawnX, kColumnWidth / (w * cover)), axis(drawnY, kColumnHeight / (h * cover))};
}

}  // namespace tarvel
