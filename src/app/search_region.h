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

// The region the detector looks at, around the region whose codes count. The detector finds a code
// only while the code is a modest part of what it is shown (the region is scaled into a fixed
// input): shown only a small region, zoomed in or with a small capture region, it misses a code that
// fills it. So it always looks at least at what it looks at unzoomed in the default window with the
// default capture region: that window's video column is about square and shows the frame's whole
// height, so the capture region's 0.7 of the height on both axes. Beyond a larger drawn region it
// looks a tenth of the frame's height further on each side, so that a code whose middle lies just
// inside the drawn frame is shown whole. `drawn` is the region whose codes count on this axis,
// `side` the frame's side on it and `shorterSide` its shorter side.
inline float detectorSearchFraction(float drawn, int side, int shorterSide) {
    constexpr float kDefaultCaptureRegion = 0.7f;
    constexpr float kMargin = 0.1f;
    if (side <= 0 || shorterSide <= 0) return std::min(drawn, 1.0f);
    const float height = static_cast<float>(shorterSide) / static_cast<float>(side);  // of this side
    return std::min(std::max(drawn + 2.0f * kMargin * height, kDefaultCaptureRegion * height), 1.0f);
}

}  // namespace tarvel
