/*
 * Turns the solid-column nodes of a pitch trial into a full 8x32 grid. A least-squares line
 * through the hit nodes gives the origin and row step; a three-stage search, which needs that
 * origin to project its points, then finds the pitch and perspective of the columns. Centres and
 * corners follow from the two. Each trial is fitted once, and copies moved by the row and column
 * phase become trace entries and, when the fit held, candidates.
 */
#include "localizer/relaxed/solid_grid.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kModelColumns = 27;  // columns that must meet a point
constexpr double kMinDenominator = 0.4;
constexpr double kMinStepPx = 3.0;
constexpr double kMaxStepPx = 30.0;
constexpr double kPointCostWeight = 0.8;
constexpr int kCoarseSteps = 20;  // 21 x 21 candidates per search stage
constexpr int kFineSteps = 14;    // 15 x 15 in the last stage
constexpr double kStage1PitchLo = 7.5, kStage1PitchHi = 12.0;
constexpr double kStage1PerspLo = -0.005, kStage1PerspHi = 0.015;
constexpr double kStage2PitchHalf = 0.225, kStage2PerspHalf = 0.001;
constexpr double kStage3PitchHalf = 0.0225, kStage3PerspHalf = 0.0001;
constexpr int kMinRows = 2;
constexpr int kSolidColumn = 15;
constexpr double kPhaseShiftRobust[] = {0.0, -0.25, 0.25};
constexpr int kPhaseSelectMaxMode = 4;

constexpr int kMaxExcluded = 8;

// Leaves out the n - k largest values and averages the squares of the rest. For {3, 1, 2} and k =
// 2 the 3 is dropped and the result is (1 + 4) / 2 = 2.5. A k above n is lowered to n.
double meanSquareOfSmallestIn(double* first, double* last, int k) {
    const int n = static_cast<int>(last - first);
    const int kk = std::min(k, n);
    if (kk < 1) return 0.0;
    const int excluded = n - kk;
    // The bit mask below has 64 places and the index list kMaxExcluded, hence both limits. The
    // column distances qualify, as 32 - 27 leaves out five.
    if (excluded <= kMaxExcluded && n <= 64) {
        // Usually only a few values are left out: find those largest ones and sum the rest.
        int top[kMaxExcluded];
        int count = 0;
        for (int i = 0; i < n && excluded > 0; ++i) {
            // A full list admits a value only if it beats the smallest one kept, so among equal
            // values the earlier index stays.
            if (count == excluded && !(first[i] > first[top[count - 1]])) continue;
            // The newcomer takes a free slot or overwrites the smallest, then moves up, which
            // keeps the list in descending order for the test above.
            int pos = count < excluded ? count++ : count - 1;
            while (pos > 0 && first[i] > first[top[pos - 1]]) {
                top[pos] = top[pos - 1];
                --pos;
            }
            top[pos] = i;
        }
        uint64_t out = 0;
        for (int t = 0; t < count; ++t) out |= uint64_t{1} << top[t];
        double s = 0;
        for (int i = 0; i < n; ++i)
            if (!((out >> i) & 1u)) s += first[i] * first[i];
        return s / kk;
    }
    std::nth_element(first, first + (kk - 1), last);
    double s = 0;
    for (int i = 0; i < kk; ++i) s += first[i] * first[i];
    return s / kk;
}

// Number of points that must lie near a column: all of them up to eight, then 8 of 9, 8 of 10 and
// 9 of 11, so at most two strays are forgiven.
int pointsK(size_t n) {
    if (n <= 8) return static_cast<int>(n);
    if (n <= 10) return 8;
    return static_cast<int>(n) - 2;
}

// The best candidate is carried from one scan to the next, so a finer stage can only lower the
// cost. The points and the stop predicate are held by reference and must outlive the search.
struct RulerSearch {
    const std::vector<double>& t;
    int columnOffset;
    const StopPredicate& stop;
    double bestCost = kInf;
    double bestP = 0.0;
    double bestQ = 0.0;
    bool stopped = false;
    mutable std::vector<double> e;  // point distances, reused across candidates

    // Column columnOffset lands at 0 and the others on both sides of it. With offset 15, p = 10
    // and q = 0.01, column 0 lies at -150 / 0.85 = -176.5 and column 31 at 160 / 1.16 = 137.9. On
    // false the array is only partly filled.
    bool positionsFor(double p, double q, std::array<double, kGridCols>& x) const {
        for (int c = 0; c < kGridCols; ++c) {
            const double u = c - columnOffset;
            const double den = u * q + 1.0;
            if (den < kMinDenominator) return false;
            x[c] = u * p / den;
            if (c > 0) {
                const double step = x[c] - x[c - 1];
                if (step < kMinStepPx || step > kMaxStepPx) return false;
            }
        }
        return true;
    }

    // t is sorted ascending and x ascends (every step is at least kMinStepPx), so the nearest
    // neighbours come from one merge instead of a scan of all pairs. Both cost terms are
    // non-negative, so once the column term alone reaches `bound` the candidate cannot win and
    // the point term is skipped (+infinity is returned).
    double costOf(const std::array<double, kGridCols>& x, double* rmsModel, double* rmsPoints,
                  double bound = kInf) const {
        std::array<double, kGridCols> d{};
        const size_t n = t.size();
        size_t k = 0;
        for (int c = 0; c < kGridCols; ++c) {
            if (n == 0) {
                // Without points the cost is huge but finite, so the first valid candidate wins
                // and the fit still gets a pitch.
                d[c] = 1e30;
                continue;
            }
            while (k + 1 < n && t[k + 1] <= x[c]) ++k;
            // t[k] is the last point not right of the column, or the first point when all lie
            // right of it; only this one and its right neighbour can be nearest.
            double m = std::fabs(x[c] - t[k]);
            if (k + 1 < n) m = std::min(m, std::fabs(x[c] - t[k + 1]));
            d[c] = m;
        }
        const double model = meanSquareOfSmallestIn(d.data(), d.data() + kGridCols, kModelColumns);
        if (!(model < bound)) return kInf;
        e.resize(n);
        int c = 0;
        for (size_t i = 0; i < n; ++i) {
            while (c + 1 < kGridCols && x[c + 1] <= t[i]) ++c;
            double m = std::fabs(x[c] - t[i]);
            if (c + 1 < kGridCols) m = std::min(m, std::fabs(x[c + 1] - t[i]));
            e[i] = m;
        }
        const double pts = meanSquareOfSmallestIn(e.data(), e.data() + n, pointsK(n));
        if (rmsModel) *rmsModel = std::sqrt(model);
        if (rmsPoints) *rmsPoints = std::sqrt(pts);
        // The column term alone would accept a ruler at twice the true pitch, since its columns
        // would still meet points. The point term charges for those left between columns.
        return model + kPointCostWeight * pts;
    }

    void evaluate(double p, double q) {
        std::array<double, kGridCols> x{};
        if (!positionsFor(p, q, x)) return;
        const double cost = costOf(x, nullptr, nullptr, bestCost);
        if (cost < bestCost) {
            bestCost = cost;
            bestP = p;
            bestQ = q;
        }
    }

    // Both ends of each range are included. The stop predicate is asked once per pitch value, so a
    // row of perspectives is finished before a stop takes effect, and the remaining stages then
    // return at once.
    void scan(double pLo, double pHi, double qLo, double qHi, int steps) {
        if (stopped) return;
        for (int i = 0; i <= steps; ++i) {
            if (stop && stop()) {
                stopped = true;
                return;
            }
            const double p = pLo + i * (pHi - pLo) / steps;
            for (int j = 0; j <= steps; ++j) evaluate(p, qLo + j * (qHi - qLo) / steps);
        }
    }
};

}  // namespace

void fitLineLeastSquares(const std::vector<double>& x, const std::vector<double>& y, double& slope,
                         double& intercept) {
    const size_t n = std::min(x.size(), y.size());
    slope = 0.0;
    intercept = 0.0;
    if (n == 0) return;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double N = static_cast<double>(n);
    const double D = N * sxx - sx * sx;
    // D vanishes for a single point or when all x are equal, where no slope exists.
    if (std::fabs(D) < 1e-12) {
        intercept = sy / N;
        return;
    }
    // For x = {0, 1, 3} and y = {0, 2, 6}, D is 3 * 10 - 16 = 14, the slope (60 - 32) / 14 = 2 and
    // the intercept (8 - 8) / 3 = 0.
    slope = (N * sxy - sx * sy) / D;
    intercept = (sy - sx * slope) / N;
}

double meanSquareOfSmallest(std::vector<double>& values, int k) {
    return meanSquareOfSmallestIn(values.data(), values.data() + values.size(), k);
}

ColumnRulerFit fitColumnRuler(const std::vector<cv::Point2d>& points, cv::Point2d origin, cv::Point2d direction,
                              int32_t columnOffset, const StopPredicate& stop) {
    std::vector<double> t;
    t.reserve(points.size());
    for (const auto& p : points) t.push_back((p - origin).dot(direction));
    // costOf merges points and columns in one pass and relies on this order.
    std::sort(t.begin(), t.end());
    RulerSearch s{t, columnOffset, stop, kInf, 0.0, 0.0, false, {}};
    s.scan(kStage1PitchLo, kStage1PitchHi, kStage1PerspLo, kStage1PerspHi, kCoarseSteps);
    s.scan(s.bestP - kStage2PitchHalf, s.bestP + kStage2PitchHalf, s.bestQ - kStage2PerspHalf,
           s.bestQ + kStage2PerspHalf, kCoarseSteps);
    s.scan(s.bestP - kStage3PitchHalf, s.bestP + kStage3PitchHalf, s.bestQ - kStage3PerspHalf,
           s.bestQ + kStage3PerspHalf, kFineSteps);

    ColumnRulerFit fit;
    fit.cost = s.bestCost;
    fit.pitch = s.bestP;
    fit.perspective = s.bestQ;
    fit.columnOffset = columnOffset;
    for (int c = 0; c < kGridCols; ++c) {
        const double u = c - columnOffset;
        fit.positions[c] = u * fit.pitch / (u * fit.perspective + 1.0);
    }
    // The search requests no rms values, so the winning ruler is costed once more, without a
    // bound, to fill them.
    s.costOf(fit.positions, &fit.rmsModel, &fit.rmsPoints);
    return fit;
}

SolidGridFit fitSolidGrid(const PitchTrial& trial, const LRulerFit& lruler, const StopPredicate& stop) {
    SolidGridFit fit;
    std::array<cv::Point2d, 8> A = trial.solidNodes;
    std::array<bool, 8> H = trial.solidHit;
    const cv::Point2d c = lruler.longCentroid, d = lruler.longDir;
    auto dist = [&](cv::Point2d P) { return std::fabs((P.x - c.x) * d.y - (P.y - c.y) * d.x); };
    // Row 0 is put at the end of the solid column nearer the long finder side. Nodes and hit flags
    // are reversed together, or a flag would describe another row's node.
    if (dist(trial.solidPoints[0]) > dist(trial.solidPoints[7])) {
        std::reverse(A.begin(), A.end());
        std::reverse(H.begin(), H.end());
    }
    std::vector<double> idx, xs, ys;
    for (int i = 0; i < 8; ++i) {
        if (!H[i]) continue;
        // The row number is the abscissa, not the count of hits, so missed rows do not distort the
        // step: hits in rows 0, 1 and 3 at x = 0, 8 and 24 give 8 per row.
        idx.push_back(i);
        xs.push_back(A[i].x);
        ys.push_back(A[i].y);
    }
    if (static_cast<int>(idx.size()) < kMinRows) {
        fit.reason = "solid_ok_lt_2";
        return fit;
    }
    fitLineLeastSquares(idx, xs, fit.rowStep.x, fit.origin.x);
    fitLineLeastSquares(idx, ys, fit.rowStep.y, fit.origin.y);
    fit.mirrored = trial.colSign < 0;
    // Mirroring column 15 of 32 gives 31 - 15 = 16. The origin lies on the solid column, so the
    // offset must name that column for u to be 0 there.
    fit.columnOffset = fit.mirrored ? kSolidColumn + 1 : kSolidColumn;
    StopPredicate stopCopy = stop;
    fit.ruler = fitColumnRuler(lruler.longPoints, fit.origin, lruler.longDir, fit.columnOffset, stopCopy);
    for (int j = 0; j < kGridRows; ++j)
        for (int col = 0; col < kGridCols; ++col) {
            const cv::Point2d p = fit.origin + fit.ruler.positions[col] * lruler.longDir + double(j) * fit.rowStep;
            fit.centres[j * kGridCols + col] = cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y));
        }
    // Extends the ruler to fractional columns for the outer edges. With offset 15, pitch 10 and no
    // perspective, columns -0.5 and 31.5 lie at -155 and 165, a width of 32 modules.
    auto xAt = [&](double col) {
        const double u = col - fit.columnOffset;
        return u * fit.ruler.pitch / (u * fit.ruler.perspective + 1.0);
    };
    const cv::Point2d L = fit.origin + xAt(-0.5) * lruler.longDir;
    const cv::Point2d R = fit.origin + xAt(kGridCols - 0.5) * lruler.longDir;
    auto f = [](cv::Point2d p) { return cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)); };
    fit.corners = {f(L - 0.5 * fit.rowStep), f(R - 0.5 * fit.rowStep), f(R + 7.5 * fit.rowStep),
                   f(L + 7.5 * fit.rowStep)};
    fit.ok = true;
    return fit;
}

void collectSolidGridCandidates(const PitchTrial& trial, bool inferred, SolidGridContext& ctx) {
    const SolidGridFit fit = fitSolidGrid(trial, ctx.ruler, ctx.stop);
    std::vector<double> shifts;
    // The three quarter-row shifts replace rowPhaseOffset rather than adding to it; the column
    // offset applies in both cases.
    if (ctx.options.robustPhaseHypotheses &&
        (ctx.options.geometrySelectOne <= kPhaseSelectMaxMode || ctx.pitchDisagreement))
        shifts.assign(std::begin(kPhaseShiftRobust), std::end(kPhaseShiftRobust));
    else
        shifts.push_back(ctx.options.rowPhaseOffset);

    for (double s : shifts) {
        SolidGridFit shifted = fit;
        if (shifted.ok) {
            // The row shift is in rows and the column shift in pitches at the solid column. A
            // shift of -0.25 with a row step of (0, 8) moves the whole grid by (0, -2); the ruler
            // positions stay valid because they are relative to the origin.
            const cv::Point2d delta =
                s * shifted.rowStep + (shifted.ruler.pitch * ctx.options.colPhaseOffset) * ctx.ruler.longDir;
            const cv::Point2f df(static_cast<float>(delta.x), static_cast<float>(delta.y));
            shifted.origin += delta;
            for (auto& p : shifted.centres) p += df;
            for (auto& p : shifted.corners) p += df;
        }
        // A failed fit is traced as well, with origin, step and comb left at zero.
        TrialTrace tr;
        tr.inferred = inferred;
        tr.gridOk = shifted.ok;
        tr.score = trial.score;
        tr.rowPitch = trial.rowPitch;
        tr.solid = trial.solidHits;
        tr.timing = trial.timingHits;
        tr.rowSign = trial.rowSign;
        tr.colSign = trial.colSign;
        tr.parity = trial.parity;
        tr.phase = trial.phase;
        tr.rowPhase = s;
        if (shifted.ok) {
            tr.origin = {shifted.origin.x, shifted.origin.y};
            tr.rowStep = {shifted.rowStep.x, shifted.rowStep.y};
            tr.comb = {shifted.ruler.pitch, shifted.ruler.perspective};
        }
        // Taken before the push, so it is the position of the entry about to be added and links
        // the candidate to its trace.
        const int index = static_cast<int>(ctx.stats.trials.size());
        ctx.stats.trials.push_back(tr);
        if (shifted.ok) ctx.candidates.push_back(SolidGridCandidate{std::move(shifted), inferred, index});
    }
}

}  // namespace tarvel::localizer::rect_relaxed_f
