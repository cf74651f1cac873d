#pragma once
// Test symbols from an independent encoder (libdmtx) and their synthetic renderings.
//
//   DmSymbol sym = encodeDm("0123456789012345", DmSize::Square14x14);
//   dmdecode::BitGrid g = sym.toBitGrid();                 // upright, finder L left + bottom
//   RenderOptions o; o.modulePx = 8; o.rotationDeg = 90; o.blurSigma = 1.0;
//   RenderedSymbol img = renderDm(sym, o);                  // grey picture + true geometry
//
// Geometry convention ("module space"): x = column, y = row of the upright symbol, the symbol's
// outer top-left corner at (0, 0), module (r, c) covering [c, c+1) x [r, r+1), so its centre is
// (c + 0.5, r + 0.5) and the outer bottom-right corner is (cols, rows). Image pixels follow
// OpenCV (pixel (x, y) has its centre at integer coordinates). `RenderedSymbol::homography`
// maps module space to image pixels. Without rotation and jitter the symbol is pixel-aligned:
// its outer corners lie on pixel borders (k - 0.5), so module (r, c) covers exactly the pixels
// x = x0 + c * modulePx .. x0 + (c + 1) * modulePx - 1 with x0 = quad.pts[0].x + 0.5.

#include "dmdecode/profile.h"
#include "imgproc/quad.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::testkit {

enum class DmSize { Square14x14, Rect8x32 };

// One encoded symbol: the whole module matrix (finder and timing border included).
struct DmSymbol {
    int rows = 0;
    int cols = 0;
    std::vector<bool> modules;       // rows x cols, row-major, row 0 at the top, true = dark
    std::vector<uint8_t> codewords;  // the encoder's codeword block (data, then check codewords)

    bool at(int r, int c) const { return modules[static_cast<size_t>(r * cols + c)]; }
    // The matrix as the decoder's grid type (upright).
    dmdecode::BitGrid toBitGrid() const;
};

// Encodes `text` (ASCII scheme) with libdmtx into the requested size. Throws std::runtime_error
// when libdmtx fails (for example, the text does not fit).
DmSymbol encodeDm(const std::string& text, DmSize size);

// A random 16-digit UIN from the seed (deterministic).
std::string randomUin(uint32_t seed);

struct RenderOptions {
    double modulePx = 8.0;      // module pitch in pixels before perspective jitter
    int quietModules = 2;       // light (background) modules around the symbol
    double rotationDeg = 0.0;   // clockwise in the image (y down) about the symbol centre
    double cornerJitterPx = 0.0;  // each outer corner moved by up to this many pixels (perspective)
    double blurSigma = 0.0;     // Gaussian blur after rendering, pixels; 0 = none
    double noiseSigma = 0.0;    // additive Gaussian noise, grey levels; 0 = none
    bool lightOnDark = false;   // false: dark modules on light ground; true: light modules on dark ground
    int darkLevel = 30;         // grey level of dark ink
    int lightLevel = 220;       // grey level of the ground
    int marginPx = 8;           // extra background beyond the rotated quiet zone's bounding box
    int supersample = 4;        // sub-pixel samples per axis (anti-aliasing)
    uint32_t seed = 1;          // jitter and noise
};

struct RenderedSymbol {
    cv::Mat image;                          // CV_8UC1
    cv::Mat homography;                     // 3 x 3 CV_64F, module space -> image pixels
    imgproc::QuadF quad;                    // outer corners of the upright symbol: TL, TR, BR, BL (image px)
    std::vector<cv::Point2f> moduleCentres;  // rows x cols, row-major, image pixels
};

RenderedSymbol renderDm(const DmSymbol& sym, const RenderOptions& opt);

// Image point of a module-space point under the rendering's homography.
cv::Point2f toImage(const RenderedSymbol& rendered, cv::Point2f moduleSpace);

// The quad to hand to a warp of w x h pixels so that output pixel (x, y) shows module-space point
// ((x + 0.5) * cols / w, (y + 0.5) * rows / h): the four corners are the centres of the corner
// output pixels mapped into the image.
imgproc::QuadF warpQuadFor(const RenderedSymbol& rendered, int rows, int cols, int w, int h);

}  // namespace tarvel::testkit
