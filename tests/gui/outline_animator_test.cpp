/*
 * Steps animateDetectionOutline at a fixed 60 frames a second and checks when an outline appears,
 * follows its target, fades and lets go. Each test owns a fresh OutlineAnimState that carries the
 * animation from call to call, while square() builds the targets fed in. Setting immediate skips
 * the wait for stability, so tests of later behaviour start from a shown outline.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "gui/outline_animator.h"

namespace tarvel::gui {
namespace {

constexpr float kDt = 1.0f / 60.0f;

// rotate changes which corner comes first without moving the square: with 1, corners[0] takes
// pts[1] and corners[3] wraps round to pts[0].
OutlineTarget square(float cx, float cy, float half, int rotate = 0) {
    OutlineTarget t;
    t.found = true;
    const OutlinePoint pts[4] = {{cx - half, cy - half}, {cx + half, cy - half}, {cx + half, cy + half}, {cx - half, cy + half}};
    for (int i = 0; i < 4; ++i) t.corners[i] = pts[(i + rotate) % 4];
    t.valueA = 1.0f;
    t.valueB = 0.8f;
    return t;
}

// Runs frames until the outline shows; returns the number of frames, or -1 within the limit.
int framesUntilShown(OutlineAnimState& s, const OutlineTarget& t, int limit) {
    for (int i = 1; i <= limit; ++i)
        if (animateDetectionOutline(s, t, kDt, OutlineTuning{})) return i;
    return -1;
}

TEST(OutlineAnimator, ShowsOnlyAfterHoldingStill) {
    OutlineAnimState s;
    const int frames = framesUntilShown(s, square(0.5f, 0.5f, 0.05f), 120);
    // Rules out the -1 of a timeout before the count is used as a time. 0.4 s is 24 frames, 25
    // with the first, give or take two.
    ASSERT_GT(frames, 0);
    // 0.4 s of stability, counted from the second frame on.
    EXPECT_NEAR(frames * kDt, 0.4f + kDt, 2 * kDt);
    EXPECT_TRUE(s.locked);
    EXPECT_FLOAT_EQ(s.valueA, 1.0f);  // taken unsmoothed when it first shows
}

TEST(OutlineAnimator, ImmediateShowsAtOnce) {
    OutlineAnimState s;
    OutlineTarget t = square(0.5f, 0.5f, 0.05f);
    t.immediate = true;
    EXPECT_TRUE(animateDetectionOutline(s, t, kDt, OutlineTuning{}));
}

// The centre jumps by 0.6 each frame for 4 s, ten times the hold time, so a timer that ignored
// movement would show the outline.
TEST(OutlineAnimator, AJumpingDetectionNeverLocks) {
    OutlineAnimState s;
    for (int i = 0; i < 240; ++i) {
        const float cx = (i % 2) ? 0.2f : 0.8f;
        EXPECT_FALSE(animateDetectionOutline(s, square(cx, 0.5f, 0.05f), kDt, OutlineTuning{}));
    }
    EXPECT_FALSE(s.locked);
}

// Both states start alike and chase the same square. Pairing corners by index would pull each of
// b's corners towards a neighbour 0.2 away and fail the comparison below.
TEST(OutlineAnimator, RotatedCornerOrderDoesNotSpinTheOutline) {
    OutlineAnimState a, b;
    OutlineTarget t = square(0.5f, 0.5f, 0.1f);
    t.immediate = true;
    animateDetectionOutline(a, t, kDt, OutlineTuning{});
    animateDetectionOutline(b, t, kDt, OutlineTuning{});
    const OutlineTarget moved = square(0.52f, 0.5f, 0.1f);
    const OutlineTarget movedRotated = square(0.52f, 0.5f, 0.1f, 1);
    for (int i = 0; i < 10; ++i) {
        animateDetectionOutline(a, moved, kDt, OutlineTuning{});
        animateDetectionOutline(b, movedRotated, kDt, OutlineTuning{});
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(a.corners[i].x, b.corners[i].x, 1e-6);
        EXPECT_NEAR(a.corners[i].y, b.corners[i].y, 1e-6);
    }
}

TEST(OutlineAnimator, FadesOutAndUnlocksWhenLost) {
    OutlineAnimState s;
    OutlineTarget t = square(0.5f, 0.5f, 0.05f);
    t.immediate = true;
    for (int i = 0; i < 30; ++i) animateDetectionOutline(s, t, kDt, OutlineTuning{});
    EXPECT_GT(s.alpha, 0.9f);
    OutlineTarget lost;
    int frames = 0;
    while (animateDetectionOutline(s, lost, kDt, OutlineTuning{})) {
        ASSERT_LT(++frames, 600);
        EXPECT_TRUE(s.locked);  // stays locked while fading
    }
    EXPECT_FALSE(s.locked);
    EXPECT_FALSE(s.shown);
    EXPECT_EQ(s.alpha, 0.0f);
    EXPECT_FALSE(s.hasPrevious);
}

TEST(OutlineAnimator, PausedClockMovesNothing) {
    OutlineAnimState s;
    OutlineTarget t = square(0.5f, 0.5f, 0.05f);
    t.immediate = true;
    for (int i = 0; i < 5; ++i) animateDetectionOutline(s, t, kDt, OutlineTuning{});
    const OutlineAnimState before = s;
    // The target is 0.2 away on both axes, yet a zero time step leaves the state exactly equal and
    // the outline still shown.
    EXPECT_TRUE(animateDetectionOutline(s, square(0.7f, 0.7f, 0.05f), 0.0f, OutlineTuning{}));
    EXPECT_EQ(s.alpha, before.alpha);
    EXPECT_EQ(s.corners[0].x, before.corners[0].x);
    EXPECT_EQ(s.phase, before.phase);
}

TEST(OutlineAnimator, PhaseWrapsAt1024) {
    OutlineAnimState s;
    s.phase = 1020.0f;
    // 1020 + 13 = 1033, which wraps to 9; the phase advances even without a target.
    animateDetectionOutline(s, OutlineTarget{}, 0.5f, OutlineTuning{});  // +13
    EXPECT_NEAR(s.phase, 9.0f, 1e-3);
}

}  // namespace
}  // namespace tarvel::gui
