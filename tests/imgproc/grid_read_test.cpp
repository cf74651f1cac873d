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

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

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

ReadOutcome readWarp(const cv::Mat& warped, int rOut, int cOut, bool lightOnDark);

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
    return readWarp(warp.image, rOut, cOut, lightOnDark);
}

ReadOutcome readWarp(const cv::Mat& warped, int rOut, int cOut, bool lightOnDark) {
    cv::Mat gray = imgproc::normalizeBackground(imgproc::toGray(warped), kBackgroundSigma);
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
        dmdecode::decodeGrid(bits, rOut == cOut ? dmdecode::squareProfile() : dmdecode::rectProfile());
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

// Pictures written by two other encoders' command-line tools (zint and dmtxwrite, see the
// fixtures' README), read in the turns an aligned crop can show.
TEST(GridReadTest, PicturesFromOtherEncodersDecode) {
    struct Fixture {
        const char* file;
        int rows;
        int cols;
        const char* uin;
    };
    const Fixture fixtures[] = {
        {"zint_14x14_1234567890123456.png", 14, 14, "1234567890123456"},
        {"zint_8x32_6543210987654321.png", 8, 32, "6543210987654321"},
        {"dmtxwrite_14x14_0001112223334445.png", 14, 14, "0001112223334445"},
        {"dmtxwrite_8x32_9988776655443322.png", 8, 32, "9988776655443322"},
    };
    for (const Fixture& f : fixtures) {
        const cv::Mat picture = cv::imread(std::string(TARVEL_FIXTURES_DIR) + "/imgproc/" + f.file, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(picture.empty()) << f.file;
        for (int quarter = 0; quarter < 4; ++quarter) {
            if (f.rows != f.cols && quarter % 2 == 1) continue;
            cv::Mat turned = picture;
            if (quarter > 0) cv::rotate(picture, turned, quarter == 1 ? cv::ROTATE_90_CLOCKWISE : quarter == 2 ? cv::ROTATE_180 : cv::ROTATE_90_COUNTERCLOCKWISE);
            const cv::Rect box = cv::boundingRect(turned < 128);  // the finder and timing edges bound the symbol
            const int rOut = box.height > box.width ? std::max(f.rows, f.cols) : std::min(f.rows, f.cols);
            const int cOut = f.rows * f.cols / rOut;
            const imgproc::Quad q{{box.tl(), {box.x + box.width - 1, box.y}, box.br() - cv::Point(1, 1), {box.x, box.y + box.height - 1}}};
            const imgproc::WarpResult w = imgproc::warpQuad(turned, q, cOut * kModulePx, rOut * kModulePx);
            EXPECT_EQ(readWarp(w.image, rOut, cOut, false).payload, f.uin) << f.file << " quarter " << quarter;
        }
    }
}

}  // namespace
}  // namespace tarvel::pipeline
