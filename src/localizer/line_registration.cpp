// Line registration: module pitch from the peaks, four side lines, finder L, and the outline of
// module edges with its module counts.

#include "localizer/registration.h"
#include "localizer/registration_steps.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::localizer {
namespace {

// Turns a cloud of heatmap peaks into the ordered outline of a symbol. registerLines measures a
// pitch and two axes from the peaks, puts them in a RegContext that the detail steps share, runs
// those steps in a fixed order on one array of four sides, and intersects the side lines into
// corners. The helpers before it give corners a repeatable order and push them outwards. A run
// that stops early leaves the result reset, with the reason only in the debug record.
// summarizeRegistration works on filled diagnostics and converts their cell measures to crop
// pixels.
constexpr double kPi = 3.14159265358979323846;
constexpr int kMinPeaks = 8;
constexpr size_t kMaxPeaks = 1200;        // bounds the pairwise work
constexpr float kMinNearest = 0.001f;
constexpr float kPairNear = 0.55f;        // neighbour pairs within (0.55, 1.5) x median nearest distance
constexpr float kPairFar = 1.5f;
constexpr float kAxisAligned = 0.35f;     // a pair runs along an axis when its other component is below this share
// Counts ordered pairs: the loop in registerLines visits (i, j) and (j, i), so 4 samples come from
// two distinct pairs of peaks.
constexpr size_t kMinPitchSamples = 4;
constexpr float kMinAxisStep = 0.001f;
constexpr float kMinPitch = 0.001f;
constexpr double kTimingRatioLimit = 0.5;  // a timing side much shorter than its opposite is not trusted
constexpr double kMinOppositeModules = 0.5;
constexpr float kAlongEdge = 0.7071f;      // cos 45 degrees

using detail::dot2;
using detail::norm2;

void put8(std::array<float, 8>& out, const std::array<cv::Point2f, 4>& q) {
    for (size_t i = 0; i < 4; ++i) {
        out[2 * i] = q[i].x;
        out[2 * i + 1] = q[i].y;
    }
}

// A vector too short to normalise comes back unchanged instead of being divided by zero, so a
// collapsed edge adds almost no shift in expandQuad.
cv::Point2f unitOr(cv::Point2f v) {
    const float n = norm2(v);
    return n > 1e-9f ? v * (1.f / n) : v;
}

// Channel-0 heat at the cell nearest to a peak (peaks are finite here).
float heatAt(const float* ch0, int w, int h, cv::Point2f q) {
    // Without the channel all peaks tie at 0, and the stable sort in registerLines then keeps the
    // first kMaxPeaks in input order.
    if (!ch0) return 0.f;
    // The inner clamp runs before lround because a huge finite coordinate would not fit a long;
    // the outer one then brings -1 and w back to real cells.
    const long x = std::clamp(std::lround(std::clamp(q.x, -1.f, static_cast<float>(w))), 0L, static_cast<long>(w - 1));
    const long y = std::clamp(std::lround(std::clamp(q.y, -1.f, static_cast<float>(h))), 0L, static_cast<long>(h - 1));
    return ch0[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
}

}  // namespace

// The code is used directly as the table index, so the order of the names must follow the numeric
// values of the codes. Values outside the table give "?".
const char* regFailName(int32_t fail) {
    static const char* const kNames[] = {"none",    "not_applicable", "few_peaks", "bad_seed", "index",
                                         "resid",   "pattern",        "ambiguous", "jump"};
    if (fail < 0 || fail >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "?";
    return kNames[fail];
}

// Moves each corner outwards along its own two edges, by c along edges 0-1 and 3-2 and by d along
// 0-3 and 1-2. The corners must come in ring order. With c = d = 0.5, the square (0,0), (10,0),
// (10,10), (0,10) becomes (-0.5,-0.5), (10.5,-0.5), (10.5,10.5), (-0.5,10.5).
std::array<cv::Point2f, 4> expandQuad(const std::array<cv::Point2f, 4>& q, float c, float d) {
    const cv::Point2f e01 = unitOr(q[1] - q[0]);
    const cv::Point2f e32 = unitOr(q[2] - q[3]);
    const cv::Point2f e03 = unitOr(q[3] - q[0]);
    const cv::Point2f e12 = unitOr(q[2] - q[1]);
    return {q[0] - c * e01 - d * e03, q[1] + c * e01 - d * e12, q[2] + c * e32 + d * e12, q[3] - c * e32 + d * e03};
}

// Sorts the points by angle around their mean, then rotates the ring to start at the point nearest
// the image origin. As y grows downwards, the order is clockwise on screen: (10,10), (0,0),
// (10,0), (0,10) becomes (0,0), (10,0), (10,10), (0,10).
std::array<cv::Point2f, 4> orderQuadCorners(const std::array<cv::Point2f, 4>& pts) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point2f& p : pts) centre += p;
    centre *= 0.25f;
    std::array<int, 4> idx{0, 1, 2, 3};
    std::array<float, 4> angle{};
    for (size_t i = 0; i < 4; ++i) angle[i] = std::atan2(pts[i].y - centre.y, pts[i].x - centre.x);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return angle[static_cast<size_t>(a)] < angle[static_cast<size_t>(b)]; });
    size_t start = 0;
    float best = 0.f;
    for (size_t i = 0; i < 4; ++i) {
        const cv::Point2f& p = pts[static_cast<size_t>(idx[i])];
        const float r2 = p.x * p.x + p.y * p.y;
        // The strict comparison lets the earlier point in angle order win when two are equally
        // near the origin.
        if (i == 0 || r2 < best) {
            best = r2;
            start = i;
        }
    }
    std::array<cv::Point2f, 4> out;
    for (size_t i = 0; i < 4; ++i) out[i] = pts[static_cast<size_t>(idx[(start + i) % 4])];
    return out;
}

void registerLines(RegisterLinesResult& result, const std::vector<cv::Point2f>& peaksIn, int32_t rows, int32_t cols,
                   const Heatmap& heatmap, RegistrationDebug* debug, const RegisterLinesOptions* options,
                   RegistrationDiagnostics* diagnostics) {
    result = RegisterLinesResult{};
    if (debug) *debug = RegistrationDebug{};
    if (diagnostics) *diagnostics = RegistrationDiagnostics{};

    // Peaks that are not finite cannot be placed anywhere; they are left out.
    std::vector<cv::Point2f> peaks;
    peaks.reserve(peaksIn.size());
    for (const cv::Point2f& q : peaksIn)
        if (std::isfinite(q.x) && std::isfinite(q.y)) peaks.push_back(q);
    if (debug) {
        debug->peaksIn = static_cast<int32_t>(peaksIn.size());
        debug->peaksUsed = static_cast<int32_t>(peaks.size());
    }
    // Tested after the non-finite peaks are dropped, so only usable peaks count towards the
    // minimum.
    if (peaks.size() < static_cast<size_t>(kMinPeaks)) {
        if (debug) debug->reason = kRegFailNotApplicable;
        return;
    }

    const int W = heatmap.width, H = heatmap.height;
    const float* ch0 = detail::channelData(heatmap, 0);
    if (peaks.size() > kMaxPeaks) {
        std::vector<std::pair<float, size_t>> heat(peaks.size());
        for (size_t i = 0; i < peaks.size(); ++i) heat[i] = {heatAt(ch0, W, H, peaks[i]), i};
        // Strongest first; equal heat keeps the original order, so the cut is reproducible.
        std::stable_sort(heat.begin(), heat.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        heat.resize(kMaxPeaks);
        // Back to input order after the cut, so the steps below see the kept peaks in the same
        // sequence as without a cut.
        std::sort(heat.begin(), heat.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        std::vector<cv::Point2f> kept;
        kept.reserve(kMaxPeaks);
        for (const auto& h : heat) kept.push_back(peaks[h.second]);
        peaks.swap(kept);
        if (debug) debug->peaksUsed = static_cast<int32_t>(kMaxPeaks);
    }
    const size_t n = peaks.size();

    // Pairwise distances and the median nearest-neighbour distance.
    std::vector<float> dist(n * n, 0.f);
    std::vector<float> nn(n, 1e30f);
    // Each pair is measured once and stored both ways; one distance can lower the nearest value of
    // both of its peaks.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            const float d = norm2(peaks[j] - peaks[i]);
            dist[i * n + j] = dist[j * n + i] = d;
            nn[i] = std::min(nn[i], d);
            nn[j] = std::min(nn[j], d);
        }
    std::vector<float> nnSorted = nn;
    std::sort(nnSorted.begin(), nnSorted.end());
    // Upper median: with 8 peaks this is the fifth smallest nearest distance.
    const float p0 = nnSorted[n / 2];
    // Fails when at least about half of the peaks practically coincide with another one. The
    // negated form also rejects NaN.
    if (!(p0 > kMinNearest)) {
        if (debug) debug->reason = kRegFailFewPeaks;
        return;
    }

    const cv::RotatedRect rect = cv::minAreaRect(peaks);
    // OpenCV gives the angle in degrees. Nothing here says whether u runs along the long or the
    // short side, so code that needs to know must compare directions, as summarizeRegistration
    // does.
    const double theta = rect.angle * kPi / 180.0;
    const cv::Point2f u(static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta)));
    const cv::Point2f v(-u.y, u.x);

    std::vector<float> steps;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if (i == j) continue;
            const float d = dist[i * n + j];
            // With p0 = 10 this keeps distances between 5.5 and 15. A diagonal neighbour at 14.1
            // still passes and is left to the axis test below.
            if (!(kPairNear * p0 < d && d < kPairFar * p0)) continue;
            const cv::Point2f e = peaks[j] - peaks[i];
            const float a = std::fabs(dot2(e, u)), b = std::fabs(dot2(e, v));
            // A step of (10, 3) passes, as 3 < 3.5, and adds 10 rather than its full length 10.44;
            // the diagonal (10, 10) fails.
            if (std::min(a, b) < kAxisAligned * std::max(std::max(a, b), 1e-6f)) steps.push_back(std::max(a, b));
        }
    // The median nearest distance stays the pitch when too few pairs run along an axis.
    float p = p0;
    if (steps.size() >= kMinPitchSamples) {
        std::sort(steps.begin(), steps.end());
        p = steps[steps.size() / 2];
    }

    detail::RegContext ctx;
    // The context holds pointers to this local vector and to the caller's heatmap, so it must not
    // outlive the call.
    ctx.peaks = &peaks;
    ctx.heatmap = &heatmap;
    if (heatmap.channels >= 3) {
        ctx.channel1 = detail::channelData(heatmap, 1);
        ctx.channel2 = detail::channelData(heatmap, 2);
        // Both side channels or neither: the refinement further down needs the pair.
        if (!ctx.channel1 || !ctx.channel2) ctx.channel1 = ctx.channel2 = nullptr;
    }
    ctx.width = W;
    ctx.height = H;
    ctx.pitch = p;
    ctx.axisU = u;
    ctx.axisV = v;
    if (options) ctx.options = *options;
    ctx.sidePitch = ctx.options.sidePitch != 0;
    ctx.debug = debug;
    ctx.diagnostics = diagnostics;
    ctx.rows = rows;
    ctx.cols = cols;

    // A separate pitch for each axis: every peak gives its nearest neighbour step along u and
    // along v, and the medians are taken. There is no upper limit on the step, so gaps can enter
    // as longer steps.
    if (debug || diagnostics || ctx.options.axisPitches) {
        std::vector<float> as, bs;
        for (size_t i = 0; i < n; ++i) {
            float bestA = -1.f, bestB = -1.f;
            for (size_t j = 0; j < n; ++j) {
                if (i == j) continue;
                const cv::Point2f e = peaks[j] - peaks[i];
                const float a = std::fabs(dot2(e, u)), b = std::fabs(dot2(e, v));
                // With p0 = 10 a neighbour at (20, 3) counts as a step of 20 along u, but (10, 4)
                // is too far off the axis. The lower limit leaves out coinciding peaks, which
                // would give a step of zero; -1 marks that none was found yet.
                if (a > kMinAxisStep && b < kAxisAligned * p0 && (bestA < 0.f || a < bestA)) bestA = a;
                if (b > kMinAxisStep && a < kAxisAligned * p0 && (bestB < 0.f || b < bestB)) bestB = b;
            }
            if (bestA >= 0.f) as.push_back(bestA);
            if (bestB >= 0.f) bs.push_back(bestB);
        }
        std::sort(as.begin(), as.end());
        std::sort(bs.begin(), bs.end());
        // Zero means that no peak had a neighbour along this axis.
        ctx.axisPitchU = as.empty() ? 0.f : as[as.size() / 2];
        ctx.axisPitchV = bs.empty() ? 0.f : bs[bs.size() / 2];
    }
    if (debug) {
        debug->pitch = p;
        debug->axisPitchU = ctx.axisPitchU;
        debug->axisPitchV = ctx.axisPitchV;
        debug->axisU = u;
        debug->axisV = v;
        debug->halfPitch = p / 2.f;
    }
    if (diagnostics) {
        diagnostics->pitch = p;
        diagnostics->axisPitchU = ctx.axisPitchU;
        diagnostics->axisPitchV = ctx.axisPitchV;
        diagnostics->axisU = u;
        diagnostics->axisV = v;
    }

    cv::Point2f rc[4];
    rect.points(rc);
    std::array<RegSide, 4> sides{};
    // The rectangle's corners come in ring order, so side k runs from corner k to corner k + 1.
    // The index arithmetic modulo 4 below relies on this.
    for (int k = 0; k < 4; ++k) detail::fitSideLine(ctx, k, rc[k], rc[(k + 1) % 4], sides[static_cast<size_t>(k)]);

    int firstL = -1, secondL = -1;
    // Needs the four fitted sides. Both indices have to be in 0..3 afterwards, since secondL
    // directly selects a corner below.
    detail::chooseFinderL(ctx, sides, firstL, secondL);
    if (ctx.sidePitch) detail::propagatePitches(ctx, sides);

    if (ctx.channel1 && ctx.channel2) {
        for (int k = 0; k < 4; ++k) detail::refineSideOnChannel(ctx, k, sides[static_cast<size_t>(k)]);
        const int restored = detail::recoverTimingSide(ctx, sides, firstL, secondL);
        // Runs only when the caller passed options, whatever the context's defaults are, and only
        // for unequal module counts, as a square symbol has no short side.
        if (options && ctx.options.farShortDir >= 1 && rows != cols)
            detail::fixFarShortSide(ctx, sides, firstL, secondL, restored);
    }

    // Corners: corner k joins the lines of sides k - 1 and k.
    std::array<cv::Point2f, 4> corner{};
    // On failure the debug record names the side; cornerReady does the same with the corner whose
    // two lines gave no intersection.
    auto sideReady = [&](int k) {
        if (sides[static_cast<size_t>(k)].valid) return true;
        if (debug) {
            debug->reason = kRegFailBadSeed;
            debug->reasonDetail = k;
        }
        return false;
    };
    auto cornerReady = [&](int k) {
        const RegSide& a = sides[static_cast<size_t>((k + 3) % 4)];
        const RegSide& b = sides[static_cast<size_t>(k)];
        if (detail::intersectLines(a.centroid, a.direction, b.centroid, b.direction, corner[static_cast<size_t>(k)]))
            return true;
        if (debug) {
            debug->reason = kRegFailIndex;
            debug->reasonDetail = k;
        }
        return false;
    };
    // The order ensures that both sides of a corner are checked before they are intersected, and
    // that the first failure is the one reported.
    if (!sideReady(3) || !sideReady(0) || !cornerReady(0) || !sideReady(1) || !cornerReady(1) || !sideReady(2) ||
        !cornerReady(2) || !cornerReady(3))
        return;

    // Recorded before the timing corner may be replaced, and with the plain half pitch, so it can
    // differ from the final outline.
    if (debug) {
        const std::array<cv::Point2f, 4> raw = orderQuadCorners(corner);
        put8(debug->rawQuad, raw);
        put8(debug->rawOutline, expandQuad(raw, p / 2.f, p / 2.f));
    }

    // A timing corner whose sides are much shorter than their opposite sides was cut short by
    // missing peaks: complete the parallelogram instead.
    const int t = (firstL + 3) % 4;
    // Module count of a side relative to the opposite side. An opposite side of half a module or
    // less gives 0, which forces the replacement below.
    auto q = [&](int k) {
        const double opposite = sides[static_cast<size_t>((k + 2) % 4)].modules;
        return opposite <= kMinOppositeModules ? 0.0 : sides[static_cast<size_t>(k)].modules / opposite;
    };
    // Sides t - 1 and t meet at corner t; the worse one decides. With 12 modules against 30 the
    // ratio is 0.4, below the limit of 0.5.
    const double ratio = std::min({1.0, q((t + 3) % 4), q(t)});
    const bool replaced = ratio < kTimingRatioLimit;
    // The two neighbours minus the opposite corner: (10,0) + (0,10) - (0,0) gives (10,10).
    if (replaced)
        corner[static_cast<size_t>(t)] = corner[static_cast<size_t>((t + 1) % 4)] + corner[static_cast<size_t>((t + 3) % 4)] -
                                         corner[static_cast<size_t>((t + 2) % 4)];
    // Reordering breaks the link between corner and side indices, so corners of interest are found
    // again in Q by position.
    const std::array<cv::Point2f, 4> Q = orderQuadCorners(corner);
    auto nearest = [&](cv::Point2f target) {
        int best = 0;
        float bestD = 0.f;
        for (int i = 0; i < 4; ++i) {
            const cv::Point2f e = Q[static_cast<size_t>(i)] - target;
            const float d2 = e.x * e.x + e.y * e.y;
            if (i == 0 || d2 < bestD) {
                bestD = d2;
                best = i;
            }
        }
        return best;
    };
    if (debug) {
        debug->timingCorner = t;
        debug->timingRatio = static_cast<float>(ratio);
        debug->timingCornerReplaced = replaced;
        debug->nearestCorner = nearest(corner[static_cast<size_t>(t)]);
        put8(debug->finalCorners, Q);
    }
    // The two L sides meet at corner secondL. The index also holds for the outline, because
    // expandQuad keeps the corner order.
    const int lCorner = nearest(corner[static_cast<size_t>(secondL)]);

    // hc is the margin along edges 0-1 and 3-2, hr the one along 0-3 and 1-2. Each keeps the
    // common half pitch unless a side of its group has a usable pitch.
    float hc = p / 2.f, hr = p / 2.f;
    if (ctx.sidePitch) {
        const cv::Point2f e = unitOr(Q[1] - Q[0]);
        float sum1 = 0.f, sum2 = 0.f;
        int n1 = 0, n2 = 0;
        for (const RegSide& s : sides) {
            if (!(s.alongPitch > kMinPitch)) continue;
            // A side with role 2 counts with half its pitch: values of 20 with role 2 and 10
            // without it both enter as 10, which gives a margin of 5.
            const float a = s.role == 2 ? s.alongPitch / 2.f : s.alongPitch;
            // The absolute value makes the grouping independent of the way a side's direction
            // points.
            if (std::fabs(dot2(e, s.direction)) >= kAlongEdge) {
                sum1 += a;
                ++n1;
            } else {
                sum2 += a;
                ++n2;
            }
        }
        if (n1 > 0) hc = sum1 / static_cast<float>(n1) / 2.f;
        if (n2 > 0) hr = sum2 / static_cast<float>(n2) / 2.f;
    }
    const std::array<cv::Point2f, 4> outline = expandQuad(Q, hc, hr);
    if (debug) {
        put8(debug->outline, outline);
        debug->halfPitch = (hc + hr) / 2.f;
    }

    // Only the larger and the smaller count matter, not which one the caller named rows. With 8
    // and 18 modules and mean edges of 40 along 0-1 and 90 along 0-3, cols becomes 8 and rows 18.
    // Equal edges give the larger count to cols.
    const int32_t mMin = std::min(rows, cols), mMax = std::max(rows, cols);
    const float along01 = (norm2(outline[1] - outline[0]) + norm2(outline[2] - outline[3])) / 2.f;
    const float along03 = (norm2(outline[2] - outline[1]) + norm2(outline[3] - outline[0])) / 2.f;
    result.quad = outline;
    result.lCorner = lCorner;
    if (along01 >= along03) {
        result.cols = mMax;
        result.rows = mMin;
    } else {
        result.cols = mMin;
        result.rows = mMax;
    }
    result.ok = true;
}

// Without a confirmed L the summary stays reset. The pitches come from the axis pitches that
// registerLines measures when it is given diagnostics.
void summarizeRegistration(RegistrationSummary& summary, const RegistrationDiagnostics& diag,
                           const CropGeometry& geometry) {
    summary = RegistrationSummary{};
    if (!diag.lConfirmed) return;
    // Crop pixels per heatmap cell: stride 4, crop width 320 and frame side 256 give 5. The two
    // factors differ when the crop is not square.
    const float sx = geometry.stride * geometry.cropWidth / geometry.frameSide;
    const float sy = geometry.stride * geometry.cropHeight / geometry.frameSide;
    // A geometry without a frame side gives no crop-pixel measures at all.
    if (!std::isfinite(sx) || !std::isfinite(sy)) return;
    auto scaled = [&](cv::Point2f d) { return cv::Point2f(sx * d.x, sy * d.y); };
    // The direction is scaled before its length is taken, because the factor depends on it: with
    // sx = 2 and sy = 1, a length of 10 becomes 20 along x but stays 10 along y.
    auto length = [&](const RegSideSummary& s) { return norm2(scaled(s.rectDirection)) * s.rectLength; };
    const float l1 = length(diag.first), l2 = length(diag.second);
    // Decided in crop pixels, since unequal scales can swap which side is longer. A tie makes the
    // first side the long one.
    const bool firstLong = l1 >= l2;
    const RegSideSummary& lng = firstLong ? diag.first : diag.second;
    const RegSideSummary& sht = firstLong ? diag.second : diag.first;
    summary.longSide = lng.index;
    summary.shortSide = sht.index;
    summary.longLength = std::max(l1, l2);
    summary.shortLength = std::min(l1, l2);
    summary.longFitted = lng.fitted;
    summary.shortFitted = sht.fitted;
    auto measure = [&](const RegSideSummary& s, float& angle, float& span) {
        // An unfitted side leaves its angle and span at their reset values, yet the summary still
        // becomes valid, so readers need the fitted flags.
        if (!s.fitted) return;
        const cv::Point2f w = scaled(s.fitDirection);
        const float wn = norm2(w);
        // If scaling shrinks the direction to almost nothing, the angle comes from the unscaled
        // one, while the span still goes to about zero.
        const cv::Point2f d = wn > 1e-9f ? w : s.fitDirection;
        angle = static_cast<float>(std::atan2(d.y, d.x) * 180.0 / kPi);
        span = wn * s.span;
    };
    measure(lng, summary.longAngleDeg, summary.longSpan);
    measure(sht, summary.shortAngleDeg, summary.shortSpan);
    summary.valid = true;
    const cv::Point2f r = lng.rectDirection;
    const float pu = norm2(scaled(diag.axisU)), pv = norm2(scaled(diag.axisV));
    // The axis closer to the long side supplies the long pitch, the other one the short pitch. The
    // comparison uses unscaled directions, as both come from the heatmap.
    if (std::fabs(dot2(diag.axisU, r)) >= std::fabs(dot2(diag.axisV, r))) {
        summary.longPitch = pu * diag.axisPitchU;
        summary.shortPitch = pv * diag.axisPitchV;
    } else {
        summary.longPitch = pv * diag.axisPitchV;
        summary.shortPitch = pu * diag.axisPitchU;
    }
}

}  // namespace tarvel::localizer
