/*
 * Finds two straight rows of peaks and measures module positions along the first. The robust line
 * search runs on the usable points and again on those the first line left over; the first line's
 * peaks are then sorted and numbered by their gaps. A three-parameter projective ruler is fitted
 * to number against position and refitted without outliers. Results gather in the LRulerFit as
 * steps succeed, so a failed fit carries a reason together with the fields filled before it.
 */
#include "localizer/relaxed/l_ruler.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr double kDegeneratePair = 1e-6;
constexpr double kLongLineTolerance = 4.0;
constexpr double kShortLineTolerance = 5.0;
// Four points for three ruler parameters leave one spare to expose a misfit.
constexpr size_t kMinLongPoints = 4;
constexpr size_t kMinShortPoints = 2;
constexpr double kMinSpanPx = 1.0;
constexpr int kMaxModuleStep = 5;
constexpr int kRefinePasses = 2;
constexpr double kMinResidualThreshold = 0.35;
constexpr double kResidualMedianFactor = 2.5;
constexpr double kSingularPivot = 1e-12;
constexpr int kStopPollPairs = 64;

double cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }

// Crop positions beyond this are not peaks of any crop; such values would swamp the line search's
// arithmetic (a point at 1e300 makes every other point collinear with it).
constexpr double kMaxCoordinate = 1e7;

bool usable(cv::Point2d p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) < kMaxCoordinate &&
           std::fabs(p.y) < kMaxCoordinate;
}

// Nearest integer, halves away from zero.
double nearestInt(double v) { return std::round(v); }

cv::Point2d centroidOf(const std::vector<cv::Point2d>& pts) {
    cv::Point2d c(0, 0);
    if (pts.empty()) return c;
    for (const auto& p : pts) c += p;
    return c * (1.0 / static_cast<double>(pts.size()));
}

// Gives a direction a repeatable sign; one with x exactly 0 keeps the sign it has.
cv::Point2d positiveX(cv::Point2d d) { return d.x < 0 ? -d : d; }

// Stable sort of points by (p - c) . d.
std::vector<cv::Point2d> sortAlong(std::vector<cv::Point2d> pts, cv::Point2d c, cv::Point2d d) {
    std::stable_sort(pts.begin(), pts.end(),
                     [&](const cv::Point2d& a, const cv::Point2d& b) { return (a - c).dot(d) < (b - c).dot(d); });
    return pts;
}

std::vector<double> consecutiveDistances(const std::vector<cv::Point2d>& pts) {
    std::vector<double> out;
    for (size_t i = 1; i < pts.size(); ++i) out.push_back(cv::norm(pts[i] - pts[i - 1]));
    return out;
}

}  // namespace

// Reorders the caller's vector, so a caller that still needs the order passes a copy. With an even
// count the smaller half ends up in front and its maximum is the lower middle: {4, 1, 3, 2} gives
// upper 3, lower 2 and median 2.5.
double medianOf(std::vector<double>& values) {
    const size_t n = values.size();
    if (n == 0) return 0.0;
    const size_t mid = n / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return 0.5 * (lower + upper);
}

// Direction of largest spread, from the closed-form angle of the 2x2 scatter matrix: (0,0) and
// (2,2) give sxx = sxy = syy = 2, so half of atan2(4, 0) is 45 degrees. An empty list gives the x
// axis.
cv::Point2d principalAxis(const std::vector<cv::Point2d>& points) {
    if (points.empty()) return {1.0, 0.0};
    const cv::Point2d m = centroidOf(points);
    double sxx = 0, sxy = 0, syy = 0;
    for (const auto& p : points) {
        const double dx = p.x - m.x, dy = p.y - m.y;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
    }
    const double theta = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    const double c = std::cos(theta), s = std::sin(theta);
    const double alongV = c * c * sxx + 2 * s * c * sxy + s * s * syy;
    const double alongPerp = s * s * sxx - 2 * s * c * sxy + c * c * syy;
    if (alongPerp > alongV) return {s, -c};
    return {c, s};
}

// Solves the 3x3 normal equations by elimination with row pivoting, the targets forming the fourth
// column. Surplus rows or targets are ignored, and a false return leaves out untouched.
bool solveLeastSquares3(const std::vector<std::array<double, 3>>& rows, const std::vector<double>& targets,
                        std::array<double, 3>& out) {
    double M[3][4] = {};
    const size_t n = std::min(rows.size(), targets.size());
    for (size_t k = 0; k < n; ++k) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) M[i][j] += rows[k][i] * rows[k][j];
            M[i][3] += rows[k][i] * targets[k];
        }
    }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(M[r][col]) > std::fabs(M[pivot][col])) pivot = r;
        if (!(std::fabs(M[pivot][col]) >= kSingularPivot)) return false;
        if (pivot != col)
            for (int j = 0; j < 4; ++j) std::swap(M[col][j], M[pivot][j]);
        for (int r = col + 1; r < 3; ++r) {
            const double f = M[r][col] / M[col][col];
            for (int j = col; j < 4; ++j) M[r][j] -= f * M[col][j];
        }
    }
    std::array<double, 3> x{};
    for (int i = 2; i >= 0; --i) {
        double s = M[i][3];
        for (int j = i + 1; j < 3; ++j) s -= M[i][j] * x[j];
        x[i] = s / M[i][i];
    }
    out = x;
    return true;
}

// Scores the lines through pairs of seed points by how many of the n points lie within the
// tolerance. No random numbers are involved, so equal input gives an equal result unless a stop
// cuts in. Fewer than two points, or points that coincide, give ok false.
RobustLine fitRobustLine(const std::vector<cv::Point2d>& points, double tolerance, const StopPredicate& stop) {
    RobustLine res;
    const size_t n = points.size();
    if (n < 2) return res;

    // Seeds: all points, or an even spread of at most kMaxLineSeedPoints of them.
    std::vector<size_t> seeds;
    if (n <= static_cast<size_t>(kMaxLineSeedPoints)) {
        seeds.resize(n);
        std::iota(seeds.begin(), seeds.end(), size_t{0});
    } else {
        // Spreads the picks over the input: at three times the cap this takes every third point.
        // The seeds limit the number of pairs, while inliers are still counted over the n points.
        for (size_t k = 0; k < static_cast<size_t>(kMaxLineSeedPoints); ++k)
            seeds.push_back(k * n / static_cast<size_t>(kMaxLineSeedPoints));
    }

    // Up to the seed cap the search is small and always runs to the end, so its result does not
    // depend on the clock; beyond it the caller's stop predicate is polled.
    const bool pollStop = static_cast<bool>(stop) && n > static_cast<size_t>(kMaxLineSeedPoints);
    long bestCount = -1;
    double bestExtent = -1.0;
    std::vector<uint8_t> bestInliers;
    std::vector<uint8_t> flags(n);
    int sincePoll = 0;
    for (size_t a = 0; a < seeds.size(); ++a) {
        for (size_t b = a + 1; b < seeds.size(); ++b) {
            // Pairs are counted before the degenerate test, so a run of coincident points cannot
            // delay the poll. A stop discards the best line found so far.
            if (pollStop && ++sincePoll >= kStopPollPairs) {
                sincePoll = 0;
                if (stop()) {
                    res.stopped = true;
                    return res;
                }
            }
            const cv::Point2d pi = points[seeds[a]];
            const cv::Point2d d = points[seeds[b]] - pi;
            const double len = cv::norm(d);
            if (!(len >= kDegeneratePair)) continue;
            const cv::Point2d u = d * (1.0 / len);
            long count = 0;
            double lo = 0, hi = 0;
            for (size_t k = 0; k < n; ++k) {
                const cv::Point2d q = points[k] - pi;
                // As u has unit length, the cross product is the distance from the line and the
                // dot product below is the position along it.
                const bool in = std::fabs(cross(q, u)) < tolerance;
                flags[k] = in ? 1 : 0;
                if (!in) continue;
                const double t = q.dot(u);
                if (count == 0) {
                    lo = hi = t;
                } else {
                    lo = std::min(lo, t);
                    hi = std::max(hi, t);
                }
                ++count;
            }
            const double extent = count > 0 ? hi - lo : 0.0;
            // More inliers win; at equal counts the longer extent wins, since widely spaced points
            // fix a direction better. A full tie keeps the earlier pair.
            if (count > bestCount || (count == bestCount && extent > bestExtent)) {
                bestCount = count;
                bestExtent = extent;
                bestInliers = flags;
            }
        }
    }
    if (bestCount < 0) return res;

    auto refit = [&](const std::vector<uint8_t>& inl, cv::Point2d& c, cv::Point2d& d) {
        std::vector<cv::Point2d> sel;
        for (size_t k = 0; k < n; ++k)
            if (inl[k]) sel.push_back(points[k]);
        c = centroidOf(sel);
        d = positiveX(principalAxis(sel));
    };
    cv::Point2d c1, d1;
    // A line through two points inherits their noise, so it is refitted to its inliers, membership
    // is decided anew against that line, and a second refit gives the result. The returned flags
    // refer to the first refit, so a flagged point may lie slightly outside the tolerance of the
    // returned line.
    refit(bestInliers, c1, d1);
    std::vector<uint8_t> second(n, 0);
    for (size_t k = 0; k < n; ++k) {
        const cv::Point2d q = points[k] - c1;
        second[k] = std::fabs(-d1.y * q.x + d1.x * q.y) < tolerance ? 1 : 0;
    }
    cv::Point2d c2, d2;
    refit(second, c2, d2);
    res.ok = true;
    res.inlier = std::move(second);
    res.centroid = c2;
    res.dir = d2;
    return res;
}

// The angle and pitch do not steer the fit: the pitch is stored as given and the angle as its
// cosine and sine.
LRulerFit fitLRuler(const std::vector<cv::Point2d>& input, double angleDeg, double pitchPx, const StopPredicate& stop) {
    LRulerFit fit;
    fit.pitchPx = pitchPx;

    std::vector<cv::Point2d> points;
    points.reserve(input.size());
    for (const auto& p : input)
        if (usable(p)) points.push_back(p);

    const RobustLine l1 = fitRobustLine(points, kLongLineTolerance, stop);
    if (!l1.ok) {
        fit.reason = l1.stopped ? "stopped" : "cannot_fit_line";
        return fit;
    }
    std::vector<cv::Point2d> rest, longIn;
    // The flags are indexed like the filtered points, not like the input. Taking out the first
    // line's peaks keeps the second search from finding the same line again; a peak close to both
    // lines goes to the first.
    for (size_t k = 0; k < points.size(); ++k) (l1.inlier[k] ? longIn : rest).push_back(points[k]);
    const RobustLine l2 = fitRobustLine(rest, kShortLineTolerance, stop);
    if (!l2.ok) {
        fit.reason = l2.stopped ? "stopped" : "cannot_fit_line";
        return fit;
    }
    std::vector<cv::Point2d> shortIn;
    for (size_t k = 0; k < rest.size(); ++k)
        if (l2.inlier[k]) shortIn.push_back(rest[k]);

    // Sorting has to precede the numbering, which adds up gaps between neighbours.
    fit.longPoints = sortAlong(longIn, l1.centroid, l1.dir);
    const std::vector<cv::Point2d> shortPts = sortAlong(shortIn, l2.centroid, l2.dir);
    if (fit.longPoints.size() < kMinLongPoints || shortPts.size() < kMinShortPoints) {
        fit.reason = "ch1_lines_too_short";
        return fit;
    }

    fit.longCentroid = l1.centroid;
    fit.longDir = l1.dir;
    const cv::Point2d v = fit.longPoints.back() - fit.longPoints.front();
    fit.spanLength = cv::norm(v);
    if (fit.spanLength < kMinSpanPx) {
        // On this failure path spanDir holds the raw difference; past it, a unit vector.
        fit.spanDir = v;
        fit.reason = "long_L_span_too_short";
        return fit;
    }
    fit.spanDir = v * (1.0 / fit.spanLength);
    fit.spanStart = fit.spanDir.dot(fit.longPoints.front());
    const double a = angleDeg * CV_PI / 180.0;
    fit.angleCos = std::cos(a);
    fit.angleSin = std::sin(a);

    const size_t n = fit.longPoints.size();
    std::vector<double> t(n), gaps;
    for (size_t i = 0; i < n; ++i) t[i] = fit.longPoints[i].dot(fit.longDir);
    for (size_t i = 0; i + 1 < n; ++i) gaps.push_back(t[i + 1] - t[i]);
    std::vector<double> gapsCopy = gaps;
    // The median gap stands for one module, and gaps are rounded to 1..5 modules: 10, 10, 21, 9
    // have median 10 and give indices 0, 1, 2, 4, 5. The lower limit keeps the indices rising even
    // for nearly coincident peaks. With a median of zero the division is impossible, so the peaks
    // are simply counted.
    const double m = medianOf(gapsCopy);
    fit.moduleIndex.assign(n, 0.0);
    for (size_t i = 1; i < n; ++i) {
        if (m == 0.0) {
            fit.moduleIndex[i] = static_cast<double>(i);
        } else {
            const double step = std::min(std::max(nearestInt(gaps[i - 1] / m), 1.0), double(kMaxModuleStep));
            fit.moduleIndex[i] = fit.moduleIndex[i - 1] + step;
        }
    }

    auto solveOn = [&](const std::vector<size_t>& idx, std::array<double, 3>& out) {
        std::vector<std::array<double, 3>> rows;
        std::vector<double> targets;
        for (size_t i : idx) {
            const double k = fit.moduleIndex[i];
            // The ruler is t = (rulerA * k + rulerB) / (rulerC * k + 1). Multiplied out it becomes
            // t = rulerA * k + rulerB - rulerC * t * k, which is linear in the three unknowns. A
            // rulerC of 0 means an even pitch of rulerA; other values model perspective.
            rows.push_back({k, 1.0, -t[i] * k});
            targets.push_back(t[i]);
        }
        return solveLeastSquares3(rows, targets, out);
    };
    std::vector<size_t> all(n);
    std::iota(all.begin(), all.end(), size_t{0});
    std::array<double, 3> abc{};
    if (!solveOn(all, abc)) {
        fit.reason = "ruler_singular";
        return fit;
    }
    for (int pass = 0; pass < kRefinePasses; ++pass) {
        std::vector<double> r(n);
        for (size_t i = 0; i < n; ++i) {
            const double k = fit.moduleIndex[i];
            r[i] = std::fabs((abc[0] * k + abc[1]) / (abc[2] * k + 1.0) - t[i]);
        }
        std::vector<double> rc = r;
        // The floor keeps a near-perfect fit from shedding points over tiny errors: a median
        // residual of 0.1 gives the threshold 0.35, one of 0.3 gives 0.75. The second pass tests
        // the n points again, so a point dropped in the first can return.
        const double thr = std::max(kMinResidualThreshold, kResidualMedianFactor * medianOf(rc));
        std::vector<size_t> kept;
        for (size_t i = 0; i < n; ++i)
            if (r[i] <= thr) kept.push_back(i);
        // Too few points or a singular system ends the refinement with the last solved parameters
        // instead of failing the fit.
        if (kept.size() < kMinLongPoints) break;
        std::array<double, 3> next{};
        if (!solveOn(kept, next)) break;
        abc = next;
    }
    fit.rulerA = abc[0];
    fit.rulerB = abc[1];
    fit.rulerC = abc[2];

    // Medians, so a few wide gaps from missed peaks hardly count: 10, 10, 20 gives 10. The minimum
    // point counts checked above ensure that neither list is empty.
    std::vector<double> sd = consecutiveDistances(shortPts);
    fit.shortSpacing = medianOf(sd);
    std::vector<double> ld = consecutiveDistances(fit.longPoints);
    fit.longSpacing = medianOf(ld);
    fit.ok = true;
    return fit;
}

}  // namespace tarvel::localizer::rect_relaxed_f
