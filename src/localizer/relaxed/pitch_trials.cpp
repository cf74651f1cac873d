#include "localizer/relaxed/pitch_trials.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

constexpr double kSeedPhaseLo = 0.35;
constexpr double kSeedPhaseHi = 0.65;
constexpr double kMaxEdgeDistance = 1.5;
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

cv::Point2d centroid8(const std::array<cv::Point2d, 8>& p) {
    cv::Point2d c(0, 0);
    for (const auto& q : p) c += q;
    return c * (1.0 / 8.0);
}

// Greedy one-to-one assignment into caller arrays; `taken` must hold one zero per peak and is left
// all zero again.
void assignInto(const cv::Point2d* queries, int count, const std::vector<cv::Point2d>& peaks,
                std::vector<uint8_t>& taken, int* index, double* distance) {
    for (int q = 0; q < count; ++q) {
        int best = -1;
        double bestD2 = kInf;
        const cv::Point2d qp = queries[q];
        for (size_t k = 0; k < peaks.size(); ++k) {
            if (taken[k]) continue;
            const double dx = peaks[k].x - qp.x, dy = peaks[k].y - qp.y;
            const double d2 = dx * dx + dy * dy;
            if (d2 < bestD2) {
                best = static_cast<int>(k);
                bestD2 = d2;
            }
        }
        index[q] = best;
        distance[q] = best >= 0 ? std::sqrt(bestD2) : kInf;
        if (best >= 0) taken[static_cast<size_t>(best)] = 1;
    }
    for (int q = 0; q < count; ++q)
        if (index[q] >= 0) taken[static_cast<size_t>(index[q])] = 0;
}

}  // namespace

PeakAssignment assignNearestPeaks(const std::vector<cv::Point2d>& queries, const std::vector<cv::Point2d>& peaks) {
    PeakAssignment out;
    out.index.assign(queries.size(), -1);
    out.distance.assign(queries.size(), kInf);
    std::vector<uint8_t> taken(peaks.size(), 0);
    assignInto(queries.data(), static_cast<int>(queries.size()), peaks, taken, out.index.data(), out.distance.data());
    return out;
}

double sampleChannelAt(const float* channel, int rows, int cols, double x, double y, const CropBox& crop) {
    if (!channel || rows <= 0 || cols <= 0) return 0.0;
    const double gx = (x - crop.x0) * cols / crop.width - 0.5;
    const double gy = (y - crop.y0) * rows / crop.height - 0.5;
    if (!std::isfinite(gx) || !std::isfinite(gy) || std::fabs(gx) > kMaxCell || std::fabs(gy) > kMaxCell) return 0.0;
    const double fc = std::floor(gx), fr = std::floor(gy);
    const int c = static_cast<int>(fc), r = static_cast<int>(fr);
    const double fx = gx - fc, fy = gy - fr;
    auto v = [&](int rr, int cc) -> double {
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
    auto heatOf = [&](int k) { return static_cast<size_t>(k) < peaks.heat.size() ? peaks.heat[k] : 0.0; };

    std::vector<size_t> seeds;
    for (size_t k = 0; k < nPeaks; ++k) {
        const double ph = (peaks.points[k].dot(ruler.spanDir) - ruler.spanStart) / ruler.spanLength;
        if (ph >= kSeedPhaseLo && ph <= kSeedPhaseHi) seeds.push_back(k);
    }
    if (seeds.empty()) return out;

    std::vector<PitchTrial> all;
    std::vector<uint8_t> taken(nPeaks, 0);
    auto lineDistance = [&](cv::Point2d p) { return std::fabs(w.y * (p.x - P0.x) - w.x * (p.y - P0.y)); };
    bool stopped = false;
    for (double p : rowPitches) {
        if (stopped) break;
        for (size_t s : seeds) {
            if (shouldStop && shouldStop()) {
                stopped = true;
                break;
            }
            const cv::Point2d S = peaks.points[s];
            const double seedPhase = (S.dot(ruler.spanDir) - ruler.spanStart) / ruler.spanLength;
            for (int a : {-1, 1}) {
                for (int i = 0; i < 8; ++i) {
                    PitchTrial base;
                    base.rowPitch = p;
                    base.phase = seedPhase;
                    base.rowSign = a;
                    base.inferred = inferred;
                    for (int j = 0; j < 8; ++j) base.solidPoints[j] = S + (double(j - i) * a * p) * u;
                    const double d0 = lineDistance(base.solidPoints[0]);
                    const double d7 = lineDistance(base.solidPoints[7]);
                    base.edgeRow = d7 < d0 ? 7 : 0;
                    base.edgeDistance = std::min(d0, d7) / p;
                    if (!(base.edgeDistance <= kMaxEdgeDistance)) continue;

                    std::array<int, 8> saIndex{};
                    std::array<double, 8> saDistance{};
                    assignInto(base.solidPoints.data(), 8, peaks.points, taken, saIndex.data(), saDistance.data());
                    int solidHits = 0;
                    double solidHeat = 0, solidFitSum = 0;
                    for (int j = 0; j < 8; ++j) {
                        base.solidPeak[j] = saIndex[j];
                        base.solidDistance[j] = saDistance[j];
                        base.solidNodes[j] = saIndex[j] >= 0 ? peaks.points[saIndex[j]] : base.solidPoints[j];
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
                            for (int k = 0; k < 4; ++k) t.timingPoints[k] = t.solidPoints[q + 2 * k] + (b * L) * w;
                            std::array<int, 4> taIndex{};
                            std::array<double, 4> taDistance{};
                            assignInto(t.timingPoints.data(), 4, peaks.points, taken, taIndex.data(),
                                       taDistance.data());
                            const double tol = kTimingTolerance * std::max(p, L);
                            int timingHits = 0;
                            double timingHeat = 0, timingFitSum = 0;
                            int e = 0;
                            for (int k = 0; k < 4; ++k) {
                                t.timingPeak[k] = taIndex[k];
                                t.timingDistance[k] = taDistance[k];
                                const bool onEdge = q + 2 * k == t.edgeRow;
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
                                const cv::Point2d g = t.solidPoints[2 * k + 1 - q] + (b * L) * w;
                                gap += sampleChannelAt(channel, rows, cols, g.x, g.y, crop);
                            }
                            gap /= 4.0;
                            const double Ns = inferred ? 7.0 : 8.0;
                            const double Nt = inferred ? 4.0 - e : 4.0;
                            const double pitchPrior = std::fabs(std::log(p / X));
                            t.baseScore = kWSolidCount * solidHits / Ns + kWTimingCount * timingHits / Nt +
                                          kWSolidHeat * (solidHeat / solidHits) +
                                          kWTimingHeat * (timingHeat / timingHits) -
                                          kWSolidFit * solidFitSum / (solidHits * p) -
                                          kWTimingFit * timingFitSum / (timingHits * std::max(p, L)) - kWGap * gap -
                                          kWPitchPrior * pitchPrior;
                            t.edgeTerm = std::exp(-2.0 * t.edgeDistance * t.edgeDistance);
                            t.score = t.baseScore + kEdgeWeight * t.edgeTerm;

                            std::vector<cv::Point2d> nodes;
                            for (int j = 0; j < 8; ++j)
                                if (t.solidHit[j]) nodes.push_back(t.solidNodes[j]);
                            const cv::Point2d v = principalAxis(nodes);
                            const double c = std::min(std::fabs(v.dot(w)), 1.0);
                            t.tiltDeg = std::fabs(90.0 - std::acos(c) * 180.0 / CV_PI);
                            all.push_back(t);
                        }
                    }
                }
            }
        }
    }

    std::stable_sort(all.begin(), all.end(),
                     [](const PitchTrial& x, const PitchTrial& y) { return x.score > y.score; });
    for (const auto& r : all) {
        if (static_cast<int>(out.size()) >= maxTrials) break;
        const cv::Point2d cr = centroid8(r.solidPoints);
        bool skip = false;
        for (const auto& s : out) {
            if (s.colSign != r.colSign) continue;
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
