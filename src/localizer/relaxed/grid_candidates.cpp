/*
 * Turns heat or brightness at the 256 module centres into bit grids and offers them to the ECC200
 * decoder until one is accepted. The channel-0 and pixel entries build features in which a larger
 * value means a darker module, and both hand them to the same loop. That loop thresholds,
 * overwrites the fixed pattern, drops repeats, turns the grid upright and stops at the first
 * success. Nothing is kept between calls; the order of features and thresholds decides which of
 * several readable grids wins.
 */
#include "localizer/relaxed/grid_candidates.h"

#include "dmdecode/ecc200.h"
#include "dmdecode/grid_ops.h"
#include "localizer/relaxed/pitch_trials.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Percent levels tried after the Otsu level, so a channel-0 feature yields at most 8 bit grids and
// a pixel feature at most 6.
const std::vector<double> kCh0Percentiles = {20, 30, 40, 50, 60, 70, 80};
const std::vector<double> kPixelPercentiles = {30, 40, 50, 60, 70};
constexpr double kSingularPivot = 1e-12;
constexpr double kMinRange = 1e-6;
constexpr int kBasis = 6;
const char* const kRoute = "rect_relaxed_f";

}  // namespace

ValueGrid sampleChannelAtModules(const float* channel, int rows, int cols, const CropBox& box, const ModuleGrid& grid) {
    ValueGrid v{};
    for (int k = 0; k < kGridModules; ++k) v[k] = sampleChannelAt(channel, rows, cols, grid[k].x, grid[k].y, box);
    return v;
}

// Fits a constant, u, v, u^2, v^2 and u*v by least squares and returns the residuals, which
// removes slow shading but keeps the contrast between neighbouring modules. Column and row are
// scaled to -1..1 (column 0 gives u = -1, column 31 gives u = 1). A single NaN value enters the
// right-hand side of the equations and turns the whole result into NaN.
ValueGrid detrendQuadratic(const ValueGrid& values) {
    double A[kBasis][kBasis + 1] = {};
    auto basis = [](int i, int j, double* b) {
        const double u = 2.0 * j / 31.0 - 1.0, v = 2.0 * i / 7.0 - 1.0;
        b[0] = 1;
        b[1] = u;
        b[2] = v;
        b[3] = u * u;
        b[4] = v * v;
        b[5] = u * v;
    };
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) {
            double b[kBasis];
            basis(i, j, b);
            const double val = values[i * kGridCols + j];
            for (int r = 0; r < kBasis; ++r) {
                for (int c = 0; c < kBasis; ++c) A[r][c] += b[r] * b[c];
                A[r][kBasis] += b[r] * val;
            }
        }
    for (int col = 0; col < kBasis; ++col) {
        int piv = col;
        for (int r = col + 1; r < kBasis; ++r)
            if (std::fabs(A[r][col]) > std::fabs(A[piv][col])) piv = r;
        if (!(std::fabs(A[piv][col]) >= kSingularPivot)) return values;
        if (piv != col)
            for (int c = 0; c <= kBasis; ++c) std::swap(A[col][c], A[piv][c]);
        for (int r = col + 1; r < kBasis; ++r) {
            const double f = A[r][col] / A[col][col];
            for (int c = col; c <= kBasis; ++c) A[r][c] -= f * A[col][c];
        }
    }
    double coef[kBasis];
    for (int r = kBasis - 1; r >= 0; --r) {
        double s = A[r][kBasis];
        for (int c = r + 1; c < kBasis; ++c) s -= A[r][c] * coef[c];
        coef[r] = s / A[r][r];
    }
    ValueGrid out{};
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) {
            double b[kBasis];
            basis(i, j, b);
            double fit = 0;
            for (int k = 0; k < kBasis; ++k) fit += coef[k] * b[k];
            out[i * kGridCols + j] = values[i * kGridCols + j] - fit;
        }
    return out;
}

// Otsu works on 8-bit levels, so the values are stretched to 0..255 and the level found is mapped
// back: for values from 0.2 to 0.7, level 102 becomes 0.2 + 102 / 255 * 0.5 = 0.4. The range has a
// floor so that a flat grid does not divide by zero.
double gridOtsuThreshold(const ValueGrid& values) {
    const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    const double lo = *mn, hi = *mx;
    const double range = std::max(hi - lo, kMinRange);
    cv::Mat img(kGridRows, kGridCols, CV_8UC1);
    for (int k = 0; k < kGridModules; ++k) {
        double v = (values[k] - lo) / range * 255.0;
        if (!(v >= 0.0)) v = 0.0;  // NaN reads as the lowest level
        img.data[k] = static_cast<uint8_t>(std::min(v, 255.0));
    }
    cv::Mat dummy;
    const double t = cv::threshold(img, dummy, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    return lo + t / 255.0 * range;
}

double gridPercentile(const ValueGrid& values, double p) {
    ValueGrid v = values;
    // A NaN from a broken heatmap sorts last, so the ordering stays a strict weak order.
    std::sort(v.begin(), v.end(), [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
    // Fractional rank among the 256 sorted values, interpolated linearly: p = 30 gives 76.5,
    // halfway between v[76] and v[77]. The clamp keeps both indices inside the array.
    const double pos = std::clamp(p, 0.0, 100.0) / 100.0 * (kGridModules - 1);
    const double f = std::floor(pos), c = std::ceil(pos);
    const size_t fi = static_cast<size_t>(f), ci = static_cast<size_t>(c);
    if (fi == ci) return v[fi];
    return v[fi] + (pos - f) * (v[ci] - v[fi]);
}

CandidateBits thresholdGrid(const ValueGrid& values, double t) {
    CandidateBits b{};
    // Strictly greater, so a value equal to the threshold reads light, and so does a NaN.
    for (int k = 0; k < kGridModules; ++k) b[k] = values[k] > t ? 1 : 0;
    return b;
}

// Replaces the 88 fixed modules by their known colours, which leaves 168 data modules to the
// threshold. As this happens before the duplicate check, two thresholds that differ just in fixed
// modules count as one attempt.
CandidateBits forceCandidateFinder(const CandidateBits& bits) {
    CandidateBits out = bits;
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j)
            if (isFixedPatternModule(i, j)) out[i * kGridCols + j] = fixedPatternDark(i, j) ? 1 : 0;
    return out;
}

dmdecode::BitGrid candidateBitGrid(const CandidateBits& candidate, bool mirrored) {
    dmdecode::BitGrid g(kGridRows, std::vector<bool>(kGridCols, false));
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) g[i][j] = candidate[i * kGridCols + j] != 0;
    // The half turn takes module (i, j) to (7-i, 31-j); the mirrored case takes it to (7-i, j),
    // which equals the same turn followed by a column reversal.
    if (!mirrored) return dmdecode::rotateGrid(g, 2);
    std::reverse(g.begin(), g.end());
    return g;
}

CandidateDecode decodeFeatureGrids(const std::vector<FeatureGrid>& features, const std::vector<double>& percentiles,
                                   const dmdecode::Profile& profile, bool mirrored) {
    CandidateDecode res;
    // Shared by the features, so a bit grid the decoder rejected under one feature is not decoded
    // again under another. On success the reported attempts include the accepted grid.
    std::vector<CandidateBits> tried;
    int count = 0;
    for (const auto& f : features) {
        std::vector<double> thresholds = {gridOtsuThreshold(f.values)};
        for (double p : percentiles) thresholds.push_back(gridPercentile(f.values, p));
        for (double t : thresholds) {
            const CandidateBits cand = forceCandidateFinder(thresholdGrid(f.values, t));
            if (std::find(tried.begin(), tried.end(), cand) != tried.end()) continue;
            tried.push_back(cand);
            ++count;
            dmdecode::BitGrid grid = candidateBitGrid(cand, mirrored);
            dmdecode::forceFinderPattern(grid);
            const dmdecode::DecodeResult r = dmdecode::decodeGrid(grid, profile);
            if (r.ok) {
                res.decoded = true;
                res.outcome.code = r.payload;
                res.outcome.found = true;
                res.outcome.valid = true;
                res.outcome.route = kRoute;
                res.outcome.corrected = r.corrected;
                res.outcome.erasures = r.erasures;
                res.feature = f.name;
                res.threshold = t;
                res.attempts = count;
                return res;
            }
        }
    }
    res.attempts = count;
    return res;
}

CandidateDecode decodeCh0Grid(const float* channel, int rows, int cols, const CropBox& box, const ModuleGrid& grid,
                              const dmdecode::Profile& profile, bool mirrored) {
    const ValueGrid samples = sampleChannelAtModules(channel, rows, cols, box, grid);
    std::vector<FeatureGrid> features = {{"ch0 detrended", detrendQuadratic(samples)}, {"ch0 probability", samples}};
    return decodeFeatureGrids(features, kCh0Percentiles, profile, mirrored);
}

std::vector<FeatureGrid> pixelFeatureGrids(const PixelImages& images, const ModuleGrid& grid) {
    ValueGrid h{}, dark{};
    for (int k = 0; k < kGridModules; ++k) {
        // Grid centres are crop positions while the images start at the region's origin, hence the
        // shift. With g = 60 and b = 140 the high-pass value is 80 and the darkness 195; both grow
        // as the module gets darker.
        const double x = grid[k].x - images.originX, y = grid[k].y - images.originY;
        const double g = sampleBilinearClamped(images.gray, x, y);
        const double b = sampleBilinearClamped(images.blurred, x, y);
        h[k] = b - g;
        dark[k] = 255.0 - g;
    }
    return {{"highpass detrended", detrendQuadratic(h)}, {"highpass darkness", h}, {"pixel darkness", dark}};
}

CandidateDecode decodePixelGrid(const PixelImages& images, const ModuleGrid& grid, const dmdecode::Profile& profile,
                                bool mirrored) {
    if (!images.ready) return CandidateDecode{};
    return decodeFeatureGrids(pixelFeatureGrids(images, grid), kPixelPercentiles, profile, mirrored);
}

}  // namespace tarvel::localizer::rect_relaxed_f
