#pragma once
// Classic reading of a module grid from a warped symbol image: cell means, local statistics,
// polarity, smoothing, diagnostic renderings and the finder-L contrast probe.

#include "imgproc/quad.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::pipeline {

struct CellGrid {
    int rows = 0;
    int cols = 0;
    std::vector<double> values;  // rows x cols, row-major
};

// Flat byte grid, 1 = set.
struct CellBits {
    int rows = 0;
    int cols = 0;
    std::vector<uint8_t> bits;
};

struct GridSamplingParams {
    int cellPx = 8;           // cell size in pixels
    double centerFrac = 0.6;  // side of the sampled central square, fraction of the cell
    int radius = 2;           // local window (2R + 1)^2 cells
    double madFactor = 2.0;
    double minDelta = 3.0;
    double madFloor = 1.0;
    double confThreshold = 0.6;
    std::string smoothing = "off";  // "majority3x3" enables smoothMajority3x3
};

struct GridSampling {
    int rows = 0;
    int cols = 0;
    CellGrid means;
    CellGrid median;
    CellGrid scale;
    CellGrid deviation;
    CellBits darkBits;
    CellGrid darkConf;
    CellBits lightBits;
    CellGrid lightConf;
    CellBits chosenBits;
    CellGrid chosenConf;
    std::string polarity;
    int darkScore = 0;
    int lightScore = 0;
    bool ok = false;
};

struct QuadBorderContrast {
    bool ok = false;
    int count = 0;
    float lineMean = 0.f;
    float innerMean = 0.f;
    float outerMean = 0.f;
    float contrast = 0.f;
    float pitch = 0.f;
    int polarity = 0;  // -1 dark L, +1 light L, 0 undecided
};

// Mean grey of the central part of every cellPx x cellPx cell (pixels inside the image only).
CellGrid sampleCellMeans(const cv::Mat& gray, int rows, int cols, const GridSamplingParams& params);
// Finder/timing agreement of a 14 x 14 byte grid, 0..56 (0 for other sizes).
int fixedPatternScore14(const CellBits& bits);
// Means, local median/MAD, deviations, dark and light bits. A negative radius, an empty image
// or a wrong image type gives a record with ok false.
GridSampling sampleGridCells(const cv::Mat& gray, int rows, int cols, const GridSamplingParams& params);
GridSampling sampleGrid(const cv::Mat& gray, const GridSamplingParams& params);
// "dark", "light" or, for anything else, the better-scoring polarity (dark on ties).
std::string choosePolarity(GridSampling& sampling, const std::string& requested);
void smoothMajority3x3(CellBits& bits, const CellGrid& conf, const GridSamplingParams& params);

cv::Mat renderCellMeans(const CellGrid& grid, int cellPx);
cv::Mat renderCellBits(const CellBits& bits, int cellPx, bool invert);
cv::Mat renderUnitGrid(const CellGrid& grid, int cellPx);
cv::Mat renderSignedGrid(const CellGrid& grid, int cellPx);

// Contrast of the finder L (corner `orientation`: 0 TL, 1 TR, 2 BR, 3 BL) against the module line
// inside it and the quiet zone outside. Non-finite corners give ok false.
QuadBorderContrast quadCellSamples(const cv::Mat& gray, const imgproc::QuadF& quad, int orientation, int rows,
                                   int cols, float margin);

}  // namespace tarvel::pipeline
