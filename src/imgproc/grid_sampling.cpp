/*
 * Turns an 8-bit grey image of a symbol into a grid of cell means and reads each cell as dark or
 * light against the median of its neighbourhood. sampleGrid derives the grid size from the cell
 * size, and sampleGridCells fills one GridSampling record with statistics, both readings and their
 * pattern scores. choosePolarity must run on that record before chosenBits and chosenConf hold
 * anything, and smoothMajority3x3 can then revise bits whose confidence is low. The render
 * functions paint such grids as pictures. quadCellSamples stands apart: it probes the image
 * directly through a quad, without a sampled grid.
 */
#include "imgproc/grid_sampling.h"

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {
namespace {

constexpr int kSquareSide = 14;
constexpr int kCornerWeight = 2;      // the finder corner counts for both legs of the L
// Keeps the confidence division defined when the decision threshold is 0.
constexpr double kConfEps = 1e-9;
// A spread below this is treated as flat, so the renderings do not divide by almost nothing.
constexpr double kFlatRange = 1e-9;
constexpr int kMinTriples = 8;        // fewer counted triples say nothing about the L
constexpr int kMaxOrientation = 3;
// Cells and pitches beyond this are not symbols; it keeps index arithmetic inside int.
constexpr int kMaxCells = 1 << 20;
// Coordinates are clamped to this before a double becomes an integer, because an out-of-range
// conversion is undefined.
constexpr double kCoordLimit = 1e9;
constexpr long long kMaxWindow = 1LL << 24;  // cells in one local-statistics window

// Negative sizes become 0 here because sampleCellMeans also uses this to build its result for
// sizes it rejects.
CellGrid zeroGrid(int rows, int cols) {
    CellGrid g;
    g.rows = std::max(rows, 0);
    g.cols = std::max(cols, 0);
    g.values.assign(static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols), 0.0);
    return g;
}

// Unlike zeroGrid this does not clamp, so the caller must have passed the size through sizeUsable
// first.
CellBits zeroBits(int rows, int cols) {
    CellBits b;
    b.rows = rows;
    b.cols = cols;
    b.bits.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), 0);
    return b;
}

// The product is taken in 64 bits so that it cannot wrap before the comparison. 1024 x 1024 is
// just accepted, 1024 x 1025 is not.
bool sizeUsable(int rows, int cols) {
    return rows >= 1 && cols >= 1 && static_cast<long long>(rows) * cols <= kMaxCells;
}

// The accessors do no bounds check. Indices must lie inside the grid, and grids from outside must
// pass gridConsistent or bitsConsistent first.
double& cell(CellGrid& g, int r, int c) { return g.values[static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c)]; }
double cellAt(const CellGrid& g, int r, int c) { return g.values[static_cast<size_t>(r) * static_cast<size_t>(g.cols) + static_cast<size_t>(c)]; }
uint8_t bitAt(const CellBits& b, int r, int c) { return b.bits[static_cast<size_t>(r) * static_cast<size_t>(b.cols) + static_cast<size_t>(c)]; }

// The fields are public, so a caller can hand in a size that does not match the data. The signs
// are tested first because a negative value cast to size_t would become huge.
bool gridConsistent(const CellGrid& g) {
    return g.rows >= 0 && g.cols >= 0 && g.values.size() == static_cast<size_t>(g.rows) * static_cast<size_t>(g.cols);
}
bool bitsConsistent(const CellBits& b) {
    return b.rows >= 0 && b.cols >= 0 && b.bits.size() == static_cast<size_t>(b.rows) * static_cast<size_t>(b.cols);
}

// Two-phase count along an alternating edge of n cells (the last one given separately): the
// better phase wins, so the result does not depend on where the alternation starts.
template <typename Get>
int alternatingEdge(int n, Get get) {
    // a counts cells that fit 1,0,1,0..., b those that fit the opposite phase. Each cell adds to
    // exactly one of them, so the result is at least half of n: a blank edge of 14 cells still
    // gives 7.
    int a = 0, b = 0;
    for (int i = 0; i < n - 1; ++i) {
        const bool matchA = (i % 2 == 0) ? get(i) == 1 : get(i) == 0;
        (matchA ? a : b) += 1;
    }
    (get(n - 1) == 0 ? a : b) += 1;
    return std::max(a, b);
}

// Paints each cell as a block of cellPx pixels with the grey that fill(r, c) returns. With empty
// set, fill is not called, since the data behind it may not cover the grid; the picture then has
// one pixel per cell, all at the initial grey.
template <typename Fill>
cv::Mat renderGrid(int rows, int cols, int cellPx, uint8_t initial, bool empty, Fill fill) {
    // A grid without rows or columns gives a matrix without pixels, and negative sizes count as 0.
    if (rows <= 0 || cols <= 0) return cv::Mat(std::max(rows, 0), std::max(cols, 0), CV_8UC1, cv::Scalar(initial));
    if (empty) return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(initial));
    const int s = std::max(cellPx, 1);
    cv::Mat img(rows * s, cols * s, CV_8UC1, cv::Scalar(initial));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) img(cv::Rect(c * s, r * s, s, s)).setTo(cv::Scalar(fill(r, c)));
    return img;
}

}  // namespace

CellGrid sampleCellMeans(const cv::Mat& gray, int rows, int cols, const GridSamplingParams& params) {
    if (!sizeUsable(rows, cols)) return zeroGrid(rows, cols);
    CellGrid g = zeroGrid(rows, cols);
    // Input that cannot be read leaves a grid of the requested size filled with 0, so callers can
    // still index it.
    if (gray.empty() || gray.type() != CV_8UC1 || params.cellPx < 1 || !std::isfinite(params.centerFrac)) return g;
    const double cellPx = params.cellPx;
    // Centres the sampled square in the cell. With cellPx 8 and centerFrac 0.6 the margin is 1.6
    // and the size is 4.8 cut to 4, so column 1 starts at 9.6 cut to 9 and covers pixels 9 to 12.
    const double margin = (1.0 - params.centerFrac) * cellPx * 0.5;
    const int size = std::max(1, static_cast<int>(std::clamp(params.centerFrac * cellPx, 0.0, kCoordLimit)));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const long long x0 = static_cast<long long>(std::clamp(c * cellPx + margin, -kCoordLimit, kCoordLimit));
            const long long y0 = static_cast<long long>(std::clamp(r * cellPx + margin, -kCoordLimit, kCoordLimit));
            // The square is clipped to the image. A centerFrac above 1 makes the margin negative,
            // so even the first cell can start outside.
            const long long xa = std::max<long long>(x0, 0), xb = std::min<long long>(x0 + size, gray.cols);
            const long long ya = std::max<long long>(y0, 0), yb = std::min<long long>(y0 + size, gray.rows);
            // A cell wholly outside the image keeps the mean 0.
            if (xa >= xb || ya >= yb) continue;
            double sum = 0.0;
            for (long long y = ya; y < yb; ++y) {
                const uint8_t* row = gray.ptr<uint8_t>(static_cast<int>(y));
                for (long long x = xa; x < xb; ++x) sum += row[x];
            }
            // Divides by the clipped area, so a cell cut by the image border is not darkened by
            // its absent pixels.
            cell(g, r, c) = sum / static_cast<double>((xb - xa) * (yb - ya));
        }
    }
    return g;
}

int fixedPatternScore14(const CellBits& bits) {
    if (bits.rows != kSquareSide || bits.cols != kSquareSide || !bitsConsistent(bits)) return 0;
    const int last = kSquareSide - 1;
    // The L gives at most 28: 13 cells of the left column, 2 for the corner and 13 more of the
    // bottom row. The two alternating edges add up to 14 each.
    int lPart = 0;
    for (int r = 0; r < last; ++r) lPart += bitAt(bits, r, 0) != 0 ? 1 : 0;
    if (bitAt(bits, last, 0) != 0) lPart += kCornerWeight;
    for (int c = 1; c <= last; ++c) lPart += bitAt(bits, last, c) != 0 ? 1 : 0;
    // In a perfect pattern the top row starts with a set cell and the right column with a clear
    // one, so they match opposite phases. Taking the better phase for each lets both reach 14. A
    // grid with no bit set still scores 14 in total.
    const int top = alternatingEdge(kSquareSide, [&](int c) { return bitAt(bits, 0, c); });
    const int right = alternatingEdge(kSquareSide, [&](int r) { return bitAt(bits, r, last); });
    return lPart + top + right;
}

GridSampling sampleGridCells(const cv::Mat& gray, int rows, int cols, const GridSamplingParams& params) {
    // The requested size is recorded even when sampling fails; ok is what tells the caller whether
    // the grids are filled.
    GridSampling s;
    s.rows = rows;
    s.cols = cols;
    // A negative window, an unusable size or a picture that is not grey 8-bit cannot be sampled.
    if (gray.empty() || gray.type() != CV_8UC1 || params.radius < 0 || !sizeUsable(rows, cols)) return s;
    // Computed in 64 bits because a large radius would overflow int. The limit allows a side of
    // 4095 cells, thus a radius of up to 2047.
    const long long side = 2LL * params.radius + 1;
    if (side * side > kMaxWindow) return s;

    s.means = sampleCellMeans(gray, rows, cols, params);
    s.median = zeroGrid(rows, cols);
    s.scale = zeroGrid(rows, cols);
    s.deviation = zeroGrid(rows, cols);
    const int R = params.radius;
    std::vector<double> window;
    std::vector<double> absDev;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            window.clear();
            for (int dr = -R; dr <= R; ++dr) {
                // Clamping repeats the edge cells, so the window has an odd count everywhere and
                // the element at mid is its true median.
                const int rr = std::clamp(r + dr, 0, rows - 1);
                for (int dc = -R; dc <= R; ++dc) window.push_back(cellAt(s.means, rr, std::clamp(c + dc, 0, cols - 1)));
            }
            const size_t mid = window.size() / 2;
            // nth_element puts only the middle element in its sorted place and shuffles the rest,
            // which is harmless because the deviations below do not depend on order.
            std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(mid), window.end());
            const double med = window[mid];
            absDev.clear();
            for (double v : window) absDev.push_back(std::fabs(v - med));
            std::nth_element(absDev.begin(), absDev.begin() + static_cast<std::ptrdiff_t>(mid), absDev.end());
            cell(s.median, r, c) = med;
            // The floor keeps an even neighbourhood, whose median deviation is near 0, from making
            // tiny differences look significant.
            cell(s.scale, r, c) = std::max(params.madFloor, absDev[mid]);
            cell(s.deviation, r, c) = cellAt(s.means, r, c) - med;
        }
    }

    s.darkBits = zeroBits(rows, cols);
    s.lightBits = zeroBits(rows, cols);
    s.darkConf = zeroGrid(rows, cols);
    s.lightConf = zeroGrid(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double d = cellAt(s.deviation, r, c);
            // With the default parameters a scale of 5 gives t = max(3, 2 * 5) = 10. A deviation
            // of -12 then sets the dark bit with confidence 1, while -4 sets neither bit and has
            // confidence 0.4.
            const double t = std::max(params.minDelta, params.madFactor * cellAt(s.scale, r, c));
            const size_t i = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
            // Both comparisons are strict, so a cell within t of its median is clear in both
            // grids. The light bits are therefore not the inverse of the dark bits.
            s.darkBits.bits[i] = d < -t ? 1 : 0;
            s.lightBits.bits[i] = d > t ? 1 : 0;
            const double conf = std::min(1.0, std::fabs(d) / (t + kConfEps));
            // Confidence measures the distance from the local median regardless of sign, so both
            // polarities get the same value.
            s.darkConf.values[i] = conf;
            s.lightConf.values[i] = conf;
        }
    }
    // Both scores are 0 unless the grid is 14 x 14, in which case an automatic choice in
    // choosePolarity falls to dark.
    s.darkScore = fixedPatternScore14(s.darkBits);
    s.lightScore = fixedPatternScore14(s.lightBits);
    s.ok = true;
    return s;
}

GridSampling sampleGrid(const cv::Mat& gray, const GridSamplingParams& params) {
    if (gray.empty() || params.cellPx < 1) return GridSampling{};
    // Whole cells only: an image 115 pixels wide with cells of 8 gives 14 columns, and the last 3
    // pixels are ignored.
    const int rows = gray.rows / params.cellPx;
    const int cols = gray.cols / params.cellPx;
    if (rows == 0 || cols == 0) return GridSampling{};
    return sampleGridCells(gray, rows, cols, params);
}

std::string choosePolarity(GridSampling& sampling, const std::string& requested) {
    bool dark = true;
    if (requested == "dark") dark = true;
    else if (requested == "light") dark = false;
    else dark = sampling.darkScore >= sampling.lightScore;
    // The chosen grids are copies, so smoothing them leaves darkBits and lightBits as sampled.
    sampling.chosenBits = dark ? sampling.darkBits : sampling.lightBits;
    sampling.chosenConf = dark ? sampling.darkConf : sampling.lightConf;
    sampling.polarity = dark ? "dark" : "light";
    return sampling.polarity;
}

void smoothMajority3x3(CellBits& bits, const CellGrid& conf, const GridSamplingParams& params) {
    if (params.smoothing != "majority3x3") return;
    // Only cells with all eight neighbours are smoothed. The outermost rows and columns, where the
    // finder and timing patterns lie, are never changed.
    if (bits.rows < 3 || bits.cols < 3 || !bitsConsistent(bits)) return;
    if (!gridConsistent(conf) || conf.rows != bits.rows || conf.cols != bits.cols) return;
    // Votes are read from the unsmoothed copy, otherwise a changed cell would influence the ones
    // after it and the result would depend on scan order.
    const CellBits copy = bits;
    for (int r = 1; r <= bits.rows - 2; ++r) {
        for (int c = 1; c <= bits.cols - 2; ++c) {
            // The negated form also skips a cell whose confidence is NaN.
            if (!(cellAt(conf, r, c) < params.confThreshold)) continue;
            int count = 0;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) count += bitAt(copy, r + dr, c + dc) != 0 ? 1 : 0;
            // The cell votes too, so 5 of 9 is a majority and no tie can occur.
            bits.bits[static_cast<size_t>(r) * static_cast<size_t>(bits.cols) + static_cast<size_t>(c)] = count > 4 ? 1 : 0;
        }
    }
}

cv::Mat renderCellMeans(const CellGrid& grid, int cellPx) {
    const bool usable = gridConsistent(grid) && !grid.values.empty();
    double lo = 0.0, hi = 0.0;
    if (usable) {
        const auto mm = std::minmax_element(grid.values.begin(), grid.values.end());
        lo = *mm.first;
        hi = *mm.second;
    }
    // A flat grid uses range 1 and comes out black. Otherwise the values are stretched: with lo 40
    // and hi 200, a mean of 120 becomes 127.
    const double range = (hi - lo) < kFlatRange ? 1.0 : hi - lo;
    return renderGrid(grid.rows, grid.cols, cellPx, 0, !usable, [&](int r, int c) {
        const double v = (cellAt(grid, r, c) - lo) / range * 255.0;
        // NaN must be caught before the cast, because clamp passes it through.
        return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, 0.0, 255.0));
    });
}

cv::Mat renderCellBits(const CellBits& bits, int cellPx, bool invert) {
    const bool usable = bitsConsistent(bits) && !bits.bits.empty();
    return renderGrid(bits.rows, bits.cols, cellPx, 0, !usable, [&](int r, int c) {
        const bool set = bitAt(bits, r, c) != 0;
        // Without invert a set cell is black on white; with it, white on black.
        return (set != invert) ? 0 : 255;
    });
}

cv::Mat renderUnitGrid(const CellGrid& grid, int cellPx) {
    const bool usable = gridConsistent(grid) && !grid.values.empty();
    return renderGrid(grid.rows, grid.cols, cellPx, 0, !usable, [&](int r, int c) {
        const double v = cellAt(grid, r, c);
        // Written as a negation so that NaN is drawn black along with negative values.
        if (!(v >= 0)) return 0;
        return static_cast<int>(std::min(v, 1.0) * 255.0);
    });
}

cv::Mat renderSignedGrid(const CellGrid& grid, int cellPx) {
    const bool usable = gridConsistent(grid) && !grid.values.empty();
    double m = 0.0;
    // Infinite values are left out of the maximum, since dividing by one would flatten every
    // finite cell to mid grey.
    if (usable)
        for (double v : grid.values)
            if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    if (m < kFlatRange) m = 1.0;
    return renderGrid(grid.rows, grid.cols, cellPx, 128, !usable, [&](int r, int c) {
        // Zero maps to 128, the largest positive magnitude to 255 and the largest negative one to
        // 1. The clamp keeps infinite cells within the range of the integer cast.
        const double v = std::clamp(cellAt(grid, r, c) / m * 127.0 + 128.0, -1e9, 1e9);
        return static_cast<int>(static_cast<long long>(std::isnan(v) ? 128.0 : v) & 0xFF);
    });
}

QuadBorderContrast quadCellSamples(const cv::Mat& gray, const imgproc::QuadF& quad, int orientation, int rows,
                                   int cols, float margin) {
    QuadBorderContrast res;
    if (gray.empty() || gray.type() != CV_8UC1 || rows <= 3 || cols <= 3 || orientation < 0 ||
        orientation > kMaxOrientation || !sizeUsable(rows, cols))
        return res;
    for (const auto& p : quad.pts)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return res;
    const cv::Point2f* P = quad.pts;
    auto dist = [](cv::Point2f a, cv::Point2f b) { return std::hypot(a.x - b.x, a.y - b.y); };
    // The pitch averages opposite sides to even out perspective: a 140 x 140 pixel quad with 14 x
    // 14 modules gives 10. It is filled in even when too few triples are found.
    res.pitch = 0.5f * ((dist(P[0], P[1]) + dist(P[3], P[2])) / 2.0f / float(cols) +
                        (dist(P[1], P[2]) + dist(P[0], P[3])) / 2.0f / float(rows));

    // Module (a, b) -> image pixel; false when the point lies outside the image.
    auto sample = [&](int a, int b, float& value) {
        // Adding 0.5 aims at the module centre. Indices of -1 or rows are allowed and extrapolate
        // past the quad, which is how the quiet zone is reached.
        const float u = (b + 0.5f) / float(cols);
        const float v = (a + 0.5f) / float(rows);
        const cv::Point2f p = (1 - u) * (1 - v) * P[0] + u * (1 - v) * P[1] + u * v * P[2] + (1 - u) * v * P[3];
        const float fx = std::nearbyint(p.x);
        const float fy = std::nearbyint(p.y);
        if (!(fx >= 0.0f && fy >= 0.0f && fx < float(gray.cols) && fy < float(gray.rows))) return false;
        value = gray.at<uint8_t>(static_cast<int>(fy), static_cast<int>(fx));
        return true;
    };

    std::vector<float> line, inner, outer;
    auto triple = [&](int la, int lb, int ia, int ib, int oa, int ob) {
        float l = 0, i = 0, o = 0;
        // A triple counts only when all three points are in the image, so the three means are
        // taken over the same positions.
        if (sample(la, lb, l) && sample(ia, ib, i) && sample(oa, ob, o)) {
            line.push_back(l);
            inner.push_back(i);
            outer.push_back(o);
        }
    };
    // The corner selects the two legs: 2, for example, means the bottom row and the right column.
    // Inward is then -1 for both, and subtracting it steps outside the symbol.
    const bool topRow = orientation == 0 || orientation == 1;
    const bool leftCol = orientation == 0 || orientation == 3;
    const int R = topRow ? 0 : rows - 1;
    const int rowIn = topRow ? 1 : -1;  // towards the symbol
    for (int j = 0; j < cols; ++j) triple(R, j, R + rowIn, j, R - rowIn, j);
    const int C = leftCol ? 0 : cols - 1;
    const int colIn = leftCol ? 1 : -1;
    for (int i = 0; i < rows; ++i) triple(i, C, i, C + colIn, i, C - colIn);

    res.count = static_cast<int>(line.size());
    if (res.count < kMinTriples) return res;
    auto mean = [](const std::vector<float>& v) {
        double s = 0;
        for (float x : v) s += x;
        return static_cast<float>(s / static_cast<double>(v.size()));
    };
    res.lineMean = mean(line);
    res.innerMean = mean(inner);
    res.outerMean = mean(outer);
    const float dIn = res.lineMean - res.innerMean;
    const float dOut = res.lineMean - res.outerMean;
    if (dIn < -margin && dOut < -margin) {
        res.polarity = -1;
        res.contrast = std::min(-dIn, -dOut);
    } else if (dIn > margin && dOut > margin) {
        res.polarity = 1;
        res.contrast = std::min(dIn, dOut);
    } else {
        // An undecided result still gets ok true, so callers must look at polarity as well.
        res.polarity = 0;
        res.contrast = std::min(std::fabs(dIn), std::fabs(dOut));
    }
    res.ok = true;
    return res;
}

}  // namespace tarvel::pipeline
