/*
 * Finds likely row or module pitches by testing a comb of candidates against measured point
 * distances. The two entry points turn points or heatmap peaks into weighted distances and merge
 * equal ones. They then share one scan that scores the comb, picks local maxima, refines them by
 * averaging and drops near-equal results. The rest keeps a small pitch table in step with its list
 * of triples, and ranks a finished trial by comparing its row pitch and phase with the base pitch
 * and the ruler.
 */
#include "localizer/relaxed/pitch_hypotheses.h"

#include "localizer/relaxed/geometry.h"

#include <algorithm>
#include <cmath>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr double kCombLo = 3.5;
constexpr double kCombStep = 0.02;
constexpr int kCombCount = 476;  // 3.5 .. 13.0
constexpr double kMinDistance = 3.0;
constexpr double kDuplicate = 0.055;
constexpr double kMinPitch = 3.5;
constexpr double kMaxPitch = 13.0;
constexpr int kMaxTable = 4;
constexpr double kTripleLo = 0.95, kTripleHi = 1.05;

struct CombParams {
    int maxMultiple;
    // Residuals are in units of the candidate pitch. zmax must stay below 1, because the scan
    // divides by n - zmax starting at n = 1.
    double zmax, sigma, zsup;
    int minSupport;  // strict
    double rtol;
    bool weightedMean;
    bool axisScore;  // the along-axis score (extra weight on the first two multiples)
    double totalWeight;
};

struct Distance {
    double d;
    double w;
    int count = 1;  // how many times this very distance and weight occur
};

// The pooled row distances repeat: a pair of strong peaks is measured again at every threshold
// that keeps both. Equal entries are merged into one with a count, so the scan does the work once.
std::vector<Distance> mergeRepeats(const std::vector<Distance>& ds) {
    std::vector<Distance> sorted = ds;
    std::sort(sorted.begin(), sorted.end(),
              [](const Distance& a, const Distance& b) { return a.d < b.d || (a.d == b.d && a.w < b.w); });
    std::vector<Distance> out;
    for (const auto& e : sorted) {
        if (!out.empty() && out.back().d == e.d && out.back().w == e.w)
            out.back().count += e.count;
        else
            out.push_back(e);
    }
    return out;
}

void combScan(const std::vector<Distance>& ds, const CombParams& cp, int maxCount, PitchHypotheses& out) {
    const int N = cp.maxMultiple;
    const size_t stride = static_cast<size_t>(N) + 1;
    std::vector<double> bins(static_cast<size_t>(kCombCount) * stride, 0.0), total(kCombCount, 0.0);
    std::vector<int> support(kCombCount, 0);
    // A distance only reaches the candidates c with |d - n c| < zmax c for some multiple n, a
    // narrow band of candidates per n; visiting just those (distances in order, so every sum is
    // built in the same order as a scan of all candidates) keeps the scan cheap.
    for (const auto& e : ds) {
        for (int n = 1; n <= N; ++n) {
            // Solving |d - n c| < zmax c for c gives this band. With d = 20, n = 2 and zmax = 0.2
            // it runs from 9.09 to 11.11, so k goes from 278 to 382. The extra candidate on either
            // side absorbs rounding; the exact tests inside the loop decide.
            const double cLo = e.d / (n + cp.zmax), cHi = e.d / (n - cp.zmax);
            const int kLo = std::max(0, static_cast<int>(std::floor((cLo - kCombLo) / kCombStep)) - 1);
            const int kHi = std::min(kCombCount - 1, static_cast<int>(std::ceil((cHi - kCombLo) / kCombStep)) + 1);
            for (int k = kLo; k <= kHi; ++k) {
                const double c = kCombLo + kCombStep * k;
                if (std::round(e.d / c) != n) continue;
                const double z = std::fabs(e.d - n * c) / c;
                if (!(z < cp.zmax)) continue;
                const double g = std::exp(-0.5 * (z / cp.sigma) * (z / cp.sigma)) * e.w * e.count;
                bins[static_cast<size_t>(k) * stride + static_cast<size_t>(n)] += g;
                total[k] += g;
                if (z < cp.zsup) support[k] += e.count;
            }
        }
    }
    std::vector<double> score(kCombCount);
    for (int k = 0; k < kCombCount; ++k) {
        const double* B = &bins[static_cast<size_t>(k) * stride];
        // The logarithm rewards spread over several multiples more than a pile on one: a weight of
        // 6 in one bin gives log1p(6) = 1.95, while 3 and 3 in two bins give 2.77.
        double s = cp.totalWeight * std::log1p(total[k]);
        for (int n = 1; n <= N; ++n) s += std::log1p(B[n]);
        if (cp.axisScore) {
            // A candidate at half the real pitch puts its distances on even multiples and leaves
            // bin 1 empty, so this bonus works against it.
            s += 0.8 * std::log1p(B[1]);
            if (N >= 2) s += 0.35 * std::log1p(B[2]);
        }
        score[k] = s;
    }
    std::vector<int> peaks;
    // The uneven comparison reports a plateau once, at its right end. The first and last
    // candidates have only one neighbour and are never peaks.
    for (int k = 1; k + 1 < kCombCount; ++k)
        if (score[k - 1] <= score[k] && score[k + 1] < score[k] && support[k] > cp.minSupport) peaks.push_back(k);
    std::stable_sort(peaks.begin(), peaks.end(), [&](int a, int b) { return score[a] > score[b]; });
    for (int k : peaks) {
        if (static_cast<int>(out.hypotheses.size()) >= maxCount) break;
        const double c = kCombLo + kCombStep * k;
        double sum = 0, wsum = 0;
        int cnt = 0;
        // Refinement replaces the comb value by the mean of d / n, so the result is not tied to
        // the 0.02 step: near c = 5.02, distances 5.0 and 10.1 give 5.0 and 5.05, hence 5.025 when
        // unweighted.
        for (const auto& e : ds) {
            const double n = std::round(e.d / c);
            if (n < 1 || n > N) continue;
            if (!(std::fabs(e.d / n - c) < cp.rtol * c)) continue;
            const double w = (cp.weightedMean ? e.w : 1.0) * e.count;
            sum += w * e.d / n;
            wsum += w;
            cnt += e.count;
        }
        const double refined = (cnt > 0 && wsum > 0) ? sum / wsum : c;
        bool dup = false;
        // Peaks come in falling score, so of two near-equal pitches the better scored one is
        // already held. The test uses refined values, since separate comb peaks can refine to
        // almost the same pitch.
        for (const auto& h : out.hypotheses)
            if (std::fabs(h.pitch - refined) < kDuplicate * std::min(h.pitch, refined)) dup = true;
        if (dup) continue;
        // The score belongs to the comb candidate before refinement, while the count is of the
        // distances averaged, not the support used to admit the peak.
        out.hypotheses.push_back({refined, score[k], cnt});
    }
    out.ok = !out.hypotheses.empty();
}

bool near(double q, double t) {
    // For t = 6 this accepts q within 0.02 of 5.7, 6.0 or 6.3, the members of the triple that
    // addPitchHypothesis builds, and nothing in between.
    return std::min({std::fabs(q - kTripleLo * t), std::fabs(q - t), std::fabs(q - kTripleHi * t)}) < 0.02;
}

}  // namespace

PitchHypotheses pitchHypothesesAlongAxis(const std::vector<cv::Point2d>& points, cv::Point2d direction,
                                         int maxMultiple, int maxCount) {
    PitchHypotheses out;
    const double len = cv::norm(direction);
    // The negated comparison also turns away a NaN direction length.
    if (points.size() < 4 || !(len >= 1e-9) || maxMultiple < 1 || maxCount < 1) return out;
    const cv::Point2d e = direction * (1.0 / len);
    std::vector<Distance> ds;
    // The largest pitch times the largest multiple, plus a pixel of slack; longer distances could
    // not support a candidate.
    const double maxD = 13.0 * maxMultiple + 1.0;
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j) {
            const double d = std::fabs((points[j] - points[i]).dot(e));
            if (d >= kMinDistance && d <= maxD) ds.push_back({d, 1.0, 1});
        }
    // Set before the minimum-pair test and before merging, so it counts repeats and is reported
    // even when ok stays false.
    out.pairCount = static_cast<int32_t>(ds.size());
    out.passes = 1;
    if (ds.size() < 6) return out;
    combScan(mergeRepeats(ds), {maxMultiple, 0.2, 0.065, 0.1, 3, 0.08, false, true, 0.12}, maxCount, out);
    return out;
}

PitchHypotheses rowPitchHypotheses(const Heatmap& heatmap, const CropBox& crop, const LRulerFit& ruler, int maxCount,
                                   const StopPredicate& stop) {
    PitchHypotheses out;
    const double L = ruler.longSpacing, X = ruler.pitchPx;
    if (!ruler.ok || maxCount < 1 || !(L > 1e-6)) return out;
    const cv::Point2d u(ruler.angleCos, ruler.angleSin), w = ruler.longDir;
    // Determinant of the basis (u, w). The two directions need not be perpendicular, but nearly
    // parallel ones cannot separate row steps from column offsets.
    const double det = w.x * u.y - w.y * u.x;
    if (!(std::fabs(det) >= 1e-9)) return out;
    const double r = X > 1e-6 ? 0.4 * std::min(L, X) : 0.4 * L;
    // Largest offset along w for two peaks to count as one column: 2.16 px at L = 6, and the 1.25
    // px floor at L = 3.
    const double band = std::max(0.36 * L, 1.25);
    std::vector<Distance> ds;
    const float thresholds[] = {0.18f, 0.22f, 0.26f, 0.30f, 0.34f};
    // Peaks are extracted once at the lowest threshold and then filtered, so the first threshold
    // must remain the smallest.
    const PeakList lowest = heatmapPeaksInImage(heatmap, 0, thresholds[0], crop);
    for (float t : thresholds) {
        const PeakList pl = peaksAbove(lowest, t);
        if (pl.points.size() < 8) continue;
        std::vector<size_t> order(pl.points.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return pl.heat[a] > pl.heat[b]; });
        const bool poll = stop && pl.points.size() >= kPairScanPollPeaks;
        size_t sincePoll = 0;
        // `work` counts the comparisons since the last call.
        auto stopped = [&](size_t work) {
            // Work is added up only while polling is on, and the stop predicate is asked once the
            // sum reaches kPairScanPollPairs.
            if (!poll || (sincePoll += work) < kPairScanPollPairs) return false;
            sincePoll = 0;
            return stop();
        };
        std::vector<size_t> kept;
        // Thinning goes from strongest to weakest, so a weak peak within r of a kept one is
        // dropped and not the other way round.
        for (size_t k : order) {
            bool close = false;
            if (stopped(kept.size() + 1)) return PitchHypotheses{};
            for (size_t m : kept)
                if (cv::norm(pl.points[k] - pl.points[m]) < r) {
                    close = true;
                    break;
                }
            if (!close) kept.push_back(k);
        }
        if (kept.size() < 8) continue;
        ++out.passes;
        for (size_t i = 0; i < kept.size(); ++i)
            for (size_t j = i + 1; j < kept.size(); ++j) {
                if (stopped(1)) return PitchHypotheses{};
                const cv::Point2d d = pl.points[kept[j]] - pl.points[kept[i]];
                // Solves d = alpha u + beta w: alpha is the step along the rows, beta the sideways
                // offset between columns.
                const double alpha = (w.x * d.y - w.y * d.x) / det;
                const double beta = (u.y * d.x - u.x * d.y) / det;
                // The upper limit of 92 is 7 multiples of 13 px plus 1, so it must follow the
                // multiple count passed to the scan below.
                if (std::fabs(beta) < band && std::fabs(alpha) >= 3.0 && std::fabs(alpha) <= 92.0)
                    ds.push_back({std::fabs(alpha),
                                  std::sqrt(std::max(pl.heat[kept[i]], 0.05) * std::max(pl.heat[kept[j]], 0.05)), 1});
            }
    }
    out.pairCount = static_cast<int32_t>(ds.size());
    if (ds.size() < 12) return out;
    combScan(mergeRepeats(ds), {7, 0.22, 0.075, 0.12, 5, 0.1, true, false, 0.15}, maxCount, out);
    return out;
}

void addPitchHypothesis(RectRelaxedFStats& table, std::vector<PitchTriple>& triples, double pitch, double source) {
    if (!(pitch >= kMinPitch && pitch <= kMaxPitch)) return;
    // Looking at three entries is enough: once a fourth is held, the table is full and the next
    // test refuses the pitch anyway.
    const int held = std::min(table.pitchCount, 3);
    for (int i = 0; i < held; ++i) {
        const double e = table.pitches[i];
        // The 5.5 % margin is wider than the 5 % spread of a triple, so a newcomer's centre lies
        // outside the triples already held.
        if (std::fabs(e - pitch) < kDuplicate * std::min(e, pitch)) return;
    }
    if (table.pitchCount >= kMaxTable) return;
    table.pitches[table.pitchCount] = pitch;
    table.pitchSources[table.pitchCount] = source;
    ++table.pitchCount;
    triples.push_back({kTripleLo * pitch, pitch, kTripleHi * pitch});
}

int trialClass(const RectRelaxedFStats& stats, const LRulerFit& ruler, int traceIndex) {
    if (traceIndex < 0 || traceIndex >= static_cast<int>(stats.trials.size())) return 5;
    const TrialTrace& t = stats.trials[static_cast<size_t>(traceIndex)];
    const double q = t.rowPitch, phi = t.rowPhase, m = stats.pitch, s = ruler.shortSpacing;
    if (std::fabs(phi) < 1e-6) {
        // The base pitch is tested before the short spacing, so a row pitch that fits both gets
        // class 0.
        if (near(q, m)) return 0;
        if (near(q, s)) return 2;
        return 3;
    }
    // Clearly negative phases get class 1 or 4, slightly negative ones 4; a positive or NaN phase
    // falls through to 5.
    if (phi < -0.1) return near(q, s) ? 1 : 4;
    if (phi < 0) return 4;
    return 5;
}

}  // namespace tarvel::localizer::rect_relaxed_f
