/*
 * Passes each frame's detection through a gate and then through exponential filters, all on the
 * caller's OutlineAnimState. Until the state is locked, the detection has to stay put for
 * holdTime, unless the target is immediate. Once locked, the corners, values and alpha chase the
 * target. Without a detection only alpha falls, and when the fade ends the lock is released, so
 * the next detection has to earn it again.
 */
#include "gui/outline_animator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tarvel::gui {
namespace {

constexpr float kPhasePeriod = 1024.0f;
constexpr float kHiddenAlpha = 0.01f;

// Share of the remaining distance to cover in dt. Splitting a step into shorter ones gives the
// same total, so motion towards a fixed target does not depend on the frame rate. With dt = tau
// the share is 1 - 1/e, about 0.63.
float smoothing(float dt, float tau) {
    if (dt <= 0.0f) return 0.0f;
    if (tau <= 0.0f) return 1.0f;
    return 1.0f - std::exp(-dt / tau);
}

void fade(OutlineAnimState& s, float dt, const OutlineTuning& t) { s.alpha -= s.alpha * smoothing(dt, t.disappearTau); }

// Whether the detection has held still long enough to show; updates the stability record.
bool heldStill(OutlineAnimState& s, const OutlineTarget& target, float dt, const OutlineTuning& t) {
    // The bounding box does not depend on the order of the corners, so a reordered report does not
    // count as movement.
    float minX = target.corners[0].x, maxX = minX, minY = target.corners[0].y, maxY = minY;
    for (const OutlinePoint& p : target.corners) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const OutlinePoint centre{(minX + maxX) / 2, (minY + maxY) / 2};
    const float size = std::max(maxX - minX, maxY - minY);
    const float moved = std::hypot(centre.x - s.previousCentre.x, centre.y - s.previousCentre.y);
    // Movement is measured from the previous frame, so slow drift still counts as still. With
    // sides 0.2 and 0.3 and stableRadius 0.5 the centre may move 0.15. One long frame adds at most
    // half of holdTime, so a single stall cannot complete the wait.
    if (s.hasPrevious && moved <= std::max(s.previousSize, size) * t.stableRadius)
        s.stableTime += std::min(std::max(dt, 0.0f), t.holdTime / 2);
    else
        s.stableTime = 0.0f;
    s.previousCentre = centre;
    s.previousSize = size;
    s.hasPrevious = true;
    return s.stableTime >= t.holdTime;
}

}  // namespace

bool animateDetectionOutline(OutlineAnimState& s, const OutlineTarget& target, float dt, const OutlineTuning& t) {
    bool treatAsFound = target.found;
    if (target.found && !s.locked) {
        if (target.immediate || heldStill(s, target, dt, t))
            s.locked = true;
        else
            treatAsFound = false;  // fade as if nothing were found, keeping the stability record
    }

    if (treatAsFound) {
        if (!s.shown) {
            s.shown = true;
            // The first frame takes the corners as they are; smoothing here would slide the
            // outline in from its old place.
            std::copy(std::begin(target.corners), std::end(target.corners), s.corners);
            s.valueA = target.valueA;
            s.valueB = target.valueB;
        } else {
            int best = 0;
            float bestCost = 0.0f;
            // Tries the four cyclic shifts and keeps the one with the smallest sum of squared
            // distances. If the same square is reported starting one corner later, r = 3 lines it
            // up again at cost 0.
            for (int r = 0; r < 4; ++r) {
                float cost = 0.0f;
                for (int i = 0; i < 4; ++i) {
                    const OutlinePoint& n = target.corners[(i + r) % 4];
                    cost += (n.x - s.corners[i].x) * (n.x - s.corners[i].x) + (n.y - s.corners[i].y) * (n.y - s.corners[i].y);
                }
                if (r == 0 || cost < bestCost) {
                    best = r;
                    bestCost = cost;
                }
            }
            const float k = smoothing(dt, t.cornerTau);
            for (int i = 0; i < 4; ++i) {
                const OutlinePoint& n = target.corners[(i + best) % 4];
                s.corners[i].x += (n.x - s.corners[i].x) * k;
                s.corners[i].y += (n.y - s.corners[i].y) * k;
            }
        }
        s.alpha += (1.0f - s.alpha) * smoothing(dt, t.appearTau);
        s.valueA += (target.valueA - s.valueA) * smoothing(dt, t.valueTau);
        s.valueB += (target.valueB - s.valueB) * smoothing(dt, t.appearTau);
    } else {
        if (!target.found && !s.locked) {
            s.stableTime = 0.0f;
            s.hasPrevious = false;
        }
        fade(s, dt, t);
    }

    s.phase = std::fmod(s.phase + dt * t.phaseSpeed, kPhasePeriod);
    // fmod keeps the sign of its first argument, so -24 has to become 1000 to stay in range.
    if (s.phase < 0.0f) s.phase += kPhasePeriod;

    // An exponential fade only approaches zero, so it is cut off here. The stability record is
    // cleared only for a locked state: a waiting detection also has alpha near zero and would
    // otherwise never reach holdTime.
    if (s.alpha < kHiddenAlpha) {
        s.shown = false;
        s.alpha = 0.0f;
        if (s.locked) {
            s.locked = false;
            s.hasPrevious = false;
            s.stableTime = 0.0f;
        }
        return false;
    }
    return s.shown;
}

}  // namespace tarvel::gui
