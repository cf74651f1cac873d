/*
 * Converts between heatmap cells, image pixels and symbol modules, finds heat peaks, scores a
 * module grid against the fixed pattern, and estimates the row pitch from pairs of peaks. Peak
 * searches first check that heatmap and box agree, because the later indexing is unchecked; their
 * lists then feed the pitch estimate. For pixel scoring, preparePixelImages must run first: it
 * crops and blurs the area around the grids, and finderContrast samples both planes relative to
 * the stored origin. Bad input yields empty lists or records whose flag stays unset. The only
 * state kept between calls is the clock's epoch.
 */
#include "localizer/relaxed/geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Positions beyond this many pixels are treated as unusable before any conversion to int.
constexpr double kMaxCoordinate = 1e7;

// Blur width follows the module spacing: 6 px gives sigma 9 and a margin of ceil(4 * 9 + 2) = 38
// px. Below 2 px spacing the minimum sigma of 3 takes over, with a margin of 14 px.
constexpr double kPixelSigmaPerSpacing = 1.5;
constexpr double kMinPixelSigma = 3.0;
constexpr double kMarginSigmas = 4.0;
constexpr double kMarginExtra = 2.0;

constexpr float kRulerThresholds[] = {0.18f, 0.22f, 0.26f, 0.30f, 0.34f};
constexpr size_t kRulerMinPeaks = 16;   // a threshold with 15 peaks or fewer contributes nothing
constexpr size_t kRulerMinSamples = 12;  // per threshold
constexpr int kRulerMaxRows = 7;
constexpr double kRulerAlongFactor = 0.34;
constexpr double kRulerRowTolerance = 0.48;
constexpr double kMinHeat = 0.05;
constexpr double kHistBin = 0.04;
constexpr double kHistMinPitch = 3.5;
constexpr double kHistMaxPitch = 13.0;
constexpr double kModeWindow = 0.1;

// Rejects NaN and infinity too; the limit keeps a later floor and cast within the range of int.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < kMaxCoordinate; }

// Channels are stored as consecutive row-major planes. The channel index is not checked here, so
// callers test it first.
const float* channelData(const Heatmap& hm, int channel) {
    const size_t plane = static_cast<size_t>(hm.height) * static_cast<size_t>(hm.width);
    return hm.data.data() + static_cast<size_t>(channel) * plane;
}

bool heatmapConsistent(const Heatmap& hm) {
    if (hm.channels <= 0 || hm.height <= 0 || hm.width <= 0) return false;
    return hm.data.size() ==
           static_cast<size_t>(hm.channels) * static_cast<size_t>(hm.height) * static_cast<size_t>(hm.width);
}

// Blurred minus grey is positive where a pixel is darker than its surroundings: grey 40 in a
// neighbourhood of 120 gives 80. The point is in crop pixels and is moved to the cut-out region
// first.
double highPassAt(const PixelImages& im, cv::Point2f p) {
    const double x = p.x - im.originX, y = p.y - im.originY;
    return sampleBilinearClamped(im.blurred, x, y) - sampleBilinearClamped(im.gray, x, y);
}

}  // namespace

// The epoch is fixed by the first reading and shared by all clocks returned here, so their
// readings can be compared. Only differences carry meaning.
Clock steadyClockMs() {
    return [] {
        using namespace std::chrono;
        static const steady_clock::time_point epoch = steady_clock::now();
        const auto ns = duration_cast<nanoseconds>(steady_clock::now() - epoch).count();
        return static_cast<double>(ns) / 1e6;
    };
}

bool isFixedPatternModule(int row, int col) {
    if (row < 0 || row >= kGridRows || col < 0 || col >= kGridCols) return false;
    if (row == 0 || row == kGridRows - 1) return true;
    // Columns 0 and 15 border the left half of the symbol, 16 and 31 the right half.
    return col == 0 || col == 15 || col == 16 || col == kGridCols - 1;
}

// The solid sides are row 0 and columns 15 and 31, which is the usual Data Matrix finder turned by
// 180 degrees. False means either a light pattern module or no pattern module at all, so test
// isFixedPatternModule first.
bool fixedPatternDark(int row, int col) {
    if (!isFixedPatternModule(row, col)) return false;
    if (row == 0) return true;
    if (row == kGridRows - 1) return col % 2 == 1;
    if (col == 15 || col == kGridCols - 1) return true;
    return row % 2 == 0;  // columns 0 and 16 alternate
}

// The half cell moves from a cell's index to its centre. With x0 = 10, width 64 and 16 columns, a
// cell is 4 px wide and column 0 maps to 12.
cv::Point2d heatmapCellToImage(double col, double row, const CropBox& box) {
    return {box.x0 + (col + 0.5) * box.width / box.cols, box.y0 + (row + 0.5) * box.height / box.rows};
}

// Exact inverse of heatmapCellToImage; the box width and height must not be zero.
cv::Point2d imageToHeatmapCell(cv::Point2d p, const CropBox& box) {
    return {(p.x - box.x0) * box.cols / box.width - 0.5, (p.y - box.y0) * box.rows / box.height - 0.5};
}

bool heatmapMatchesBox(const Heatmap& heatmap, const CropBox& box, int minChannels) {
    if (!heatmapConsistent(heatmap) || heatmap.channels < minChannels) return false;
    if (box.rows != heatmap.height || box.cols != heatmap.width) return false;
    return usable(box.x0) && usable(box.y0) && usable(box.width) && usable(box.height) && box.width > 0 &&
           box.height > 0;
}

// Works in two passes: mark cells that no neighbour exceeds, then reduce each connected group of
// marked cells to one point. Points come out in scan order as (column, row).
std::vector<cv::Point2f> heatmapLocalMaxima(const Heatmap& heatmap, int channel, float threshold) {
    std::vector<cv::Point2f> out;
    if (!heatmapConsistent(heatmap) || channel < 0 || channel >= heatmap.channels) return out;
    const int H = heatmap.height, W = heatmap.width;
    const float* v = channelData(heatmap, channel);
    std::vector<uint8_t> cand(static_cast<size_t>(H) * W, 0), seen(cand.size(), 0);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const float x = v[r * W + c];
            // The negated comparison also drops NaN cells.
            if (!(x > threshold)) continue;
            bool isMax = true;
            for (int dr = -1; dr <= 1 && isMax; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if (!dr && !dc) continue;
                    const int rr = r + dr, cc = c + dc;
                    if (rr < 0 || rr >= H || cc < 0 || cc >= W) continue;
                    // Only a strictly higher neighbour disqualifies a cell, so a flat top keeps
                    // all its cells until the second pass merges them. Two adjacent cells of 0.8
                    // give one peak, not two and not none.
                    if (v[rr * W + cc] > x) {
                        isMax = false;
                        break;
                    }
                }
            cand[r * W + c] = isMax ? 1 : 0;
        }
    }
    std::vector<int> stack;
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const int idx = r * W + c;
            if (!cand[idx] || seen[idx]) continue;
            // The first cell of a group in scan order is its peak: neighbouring candidates are equal.
            out.emplace_back(static_cast<float>(c), static_cast<float>(r));
            seen[idx] = 1;
            stack.assign(1, idx);
            while (!stack.empty()) {
                const int cur = stack.back();
                stack.pop_back();
                const int cr = cur / W, cc0 = cur % W;
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const int rr = cr + dr, cc = cc0 + dc;
                        if (rr < 0 || rr >= H || cc < 0 || cc >= W) continue;
                        const int n = rr * W + cc;
                        if (cand[n] && !seen[n]) {
                            // Marked when pushed, not when popped, so a cell enters the stack
                            // once.
                            seen[n] = 1;
                            stack.push_back(n);
                        }
                    }
            }
        }
    }
    return out;
}

PeakList heatmapPeaksInImage(const Heatmap& heatmap, int channel, float threshold, const CropBox& box) {
    PeakList out;
    // The heat is read with the box's stride, so a box of another size than the heatmap would read
    // outside the channel.
    if (!heatmapMatchesBox(heatmap, box) || channel < 0 || channel >= heatmap.channels) return out;
    const float* v = channelData(heatmap, channel);
    for (const auto& p : heatmapLocalMaxima(heatmap, channel, threshold)) {
        out.points.push_back(heatmapCellToImage(p.x, p.y, box));
        const int c = std::min(box.cols - 1, std::max(0, static_cast<int>(p.x)));
        const int r = std::min(box.rows - 1, std::max(0, static_cast<int>(p.y)));
        out.heat.push_back(v[r * box.cols + c]);
    }
    return out;
}

// Raising the threshold this way gives the same peaks as a new search, because the local maximum
// test does not depend on the threshold. It cannot bring back peaks below the threshold of the
// original search.
PeakList peaksAbove(const PeakList& peaks, float threshold) {
    PeakList out;
    for (size_t i = 0; i < peaks.points.size() && i < peaks.heat.size(); ++i) {
        if (!(static_cast<float>(peaks.heat[i]) > threshold)) continue;
        out.points.push_back(peaks.points[i]);
        out.heat.push_back(peaks.heat[i]);
    }
    return out;
}

// Maps module coordinates to the quad by a homography; the phases slide the whole grid, in
// modules. For a 320 x 80 quad at the origin with zero phases, module (0, 0) lands at (5, 5) and
// module (7, 31) at (315, 75).
ModuleGrid rectModuleCenters(const Quad& quad, double rowPhase, double colPhase) {
    const std::vector<cv::Point2f> src = {{-0.5f, -0.5f}, {31.5f, -0.5f}, {31.5f, 7.5f}, {-0.5f, 7.5f}};
    const std::vector<cv::Point2f> dst(quad.begin(), quad.end());
    const cv::Mat H = cv::getPerspectiveTransform(src, dst);
    const double* h = H.ptr<double>();
    ModuleGrid g{};
    for (int i = 0; i < kGridRows; ++i) {
        for (int j = 0; j < kGridCols; ++j) {
            const double u = colPhase + j, v = rowPhase + i;
            const double w = h[6] * u + h[7] * v + h[8];
            g[i * kGridCols + j] = cv::Point2f(static_cast<float>((h[0] * u + h[1] * v + h[2]) / w),
                                               static_cast<float>((h[3] * u + h[4] * v + h[5]) / w));
        }
    }
    return g;
}

// Expects a single-channel float image. Outside it the border pixels repeat; an empty image or an
// unusable position reads as 0.
double sampleBilinearClamped(const cv::Mat& image, double x, double y) {
    if (image.empty() || !usable(x) || !usable(y)) return 0.0;
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    // Fractions are taken before clamping. At x = -0.25 the fraction is 0.75, but both columns
    // clamp to 0, so the border value comes out unchanged.
    const double fx = x - fx0, fy = y - fy0;
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    const int xa = std::clamp(x0, 0, image.cols - 1), xb = std::clamp(x0 + 1, 0, image.cols - 1);
    const int ya = std::clamp(y0, 0, image.rows - 1), yb = std::clamp(y0 + 1, 0, image.rows - 1);
    const float* ra = image.ptr<float>(ya);
    const float* rb = image.ptr<float>(yb);
    return (1 - fx) * (1 - fy) * ra[xa] + fx * (1 - fy) * ra[xb] + (1 - fx) * fy * rb[xa] + fx * fy * rb[xb];
}

// Prepares one grey and one blurred plane that serve all the given grids. The result stays not
// ready when there is no grid or crop, a point is unusable, or the grids miss the crop.
PixelImages preparePixelImages(const cv::Mat& crop, const std::vector<ModuleGrid>& grids) {
    PixelImages out;
    if (grids.empty() || crop.empty()) return out;
    std::vector<double> spacings;
    double minX = std::numeric_limits<double>::infinity(), minY = minX;
    double maxX = -minX, maxY = -minX;
    for (const auto& g : grids) {
        for (const auto& p : g) {
            if (!usable(p.x) || !usable(p.y)) return out;
            minX = std::min(minX, double(p.x));
            maxX = std::max(maxX, double(p.x));
            minY = std::min(minY, double(p.y));
            maxY = std::max(maxY, double(p.y));
        }
        for (int i = 0; i < kGridRows; ++i)
            for (int j = 0; j + 1 < kGridCols; ++j)
                spacings.push_back(cv::norm(g[i * kGridCols + j + 1] - g[i * kGridCols + j]));
        for (int i = 0; i + 1 < kGridRows; ++i)
            for (int j = 0; j < kGridCols; ++j)
                spacings.push_back(cv::norm(g[(i + 1) * kGridCols + j] - g[i * kGridCols + j]));
    }
    // The median over horizontal and vertical neighbour distances keeps a few stretched modules
    // from setting the blur.
    const double s = medianOf(spacings);
    const double sigma = std::max(kPixelSigmaPerSpacing * s, kMinPixelSigma);
    const int margin = static_cast<int>(std::ceil(kMarginSigmas * sigma + kMarginExtra));
    const int x0 = std::max(0, static_cast<int>(std::floor(minX)) - margin);
    // The extra 1 makes the end exclusive, as cv::Rect sizes need.
    const int x1 = std::min(crop.cols, static_cast<int>(std::ceil(maxX)) + margin + 1);
    const int y0 = std::max(0, static_cast<int>(std::floor(minY)) - margin);
    const int y1 = std::min(crop.rows, static_cast<int>(std::ceil(maxY)) + margin + 1);
    if (x1 <= x0 || y1 <= y0) return out;
    cv::Mat region = crop(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    cv::Mat grey;
    if (region.channels() == 3)
        cv::cvtColor(region, grey, cv::COLOR_BGR2GRAY);
    else if (region.channels() == 4)
        cv::cvtColor(region, grey, cv::COLOR_BGRA2GRAY);
    else
        grey = region;
    // region, and grey for single-channel input, only view the crop; the conversion writes into a
    // separate matrix, so the crop stays unchanged.
    grey.convertTo(out.gray, CV_32F);
    cv::GaussianBlur(out.gray, out.blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
    out.originX = x0;
    out.originY = y0;
    out.ready = true;
    return out;
}

// Mean darkness of the dark pattern modules minus that of the light ones; higher is a better fit.
// The means are taken separately because the classes are uneven, 66 dark against 22 light modules.
// Images that were not prepared sample as 0 and score 0.
double finderContrast(const PixelImages& images, const ModuleGrid& grid) {
    double on = 0, off = 0;
    int nOn = 0, nOff = 0;
    for (int i = 0; i < kGridRows; ++i) {
        for (int j = 0; j < kGridCols; ++j) {
            if (!isFixedPatternModule(i, j)) continue;
            const double v = highPassAt(images, grid[i * kGridCols + j]);
            if (fixedPatternDark(i, j)) {
                on += v;
                ++nOn;
            } else {
                off += v;
                ++nOff;
            }
        }
    }
    if (nOn == 0 || nOff == 0) return -1e30;
    return on / nOn - off / nOff;
}

// Splits each peak pair's offset into along-row and across-row parts, divides the latter by its
// row count, and takes the median of the samples near the histogram mode. A failure after pooling
// still leaves totalSamples and medianPitch filled.
RulerPitch estimateRulerPitch(const Heatmap& heatmap, const CropBox& box, const LRulerFit& ruler,
                              const StopPredicate& stop) {
    RulerPitch out;
    const double X = ruler.pitchPx, L = ruler.longSpacing;
    if (!ruler.ok || !(X > 1e-6) || !(L > 1e-6) || !std::isfinite(X)) return out;
    const cv::Point2d a = ruler.longDir, b(ruler.angleCos, ruler.angleSin);
    const double det = a.x * b.y - a.y * b.x;
    // Nearly parallel directions cannot split an offset uniquely.
    if (!(std::fabs(det) >= 1e-9)) return out;

    std::vector<double> pool, weights;
    // One search at the first, lowest threshold serves all five. Pairs of strong peaks pass
    // several thresholds and so enter the pool repeatedly, which favours them.
    const PeakList lowest = heatmapPeaksInImage(heatmap, 0, kRulerThresholds[0], box);
    for (float t : kRulerThresholds) {
        const PeakList peaks = peaksAbove(lowest, t);
        if (peaks.points.size() < kRulerMinPeaks) continue;
        std::vector<double> samples, w;
        const size_t n = peaks.points.size();
        const bool poll = stop && n >= kPairScanPollPeaks;
        size_t sincePoll = 0;
        for (size_t j = 0; j < n; ++j) {
            for (size_t k = j + 1; k < n; ++k) {
                if (poll && ++sincePoll >= kPairScanPollPairs) {
                    sincePoll = 0;
                    // Returns a fresh record, so samples gathered before the stop are not
                    // reported.
                    if (stop()) return RulerPitch{};
                }
                const cv::Point2d d = peaks.points[k] - peaks.points[j];
                // Solves d = alpha * a + beta * b by cross products; beta is the distance across
                // rows, alpha the slip along them.
                const double beta = (a.x * d.y - a.y * d.x) / det;
                const double alpha = (b.y * d.x - b.x * d.y) / det;
                const double J = std::fabs(beta);
                const double ratio = J / X;
                if (!(ratio < kRulerMaxRows + 1)) continue;  // keeps lround in range
                // Nearest whole number of rows. With X = 6 and J = 12.9 the ratio 2.15 gives 2
                // rows; the error 0.9 is under 0.48 * 6 = 2.88, so the sample is 6.45.
                const long nr = std::lround(ratio);
                if (nr < 1 || nr > kRulerMaxRows) continue;
                if (!(std::fabs(alpha) < kRulerAlongFactor * L)) continue;
                if (!(std::fabs(J - nr * X) < kRulerRowTolerance * X)) continue;
                samples.push_back(J / nr);
                // Geometric mean of the two heats, each raised to at least 0.05 so that no sample
                // has zero weight.
                w.push_back(std::sqrt(std::max(peaks.heat[j], kMinHeat) * std::max(peaks.heat[k], kMinHeat)));
            }
        }
        if (samples.size() >= kRulerMinSamples) {
            pool.insert(pool.end(), samples.begin(), samples.end());
            weights.insert(weights.end(), w.begin(), w.end());
        }
    }
    if (pool.empty()) return out;
    out.totalSamples = static_cast<int>(pool.size());
    // The median gets its own copy because pool must stay in step with weights, which the
    // histogram loop indexes in parallel.
    std::vector<double> copy = pool;
    out.medianPitch = medianOf(copy);

    // The range is half to one and a half times the ruler pitch, cut to 3.5 to 13 px. X = 6 gives
    // 3.5 to 9.04 and 138 bins; X = 30 leaves no range and ends here.
    const double lo = std::max(0.5 * X, kHistMinPitch);
    const double hi = std::min(1.5 * X, kHistMaxPitch) + kHistBin;
    if (!(hi > lo)) return out;
    const int bins = static_cast<int>(std::floor((hi - lo) / kHistBin));
    if (bins <= 0) return out;
    std::vector<double> hist(static_cast<size_t>(bins), 0.0);
    for (size_t i = 0; i < pool.size(); ++i) {
        const double s = pool[i];
        if (s < lo) continue;
        const double fi = std::floor((s - lo) / kHistBin);
        if (fi < bins) {
            // A sample sitting on the upper edge of the last bin counts into that bin; anything
            // beyond is left out.
            hist[static_cast<size_t>(fi)] += weights[i];
        } else if (fi == bins && std::fabs(s - (lo + bins * kHistBin)) <= 1e-12) {
            hist[static_cast<size_t>(bins - 1)] += weights[i];
        }
    }
    // On equal weight the first maximum wins, meaning the smaller pitch.
    const size_t modeBin = static_cast<size_t>(std::max_element(hist.begin(), hist.end()) - hist.begin());
    const double mode = lo + (static_cast<double>(modeBin) + 0.5) * kHistBin;
    // The mode only picks the neighbourhood; the median of the raw samples within 0.1 * X of it
    // gives a pitch finer than the 0.04 px bins. Weights play no part in this step.
    std::vector<double> kept;
    for (double s : pool)
        if (std::fabs(s - mode) < kModeWindow * X) kept.push_back(s);
    if (kept.empty()) return out;
    out.keptSamples = static_cast<int>(kept.size());
    out.pitch = medianOf(kept);
    out.ok = out.pitch > 1e-6;
    return out;
}

}  // namespace tarvel::localizer::rect_relaxed_f
