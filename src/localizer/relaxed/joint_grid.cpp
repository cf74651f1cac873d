/*
 * Builds an 8x32 lattice from registered side lines, then bends it until the fixed pattern stands
 * out best in the crop's pixels. The fit starts in heatmap cells, where it re-measures the shorter
 * timing side, intersects the four lines and orders the corners; a perspective transform then
 * takes the lattice to crop pixels. From there a BorderWarp holds the working state and its score
 * steers a coordinate search. The score reads the grid, images and pattern, so these must be
 * filled before its first call.
 */
#include "localizer/relaxed/joint_grid.h"

#include "localizer/relaxed/grid_candidates.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr int kRoleNone = 0;
constexpr int kRoleFinder = 1;
constexpr int kRoleTiming = 2;
constexpr double kParallel = 1e-6;
constexpr float kCh0Threshold = 0.3f;
constexpr float kCornerCh1 = 0.3f;
constexpr float kTimingCh2 = 0.2f;
constexpr double kCornerRadius = 2.0;  // pitches
// A triple needs three peaks, and the cap of twelve bounds the fit below to 220 triples.
constexpr size_t kMinTimingPeaks = 3;
constexpr size_t kMaxTimingPeaks = 12;
constexpr double kMinStep = 0.5, kMaxStep = 2.0;  // pitches per module step of the timing fit
// Cost per squared pixel: moving one control point 3 pixels from rest along one axis costs 0.045,
// which the gain in contrast has to exceed.
constexpr double kOffsetPenalty = 0.005;
constexpr double kMaxOffset = 10.0;
constexpr double kSteps[] = {3.0, 1.5, 0.75, 0.375};
constexpr int kSweeps = 3;
constexpr double kMaxCell = 1e7;

double cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }
cv::Point2d pt(cv::Point2f p) { return {p.x, p.y}; }

}  // namespace

// Interpolates along row 0 and along row 7 within the half that holds the column, then blends the
// two by row. The middle control point at 15.5 lies between two columns, so column 16 is already
// 0.5 / 15.5, or 1/31, of the way to the right-hand one.
cv::Point2d BorderWarp::offsetAt(int i, int j) const {
    const double d = i / 7.0;
    auto mix = [&](int base) {
        if (j <= 15) {
            const double h = j / 15.5;
            return offsets[base] * (1 - h) + offsets[base + 1] * h;
        }
        const double h = (j - 15.5) / 15.5;
        return offsets[base + 1] * (1 - h) + offsets[base + 2] * h;
    };
    return mix(0) * (1 - d) + mix(3) * d;
}

// Blurred minus grey is positive where a module is darker than its surroundings, so a well-placed
// lattice gives a high mean over dark modules and a low one over light ones. Data modules are
// skipped because their colour is not known here.
double BorderWarp::score() const {
    double on = 0, off = 0;
    int nOn = 0, nOff = 0;
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) {
            if (!isFixedPatternModule(i, j)) continue;
            const cv::Point2d p = pt(grid[i * kGridCols + j]) + offsetAt(i, j);
            const double x = p.x - images.originX, y = p.y - images.originY;
            const double v = sampleBilinearClamped(images.blurred, x, y) - sampleBilinearClamped(images.gray, x, y);
            if (pattern[i * kGridCols + j]) {
                on += v;
                ++nOn;
            } else {
                off += v;
                ++nOff;
            }
        }
    double pen = 0;
    for (const auto& o : offsets) pen += o.x * o.x + o.y * o.y;
    const double contrast = (nOn && nOff) ? on / nOn - off / nOff : -1e30;
    return contrast - kOffsetPenalty * pen;
}

JointGridFit fitJointGrid(const cv::Mat& crop, const Heatmap& heatmap, const CropBox& box,
                          const RegistrationDebug& lines, const StopPredicate& stop, RectRelaxedFStats& stats,
                          double minSupport) {
    JointGridFit fail;
    if (lines.reason != 0 || lines.timingCornerReplaced || heatmap.channels < 3) return fail;
    if (!heatmapMatchesBox(heatmap, box, 3)) return fail;
    const double p = lines.pitch;
    if (!std::isfinite(p) || !(p > 0)) return fail;
    const double sx = box.width / box.cols, sy = box.height / box.rows;

    int N = -1;
    double nLen = 0;
    for (int k = 0; k < 4; ++k) {
        const RegSideDebug& s = lines.sides[k];
        if (s.role == kRoleNone) return fail;
        if (s.role != kRoleTiming) continue;
        // Lengths come in heatmap cells, whose pixel scales may differ by axis, so they are
        // converted before sides are compared: 20 cells at 90 degrees with sy = 3 make 60 pixels.
        const double a = s.rectAngleDeg * CV_PI / 180.0;
        const double len = s.rectLength * std::hypot(std::cos(a) * sx, std::sin(a) * sy);
        if (N < 0 || len < nLen) {
            N = k;
            nLen = len;
        }
    }
    if (N < 0) return fail;

    std::array<cv::Point2d, 4> P, D;
    for (int k = 0; k < 4; ++k) {
        const RegSideDebug& s = lines.sides[k];
        P[k] = pt(s.refined ? s.refinedCentroid : s.centroid);
        D[k] = pt(s.refined ? s.refinedDirection : s.direction);
    }
    // Takes the following side when it is a finder side and the preceding one otherwise. C, where
    // the two lines cross, predicts the module from which the timing peaks are counted.
    const int M = lines.sides[(N + 1) % 4].role == kRoleFinder ? (N + 1) % 4 : (N + 3) % 4;
    const double det = cross(D[N], D[M]);
    if (!(std::fabs(det) >= kParallel)) return fail;
    const cv::Point2d C = P[N] + D[N] * (cross(P[M] - P[N], D[M]) / det);

    const RegSideDebug& sn = lines.sides[N];
    cv::Point2d u = pt(sn.direction);
    u *= 1.0 / std::max(cv::norm(u), 1e-9);
    const cv::Point2d n(-u.y, u.x);
    const cv::Point2d s0 = pt(sn.firstEnd), s1 = pt(sn.lastEnd), cen = pt(sn.centroid);
    const size_t plane = static_cast<size_t>(heatmap.height) * static_cast<size_t>(heatmap.width);
    const float* ch1 = heatmap.data.data() + plane;
    const float* ch2 = heatmap.data.data() + 2 * plane;
    bool haveQ = false;
    cv::Point2d Q;
    double qDist = 0;
    std::vector<cv::Point2d> T;
    for (const auto& qf : heatmapLocalMaxima(heatmap, 0, kCh0Threshold)) {
        const cv::Point2d q = pt(qf);
        // Keeps peaks within half a pitch of the registered line; the negated comparison also
        // rejects a NaN distance.
        if (!(std::fabs((q - cen).dot(n)) <= 0.5 * p)) continue;
        const double along = (q - s0).dot(u);
        if (!(along >= -0.5 * p && along <= (s1 - s0).dot(u) + 0.5 * p)) continue;
        const size_t cell = static_cast<size_t>(static_cast<int>(q.y)) * heatmap.width + static_cast<int>(q.x);
        if (ch1[cell] > kCornerCh1) {
            const double d = cv::norm(q - C);
            if (!haveQ || d < qDist) {
                haveQ = true;
                Q = q;
                qDist = d;
            }
        }
        if (ch2[cell] > kTimingCh2) T.push_back(q);
    }
    if (!haveQ || !(qDist < kCornerRadius * p) || T.size() < kMinTimingPeaks || T.size() > kMaxTimingPeaks)
        return fail;
    // Ordering by distance from Q makes a < b < c run outward, as the fit below assigns these
    // peaks to modules 2, 4 and 6.
    std::stable_sort(T.begin(), T.end(),
                     [&](const cv::Point2d& a, const cv::Point2d& b) { return cv::norm(a - Q) < cv::norm(b - Q); });

    bool haveTriple = false;
    double bestSse = 0;
    cv::Point2d bestM, bestE;
    for (size_t a = 0; a < T.size(); ++a)
        for (size_t b = a + 1; b < T.size(); ++b)
            for (size_t c = b + 1; c < T.size(); ++c) {
                if (stop && stop()) return fail;
                // Least-squares line through Q and three peaks as modules 0, 2, 4 and 6. Around
                // the mean m they sit at -3, -1, 1 and 3, whose squares sum to 20, hence the
                // factor 0.05. Along one axis, positions 0, 4, 8 and 12 give m = 6, e = 2 cells
                // per module and o = 0 for module 0.
                const cv::Point2d m = (Q + T[a] + T[b] + T[c]) * 0.25;
                const cv::Point2d e = ((Q - m) * -3.0 - (T[a] - m) + (T[b] - m) + (T[c] - m) * 3.0) * 0.05;
                const double el = cv::norm(e);
                if (!(el >= kMinStep * p && el <= kMaxStep * p)) continue;
                const cv::Point2d o = m - 3.0 * e;
                auto sq = [](cv::Point2d v) { return v.dot(v); };
                const double sse = sq(Q - o) + sq(T[a] - o - 2.0 * e) + sq(T[b] - o - 4.0 * e) + sq(T[c] - o - 6.0 * e);
                if (!haveTriple || sse < bestSse) {
                    haveTriple = true;
                    bestSse = sse;
                    bestM = m;
                    bestE = e;
                }
            }
    if (!haveTriple || !(bestSse < p * p)) return fail;
    P[N] = bestM;
    D[N] = bestE * (1.0 / std::max(cv::norm(bestE), 1e-9));

    std::array<cv::Point2d, 4> corner;
    for (int k = 0; k < 4; ++k) {
        // Corner k is where side k-1 meets side k, so side k runs from corner k to corner k+1.
        const int f = (k + 3) % 4;
        const double dd = cross(D[f], D[k]);
        if (!(std::fabs(dd) >= kParallel)) return fail;
        corner[k] = P[f] + D[f] * (cross(P[k] - P[f], D[k]) / dd);
    }
    int L = -1;
    double lLen = 0;
    for (int k = 0; k < 4; ++k) {
        if (lines.sides[k].role != kRoleFinder) continue;
        const cv::Point2d d = corner[(k + 1) % 4] - corner[k];
        const double len = std::hypot(d.x * sx, d.y * sy);
        if (L < 0 || len > lLen) {
            L = k;
            lLen = len;
        }
    }
    if (L < 0) return fail;
    const int A = lines.firstLSide, B = lines.secondLSide;
    auto at = [&](int k) { return corner[((k % 4) + 4) % 4]; };
    std::array<cv::Point2d, 4> quadCells;
    // The long solid side must become row 0, with the short solid side at column 31. If the short
    // one follows L, the corners are already in that order; otherwise they are listed the other
    // way round. For example, L = 0 with solid side 3 gives X = 3, Y = 2 and corners 1, 0, 3, 2,
    // so the shared corner 0 again lands at column 31.
    if (A == (L + 1) % 4 || (A == L && B == (L + 1) % 4)) {
        quadCells = {at(L), at(L + 1), at(L + 2), at(L + 3)};
    } else {
        const int X = (A == L) ? B : A;
        int Y = -1;
        for (int k = 0; k < 4; ++k)
            if (k != L && k != (L + 1) % 4 && k != X) {
                Y = k;
                break;
            }
        if (X < 0 || X > 3 || Y < 0) return fail;
        quadCells = {at(L + 1), at(L), at(X), at(Y)};
    }
    std::vector<cv::Point2f> src = {{0, 0}, {31, 0}, {31, 7}, {0, 7}}, dst;
    for (const auto& q : quadCells) {
        // Nearly parallel lines can pass the earlier test and still cross extremely far away, so
        // such corners are refused before the conversion to float.
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || std::fabs(q.x) > kMaxCell || std::fabs(q.y) > kMaxCell)
            return fail;
        const cv::Point2d px = heatmapCellToImage(q.x, q.y, box);
        dst.emplace_back(static_cast<float>(px.x), static_cast<float>(px.y));
    }
    const cv::Mat H = cv::getPerspectiveTransform(src, dst);
    std::vector<cv::Point2f> lattice, mapped;
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) lattice.emplace_back(static_cast<float>(j), static_cast<float>(i));
    cv::perspectiveTransform(lattice, mapped, H);

    BorderWarp w;
    std::copy(mapped.begin(), mapped.end(), w.grid.begin());
    w.images = preparePixelImages(crop, {w.grid});
    if (!w.images.ready) return fail;
    // Forcing the fixed pattern onto an empty grid sets its dark modules to 1. Light fixed modules
    // and data modules both stay 0, which is why the score also asks isFixedPatternModule.
    const CandidateBits pattern = forceCandidateFinder(CandidateBits{});
    std::copy(pattern.begin(), pattern.end(), w.pattern.begin());
    const double s0Score = w.score();
    // Stored before the support test, so a grid rejected here or a search stopped later still
    // reports its initial score.
    stats.finderScore = s0Score;
    if (minSupport > s0Score) return fail;

    double best = s0Score;
    // Coordinate search from coarse to fine, with at most 4 * 3 * 6 * 2 * 2 = 288 scores. From
    // base 0, step 3 tries -3 and 3 and keeps the better one if it beats the best score so far, so
    // accepted moves never lower the score. The value is a reference into w.offsets, which is how
    // the score sees a trial.
    for (double step : kSteps)
        for (int sweep = 0; sweep < kSweeps; ++sweep)
            for (int cp = 0; cp < 6; ++cp)
                for (int axis = 0; axis < 2; ++axis) {
                    if (stop && stop()) return fail;
                    double& value = axis == 0 ? w.offsets[cp].x : w.offsets[cp].y;
                    const double base = value;
                    double keep = base;
                    for (int delta : {-1, 1}) {
                        const double cand = base + delta * step;
                        value = cand;
                        if (std::fabs(cand) <= kMaxOffset) {
                            const double s = w.score();
                            if (s > best) {
                                best = s;
                                keep = cand;
                            }
                        }
                    }
                    // Needed even when no trial won, because the offset still holds the last
                    // position tried.
                    value = keep;
                }

    JointGridFit out;
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) {
            const cv::Point2d q = pt(w.grid[i * kGridCols + j]) + w.offsetAt(i, j);
            out.centers[i * kGridCols + j] = cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
        }
    out.ok = true;
    stats.finderScore = best;
    stats.margin = best - s0Score;
    return out;
}

}  // namespace tarvel::localizer::rect_relaxed_f
