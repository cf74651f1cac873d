/*
 * Prepares module grids for decoding and draws them for inspection. Probabilities or logits become
 * bits by a threshold, and orientationOrder turns a bit grid each possible way and ranks the turns
 * by how well the border matches the fixed pattern. A chosen turn can then be applied with the
 * pattern written over the border. The functions share no state, and apart from
 * forceFinderPattern, which edits its argument, they return new grids or pictures.
 */
#include "dmdecode/grid_ops.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::dmdecode {
namespace {

constexpr int kRectRows = 8;
constexpr int kRectCols = 32;
constexpr int kAlignSolidCol = 16;  // left edge of the second data region of 8x32
constexpr int kAlignAltCol = 15;    // right edge of the first data region of 8x32
constexpr int kBadgeOrigin = 5;
constexpr int kBadgeExtent = 25;

bool isRectWithAlignment(size_t rows, size_t cols) { return rows == kRectRows && cols == kRectCols; }

size_t widthOf(const BitGrid& g) { return g.empty() ? 0 : g[0].size(); }

// Reads tolerate ragged rows: a module past the end of its row reads as light.
bool at(const BitGrid& g, size_t r, size_t c) { return r < g.size() && c < g[r].size() && g[r][c]; }
float atF(const ProbGrid& g, size_t r, size_t c) { return (r < g.size() && c < g[r].size()) ? g[r][c] : 0.0f; }

void put(BitGrid& g, size_t r, size_t c, bool v) {
    if (r < g.size() && c < g[r].size()) g[r][c] = v;
}

// Shared by the bit and probability grids; `read` supplies the value for a module that is absent.
// The output is always rectangular with its width taken from row 0, so even k = 0 pads short rows
// and cuts long ones.
template <typename Grid, typename Read>
Grid turn(const Grid& g, int32_t k, Read read) {
    const size_t R = g.size();
    const size_t C = R == 0 ? 0 : g[0].size();
    k = ((k % 4) + 4) % 4;
    using Row = typename Grid::value_type;
    Grid out;
    switch (k) {
        case 0:
            out.assign(R, Row(C));
            for (size_t r = 0; r < R; ++r)
                for (size_t c = 0; c < C; ++c) out[r][c] = read(g, r, c);
            break;
        case 1:
            out.assign(C, Row(R));
            // An 8x32 grid becomes 32x8, and its bottom left module (7, 0) lands at the top left:
            // r = 0, c = 0 reads row 8 - 1 - 0 = 7, column 0.
            for (size_t r = 0; r < C; ++r)
                for (size_t c = 0; c < R; ++c) out[r][c] = read(g, R - 1 - c, r);
            break;
        case 2:
            out.assign(R, Row(C));
            for (size_t r = 0; r < R; ++r)
                for (size_t c = 0; c < C; ++c) out[r][c] = read(g, R - 1 - r, C - 1 - c);
            break;
        default:
            // Three clockwise quarter turns: out[r][c] = in[c][C-1-r].
            out.assign(C, Row(R));
            for (size_t r = 0; r < C; ++r)
                for (size_t c = 0; c < R; ++c) out[r][c] = read(g, c, C - 1 - r);
            break;
    }
    return out;
}

}  // namespace

// The grid must already be upright, since the solid lines go to the left and bottom whatever was
// there. Columns are written before rows, so the top and bottom rows decide the corners.
void forceFinderPattern(BitGrid& grid) {
    const size_t R = grid.size();
    const size_t C = widthOf(grid);
    if (R == 0 || C == 0) return;
    for (size_t r = 0; r < R; ++r) {
        put(grid, r, 0, true);
        put(grid, r, C - 1, r % 2 == 1);
    }
    if (isRectWithAlignment(R, C)) {
        for (size_t r = 0; r < R; ++r) {
            put(grid, r, kAlignSolidCol, true);
            put(grid, r, kAlignAltCol, r % 2 == 1);
        }
    }
    for (size_t c = 0; c < C; ++c) {
        put(grid, 0, c, c % 2 == 0);
        put(grid, R - 1, c, true);
    }
    // The top right corner is light. With an odd width the top row's alternation would have left
    // it dark.
    put(grid, 0, C - 1, false);
}

// A perfect 14x14 symbol scores 14 + 14 = 28 on each count. A perfect 8x32 scores 8 + 32 = 40 plus
// 8 for the alignment column, so 48 on each. Absent modules read as light and agree wherever light
// is expected.
void patternAgreement(const BitGrid& grid, int32_t& solid, int32_t& alternating) {
    solid = 0;
    alternating = 0;
    const size_t R = grid.size();
    const size_t C = widthOf(grid);
    if (R == 0 || C == 0) return;
    for (size_t r = 0; r < R; ++r) {
        solid += at(grid, r, 0) ? 1 : 0;
        alternating += at(grid, r, C - 1) == (r % 2 == 1) ? 1 : 0;
    }
    for (size_t c = 0; c < C; ++c) {
        solid += at(grid, R - 1, c) ? 1 : 0;
        alternating += at(grid, 0, c) == (c % 2 == 0) ? 1 : 0;
    }
    if (isRectWithAlignment(R, C)) {
        for (size_t r = 0; r < R; ++r) {
            solid += at(grid, r, kAlignSolidCol) ? 1 : 0;
            alternating += at(grid, r, kAlignAltCol) == (r % 2 == 1) ? 1 : 0;
        }
    }
}

BitGrid rotateQuarter(const BitGrid& grid) { return rotateGrid(grid, 1); }

BitGrid rotateGrid(const BitGrid& grid, int32_t k) { return turn(grid, k, at); }

ProbGrid rotateProbGrid(const ProbGrid& grid, int32_t k) { return turn(grid, k, atF); }

BitGrid rotateHalf(const BitGrid& grid) { return rotateGrid(grid, 2); }

// Reverses the order of the rows, while mirrorRows reverses each row within itself. Either one
// alone is a reflection that no quarter turn can produce.
BitGrid flipRows(const BitGrid& grid) { return BitGrid(grid.rbegin(), grid.rend()); }

BitGrid mirrorRows(const BitGrid& grid) {
    BitGrid out = grid;
    for (auto& row : out) std::reverse(row.begin(), row.end());
    return out;
}

// The turn has to come first: forcing a grid that is not upright would overwrite the wrong
// modules.
BitGrid rotateAndForce(const BitGrid& grid, int32_t k) {
    BitGrid out = rotateGrid(grid, k);
    forceFinderPattern(out);
    return out;
}

std::vector<OrientationCandidate> orientationOrder(const BitGrid& grid) {
    std::vector<OrientationCandidate> out;
    if (grid.empty() || grid[0].empty()) return out;
    const bool square = grid.size() == grid[0].size();
    // An odd turn of an oblong grid swaps its sides, 8x32 to 32x8, and would no longer match the
    // profile's shape.
    const std::vector<int32_t> turns = square ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{0, 2};
    for (int32_t k : turns) {
        OrientationCandidate cand;
        cand.quarterTurns = k;
        // Scored on the turned grid as read. Forcing the pattern first would give every turn full
        // marks.
        patternAgreement(rotateGrid(grid, k), cand.solid, cand.alternating);
        cand.score = cand.solid + cand.alternating;
        out.push_back(cand);
    }
    // On equal scores the turn with more alternating matches wins, and a complete tie goes to the
    // fewest turns.
    std::stable_sort(out.begin(), out.end(), [](const OrientationCandidate& a, const OrientationCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.alternating != b.alternating) return a.alternating > b.alternating;
        if (a.solid != b.solid) return a.solid > b.solid;
        return a.quarterTurns < b.quarterTurns;
    });
    return out;
}

// A value equal to the threshold is light, and so is NaN, because the comparison is false. Row
// lengths are kept as they are.
BitGrid probsToBits(const ProbGrid& probs, float threshold) {
    BitGrid out(probs.size());
    for (size_t r = 0; r < probs.size(); ++r) {
        out[r].resize(probs[r].size());
        for (size_t c = 0; c < probs[r].size(); ++c) out[r][c] = probs[r][c] > threshold;
    }
    return out;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

ProbGrid sigmoidGrid(const ProbGrid& logits) {
    ProbGrid out = logits;
    for (auto& row : out)
        for (auto& v : row) v = sigmoid(v);
    return out;
}

// The threshold is on the probability scale, so 0.5 corresponds to a logit of 0.
BitGrid logitsToBits(const ProbGrid& logits, float threshold) { return probsToBits(sigmoidGrid(logits), threshold); }

// At scale 4 and border 2, a 14x14 grid gives 4 * (14 + 4) = 72 pixels a side, with module (0, 0)
// starting at pixel (8, 8). An empty grid gives a single white pixel.
cv::Mat renderBits(const BitGrid& grid, int32_t scale, int32_t border) {
    if (grid.empty() || grid[0].empty()) return cv::Mat(1, 1, CV_8UC1, cv::Scalar(255));
    const int s = scale <= 0 ? 1 : scale;
    const int b = std::max(0, border);
    const int R = static_cast<int>(grid.size());
    const int C = static_cast<int>(grid[0].size());
    cv::Mat img(s * (R + 2 * b), s * (C + 2 * b), CV_8UC1, cv::Scalar(255));
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            if (at(grid, static_cast<size_t>(r), static_cast<size_t>(c)))
                img(cv::Rect((b + c) * s, (b + r) * s, s, s)).setTo(cv::Scalar(0));
    return img;
}

cv::Mat renderBits(const BitGrid& grid, int32_t scale) { return renderBits(grid, scale, 0); }

// Brightness follows the probability of dark, so dark modules show white here, the reverse of
// renderBits. A value of 0.5 gives 127, as the fraction is dropped; values outside 0..1 are cut to
// black or white.
cv::Mat renderProbs(const ProbGrid& grid, int32_t scale) {
    if (grid.empty() || grid[0].empty()) return cv::Mat(1, 1, CV_8UC1, cv::Scalar(0));
    const int s = scale <= 0 ? 1 : scale;
    const int R = static_cast<int>(grid.size());
    const int C = static_cast<int>(grid[0].size());
    cv::Mat img(s * R, s * C, CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < C; ++c) {
            const float p = atF(grid, static_cast<size_t>(r), static_cast<size_t>(c));
            int v = 0;
            if (p > 1.0f) v = 255;
            else if (p >= 0.0f) v = static_cast<int>(p * 255.0f);  // NaN fails both tests and stays 0
            img(cv::Rect(c * s, r * s, s, s)).setTo(cv::Scalar(v));
        }
    }
    return img;
}

cv::Mat drawStatusBadge(const cv::Mat& picture, bool found, bool valid) {
    cv::Mat out;
    if (picture.empty()) return out;
    if (picture.channels() == 1) cv::cvtColor(picture, out, cv::COLOR_GRAY2BGR);
    else out = picture.clone();
    if (out.rows > kBadgeOrigin && out.cols > kBadgeOrigin) {
        // Colours are in BGR order. A code that was not found is red whatever `valid` says.
        const cv::Scalar colour = !found ? cv::Scalar(0, 0, 255) : (!valid ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 255, 0));
        // The badge shrinks with the picture: 20 pixels wide from 25 columns up, 7 at 12 columns.
        const int w = std::min(out.cols, kBadgeExtent) - kBadgeOrigin;
        const int h = std::min(out.rows, kBadgeExtent) - kBadgeOrigin;
        cv::rectangle(out, cv::Rect(kBadgeOrigin, kBadgeOrigin, w, h), colour, cv::FILLED);
    }
    return out;
}

}  // namespace tarvel::dmdecode
