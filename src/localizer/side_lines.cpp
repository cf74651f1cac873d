// Side lines of the registration: one straight line per side of the peaks' minimum-area
// rectangle, then a second fit on the heatmap channel that belongs to the side's role.

#include "localizer/registration_steps.h"

#include <algorithm>
#include <cmath>

namespace tarvel::localizer::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kMinRectSide = 1e-6f;
constexpr float kBandAcross = 1.2f;          // band half-width, in across pitches
constexpr int kMinBandPeaks = 3;
constexpr int kPairBudget = 240;              // pairs sampled per side, about
constexpr float kCos30 = 0.8660254f;          // a line may turn at most 30 degrees from its side
constexpr int kMinPointSet = 3;
constexpr int kMinLinePoints = 2;
constexpr int kMinOwnPitchPoints = 4;
constexpr int kMinOwnPitchGaps = 3;
constexpr float kMinGap = 0.001f;
constexpr float kOwnPitchLow = 0.35f;        // own pitch accepted within (0.35 p, 3 p)
constexpr float kOwnPitchHigh = 3.f;
constexpr float kMinPitch = 0.001f;
constexpr float kChannelOn = 0.2f;            // a line channel cell above this belongs to a line
constexpr int kMinChannelCells = 6;
constexpr double kMaxRefineTurnDeg = 30.0;

float degrees(float y, float x) { return static_cast<float>(std::atan2(y, x) * 180.0 / kPi); }

cv::Point2f normalised(cv::Point2f v) {
    const float n = norm2(v);
    return n > 1e-9f ? v * (1.f / n) : v;
}

// Principal direction of centred second moments; (1, 0) or (0, 1) when they do not couple.
cv::Point2f principalDirection(double sxx, double sxy, double syy) {
    // Without coupling the formula below can give the zero vector, so the larger moment picks the
    // axis here.
    if (std::fabs(sxy) < 1e-12) return sxx >= syy ? cv::Point2f(1.f, 0.f) : cv::Point2f(0.f, 1.f);
    const double lambda = (sxx + syy) / 2.0 + std::sqrt(sxy * sxy + (sxx - syy) * (sxx - syy) / 4.0);
    // Eigenvector of the larger eigenvalue. Moments 2, 1, 2 give lambda = 3 and the direction (1,
    // 1), which is 45 degrees. Its sign is arbitrary, so callers must not read an orientation from
    // it.
    return normalised(cv::Point2f(static_cast<float>(sxy), static_cast<float>(lambda - sxx)));
}

}  // namespace

// Channels are stored as whole planes one after another. The result points into the heatmap's own
// buffer and is valid only as long as that buffer is; null means a bad index, an empty map or a
// buffer too short for all channels.
const float* channelData(const Heatmap& heatmap, int c) {
    if (c < 0 || c >= heatmap.channels || heatmap.width <= 0 || heatmap.height <= 0) return nullptr;
    const size_t plane = static_cast<size_t>(heatmap.width) * static_cast<size_t>(heatmap.height);
    if (heatmap.data.size() < plane * static_cast<size_t>(heatmap.channels)) return nullptr;
    return heatmap.data.data() + plane * static_cast<size_t>(c);
}

bool intersectLines(cv::Point2f p, cv::Point2f d, cv::Point2f q, cv::Point2f e, cv::Point2f& out) {
    const float c = cross2(d, e);
    // Parallel lines and NaN input both fail this test, and out is then left untouched.
    if (!(std::fabs(c) >= 1e-6f)) return false;
    // Crossing p + t d = q + s e with e removes s. For p = (0, 0), d = (1, 0), q = (3, -2) and e =
    // (0, 1), t is 3 and the lines meet at (3, 0).
    const float t = cross2(q - p, e) / c;
    out = p + t * d;
    return true;
}

// Narrows the peaks step by step: a band along the side from a to b, the sampled line with most
// support, the principal axis of its inliers, and the band peaks near that axis. An early return
// leaves side.valid as it came in and records in the debug status which step ran short.
void fitSideLine(const RegContext& ctx, int k, cv::Point2f a, cv::Point2f b, RegSide& side) {
    RegSideDebug* dbg = ctx.debug ? &ctx.debug->sides[static_cast<size_t>(k)] : nullptr;
    const float p = ctx.pitch;

    side.rectMid = (a + b) * 0.5f;
    const float len = norm2(b - a);
    side.rectLength = len;
    if (dbg) {
        dbg->rectLength = len;
        dbg->rectAngleDeg = degrees(b.y - a.y, b.x - a.x);
    }
    if (!(len >= kMinRectSide)) {
        if (dbg) dbg->status = 1;
        return;
    }
    const cv::Point2f d = (b - a) * (1.f / len);
    side.rectDirection = d;

    side.alongPitch = p;
    side.acrossPitch = p;
    if (ctx.options.axisPitches) {
        // The side takes its along pitch from the lattice axis it is closer to and its across
        // pitch from the other. Absolute values are compared because a side may run against its
        // axis.
        const bool followsU = std::fabs(dot2(d, ctx.axisU)) >= std::fabs(dot2(d, ctx.axisV));
        const float along = followsU ? ctx.axisPitchU : ctx.axisPitchV;
        const float across = followsU ? ctx.axisPitchV : ctx.axisPitchU;
        side.alongPitch = along > kMinPitch ? along : p;
        side.acrossPitch = across > kMinPitch ? across : p;
    }
    if (dbg) {
        dbg->alongPitch = side.alongPitch;
        dbg->acrossPitch = side.acrossPitch;
    }
    // Kept apart because the side's own pitch may replace side.alongPitch further down, while the
    // module count there still uses this value.
    const float bandAlong = side.alongPitch;

    // Band of peaks along the rectangle side.
    const float ext = ctx.options.boxTrim ? 0.f : bandAlong / 2.f;
    std::vector<cv::Point2f> band;
    for (const cv::Point2f& q : *ctx.peaks) {
        const cv::Point2f rel = q - a;
        const float t = dot2(rel, d);
        // For a side of 100 px with both pitches 10, a peak must lie within 12 px of the line and
        // between -5 and 105 along it; boxTrim narrows the latter to 0 to 100.
        if (std::fabs(cross2(rel, d)) < kBandAcross * side.acrossPitch && -ext < t && t < len + ext) band.push_back(q);
    }
    side.bandCount = static_cast<int32_t>(band.size());
    if (dbg) dbg->bandCount = side.bandCount;
    if (static_cast<int>(band.size()) < kMinBandPeaks) {
        if (dbg) dbg->status = 2;
        return;
    }

    // Sampled pairs: the line through most band peaks within 30 degrees of the side.
    const float tol = side.acrossPitch / 2.f;
    const size_t n = band.size();
    const long long pairs = static_cast<long long>(n) * static_cast<long long>(n - 1) / 2;
    // Limits the cubic cost of the loops below. Up to 31 peaks, or 465 pairs, the stride is 1 and
    // each pair is tried; 40 peaks have 780 pairs, a stride of 3 and 260 samples.
    const long long stride = std::max<long long>(1, pairs / kPairBudget);
    long long counter = 0;
    bool evaluated = false;
    int bestCount = -1;
    std::vector<char> bestInliers;
    std::vector<char> inliers(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            ++counter;
            if (counter % stride != 0) continue;
            evaluated = true;
            cv::Point2f e = band[j] - band[i];
            const float el = norm2(e);
            if (el < 1e-6f) continue;
            e *= 1.f / el;
            // The pair may point either way along the side, so only the size of the cosine counts.
            // Steeper lines would join peaks of neighbouring rows.
            if (std::fabs(dot2(e, d)) < kCos30) continue;
            int count = 0;
            for (size_t m = 0; m < n; ++m) {
                inliers[m] = std::fabs(cross2(band[m] - band[i], e)) < tol;
                count += inliers[m];
            }
            // On equal support the earlier pair is kept, which makes the result depend on the
            // order of the peaks.
            if (count > bestCount) {
                bestCount = count;
                bestInliers = inliers;
            }
        }
    }
    if (dbg) dbg->inliers = std::max(bestCount, 0);
    if (!evaluated || bestCount < kMinLinePoints) {
        if (dbg) dbg->status = 3;
        return;
    }

    // Principal axis of the inliers.
    std::vector<cv::Point2f> inlierPts;
    for (size_t m = 0; m < n; ++m)
        if (bestInliers[m]) inlierPts.push_back(band[m]);
    double mx = 0, my = 0;
    for (const cv::Point2f& q : inlierPts) {
        mx += q.x;
        my += q.y;
    }
    mx /= static_cast<double>(inlierPts.size());
    my /= static_cast<double>(inlierPts.size());
    double sxx = 0, sxy = 0, syy = 0;
    for (const cv::Point2f& q : inlierPts) {
        const double dx = q.x - mx, dy = q.y - my;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
    }
    cv::Point2f f = principalDirection(sxx, sxy, syy);
    // A few inliers scattered across the band can have an axis far from the side; the rectangle's
    // direction is used then.
    if (std::fabs(dot2(f, d)) < kCos30) f = d;
    f = normalised(f);
    side.fitDirection = f;
    if (dbg) dbg->fittedAngleDeg = degrees(f.y, f.x);

    // Points of the line: band peaks near the principal axis, else the inliers.
    const cv::Point2f mean(static_cast<float>(mx), static_cast<float>(my));
    // The whole band is tested again, since the fitted axis may reach peaks that the sampled line
    // missed.
    std::vector<cv::Point2f> pts;
    for (const cv::Point2f& q : band)
        if (std::fabs(cross2(q - mean, f)) < tol) pts.push_back(q);
    if (static_cast<int>(pts.size()) < kMinPointSet) pts = inlierPts;
    if (static_cast<int>(pts.size()) < kMinLinePoints) {
        if (dbg) dbg->status = 4;
        return;
    }

    double cx = 0, cy = 0;
    for (const cv::Point2f& q : pts) {
        cx += q.x;
        cy += q.y;
    }
    const cv::Point2f centroid(static_cast<float>(cx / static_cast<double>(pts.size())),
                               static_cast<float>(cy / static_cast<double>(pts.size())));
    // The ends follow the sign of f, which is not tied to the direction from a to b, so firstEnd
    // may be the one nearer b.
    std::stable_sort(pts.begin(), pts.end(), [&](const cv::Point2f& l, const cv::Point2f& r) {
        return dot2(l - centroid, f) < dot2(r - centroid, f);
    });
    side.valid = true;
    // The role is unset here and has to be assigned before refineSideOnChannel, which chooses its
    // channel by it.
    side.role = -1;
    side.centroid = centroid;
    side.direction = f;
    side.firstEnd = pts.front();
    side.lastEnd = pts.back();
    side.hasEnds = true;

    if (ctx.sidePitch && static_cast<int>(pts.size()) >= kMinOwnPitchPoints) {
        std::vector<float> gaps;
        for (size_t m = 1; m < pts.size(); ++m) {
            const float g = dot2(pts[m] - pts[m - 1], f);
            // Peaks at practically the same position would add zero gaps and pull the median down.
            if (g > kMinGap) gaps.push_back(g);
        }
        if (static_cast<int>(gaps.size()) >= kMinOwnPitchGaps) {
            std::sort(gaps.begin(), gaps.end());
            // The median is hardly moved by a missing peak: gaps of 9, 10, 10 and 20 give 10. With
            // p = 10 the result must lie between 3.5 and 30 to be accepted.
            const float g = gaps[gaps.size() / 2];
            if (kOwnPitchLow * p < g && g < kOwnPitchHigh * p) {
                side.alongPitch = g;
                if (dbg) dbg->alongPitch = g;
            }
        }
    }

    side.span = dot2(side.lastEnd - side.firstEnd, f);
    // A span covers one pitch less than its modules: 90 px at pitch 10 is 10 modules, and 8 points
    // on them give a fill of 0.8.
    side.modules = static_cast<double>(side.span) / bandAlong + 1.0;
    side.fill = side.modules > 0.5 ? static_cast<double>(pts.size()) / side.modules : 0.0;
    side.fitted = true;
    if (dbg) {
        dbg->span = side.span;
        dbg->fill = static_cast<float>(side.fill);
        dbg->firstEnd = side.firstEnd;
        dbg->lastEnd = side.lastEnd;
        dbg->centroid = side.centroid;
        dbg->direction = side.direction;
    }
}

// Replaces centroid, direction, ends and module count by values measured on the heat of the side's
// line channel. Span, fill and the fit direction stay those of the peaks. With no channel or too
// few cells the side keeps its first fit.
void refineSideOnChannel(const RegContext& ctx, int k, RegSide& side) {
    if (!side.valid) return;
    const float* ch = side.role == 1 ? ctx.channel1 : ctx.channel2;
    if (!ch) return;
    const float w = side.acrossPitch > kMinPitch ? side.acrossPitch : ctx.pitch;
    const cv::Point2f c = side.centroid;
    cv::Point2f d = side.direction;

    struct Cell {
        float x, y, v;
    };
    std::vector<Cell> cells;
    for (int y = 0; y < ctx.height; ++y) {
        const float* row = ch + static_cast<size_t>(y) * static_cast<size_t>(ctx.width);
        for (int x = 0; x < ctx.width; ++x) {
            const float v = row[x];
            if (!(v > kChannelOn)) continue;
            // Only the distance across the line is limited, so cells beyond the peaks' ends are
            // collected too and the side can grow. Cell indices are used directly as coordinates,
            // in the same system as the side's centroid.
            const float dist = std::fabs((static_cast<float>(x) - c.x) * (-d.y) + (static_cast<float>(y) - c.y) * d.x);
            if (dist < kBandAcross * w) cells.push_back({static_cast<float>(x), static_cast<float>(y), v});
        }
    }
    if (static_cast<int>(cells.size()) < kMinChannelCells) return;

    double total = 0, gx = 0, gy = 0;
    for (const Cell& cell : cells) {
        // Each cell counts by its heat, so strong cells draw the centroid and the axis more than
        // those just above the threshold.
        total += cell.v;
        gx += cell.v * cell.x;
        gy += cell.v * cell.y;
    }
    if (total < 1e-9) return;
    gx /= total;
    gy /= total;
    double sxx = 0, sxy = 0, syy = 0;
    for (const Cell& cell : cells) {
        const double dx = cell.x - gx, dy = cell.y - gy;
        sxx += cell.v * dx * dx;
        sxy += cell.v * dx * dy;
        syy += cell.v * dy * dy;
    }
    sxx /= total;
    sxy /= total;
    syy /= total;
    cv::Point2f nd = principalDirection(sxx, sxy, syy);
    // Turned to agree with the old direction, or firstEnd and lastEnd would swap.
    if (dot2(nd, d) < 0.f) nd = -nd;
    // Rounding can lift the cosine slightly above 1, where acos gives NaN and the new direction
    // would be refused.
    const double turn = std::acos(std::min(1.0, static_cast<double>(std::fabs(dot2(nd, d))))) * 180.0 / kPi;
    // After a larger turn the old direction stays, but the centroid still moves to the heat's
    // centre.
    if (turn <= kMaxRefineTurnDeg) d = nd;

    const cv::Point2f g(static_cast<float>(gx), static_cast<float>(gy));
    float tmin = 0.f, tmax = 0.f;
    bool first = true;
    for (const Cell& cell : cells) {
        // The ends come from the outermost cells regardless of their heat, so one cell above the
        // threshold can set an end.
        const float t = dot2(cv::Point2f(cell.x, cell.y) - g, d);
        if (first || t < tmin) tmin = t;
        if (first || t > tmax) tmax = t;
        first = false;
    }
    // This is the side's own pitch if one was accepted, unlike the count in fitSideLine. An extent
    // of 120 at pitch 10 gives 13 modules.
    const float a = side.alongPitch > kMinPitch ? side.alongPitch : ctx.pitch;
    side.centroid = g;
    side.direction = d;
    side.firstEnd = g + tmin * d;
    side.lastEnd = g + tmax * d;
    side.modules = static_cast<double>(tmax - tmin) / a + 1.0;
    if (ctx.debug) {
        RegSideDebug& dbg = ctx.debug->sides[static_cast<size_t>(k)];
        dbg.refined = true;
        dbg.refinedExtent = tmax - tmin;
        dbg.refinedAngleDeg = degrees(d.y, d.x);
        dbg.refinedFirstEnd = side.firstEnd;
        dbg.refinedLastEnd = side.lastEnd;
        dbg.refinedCentroid = side.centroid;
        dbg.refinedDirection = side.direction;
    }
}

}  // namespace tarvel::localizer::detail
