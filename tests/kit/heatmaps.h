#pragma once
// Synthetic constellation heatmaps of a known symbol, the way the constellation model is meant to
// answer: channel 0 one soft peak per dark module centre, channel 1 the two solid finder sides,
// channel 2 the two alternating timing sides, at stride 2 of the aligned crop.
//
//   DmSymbol sym = encodeDm(randomUin(7), DmSize::Square14x14);
//   cv::Matx33d H = placeSymbol(sym.rows, sym.cols, {38, 38}, 4.75, 20.0);   // module space -> cells
//   HeatmapSpec spec; spec.width = spec.height = 76; spec.missingPeaks = 5;
//   SyntheticHeatmap hm = buildHeatmap(sym, H, spec);
//   auto peaks = localizer::extractPeaks(hm.heatmap, 0, 0.3f, false);
//
// Module space as in dm_symbols.h: x = column, y = row of the upright symbol, outer corners (0, 0)
// and (cols, rows), module (r, c) centred at (c + 0.5, r + 0.5). The finder L runs along the left
// column and the bottom row; its corner is the outer bottom-left corner (0, rows).

#include "engines/heatmap.h"
#include "kit/dm_symbols.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tarvel::testkit {

// Which side of the upright symbol.
enum class SymbolSide { None, Top, Right, Bottom, Left };

struct HeatmapSpec {
    int width = 76;             // cells
    int height = 76;
    int bandTop = 0;            // rows outside [bandTop, bandBottom) stay 0 (the rect field's band)
    int bandBottom = -1;        // -1: the whole height
    int channels = 3;           // 1 gives channel 0 only
    double peakSigma = 0.22;    // Gaussian sigma of a module peak, in module pitches
    double peakHeight = 0.95;   // below 1: no flat tops
    double lineSigma = 0.3;     // sigma of the finder and timing blobs, in module pitches
    double lineHeight = 0.9;
    double timingLightShare = 0.5;  // light timing modules drawn at this share of lineHeight (0: not at all)
    int missingPeaks = 0;       // dark modules dropped at random from channel 0
    SymbolSide dropSide = SymbolSide::None;  // every channel-0 peak of this side dropped
    int extraPeaks = 0;         // spurious channel-0 peaks, at least one pitch from every true one
    double extraHeight = 0.8;
    bool extrasInside = false;  // spurious peaks inside the symbol only; false: outside it only
    std::vector<cv::Point2d> extraAt;  // further spurious peaks at these module-space points
    uint32_t seed = 1;
};

struct SyntheticHeatmap {
    localizer::Heatmap heatmap;
    cv::Matx33d moduleToCell;           // module space -> heatmap cells
    std::array<cv::Point2f, 4> outline;  // outer corners in cells: TL, TR, BR, BL of the upright symbol
    std::vector<cv::Point2f> darkCentres;  // centres (cells) of the dark modules drawn into channel 0
    std::vector<cv::Point2f> extras;       // spurious peaks (cells)
    double pitch = 0.0;                    // mean module pitch in cells at the symbol centre
    int rows = 0;
    int cols = 0;
};

// Module space -> cells: a symbol of `pitch` cells per module centred at `centre`, turned
// clockwise on the image by `rotationDeg`, each outer corner then moved by up to `cornerJitter`
// cells (perspective).
cv::Matx33d placeSymbol(int rows, int cols, cv::Point2d centre, double pitch, double rotationDeg,
                        double cornerJitter = 0.0, uint32_t seed = 1);

// Module space -> cells for a rendered crop: cell = (pixel - offsetPx) / stride. The line
// registration maps cell c to pixel 2c (offset 0), the relaxed rectangle decoder to 2c + 1
// (offset 1).
cv::Matx33d cellsFromRendering(const RenderedSymbol& rendered, double stride = 2.0, double offsetPx = 0.0);

SyntheticHeatmap buildHeatmap(const DmSymbol& symbol, const cv::Matx33d& moduleToCell, const HeatmapSpec& spec);

// Point of module space mapped through a homography.
cv::Point2f mapModulePoint(const cv::Matx33d& H, cv::Point2d p);

}  // namespace tarvel::testkit
