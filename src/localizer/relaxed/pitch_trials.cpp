/*
 * Searches for a column of eight evenly spaced peaks with an alternating column beside it, and
 * returns the best placements. Seeds near the middle of the ruler's span are combined with the row
 * pitches, both directions and the eight possible seed rows. A column with enough matching peaks
 * is then tried with both sides and both parities of the neighbour column. Survivors are scored,
 * sorted and stripped of near copies. One peak index and one mask of taken peaks serve the whole
 * search, and the mask must be all zero between assignments.
 */
#include "localizer/relaxed/pitch_trials.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Only peaks between 35 % and 65 % of the way along the ruler's span become seeds.
constexpr double kSeedPhaseLo = 0.35;
constexpr double kSeedPhaseHi = 0.65;
constexpr double kMaxEdgeDistance = 1.5;
// A fraction of the row pitch, whereas the timing tolerance below is a fraction of the larger of
// row pitch and long spacing.
constexpr double kSolidTolerance = 0.55;
constexpr int kMinSolidHits = 5;
constexpr double kTimingTolerance = 0.6;
constexpr int kMinTimingHits = 2;
constexpr double kEdgeWeight = 2.5;
constexpr double kDedupeDistance = 0.45;
constexpr double kDedupePitch = 0.12;
// Score weights of the peak evidence.
constexpr double kWSolidCount = 2.0;
constexpr double kWTimingCount = 1.6;
constexpr double kWSolidHeat = 0.55;
constexpr double kWTimingHeat = 0.45;
constexpr double kWSolidFit = 0.7;
constexpr double kWTimingFit = 0.55;
constexpr double kWGap = 0.8;
constexpr double kWPitchPrior = 0.2;
// Cell positions beyond this are outside any heatmap; checked before converting to int.
constexpr double kMaxCell = 1e7;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The mean does not depend on the order of the points, so a column laid out in the reverse
// direction has the same centroid.
cv::Point2d centroid8(const std::array<cv::Point2d, 8>& p) {
    cv::Point2d c(0, 0);
    for (const auto& q : p) c += q;
    return c * (1.0 / 8.0);
}

// Keeps the bucket arithmetic well inside the integer range; points beyond it are handled by the
// plain scan.
constexpr double kMaxCoordinate = 1e7;
constexpr double kMinBucketCell = 4.0;
constexpr int kMaxBuckets = 256;  // per axis

bool usable(cv::Point2d p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) < kMaxCoordinate &&
           std::fabs(p.y) < kMaxCoordinate;
}

// Buckets of peaks on a square grid, so that the nearest free peak of a query is found by looking
// at the rings of buckets around it instead of at every peak. It answers exactly what a scan of
// all peaks in index order answers (the nearest by squared distance, ties to the lower index);
// without usable peaks or for a far-off query it falls back to that scan.
class PeakIndex {
public:
    // Keeps a reference to the peaks, so the vector must outlive the index and stay unchanged.
    // Early returns leave indexed_ false, which selects the plain scan; a cell of 0 asks for that
    // on purpose.
    PeakIndex(const std::vector<cv::Point2d>& peaks, double cell) : peaks_(peaks) {
        if (peaks.empty() || !(cell > 0) || !std::isfinite(cell)) return;
        double minX = kInf, minY = kInf, maxX = -kInf, maxY = -kInf;
        for (const auto& p : peaks) {
            // One unusable peak turns indexing off for the whole set, since the extent of the grid
            // would be meaningless.
            if (!usable(p)) return;
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
        // Dividing by one less than the bucket limit leaves room for the + 1 below: an extent of
        // 2550 px with a cell of 4 raises the cell to 10 and gives 256 buckets.
        cell_ = std::max({cell, (maxX - minX) / (kMaxBuckets - 1), (maxY - minY) / (kMaxBuckets - 1)});
        x0_ = minX;
        y0_ = minY;
        nx_ = static_cast<int>((maxX - minX) / cell_) + 1;
        ny_ = static_cast<int>((maxY - minY) / cell_) + 1;
        start_.assign(static_cast<size_t>(nx_) * ny_ + 1, 0);
        std::vector<int> bucketOf(peaks.size());
        for (size_t k = 0; k < peaks.size(); ++k) {
            const int bx = std::min(nx_ - 1, static_cast<int>((peaks[k].x - x0_) / cell_));
            const int by = std::min(ny_ - 1, static_cast<int>((peaks[k].y - y0_) / cell_));
            bucketOf[k] = by * nx_ + bx;
            // Counts go one slot to the right so that the running sum yields start offsets: bucket
            // sizes 2, 0, 3 become 0, 2, 2, 5.
            ++start_[static_cast<size_t>(bucketOf[k]) + 1];
        }
        for (size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
        items_.resize(peaks.size());
        // Write cursors, one per bucket, copied because start_ itself must keep the offsets.
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        for (size_t k = 0; k < peaks.size(); ++k)
            items_[static_cast<size_t>(fill[static_cast<size_t>(bucketOf[k])]++)] = static_cast<int>(k);
        indexed_ = true;
    }

    // Index of the nearest peak not taken, -1 when none; its squared distance in d2.
    int nearestFree(cv::Point2d q, const std::vector<uint8_t>& taken, double& d2) const {
        int best = -1;
        double bestD2 = kInf;
        auto consider = [&](int k) {
            if (taken[static_cast<size_t>(k)]) return;
            const double dx = peaks_[static_cast<size_t>(k)].x - q.x, dy = peaks_[static_cast<size_t>(k)].y - q.y;
            const double e = dx * dx + dy * dy;
            // Rings are not visited in index order, so ties need the explicit index test. A NaN or
            // infinite distance never wins, which leaves -1 if nothing else is free.
            if (e < bestD2 || (e == bestD2 && best >= 0 && k < best)) {
                best = k;
                bestD2 = e;
            }
        };
        if (!indexed_ || !usable(q)) {
            for (size_t k = 0; k < peaks_.size(); ++k) consider(static_cast<int>(k));
            d2 = bestD2;
            return best;
        }
        // Floor, not truncation: a query just left of the grid belongs to bucket -1, and
        // truncating would put it in bucket 0 and spoil the ring distances.
        const long qx = static_cast<long>(std::floor((q.x - x0_) / cell_));
        const long qy = static_cast<long>(std::floor((q.y - y0_) / cell_));
        // Chebyshev ring distances from the query's bucket to the nearest and farthest buckets.
        auto gap = [](long v, long hi) { return v < 0 ? -v : (v > hi ? v - hi : 0); };
        // For a query outside the grid, the rings before rMin hold no buckets and are skipped.
        const long rMin = std::max(gap(qx, nx_ - 1), gap(qy, ny_ - 1));
        const long rMax = std::max(std::max(std::labs(qx), std::labs(qx - (nx_ - 1))),
                                   std::max(std::labs(qy), std::labs(qy - (ny_ - 1))));
        for (long r = rMin; r <= rMax; ++r) {
            const long yLo = std::max(0L, qy - r), yHi = std::min(static_cast<long>(ny_ - 1), qy + r);
            auto visit = [&](long bx, long by) {
                if (bx < 0 || bx >= nx_) return;
                const size_t b = static_cast<size_t>(by * nx_ + bx);
                for (int i = start_[b]; i < start_[b + 1]; ++i) consider(items_[static_cast<size_t>(i)]);
            };
            for (long by = yLo; by <= yHi; ++by) {
                // The top and bottom rows of a ring are walked in full, the rows between only at
                // their two ends. At r = 0 the single bucket takes this branch and is visited
                // once.
                if (by == qy - r || by == qy + r) {
                    const long xLo = std::max(0L, qx - r), xHi = std::min(static_cast<long>(nx_ - 1), qx + r);
                    for (long bx = xLo; bx <= xHi; ++bx) visit(bx, by);
                } else {
                    visit(qx - r, by);
                    visit(qx + r, by);
                }
            }
            // Every bucket beyond ring r lies at least r cells away.
            const double reach = static_cast<double>(r) * cell_;
            // With cells of 4 px, a peak 5 px away does not end the search at ring 1 (25 against
            // 16) but does at ring 2 (25 against 64). The strict comparison keeps looking when an
            // equally near peak with a lower index could still follow.
            if (best >= 0 && bestD2 < reach * reach) break;
        }
        d2 = bestD2;
        return best;
    }

private:
    const std::vector<cv::Point2d>& peaks_;
    bool indexed_ = false;
    double cell_ = 0.0, x0_ = 0.0, y0_ = 0.0;
    int nx_ = 0, ny_ = 0;
    std::vector<int> start_;  // bucket b holds items_[start_[b] .. start_[b + 1])
    std::vector<int> items_;
};

// Greedy one-to-one assignment into caller arrays; `taken` must hold one zero per peak and is left
// all zero again.
void assignInto(const cv::Point2d* queries, int count, const PeakIndex& index, std::vector<uint8_t>& taken,
                int* assigned, double* distance) {
    // Earlier queries choose first and are not revisited, so the order of the queries matters. A
    // later one may get a distant peak, which callers must reject by its distance.
    for (int q = 0; q < count; ++q) {
        double d2 = kInf;
        const int best = index.nearestFree(queries[q], taken, d2);
        assigned[q] = best;
        distance[q] = best >= 0 ? std::sqrt(d2) : kInf;
        if (best >= 0) taken[static_cast<size_t>(best)] = 1;
    }
    // Clears only the entries set above, which is cheaper than wiping the mask for every trial.
    for (int q = 0; q < count; ++q)
        if (assigned[q] >= 0) taken[static_cast<size_t>(assigned[q])] = 0;
}

}  // namespace

PeakAssignment assignNearestPeaks(const std::vector<cv::Point2d>& queries, const std::vector<cv::Point2d>& peaks) {
    PeakAssignment out;
    out.index.assign(queries.size(), -1);
    out.distance.assign(queries.size(), kInf);
    std::vector<uint8_t> taken(peaks.size(), 0);
    const PeakIndex index(peaks, 0.0);  // unindexed: a plain scan
    assignInto(queries.data(), static_cast<int>(queries.size()), index, taken, out.index.data(), out.distance.data());
    return out;
}

double sampleChannelAt(const float* channel, int rows, int cols, double x, double y, const CropBox& crop) {
    if (!channel || rows <= 0 || cols <= 0) return 0.0;
    // Cell centres lie at half-integer positions, hence the 0.5: with x0 = 0, width 64 and 32
    // columns, x = 1 maps to exactly 0, the centre of the first cell.
    const double gx = (x - crop.x0) * cols / crop.width - 0.5;
    const double gy = (y - crop.y0) * rows / crop.height - 0.5;
    if (!std::isfinite(gx) || !std::isfinite(gy) || std::fabs(gx) > kMaxCell || std::fabs(gy) > kMaxCell) return 0.0;
    const double fc = std::floor(gx), fr = std::floor(gy);
    const int c = static_cast<int>(fc), r = static_cast<int>(fr);
    const double fx = gx - fc, fy = gy - fr;
    auto v = [&](int rr, int cc) -> double {
        // Outside neighbours count as zero, so values fade across the border: at gx = -0.5 the
        // first column contributes with half its weight.
        if (rr < 0 || rr >= rows || cc < 0 || cc >= cols) return 0.0;
        return channel[static_cast<size_t>(rr) * static_cast<size_t>(cols) + static_cast<size_t>(cc)];
    };
    return (1 - fx) * (1 - fy) * v(r, c) + fx * (1 - fy) * v(r, c + 1) + (1 - fx) * fy * v(r + 1, c) +
           fx * fy * v(r + 1, c + 1);
}

std::vector<PitchTrial> searchPitchTrials(const float* channel, int rows, int cols, const CropBox& crop,
                                          const PeakList& peaks, const LRulerFit& ruler, bool inferred,
                                          int maxTrials, const std::array<double, 3>& rowPitches,
                                          const StopPredicate& shouldStop) {
    std::vector<PitchTrial> out;
    if (peaks.points.empty() || !ruler.ok || !(ruler.spanLength > 0)) return out;
    const size_t nPeaks = peaks.points.size();
    const cv::Point2d u(ruler.angleCos, ruler.angleSin);
    const cv::Point2d w = ruler.longDir, P0 = ruler.longCentroid;
    const double L = ruler.longSpacing, X = ruler.pitchPx;
    // The heat list may be shorter than the point list; a missing heat counts as 0.
    auto heatOf = [&](int k) { return static_cast<size_t>(k) < peaks.heat.size() ? peaks.heat[k] : 0.0; };

    std::vector<size_t> seeds;
    for (size_t k = 0; k < nPeaks; ++k) {
        const double ph = (peaks.points[k].dot(ruler.spanDir) - ruler.spanStart) / ruler.spanLength;
        if (ph >= kSeedPhaseLo && ph <= kSeedPhaseHi) seeds.push_back(k);
    }
    if (seeds.empty()) return out;

    std::vector<PitchTrial> all;
    std::vector<uint8_t> taken(nPeaks, 0);
    // The cell size affects speed only. It is at least the largest row pitch, so a peak within the
    // solid tolerance lies in the query's own bucket or the ring around it.
    const PeakIndex index(peaks.points, std::max({rowPitches[0], rowPitches[1], rowPitches[2], kMinBucketCell}));
    auto lineDistance = [&](cv::Point2d p) { return std::fabs(w.y * (p.x - P0.x) - w.x * (p.y - P0.y)); };
    bool stopped = false;
    for (double p : rowPitches) {
        if (stopped) break;
        for (size_t s : seeds) {
            if (shouldStop && shouldStop()) {
                // A stop ends the enumeration but not the function: trials gathered so far are
                // still ranked and returned.
                stopped = true;
                break;
            }
            const cv::Point2d S = peaks.points[s];
            const double seedPhase = (S.dot(ruler.spanDir) - ruler.spanStart) / ruler.spanLength;
            for (int a : {-1, 1}) {
                // i is the row the seed itself occupies, so the same seed is tried at all eight
                // places in the column.
                for (int i = 0; i < 8; ++i) {
                    PitchTrial base;
                    base.rowPitch = p;
                    base.phase = seedPhase;
                    base.rowSign = a;
                    base.inferred = inferred;
                    // Point i falls on the seed. With i = 2, a = 1 and p = 6, point 0 lies 12 px
                    // behind it along u and point 7 lies 30 px ahead.
                    for (int j = 0; j < 8; ++j) base.solidPoints[j] = S + (double(j - i) * a * p) * u;
                    const double d0 = lineDistance(base.solidPoints[0]);
                    const double d7 = lineDistance(base.solidPoints[7]);
                    // The column end nearer to the long line becomes the edge row; a tie goes to
                    // row 0.
                    base.edgeRow = d7 < d0 ? 7 : 0;
                    base.edgeDistance = std::min(d0, d7) / p;
                    // Done before the peak assignment to save its cost. At p = 6 the nearer end
                    // must lie within 9 px of the line; the negated form also drops NaN.
                    if (!(base.edgeDistance <= kMaxEdgeDistance)) continue;

                    std::array<int, 8> saIndex{};
                    std::array<double, 8> saDistance{};
                    assignInto(base.solidPoints.data(), 8, index, taken, saIndex.data(), saDistance.data());
                    int solidHits = 0;
                    double solidHeat = 0, solidFitSum = 0;
                    for (int j = 0; j < 8; ++j) {
                        base.solidPeak[j] = saIndex[j];
                        base.solidDistance[j] = saDistance[j];
                        // Without a peak the node falls back to the predicted point, so it stays
                        // usable as a position. An assigned peak is stored even if it is too far
                        // to be a hit.
                        base.solidNodes[j] = saIndex[j] >= 0 ? peaks.points[saIndex[j]] : base.solidPoints[j];
                        // In inferred mode the edge row cannot be a hit, though it still takes
                        // part in the assignment and can claim a peak.
                        const bool hit = saDistance[j] < kSolidTolerance * p && !(inferred && j == base.edgeRow);
                        base.solidHit[j] = hit;
                        if (hit) {
                            ++solidHits;
                            solidHeat += heatOf(saIndex[j]);
                            solidFitSum += saDistance[j];
                        }
                    }
                    base.solidHits = solidHits;
                    if (solidHits < kMinSolidHits) continue;

                    for (int b : {-1, 1}) {
                        for (int q : {0, 1}) {
                            PitchTrial t = base;
                            t.colSign = b;
                            t.parity = q;
                            // The timing column takes rows q, q + 2, q + 4 and q + 6 of the solid
                            // column, shifted by one long spacing to side b.
                            for (int k = 0; k < 4; ++k) t.timingPoints[k] = t.solidPoints[q + 2 * k] + (b * L) * w;
                            std::array<int, 4> taIndex{};
                            std::array<double, 4> taDistance{};
                            // The mask was cleared after the solid assignment, so a peak used by
                            // the solid column may be matched here again.
                            assignInto(t.timingPoints.data(), 4, index, taken, taIndex.data(),
                                       taDistance.data());
                            const double tol = kTimingTolerance * std::max(p, L);
                            int timingHits = 0;
                            double timingHeat = 0, timingFitSum = 0;
                            int e = 0;
                            for (int k = 0; k < 4; ++k) {
                                t.timingPeak[k] = taIndex[k];
                                t.timingDistance[k] = taDistance[k];
                                const bool onEdge = q + 2 * k == t.edgeRow;
                                // The edge row belongs to one parity only: row 0 to q = 0, row 7
                                // to q = 1. e records that, so the expected number of timing hits
                                // can be lowered.
                                if (onEdge) e = 1;
                                const bool hit = taDistance[k] < tol && !(inferred && onEdge);
                                t.timingHit[k] = hit;
                                if (hit) {
                                    ++timingHits;
                                    timingHeat += heatOf(taIndex[k]);
                                    timingFitSum += taDistance[k];
                                }
                            }
                            t.timingHits = timingHits;
                            if (timingHits < kMinTimingHits) continue;

                            double gap = 0;
                            for (int k = 0; k < 4; ++k) {
                                // These are the rows between the timing points (1, 3, 5, 7 for q =
                                // 0, and 0, 2, 4, 6 for q = 1). They should be empty in an
                                // alternating column, so heat found there lowers the score.
                                const cv::Point2d g = t.solidPoints[2 * k + 1 - q] + (b * L) * w;
                                gap += sampleChannelAt(channel, rows, cols, g.x, g.y, crop);
                            }
                            gap /= 4.0;
                            // Hit shares are taken over the rows that could count: seven solid
                            // hits in inferred mode give the full 2.0, as eight do otherwise.
                            const double Ns = inferred ? 7.0 : 8.0;
                            const double Nt = inferred ? 4.0 - e : 4.0;
                            // The logarithm treats ratios evenly: half and double the ruler's
                            // pitch both give 0.693 and cost 0.14.
                            const double pitchPrior = std::fabs(std::log(p / X));
                            // The divisions by hit counts rely on the two minimum-hit tests above.
                            // Fit terms are mean distances relative to the spacing, so large and
                            // small pitches compare.
                            t.baseScore = kWSolidCount * solidHits / Ns + kWTimingCount * timingHits / Nt +
                                          kWSolidHeat * (solidHeat / solidHits) +
                                          kWTimingHeat * (timingHeat / timingHits) -
                                          kWSolidFit * solidFitSum / (solidHits * p) -
                                          kWTimingFit * timingFitSum / (timingHits * std::max(p, L)) - kWGap * gap -
                                          kWPitchPrior * pitchPrior;
                            // Falls quickly with distance: 0 rows gives 1, half a row 0.61, one
                            // row 0.14. After weighting, these add 2.5, 1.52 and 0.34 to the
                            // score.
                            t.edgeTerm = std::exp(-2.0 * t.edgeDistance * t.edgeDistance);
                            t.score = t.baseScore + kEdgeWeight * t.edgeTerm;

                            std::vector<cv::Point2d> nodes;
                            for (int j = 0; j < 8; ++j)
                                if (t.solidHit[j]) nodes.push_back(t.solidNodes[j]);
                            // Only hits enter the axis fit, so predicted points cannot pull the
                            // tilt towards the assumed direction.
                            const cv::Point2d v = principalAxis(nodes);
                            // The sign of an axis is arbitrary, hence the absolute value; the cap
                            // keeps rounding from pushing acos out of its domain.
                            const double c = std::min(std::fabs(v.dot(w)), 1.0);
                            // Deviation from a right angle to w: c = 0 gives 0 degrees, c = 0.174
                            // gives about 10.
                            t.tiltDeg = std::fabs(90.0 - std::acos(c) * 180.0 / CV_PI);
                            all.push_back(t);
                        }
                    }
                }
            }
        }
    }

    // Equal scores keep the order of enumeration, which makes the result repeatable.
    std::stable_sort(all.begin(), all.end(),
                     [](const PitchTrial& x, const PitchTrial& y) { return x.score > y.score; });
    for (const auto& r : all) {
        if (static_cast<int>(out.size()) >= maxTrials) break;
        const cv::Point2d cr = centroid8(r.solidPoints);
        bool skip = false;
        for (const auto& s : out) {
            if (s.colSign != r.colSign) continue;
            // At a row pitch of 6, centroids closer than 2.7 px with pitches closer than 0.72 px
            // count as one column. This merges the same column found from different seeds, while a
            // shift by a whole row stays separate. Parity is not compared, so of two parities on
            // one side only the better scored survives.
            if (cv::norm(centroid8(s.solidPoints) - cr) < kDedupeDistance * r.rowPitch &&
                std::fabs(s.rowPitch - r.rowPitch) < kDedupePitch * r.rowPitch) {
                skip = true;
                break;
            }
        }
        if (!skip) out.push_back(r);
    }
    return out;
}

}  // namespace tarvel::localizer::rect_relaxed_f
