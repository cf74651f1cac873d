// Classic grid reading end to end on rendered libdmtx symbols: warp, background flattening,
// cell means, orientation, levels, threshold, ECC200 decoding.

#include "dmdecode/ecc200.h"
#include "dmdecode/grid_ops.h"
#include "imgproc/grid_levels.h"
#include "imgproc/grid_sampling.h"
#include "imgproc/preprocess.h"
#include "imgproc/quad.h"
#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvel::pipeline {
namespace {

using testkit::DmSize;

constexpr int kModulePx = 8;
constexpr double kBackgroundSigma = 7.0;

// The symbol's corners in the order they appear in the image (top-left first), so that the warp
// keeps the picture's turn and the reader has to find the orientation itself.
imgproc::QuadF imageOrderQuad(const imgproc::QuadF& q) {
    int first = 0;
    for (int i = 1; i < 4; ++i)
        if (q.pts[i].x + q.pts[i].y < q.pts[first].x + q.pts[first].y) first = i;
    imgproc::QuadF out;
    for (int i = 0; i < 4; ++i) out.pts[i] = q.pts[(first + i) % 4];
    return out;
}

// Shrinks the outer quad so that its corners land on the centres of the corner output pixels
// of a w x h warp (each side is `modules` long).
imgproc::QuadF insetForWarp(const imgproc::QuadF& q, int rowsOut, int colsOut) {
    const double fx = 0.5 / (colsOut * kModulePx), fy = 0.5 / (rowsOut * kModulePx);
    auto bilinear = [&](double u, double v) {
        return (1 - u) * (1 - v) * q.pts[0] + u * (1 - v) * q.pts[1] + u * v * q.pts[2] + (1 - u) * v * q.pts[3];
    };
    imgproc::QuadF out;
    out.pts[0] = bilinear(fx, fy);
    out.pts[1] = bilinear(1 - fx, fy);
    out.pts[2] = bilinear(1 - fx, 1 - fy);
    out.pts[3] = bilinear(fx, 1 - fy);
    return out;
}

struct ReadOutcome {
    std::string payload;
    int angle = -1;
    std::string method;
};

// An aligned crop shows an 8x32 symbol lying long side horizontal, either upright or upside
// down; a square symbol may come in any quarter turn.
imgproc::QuadF alignedQuad(const imgproc::QuadF& q, bool square, int quarter) {
    if (square) return imageOrderQuad(q);
    imgproc::QuadF out = q;
    if (quarter >= 2)
        for (int i = 0; i < 4; ++i) out.pts[i] = q.pts[(i + 2) % 4];
    return out;
}

ReadOutcome readRendering(const testkit::RenderedSymbol& img, int rows, int cols, bool lightOnDark, int quarter) {
    const imgproc::QuadF q = alignedQuad(img.quad, rows == cols, quarter);
    const int rOut = rows;
    const int cOut = cols;
    const imgproc::WarpResult warp = imgproc::warpQuadF(img.image, insetForWarp(q, rOut, cOut), cOut * kModulePx, rOut * kModulePx);
    cv::Mat gray = imgproc::normalizeBackground(imgproc::toGray(warp.image), kBackgroundSigma);
    if (lightOnDark) gray = imgproc::invertImage(gray);
    GridSamplingParams params;
    const CellGrid means = sampleCellMeans(gray, rOut, cOut, params);
    MeanGrid grid = zeroMeanGrid(rOut, cOut);
    for (int r = 0; r < rOut; ++r)
        for (int c = 0; c < cOut; ++c) grid[static_cast<size_t>(r)][static_cast<size_t>(c)] = means.values[static_cast<size_t>(r * cOut + c)];
    const bool square = rOut == cOut;
    const GridOrientation o = estimateOrientation(grid, square, -1);
    const MeanGrid upright = rotateMeanGrid(grid, o.angle, square);
    const ModuleLevels levels = estimateLevels(upright, square, false);
    const dmdecode::BitGrid bits = thresholdMeanGrid(upright, levels.threshold);
    const dmdecode::DecodeResult r =
        dmdecode::decodeGrid(bits, rows == cols ? dmdecode::squareProfile() : dmdecode::rectProfile());
    return {r.ok ? r.payload : std::string(), o.angle, levels.method};
}

struct Scene {
    const char* name;
    double rotation;
    double jitter;
    double blur;
    double noise;
};

TEST(GridReadTest, WarpedBlurredNoisyRenderingsDecode) {
    const Scene scenes[] = {
        {"clean", 0, 0, 0, 0},
        {"tilted", 7, 0, 0.8, 3},
        {"perspective", -4, 5, 1.2, 6},
        {"heavy", 12, 6, 1.6, 10},
    };
    int reads = 0;
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        for (const Scene& s : scenes) {
            for (int quarter = 0; quarter < 4; ++quarter) {
                for (bool lightOnDark : {false, true}) {
                    const uint32_t seed = static_cast<uint32_t>(reads + 1);
                    const std::string uin = testkit::randomUin(700 + seed);
                    const testkit::DmSymbol sym = testkit::encodeDm(uin, size);
                    testkit::RenderOptions opt;
                    opt.modulePx = kModulePx;
                    opt.rotationDeg = s.rotation + 90.0 * quarter;
                    opt.cornerJitterPx = s.jitter;
                    opt.blurSigma = s.blur;
                    opt.noiseSigma = s.noise;
                    opt.lightOnDark = lightOnDark;
                    opt.seed = seed;
                    const testkit::RenderedSymbol img = testkit::renderDm(sym, opt);
                    const ReadOutcome out = readRendering(img, sym.rows, sym.cols, lightOnDark, quarter);
                    EXPECT_EQ(out.payload, uin) << (size == DmSize::Square14x14 ? "14x14 " : "8x32 ") << s.name << " quarter "
                                                << quarter << (lightOnDark ? " light-on-dark" : " dark-on-light") << " angle "
                                                << out.angle << " " << out.method;
                    ++reads;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvel::pipeline
