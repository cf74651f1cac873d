#pragma once
// Turns the per-frame detection quadrilateral into a steady, smoothly moving outline: it waits until
// a detection has held still for a moment, then follows the corners with exponential smoothing
// (matching them up so the outline never spins when the detector reports them in another order) and
// fades in and out. Pure arithmetic on the caller's state; no ImGui.

namespace tarvel::gui {

struct OutlinePoint {
    float x = 0.0f;
    float y = 0.0f;
};

struct OutlineTarget {
    bool found = false;
    OutlinePoint corners[4];  // frame coordinates normalised to 0..1
    float valueA = 0.0f;      // smoothed for the caller (the video panel: registered quadrilateral 1/0)
    float valueB = 0.0f;      // (the video panel: detector confidence)
    bool immediate = false;   // show without waiting for stability
};

struct OutlineTuning {
    float cornerTau = 0.13f;
    float appearTau = 0.1f;
    float disappearTau = 0.22f;
    float valueTau = 0.11f;
    float phaseSpeed = 26.0f;  // per second
    float holdTime = 0.4f;     // seconds of stability before the outline shows
    float stableRadius = 0.5f;  // share of the detection's size it may move and still count as still
};

struct OutlineAnimState {
    bool shown = false;
    OutlinePoint corners[4];
    float alpha = 0.0f;
    float valueA = 0.0f;
    float valueB = 0.0f;
    float phase = 0.0f;  // 0..1024, drives the caller's animated pattern
    bool locked = false;
    float stableTime = 0.0f;
    bool hasPrevious = false;
    OutlinePoint previousCentre;
    float previousSize = 0.0f;
};

// One frame of dt seconds; true when the outline is to be drawn this frame.
bool animateDetectionOutline(OutlineAnimState& state, const OutlineTarget& target, float dt,
                             const OutlineTuning& tuning);

}  // namespace tarvel::gui
