/*
 * Turns text into a grid of modules with libdmtx and draws that grid as a grey image whose
 * geometry is known exactly. Encoding yields a symbol with its solid finder row at the bottom;
 * rendering maps module space (x is the column, y the row, one unit per module) to pixels through
 * a homography. That same homography is returned with the image and gives the corners, the module
 * centres and the results of the point and quad helpers, so expected positions agree with the
 * drawn pixels. Blur and noise are added afterwards and move nothing.
 */
#include "kit/dm_symbols.h"

#include <dmtx.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

namespace tarvel::testkit {
namespace {

constexpr int kUinDigits = 16;

struct EncodeDeleter {
    void operator()(DmtxEncode* enc) const { dmtxEncodeDestroy(&enc); }
};

// Anything but Square14x14 becomes 8x32, and encodeDm picks its rows and columns by the same test,
// so these choices must change together.
int sizeRequest(DmSize size) { return size == DmSize::Square14x14 ? DmtxSymbol14x14 : DmtxSymbol8x32; }

}  // namespace

dmdecode::BitGrid DmSymbol::toBitGrid() const {
    dmdecode::BitGrid g(static_cast<size_t>(rows), std::vector<bool>(static_cast<size_t>(cols)));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) g[static_cast<size_t>(r)][static_cast<size_t>(c)] = at(r, c);
    return g;
}

DmSymbol encodeDm(const std::string& text, DmSize size) {
    // Owns the encoder on the throwing paths too; its image and message belong to it, so encodeDm
    // copies what it needs before returning.
    std::unique_ptr<DmtxEncode, EncodeDeleter> enc(dmtxEncodeCreate());
    if (!enc) throw std::runtime_error("encodeDm: dmtxEncodeCreate failed");
    dmtxEncodeSetProp(enc.get(), DmtxPropScheme, DmtxSchemeAscii);
    dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, sizeRequest(size));
    // One pixel per module and no margin make the picture exactly as large as the symbol, so each
    // pixel read below is one module. The size check further down guards this.
    dmtxEncodeSetProp(enc.get(), DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(enc.get(), DmtxPropMarginSize, 0);
    std::vector<unsigned char> data(text.begin(), text.end());
    if (dmtxEncodeDataMatrix(enc.get(), static_cast<int>(data.size()), data.data()) != DmtxPass)
        throw std::runtime_error("encodeDm: libdmtx could not encode '" + text + "'");

    DmSymbol sym;
    sym.rows = size == DmSize::Square14x14 ? 14 : 8;
    sym.cols = size == DmSize::Square14x14 ? 14 : 32;
    DmtxImage* img = enc->image;
    if (img == nullptr || img->width != sym.cols || img->height != sym.rows)
        throw std::runtime_error("encodeDm: unexpected libdmtx image size");
    sym.modules.assign(static_cast<size_t>(sym.rows * sym.cols), false);
    for (int y = 0; y < sym.rows; ++y) {
        for (int x = 0; x < sym.cols; ++x) {
            // Starts light, so a pixel value that is not filled in counts as a light module.
            int v = 255;
            dmtxImageGetPixelValue(img, x, y, 0, &v);
            sym.modules[static_cast<size_t>(y * sym.cols + x)] = v < 128;
        }
    }
    // libdmtx may store its picture bottom-up: make the solid finder row the bottom one.
    auto rowSolid = [&](int r) {
        for (int c = 0; c < sym.cols; ++c)
            if (!sym.at(r, c)) return false;
        return true;
    };
    // The edge opposite the solid finder row alternates dark and light, which tells the two
    // orientations apart. The flip swaps rows, 0 with 13 in a 14-row symbol, and leaves columns
    // alone.
    if (rowSolid(0) && !rowSolid(sym.rows - 1)) {
        std::vector<bool> flipped(sym.modules.size());
        for (int r = 0; r < sym.rows; ++r)
            for (int c = 0; c < sym.cols; ++c)
                flipped[static_cast<size_t>(r * sym.cols + c)] = sym.at(sym.rows - 1 - r, c);
        sym.modules.swap(flipped);
    }
    if (enc->message != nullptr && enc->message->code != nullptr)
        sym.codewords.assign(enc->message->code, enc->message->code + enc->message->codeSize);
    return sym;
}

// The same seed gives the same 16 digits, leading zeros included, but only within one standard
// library: the standard fixes the output of mt19937, not that of uniform_int_distribution.
std::string randomUin(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> digit(0, 9);
    std::string s;
    for (int i = 0; i < kUinDigits; ++i) s.push_back(static_cast<char>('0' + digit(rng)));
    return s;
}

RenderedSymbol renderDm(const DmSymbol& sym, const RenderOptions& opt) {
    if (sym.rows <= 0 || sym.cols <= 0 || opt.modulePx <= 0.0) throw std::invalid_argument("renderDm: empty symbol or pitch");
    std::mt19937 rng(opt.seed);
    std::uniform_real_distribution<double> jitter(-opt.cornerJitterPx, opt.cornerJitterPx);

    // Outer symbol corners in module space, then placed in the image: scaled, rotated about the
    // centre, jittered.
    const cv::Point2d moduleCorners[4] = {{0, 0}, {double(sym.cols), 0}, {double(sym.cols), double(sym.rows)}, {0, double(sym.rows)}};
    const double a = opt.rotationDeg * CV_PI / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    const cv::Point2d centre(sym.cols * 0.5, sym.rows * 0.5);
    // Puts the symbol's centre at the origin, so coordinates are negative until the shift below.
    // As image y points down, a positive angle turns the symbol clockwise.
    auto place = [&](cv::Point2d m) {
        const cv::Point2d d = (m - centre) * opt.modulePx;
        return cv::Point2d(d.x * ca - d.y * sa, d.x * sa + d.y * ca);
    };
    std::vector<cv::Point2f> src(4), dst(4);
    for (int i = 0; i < 4; ++i) {
        src[i] = cv::Point2f(float(moduleCorners[i].x), float(moduleCorners[i].y));
        const cv::Point2d p = place(moduleCorners[i]);
        // Each corner moves on its own, which bends the rectangle into a general quad and makes H
        // a true perspective map.
        const double jx = opt.cornerJitterPx > 0 ? jitter(rng) : 0.0;
        const double jy = opt.cornerJitterPx > 0 ? jitter(rng) : 0.0;
        dst[i] = cv::Point2f(float(p.x + jx), float(p.y + jy));
    }
    cv::Mat H = cv::getPerspectiveTransform(src, dst);

    // Canvas: bounding box of the quiet-zone outline plus a margin.
    const double q = opt.quietModules;
    std::vector<cv::Point2f> outer = {{float(-q), float(-q)}, {float(sym.cols + q), float(-q)},
                                      {float(sym.cols + q), float(sym.rows + q)}, {float(-q), float(sym.rows + q)}};
    std::vector<cv::Point2f> outerImg;
    cv::perspectiveTransform(outer, outerImg, H);
    float minX = outerImg[0].x, maxX = minX, minY = outerImg[0].y, maxY = minY;
    for (const auto& p : outerImg) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    // Whole-pixel shift minus half a pixel: an unrotated symbol's module edges then fall on pixel
    // borders and every module covers whole pixels.
    const double shiftX = opt.marginPx - std::floor(minX) - 0.5;
    const double shiftY = opt.marginPx - std::floor(minY) - 0.5;
    cv::Mat T = (cv::Mat_<double>(3, 3) << 1, 0, shiftX, 0, 1, shiftY, 0, 0, 1);
    // T goes on the left so that it acts after H. Everything later uses this shifted H, both for
    // drawing and for the returned geometry.
    H = T * H;
    const int width = static_cast<int>(std::ceil(maxX) - std::floor(minX)) + 2 * opt.marginPx + 1;
    const int height = static_cast<int>(std::ceil(maxY) - std::floor(minY)) + 2 * opt.marginPx + 1;

    const int ink = opt.lightOnDark ? opt.lightLevel : opt.darkLevel;
    const int ground = opt.lightOnDark ? opt.darkLevel : opt.lightLevel;
    const int ss = std::max(1, opt.supersample);
    // Drawing runs backwards, from pixel to module, so no pixel is left unfilled under rotation or
    // perspective.
    const cv::Mat Hinv = H.inv();
    const double* h = Hinv.ptr<double>();
    cv::Mat image(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int inkCount = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    // Spreads the samples evenly over the pixel's own square: with ss = 2 they
                    // fall at x - 0.25 and x + 0.25.
                    const double px = x - 0.5 + (sx + 0.5) / ss;
                    const double py = y - 0.5 + (sy + 0.5) / ss;
                    const double w = h[6] * px + h[7] * py + h[8];
                    const double u = (h[0] * px + h[1] * py + h[2]) / w;
                    const double v = (h[3] * px + h[4] * py + h[5]) / w;
                    // Must come before the casts, which round towards zero and would put -0.3 into
                    // module 0. Samples outside the symbol count as ground, which forms the quiet
                    // zone and margin.
                    if (u < 0 || v < 0 || u >= sym.cols || v >= sym.rows) continue;
                    if (sym.at(static_cast<int>(v), static_cast<int>(u))) ++inkCount;
                }
            }
            // Share of samples on ink: 4 of 16 gives 0.25, so ink 50 on ground 185 becomes 151.
            const double f = double(inkCount) / (ss * ss);
            image.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(ground + f * (ink - ground));
        }
    }
    if (opt.blurSigma > 0) cv::GaussianBlur(image, image, cv::Size(0, 0), opt.blurSigma);
    if (opt.noiseSigma > 0) {
        cv::Mat noise(image.size(), CV_32F);
        // A generator separate from the jitter's, so turning jitter on or off does not shift the
        // noise sequence.
        cv::RNG cvRng(opt.seed * 7919u + 1u);
        cvRng.fill(noise, cv::RNG::NORMAL, 0.0, opt.noiseSigma);
        cv::Mat f;
        image.convertTo(f, CV_32F);
        f += noise;
        f.convertTo(image, CV_8U);
    }

    RenderedSymbol out;
    out.image = image;
    out.homography = H;
    std::vector<cv::Point2f> cornersImg;
    cv::perspectiveTransform(src, cornersImg, H);
    for (int i = 0; i < 4; ++i) out.quad.pts[i] = cornersImg[static_cast<size_t>(i)];
    std::vector<cv::Point2f> centres;
    // Row by row, so module (r, c) is at index r * cols + c: in a 14-column symbol, row 2, column
    // 3 is entry 31, centred on (3.5, 2.5).
    for (int r = 0; r < sym.rows; ++r)
        for (int c = 0; c < sym.cols; ++c) centres.emplace_back(c + 0.5f, r + 0.5f);
    cv::perspectiveTransform(centres, out.moduleCentres, H);
    return out;
}

cv::Point2f toImage(const RenderedSymbol& rendered, cv::Point2f moduleSpace) {
    std::vector<cv::Point2f> in{moduleSpace}, out;
    cv::perspectiveTransform(in, out, rendered.homography);
    return out[0];
}

// Finds where the corner pixels of a w by h picture, stretched over rows by cols modules, lie in
// the rendered image. The points are pixel centres, not outer edges: 14 columns over 140 pixels
// run from 0.05 to 13.95. The order is top left, top right, bottom right, bottom left; w and h
// must not be zero.
imgproc::QuadF warpQuadFor(const RenderedSymbol& rendered, int rows, int cols, int w, int h) {
    const float fx = float(cols) / float(w);
    const float fy = float(rows) / float(h);
    imgproc::QuadF q;
    q.pts[0] = toImage(rendered, {0.5f * fx, 0.5f * fy});
    q.pts[1] = toImage(rendered, {(w - 0.5f) * fx, 0.5f * fy});
    q.pts[2] = toImage(rendered, {(w - 0.5f) * fx, (h - 0.5f) * fy});
    q.pts[3] = toImage(rendered, {0.5f * fx, (h - 0.5f) * fy});
    return q;
}

}  // namespace tarvel::testkit
