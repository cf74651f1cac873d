/*
 * Finds which way up a Data Matrix style grid of mean brightness lies, and which level separates
 * dark modules from light ones. estimateOrientation rotates the grid and scores its four edges.
 * estimateLevels needs the upright grid, because it picks samples by position: the solid L on the
 * left and bottom, the alternating timing edges on the top and right. Its threshold suits
 * thresholdMeanGrid, which turns means into bits. The functions share no state.
 */
#include "imgproc/grid_levels.h"

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {
namespace {

constexpr int kRectRows = 8;
constexpr int kRectCols = 32;
// An 8 x 32 symbol holds two regions side by side: the first ends in the alternating column 15,
// the second begins with the solid column 16.
constexpr size_t kAlignSolidCol = 16;
constexpr size_t kAlignAltCol = 15;
constexpr double kTimingDominance = 1.2;  // timing edges must change this much more than the L
constexpr int kCornerCount = 4;

size_t widthOf(const MeanGrid& g) { return g.empty() ? 0 : g[0].size(); }

// Reads tolerate ragged rows: a missing cell reads as 0.
double at(const MeanGrid& g, size_t r, size_t c) { return (r < g.size() && c < g[r].size()) ? g[r][c] : 0.0; }

bool isRect(const MeanGrid& g) { return g.size() == kRectRows && widthOf(g) == kRectCols; }

}  // namespace

MeanGrid zeroMeanGrid(int32_t rows, int32_t cols) {
    return MeanGrid(static_cast<size_t>(std::max(rows, 0)), std::vector<double>(static_cast<size_t>(std::max(cols, 0)), 0.0));
}

std::vector<double> firstColumn(const MeanGrid& grid) {
    std::vector<double> v;
    if (widthOf(grid) == 0) return v;
    for (size_t r = 0; r < grid.size(); ++r) v.push_back(at(grid, r, 0));
    return v;
}

std::vector<double> lastColumn(const MeanGrid& grid) {
    std::vector<double> v;
    const size_t C = widthOf(grid);
    if (C == 0) return v;
    for (size_t r = 0; r < grid.size(); ++r) v.push_back(at(grid, r, C - 1));
    return v;
}

std::vector<double> firstRow(const MeanGrid& grid) { return grid.empty() ? std::vector<double>{} : grid.front(); }

std::vector<double> lastRow(const MeanGrid& grid) { return grid.empty() ? std::vector<double>{} : grid.back(); }

// Sorts the caller's vector in place, so its order is lost. An even count averages the middle two:
// 1, 3, 4, 10 gives 3.5.
double median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double gridMedian(const MeanGrid& grid) {
    std::vector<double> all;
    for (const auto& row : grid) all.insert(all.end(), row.begin(), row.end());
    return median(all);
}

StepStats stepStats(const std::vector<double>& values) {
    StepStats s;
    if (values.size() < 2) return s;
    std::vector<double> d;
    double sum = 0.0;
    for (size_t i = 1; i < values.size(); ++i) {
        d.push_back(std::fabs(values[i] - values[i - 1]));
        sum += d.back();
    }
    s.mean = sum / static_cast<double>(d.size());
    s.median = median(d);
    return s;
}

// Turns clockwise: at 90 the first column, read from the bottom up, becomes the top row, and an R
// x C grid becomes C x R. Any other angle, or a quarter turn that is not allowed, gives an
// unchanged copy.
MeanGrid rotateMeanGrid(const MeanGrid& grid, int32_t angle, bool allowQuarter) {
    const size_t R = grid.size();
    const size_t C = widthOf(grid);
    MeanGrid out;
    if (angle == 180) {
        out.assign(R, std::vector<double>(C));
        for (size_t i = 0; i < R; ++i)
            for (size_t j = 0; j < C; ++j) out[i][j] = at(grid, R - 1 - i, C - 1 - j);
    } else if (angle == 90 && allowQuarter) {
        out.assign(C, std::vector<double>(R));
        for (size_t i = 0; i < C; ++i)
            for (size_t j = 0; j < R; ++j) out[i][j] = at(grid, R - 1 - j, i);
    } else if (angle == 270 && allowQuarter) {
        out.assign(C, std::vector<double>(R));
        for (size_t i = 0; i < C; ++i)
            for (size_t j = 0; j < R; ++j) out[i][j] = at(grid, j, C - 1 - i);
    } else {
        out = grid;
    }
    return out;
}

GridOrientation estimateOrientation(const MeanGrid& grid, bool square, int32_t lCorner) {
    GridOrientation res;
    if (lCorner >= 0 && lCorner < kCornerCount) {
        // The finder corner belongs at the bottom-left of the upright symbol.
        const int32_t angle = (3 - lCorner) * 90;
        // Corners count clockwise from the top-left, so corner 2 (bottom-right) needs 90 degrees.
        // A quarter turn would swap the sides of a rectangle, so there such a corner is ignored
        // and the edges decide.
        if (angle == 0 || angle == 180 || square) {
            res.angle = angle;
            res.confident = true;
            return res;
        }
    }
    const std::vector<int32_t> candidates = square ? std::vector<int32_t>{0, 90, 180, 270} : std::vector<int32_t>{0, 180};
    // On a full grid of finite values, candidates half a turn apart swap solid and timing, so
    // their scores add up to the total activity and one of them is not negative. That beats -1,
    // and on a tie the smaller angle stays.
    double best = -1.0;
    for (int32_t cand : candidates) {
        const MeanGrid t = rotateMeanGrid(grid, cand, square);
        const StepStats left = stepStats(firstColumn(t));
        const StepStats bottom = stepStats(lastRow(t));
        const StepStats top = stepStats(firstRow(t));
        const StepStats right = stepStats(lastColumn(t));
        const double solid = left.mean + bottom.mean;
        const double timing = top.mean + right.mean;
        // An upright symbol has flat solid edges and busy timing edges: solid 20 and timing 300
        // score 580, while the same grid upside down scores -260.
        const double score = 2.0 * timing - solid;
        if (score > best) {
            best = score;
            res.angle = cand;
            res.score = score;
            res.solidActivity = solid;
            res.timingActivity = timing;
            res.leftSteps = left;
            res.bottomSteps = bottom;
            res.topSteps = top;
            res.rightSteps = right;
        }
    }
    res.confident = timingDominates(res.solidActivity, res.timingActivity);
    return res;
}

std::vector<double> darkReferences(const MeanGrid& grid, bool skipAlignment, bool excludeFinder) {
    std::vector<double> d;
    const size_t R = grid.size();
    const size_t C = widthOf(grid);
    if (R == 0 || C == 0) return d;
    if (!excludeFinder) {
        for (size_t r = 0; r < R; ++r) d.push_back(at(grid, r, 0));
        for (size_t c = 0; c < C; ++c) d.push_back(at(grid, R - 1, c));
    }
    // Even columns of the top row are dark. Column 0 is left out because it belongs to the L,
    // which excludeFinder may rule out.
    if (C > 2)
        for (size_t c = 2; c + 2 <= C; c += 2) d.push_back(at(grid, 0, c));
    if (R > 2)
        for (size_t r = 1; r + 2 <= R; r += 2) d.push_back(at(grid, r, C - 1));
    if (isRect(grid) && !skipAlignment) {
        if (!excludeFinder)
            for (size_t r = 0; r < R; ++r) d.push_back(at(grid, r, kAlignSolidCol));
        for (size_t r : {1, 3, 5}) d.push_back(at(grid, r, kAlignAltCol));
    }
    return d;
}

std::vector<double> lightReferences(const MeanGrid& grid, bool skipAlignment) {
    std::vector<double> l;
    const size_t R = grid.size();
    const size_t C = widthOf(grid);
    if (R == 0 || C == 0) return l;
    if (C > 2)
        for (size_t c = 1; c + 2 <= C; c += 2) l.push_back(at(grid, 0, c));
    // Starting at row 2 leaves out the top-right corner, which the top-row loop also stops short
    // of.
    if (R > 2)
        for (size_t r = 2; r + 2 <= R; r += 2) l.push_back(at(grid, r, C - 1));
    if (isRect(grid) && !skipAlignment)
        for (size_t r : {2, 4, 6}) l.push_back(at(grid, r, kAlignAltCol));
    return l;
}

ModuleLevels estimateLevels(const MeanGrid& grid, bool skipAlignment, bool excludeFinder) {
    std::vector<double> d = darkReferences(grid, skipAlignment, excludeFinder);
    std::vector<double> l = lightReferences(grid, skipAlignment);
    auto fallback = [&] {
        const double m = gridMedian(grid);
        return ModuleLevels{m, m, m, "median_fallback", false, 0, 0};
    };
    if (d.empty() || l.empty()) return fallback();
    const int32_t nd = static_cast<int32_t>(d.size());
    const int32_t nl = static_cast<int32_t>(l.size());
    const double dm = median(d);
    const double lm = median(l);
    // The negated test also catches a NaN median, besides equal or reversed levels.
    if (!(lm > dm)) return fallback();
    return ModuleLevels{dm, lm, (dm + lm) / 2.0, "edge_phase", true, nd, nl};
}

dmdecode::BitGrid thresholdMeanGrid(const MeanGrid& grid, double threshold) {
    dmdecode::BitGrid out(grid.size());
    for (size_t r = 0; r < grid.size(); ++r) {
        out[r].resize(grid[r].size());
        // True marks a dark module. The test is strict, so a uniform grid thresholded at its own
        // median comes out all light.
        for (size_t c = 0; c < grid[r].size(); ++c) out[r][c] = grid[r][c] < threshold;
    }
    return out;
}

bool timingDominates(double solidActivity, double timingActivity) {
    if (timingActivity <= 0.0) return false;
    // With solid 100, timing 130 passes and 110 does not; a perfectly flat L passes with any
    // timing activity above 0.
    return solidActivity <= 0.0 || timingActivity >= kTimingDominance * solidActivity;
}

bool isSixteenDigits(const std::string& text) {
    return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace tarvel::pipeline
