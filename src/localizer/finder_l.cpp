// Finder L and side recovery: which two adjacent sides are the solid finder L, pitches shared
// between perpendicular sides, and a missing or skewed timing side found again on the timing
// channel of the heatmap.

#include "localizer/line_probe.h"
#include "localizer/registration_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::localizer {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kScoreBoxRadius = 2;
constexpr int kMinScoreSamples = 4;
constexpr int kMaxScoreSamples = 4096;   // bounds the samples of an absurdly long side
constexpr double kScoreFloor = -1e30;
constexpr float kMinPitch = 0.001f;

// Probe scan.
constexpr float kProbeOriginRange = 3.f;  // origin within 3 map sides
constexpr float kProbeMaxExtent = 4.f;    // pitch and length within 4 map sides
constexpr int kProbeMaxOffsets = 24;
constexpr int kProbeMinOffsets = 2;
constexpr float kProbeOffsetsPerPitch = 2.5f;
// Limits on the number of samples along one line, both ends included.
constexpr int kProbeMaxSamples = 256;
constexpr int kProbeMinSamples = 12;
constexpr int kProbeBoxRadius = 1;
constexpr float kProbeStrong = 0.2f;
constexpr float kProbeFractionWeight = 0.1f;
constexpr int kProbeMinStrong = 5;         // strictly more needed
constexpr float kProbeMinMean = 0.1f;
constexpr float kProbeMinFraction = 0.12f;
constexpr int kProbeRivalDistance = 3;
constexpr float kProbeMinLead = 0.005f;
constexpr float kProbeMinLeadOverMean = 0.025f;
constexpr float kProbeMinPitches = 2.f;    // final line must span two pitches

// Timing side recovery.
constexpr double kFinderLead = 0.05;  // finder sides: channel 1 above channel 2 by this
constexpr double kTimingLead = 0.02;  // timing side: channel 2 above channel 1 by this
constexpr int kMaxMissingBand = 2;
constexpr float kMinSideDistance = 2.f;  // pitches between a restored side and its opposite side
constexpr float kOutlineMargin = 3.f;    // pitches
constexpr float kMinTurn = 1e-4f;
constexpr float kMinArea2 = 4.f;         // twice the area, in square pitches
constexpr float kEndAlongSlack = 2.f;    // pitches
constexpr float kEndAcross = 3.f;        // pitches

using detail::cross2;
using detail::dot2;
using detail::norm2;

// Angle in degrees within -180 to 180. As image y grows downward, positive angles turn clockwise
// on screen.
float degrees(cv::Point2f d) { return static_cast<float>(std::atan2(d.y, d.x) * 180.0 / kPi); }

bool finite(cv::Point2f p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Samples the line o + s e at the probe's sample positions; NaN on a non-finite value.
void sampleLine(const float* ch, int h, int w, cv::Point2f o, cv::Point2f e, const std::vector<float>& s,
                std::vector<float>& out) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const cv::Point2f q = o + s[i] * e;
        // Positions off the map read as 0, so a line that leaves the map gets a diluted mean
        // instead of failing.
        out[i] = boxMean(ch, h, w, q.x, q.y, kProbeBoxRadius);
    }
}

// The line of a side as (point, direction).
struct Line {
    cv::Point2f p, d;
};

// Outline check of a restored side m: the four corners must exist, stay near the map, turn one
// way, enclose some area, and put side m's ends near its rectangle side.
bool outlinePlausible(const detail::RegContext& ctx, const std::array<Line, 4>& lines, const RegSide& sideM, int m) {
    const float p = ctx.pitch;
    std::array<cv::Point2f, 4> c;
    for (int k = 0; k < 4; ++k) {
        // Corner k is where side k - 1 meets side k, so corner 0 joins sides 3 and 0, and side m
        // runs from corner m to corner m + 1.
        const Line& a = lines[static_cast<size_t>((k + 3) % 4)];
        const Line& b = lines[static_cast<size_t>(k)];
        if (!detail::intersectLines(a.p, a.d, b.p, b.d, c[static_cast<size_t>(k)])) return false;
        if (!finite(c[static_cast<size_t>(k)])) return false;
    }
    // With a pitch of 4 and a width of 100, x may lie between -12 and 111.
    const float lo = -kOutlineMargin * p;
    for (const cv::Point2f& q : c) {
        if (q.x < lo || q.x > static_cast<float>(ctx.width - 1) + kOutlineMargin * p) return false;
        if (q.y < lo || q.y > static_cast<float>(ctx.height - 1) + kOutlineMargin * p) return false;
    }
    int sign = 0;
    // Successive edges must turn the same way, which rejects crossed and dented outlines. Either
    // winding is accepted, and nearly straight corners do not vote; if no corner votes, the
    // outline has collapsed and is refused.
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f e1 = c[static_cast<size_t>((k + 1) % 4)] - c[static_cast<size_t>(k)];
        const cv::Point2f e2 = c[static_cast<size_t>((k + 2) % 4)] - c[static_cast<size_t>((k + 1) % 4)];
        const float turn = cross2(e1, e2);
        if (std::fabs(turn) <= kMinTurn) continue;
        const int s = turn > 0 ? 1 : -1;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    if (sign == 0) return false;
    float area2 = 0.f;
    // Shoelace sum, giving twice the signed area. At a pitch of 4 its magnitude must reach 64, an
    // area of 32 square pixels.
    for (int k = 0; k < 4; ++k) {
        const cv::Point2f& a = c[static_cast<size_t>(k)];
        const cv::Point2f& b = c[static_cast<size_t>((k + 1) % 4)];
        area2 += a.x * b.y - b.x * a.y;
    }
    if (std::fabs(area2) < kMinArea2 * p * p) return false;
    // Both ends of side m are measured in the frame of its rectangle side. With a length of 40 and
    // a pitch of 4 they may lie 28 along and 12 across from the midpoint.
    for (int k : {m, (m + 1) % 4}) {
        const cv::Point2f rel = c[static_cast<size_t>(k)] - sideM.rectMid;
        if (std::fabs(dot2(rel, sideM.rectDirection)) > sideM.rectLength / 2.f + kEndAlongSlack * p) return false;
        if (std::fabs(cross2(rel, sideM.rectDirection)) > kEndAcross * p) return false;
    }
    return true;
}

// Side k takes the probe line as a timing side.
void takeProbeLine(detail::RegContext const& ctx, RegSide& side, int k, const LineProbeResult& probe) {
    side.valid = true;
    side.hasEnds = true;
    side.role = 2;
    side.centroid = probe.point;
    side.direction = probe.direction;
    // start and end are signed distances from the probe's point, so start is normally negative.
    side.firstEnd = probe.point + probe.start * probe.direction;
    side.lastEnd = probe.point + probe.end * probe.direction;
    // The distance runs between the outer modules, hence the added one: 36 pixels at a pitch of 4
    // make 10 modules.
    side.modules = static_cast<double>(probe.end - probe.start) / ctx.pitch + 1.0;
    if (ctx.debug) {
        RegSideDebug& dbg = ctx.debug->sides[static_cast<size_t>(k)];
        dbg.role = 2;
        dbg.refined = true;
        dbg.refinedExtent = probe.end - probe.start;
        dbg.refinedAngleDeg = degrees(probe.direction);
    }
}

}  // namespace

// Mean of the square of side 2r + 1 around the nearest pixel. The square is clipped to the image
// and divided by the pixels left, so borders are not darkened: at (0, 0) with r = 1 it averages 4
// pixels. Unusable arguments, and squares wholly outside, give 0.
float boxMean(const float* image, int height, int width, float x, float y, int r) {
    constexpr float kFar = 1e9f;  // far beyond any map; keeps the rounding below in range
    if (!image || height <= 0 || width <= 0 || r < 0) return 0.f;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > kFar || std::fabs(y) > kFar) return 0.f;
    const long cx = std::lround(x), cy = std::lround(y);
    // x1 and y1 are inclusive. For a width of 100, cx = 99 and r = 1, the columns are 98 and 99.
    const long x0 = std::max(0L, cx - r), x1 = std::min(static_cast<long>(width), cx + r + 1) - 1;
    const long y0 = std::max(0L, cy - r), y1 = std::min(static_cast<long>(height), cy + r + 1) - 1;
    if (x1 < x0 || y1 < y0) return 0.f;
    double sum = 0.0;
    for (long yy = y0; yy <= y1; ++yy) {
        const float* row = image + static_cast<size_t>(yy) * static_cast<size_t>(width);
        for (long xx = x0; xx <= x1; ++xx) sum += row[xx];
    }
    return static_cast<float>(sum / static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1)));
}

// Looks for a bright line parallel to direction by shifting the line through origin sideways one
// pixel at a time and scoring each shift. The best shift must be strong, stand out from the
// others, lie away from the scan's edge and be long enough. status names the first test that
// failed, and the measurements taken up to then stay in result; point, direction, start and end
// are set only with kProbeFound.
void probeLine(LineProbeResult& result, const float* channel, int height, int width, cv::Point2f origin,
               cv::Point2f direction, float length, float pitch) {
    result = LineProbeResult{};
    // Stays in force for each early return up to the end of the scan, the one for a non-finite
    // sample included.
    result.status = kProbeUnusable;
    if (width <= 0 || height <= 0 || !channel) return;
    if (!finite(origin) || !finite(direction) || !std::isfinite(length) || !std::isfinite(pitch)) return;
    if (length <= 1.f || pitch <= 0.001f) return;
    const float side = static_cast<float>(std::max(width, height));
    if (std::fabs(origin.x) > kProbeOriginRange * side || std::fabs(origin.y) > kProbeOriginRange * side) return;
    cv::Point2f e = direction;
    const float en = norm2(e);
    // direction may have any length. One too short to normalise is left as it is and refused by
    // the norm test below.
    if (en > 1e-9f) {
        e *= 1.f / en;
        if (!finite(e)) return;
    }
    if (norm2(e) < 0.5f || pitch > kProbeMaxExtent * side || length > kProbeMaxExtent * side) return;

    const cv::Point2f nrm(-e.y, e.x);
    // A pitch of 4 gives K = 10, so 21 parallel lines from -10 to 10 are scored.
    const int K = std::min(kProbeMaxOffsets,
                           std::max(kProbeMinOffsets, static_cast<int>(std::ceil(kProbeOffsetsPerPitch * pitch))));
    // The samples reach one pitch past each end. With a length of 40 and a pitch of 4, h is 24 and
    // N is 49, so s runs from -24 to 24 in steps of 1. Beyond 256 samples the steps grow wider
    // instead.
    const float h = length / 2.f + pitch;
    const int N = std::min(kProbeMaxSamples, std::max(kProbeMinSamples, static_cast<int>(std::ceil(2.f * h)) + 1));
    std::vector<float> s(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) s[static_cast<size_t>(i)] = static_cast<float>(i) * 2.f * h / static_cast<float>(N - 1) - h;

    std::vector<float> scores(static_cast<size_t>(2 * K + 1));
    std::vector<float> v;
    int best = 0;
    float bestScore = -1.f, bestMean = 0.f, bestFrac = 0.f;
    int bestStrong = 0;
    for (int k = -K; k <= K; ++k) {
        sampleLine(channel, height, width, origin + static_cast<float>(k) * nrm, e, s, v);
        double sum = 0.0;
        int strong = 0;
        for (float x : v) {
            // One non-finite sample ends the whole probe, since it would spoil the mean and the
            // comparison between offsets.
            if (!std::isfinite(x)) return;
            sum += x;
            strong += x > kProbeStrong;
        }
        const float mean = static_cast<float>(sum / static_cast<double>(N));
        const float frac = static_cast<float>(strong) / static_cast<float>(N);
        // The mean dominates and the share of strong samples adds a little: a mean of 0.3 with
        // half the samples strong scores 0.35.
        const float score = mean + kProbeFractionWeight * frac;
        scores[static_cast<size_t>(k + K)] = score;
        // Strictly greater, so equal scores keep the lower offset.
        if (score > bestScore) {
            bestScore = score;
            best = k;
            bestMean = mean;
            bestFrac = frac;
            bestStrong = strong;
        }
    }
    result.scanned = true;
    result.offset = static_cast<float>(best);
    result.mean = bestMean;
    result.fraction = bestFrac;
    result.strongCount = bestStrong;
    // At least 6 strong samples are needed, and the fraction raises that for long lines: 256
    // samples need 31.
    if (!(bestStrong > kProbeMinStrong && bestMean >= kProbeMinMean && bestFrac >= kProbeMinFraction)) {
        result.status = kProbeWeak;
        return;
    }
    float rivalMax = -std::numeric_limits<float>::infinity();
    double rivalSum = 0.0;
    int rivals = 0;
    for (int k = -K; k <= K; ++k) {
        // Offsets within 2 of the best one largely see the same line, so they are not counted as
        // rivals.
        if (std::abs(k - best) < kProbeRivalDistance) continue;
        const float sc = scores[static_cast<size_t>(k + K)];
        rivalMax = std::max(rivalMax, sc);
        rivalSum += sc;
        ++rivals;
    }
    // The winner must beat the strongest rival and, by a wider margin, the rivals' average. With
    // no rival there is nothing to compare against, which also counts as not distinct.
    if (rivals == 0 || bestScore - rivalMax < kProbeMinLead ||
        bestScore - static_cast<float>(rivalSum / rivals) < kProbeMinLeadOverMean) {
        result.status = kProbeNotDistinct;
        return;
    }
    // A peak in the two outermost offsets on either side may belong to a line beyond the scan.
    // With K = 10, offsets 9 and 10 are refused.
    if (std::abs(best) >= K - 1) {
        result.status = kProbeAtEdge;
        return;
    }

    const cv::Point2f o2 = origin + static_cast<float>(best) * nrm;
    // v still holds the samples of the last offset scanned, so the winning line has to be sampled
    // again.
    sampleLine(channel, height, width, o2, e, s, v);
    int strong = 0;
    float smin = 0.f, smax = 0.f;
    for (size_t i = 0; i < v.size(); ++i) {
        if (!(v[i] > kProbeStrong)) continue;
        // smin and smax are the first and last strong positions. Weak samples in between do not
        // split the extent, which suits a timing side with alternating modules.
        if (strong == 0) smin = s[i];
        smax = s[i];
        ++strong;
    }
    result.lineChecked = true;
    result.strongCount = strong;
    if (strong <= kProbeMinStrong || smax - smin < kProbeMinPitches * pitch) {
        result.status = kProbeShort;
        return;
    }
    result.point = o2;
    result.direction = e;
    result.start = smin;
    result.end = smax;
    result.status = kProbeFound;
}

namespace detail {

// Scores each side by how far channel 1 exceeds channel 2 along it, or by its fill when either
// channel is absent, and takes the adjacent pair with the highest sum as the L. secondL is always
// the side after firstL, modulo 4. The roles and channel means written here are read by
// propagatePitches and recoverTimingSide, so this has to run first.
void chooseFinderL(const RegContext& ctx, std::array<RegSide, 4>& sides, int& firstL, int& secondL) {
    const bool channels = ctx.channel1 && ctx.channel2;
    std::array<double, 4> score{};
    for (size_t k = 0; k < 4; ++k) {
        RegSide& s = sides[k];
        if (!channels) {
            score[k] = s.fill;
            continue;
        }
        s.channel1Mean = 0.0;
        s.channel2Mean = 0.0;
        // A side that is invalid or has no ends keeps both means at 0 and scores 0, so it can
        // still end up in the chosen pair.
        if (s.valid && s.hasEnds) {
            // Sample count from the side's module count, bounded before any conversion to int.
            const double mods = std::isfinite(s.modules) ? s.modules : 0.0;
            // One sample per module and one more: 9.6 modules round to 10 and give 11 samples. The
            // minimum of 4 also keeps the division by n - 1 below away from zero.
            const int n = mods + 1.0 >= kMaxScoreSamples
                              ? kMaxScoreSamples
                              : std::max(kMinScoreSamples, static_cast<int>(std::lround(std::max(mods, 0.0))) + 1);
            double c1 = 0.0, c2 = 0.0;
            for (int i = 0; i < n; ++i) {
                const float t = static_cast<float>(i) / static_cast<float>(n - 1);
                const cv::Point2f q = (1.f - t) * s.firstEnd + t * s.lastEnd;
                c1 += boxMean(ctx.channel1, ctx.height, ctx.width, q.x, q.y, kScoreBoxRadius);
                c2 += boxMean(ctx.channel2, ctx.height, ctx.width, q.x, q.y, kScoreBoxRadius);
            }
            s.channel1Mean = c1 / n;
            s.channel2Mean = c2 / n;
        }
        score[k] = s.channel1Mean - s.channel2Mean;
    }
    int bestPair = 0;
    double bestSum = std::max(score[0] + score[1], kScoreFloor);
    // Pair f is sides f and f + 1, so pair 3 wraps round to sides 3 and 0. Ties keep the lowest
    // pair.
    for (int f = 1; f < 4; ++f) {
        const double sum = score[static_cast<size_t>(f)] + score[static_cast<size_t>((f + 1) % 4)];
        if (sum > bestSum) {
            bestSum = sum;
            bestPair = f;
        }
    }
    firstL = bestPair;
    secondL = (bestPair + 1) % 4;
    for (int k = 0; k < 4; ++k) {
        RegSide& s = sides[static_cast<size_t>(k)];
        // Role 0 is an invalid side, 1 a finder side and 2 a timing side.
        s.role = !s.valid ? 0 : (k == firstL || k == secondL) ? 1 : 2;
        if (ctx.debug) ctx.debug->sides[static_cast<size_t>(k)].role = s.role;
    }
    if (ctx.debug) {
        ctx.debug->firstLSide = firstL;
        ctx.debug->secondLSide = secondL;
    }
    if (ctx.diagnostics) {
        RegistrationDiagnostics& dg = *ctx.diagnostics;
        // False when the chosen pair includes an invalid side, as that one has role 0.
        dg.lConfirmed = sides[static_cast<size_t>(firstL)].role == 1 && sides[static_cast<size_t>(secondL)].role == 1;
        dg.firstLSide = firstL;
        dg.secondLSide = secondL;
        auto summarise = [&](int k, RegSideSummary& out) {
            const RegSide& s = sides[static_cast<size_t>(k)];
            out.index = k;
            out.fitted = s.fitted;
            // The fit values are copied only for a fitted side; the rectangle values below are
            // filled in regardless.
            if (s.fitted) {
                out.fitDirection = s.fitDirection;
                out.span = s.span;
            }
            out.rectDirection = s.rectDirection;
            out.rectLength = s.rectLength;
        };
        summarise(firstL, dg.first);
        summarise(secondL, dg.second);
    }
}

// Gives each side an across pitch equal to the mean along pitch of its two perpendicular
// neighbours. Roles must already be set, because timing sides are treated differently.
void propagatePitches(const RegContext& ctx, std::array<RegSide, 4>& sides) {
    std::array<float, 4> a{};
    for (size_t k = 0; k < 4; ++k) {
        const RegSide& s = sides[k];
        if (!s.valid) continue;
        a[k] = s.alongPitch;
        // A timing side's along pitch counts half: 8 enters the mean as 4.
        if (s.role == 2 && a[k] > kMinPitch) a[k] /= 2.f;
    }
    auto meanOf = [&](size_t i, size_t j, float& out) {
        float sum = 0.f;
        int count = 0;
        for (size_t k : {i, j})
            if (a[k] > kMinPitch) {
                sum += a[k];
                ++count;
            }
        // Without a usable neighbour the across pitch keeps its earlier value.
        if (count > 0) out = sum / static_cast<float>(count);
    };
    for (size_t k = 0; k < 4; ++k) {
        if (k % 2 == 0) meanOf(1, 3, sides[k].acrossPitch);
        else meanOf(0, 2, sides[k].acrossPitch);
        if (ctx.debug) ctx.debug->sides[k].acrossPitch = sides[k].acrossPitch;
    }
}

// Restores a single missing timing side by probing channel 2 near its rectangle side, then
// checking the distance to the opposite side and the whole outline. Returns the side's index, or
// -1 with the sides unchanged. It relies on the channel means from chooseFinderL.
int recoverTimingSide(const RegContext& ctx, std::array<RegSide, 4>& sides, int firstL, int secondL) {
    int m = -1, z = 0;
    for (int k = 0; k < 4; ++k)
        if (!sides[static_cast<size_t>(k)].valid) {
            // If several sides are missing, m is the last of them, but z then exceeds 1 and the
            // attempt is refused below.
            m = k;
            ++z;
        }
    int b = -1;
    for (int k = 0; k < 4; ++k)
        if (k != firstL && k != secondL && k != m) b = k;
    if (z == 0) return -1;
    // With the L on sides 0 and 1 and side 2 missing, o is 0 and b, the timing side still present,
    // is 3.
    const int o = (m + 2) % 4;
    auto side = [&](int k) -> RegSide& { return sides[static_cast<size_t>(k)]; };
    // The probe runs only when the rest is clear: both finder sides lead in channel 1, side b
    // leads in channel 2, and the one missing side lies opposite a finder side. b >= 0 comes first
    // because side(b) is indexed later in the chain.
    const bool tried = b >= 0 && side(firstL).valid && side(secondL).valid &&
                       side(firstL).channel1Mean - side(firstL).channel2Mean > kFinderLead &&
                       side(secondL).channel1Mean - side(secondL).channel2Mean > kFinderLead &&
                       side(b).channel2Mean - side(b).channel1Mean > kTimingLead && z == 1 && m != firstL &&
                       m != secondL && (o == firstL || o == secondL) && side(o).valid && side((m + 1) % 4).valid &&
                       side((m + 3) % 4).valid && side(m).bandCount <= kMaxMissingBand;
    RegistrationDebug* dbg = ctx.debug;
    if (!tried) {
        if (dbg) dbg->probeStatus = 2;
        return -1;
    }
    RegSide& sm = side(m);
    if (dbg) {
        dbg->probeTried = true;
        dbg->probeSide = m;
    }
    LineProbeResult probe;
    // The probe shifts a line but does not turn it, so the direction is borrowed from the opposite
    // side, while position and length come from the missing side's rectangle.
    probeLine(probe, ctx.channel2, ctx.height, ctx.width, sm.rectMid, side(o).direction, sm.rectLength, ctx.pitch);
    if (dbg) {
        dbg->probeOffset = probe.offset;
        dbg->probeMean = probe.mean;
        dbg->probeFraction = probe.fraction;
        dbg->probeScanned = probe.scanned;
        dbg->probeStrongCount = probe.strongCount;
        dbg->probeLineFound = probe.status == kProbeFound;
        // Later steps overwrite this value: 6 when the line is too near the opposite side, 7 when
        // the outline fails, 8 when the side is restored.
        dbg->probeStatus = probe.status;
    }
    if (probe.status != kProbeFound) {
        if (dbg) dbg->probeDistance = 0.f;
        return -1;
    }
    // Perpendicular distance from the opposite side's centroid to the new line. At a pitch of 4 it
    // must exceed 8 pixels, so the probe cannot pass off the opposite side as the missing one.
    const float dist = std::fabs(cross2(side(o).centroid - probe.point, probe.direction));
    if (dbg) {
        dbg->probeDistance = dist;
        dbg->probeDistanceKnown = std::isfinite(dist);
    }
    if (!std::isfinite(dist) || dist <= kMinSideDistance * ctx.pitch) {
        if (dbg) dbg->probeStatus = 6;
        return -1;
    }
    std::array<Line, 4> lines;
    // Side m is still invalid here, so its line comes from the probe and the other three from
    // their own data.
    for (int k = 0; k < 4; ++k)
        lines[static_cast<size_t>(k)] = k == m ? Line{probe.point, probe.direction}
                                               : Line{side(k).centroid, side(k).direction};
    if (!outlinePlausible(ctx, lines, sm, m)) {
        if (dbg) dbg->probeStatus = 7;
        return -1;
    }
    takeProbeLine(ctx, sm, m, probe);
    if (dbg) dbg->probeStatus = 8;
    return m;
}

// Checks the side opposite the shorter finder side against that finder side's direction. If the
// angle exceeds the gate, the far side is either turned parallel in place or replaced by a line
// probed on channel 2; a missing far side can only be probed. The side whose index is passed as
// restored is left alone.
void fixFarShortSide(const RegContext& ctx, std::array<RegSide, 4>& sides, int firstL, int secondL, int restored) {
    const RegisterLinesOptions& opt = ctx.options;
    const float sx = opt.scaleX > 1e-6f ? opt.scaleX : 1.f;
    const float sy = opt.scaleY > 1e-6f ? opt.scaleY : 1.f;
    // Length after applying the x and y scales, since unequal scales can change which side is
    // shorter: a horizontal side of 50 with scaleX 2 counts as 100.
    auto cropLength = [&](const RegSide& s) {
        return norm2(cv::Point2f(sx * s.rectDirection.x, sy * s.rectDirection.y)) * s.rectLength;
    };
    const int s = cropLength(sides[static_cast<size_t>(secondL)]) >= cropLength(sides[static_cast<size_t>(firstL)])
                      ? firstL
                      : secondL;
    const int f = (s + 2) % 4;
    RegistrationDebug* dbg = ctx.debug;
    if (dbg) dbg->farSide = f;
    if (restored == f) return;
    RegSide& ss = sides[static_cast<size_t>(s)];
    RegSide& sf = sides[static_cast<size_t>(f)];
    if (!ss.valid) return;
    cv::Point2f ds = ss.direction;
    if (norm2(ds) > 1e-9f) ds *= 1.f / norm2(ds);

    cv::Point2f start;
    float length = 0.f;
    // Remembered now because takeProbeLine marks the side valid, and farAction must still tell a
    // replaced line from a filled gap.
    const bool hadLine = sf.valid;
    if (sf.valid) {
        // The two sides may run in opposite senses. Flipping ds keeps firstEnd and lastEnd in
        // their order after the turn.
        if (dot2(ds, sf.direction) < 0.f) ds = -ds;
        auto unitScaled = [&](cv::Point2f d) {
            cv::Point2f w(sx * d.x, sy * d.y);
            const float n = norm2(w);
            return n > 1e-9f ? w * (1.f / n) : w;
        };
        // The absolute value makes the angle 0 to 90 degrees whatever the senses, and the limit of
        // 1.0 stops rounding from pushing acos into NaN.
        const double angle =
            std::acos(std::min(1.0, static_cast<double>(std::fabs(dot2(unitScaled(sf.direction), unitScaled(ds)))))) *
            180.0 / kPi;
        if (dbg) {
            dbg->farAngleDeg = static_cast<float>(angle);
            dbg->farAngleKnown = true;
        }
        // A gate of 0 or less turns this exit off, so even a parallel side goes on to be
        // corrected.
        if (opt.pooledGateDeg > 0.f && angle <= opt.pooledGateDeg) return;
        if (opt.farShortDir == 1) {
            sf.direction = ds;
            if (sf.hasEnds) {
                // The ends are projected onto the new direction through the centroid, which
                // shortens the side slightly: an end 20 pixels out and 10 degrees off lands at
                // 19.7. That is why modules is computed again.
                sf.firstEnd = sf.centroid + dot2(sf.firstEnd - sf.centroid, ds) * ds;
                sf.lastEnd = sf.centroid + dot2(sf.lastEnd - sf.centroid, ds) * ds;
                sf.modules = static_cast<double>(norm2(sf.lastEnd - sf.firstEnd)) / ctx.pitch + 1.0;
            }
            if (dbg) {
                dbg->farAction = 1;
                dbg->farDone = true;
                dbg->sides[static_cast<size_t>(f)].refinedAngleDeg = degrees(ds);
            }
            return;
        }
        start = sf.centroid;
        // Coinciding ends would give length 0, which probeLine refuses, so at least two pitches
        // are used.
        length = sf.hasEnds ? std::max(2.f * ctx.pitch, norm2(sf.lastEnd - sf.firstEnd)) : sf.rectLength;
    } else {
        // Mode 1 turns an existing line, so there is nothing to do without one.
        if (opt.farShortDir == 1) return;
        start = sf.rectMid;
        length = sf.rectLength;
    }
    LineProbeResult probe;
    probeLine(probe, ctx.channel2, ctx.height, ctx.width, start, ds, length, ctx.pitch);
    // From here on a failed probe or a line too near the finder side leaves the far side as it
    // was.
    if (probe.status != kProbeFound) return;
    const float dist = std::fabs(cross2(ss.centroid - probe.point, probe.direction));
    if (!std::isfinite(dist) || dist <= kMinSideDistance * ctx.pitch) return;
    takeProbeLine(ctx, sf, f, probe);
    if (dbg) {
        // 1 means turned in place, 2 an existing line replaced, 3 a missing line filled in.
        dbg->farAction = hadLine ? 2 : 3;
        dbg->farDone = true;
    }
}

}  // namespace detail
}  // namespace tarvel::localizer
