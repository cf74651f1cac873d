#pragma once
// Where the detector looks, per axis, as a fraction of the frame's side (centred).

#include <algorithm>

namespace tarvel {

// `regionFrac` is the operator's capture region: a fraction of the picture as the unzoomed window
// shows it. Zoomed in by `zoom`, the same part of the screen covers 1/zoom as much of the frame.
// `visible` is the part of the frame's side that the window shows (1 when it shows it all): what
// lies beyond it is never searched, so the green frame drawn from these numbers is exactly the
// searched area. A small floor keeps a region of a few pixels searchable.
inline float searchRegionFraction(float regionFrac, float zoom, float visible) {
    constexpr float kMinFraction = 0.05f;
    const float wanted = std::min(regionFrac / std::max(zoom, 1.0f), visible);
    return std::max(wanted, std::min(visible, kMinFraction));
}

}  // namespace tarvel
