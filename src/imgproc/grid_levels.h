#pragma once
// Orientation and dark/light levels of a grid of cell mean grey levels, from the fixed pattern.

#include "dmdecode/profile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::pipeline {

// Cell mean grey levels, row 0 at the top; dark modules have low values.
using MeanGrid = std::vector<std::vector<double>>;

struct StepStats {
    double mean = 0.0;
    double median = 0.0;
};

struct GridOrientation {
    int32_t angle = 0;  // clockwise degrees (0, 90, 180, 270) that make the grid upright
    double score = -1.0;
    double solidActivity = 0.0;
    double timingActivity = 0.0;
    StepStats leftSteps;
    StepStats bottomSteps;
    StepStats topSteps;
    StepStats rightSteps;
    bool confident = false;
};

struct ModuleLevels {
    double dark = 0.0;
    double light = 0.0;
    double threshold = 0.0;
    std::string method;  // "edge_phase" or "median_fallback"
    bool fromPattern = false;
    int32_t darkCount = 0;
    int32_t lightCount = 0;
};

MeanGrid zeroMeanGrid(int32_t rows, int32_t cols);
std::vector<double> firstColumn(const MeanGrid& grid);
std::vector<double> lastColumn(const MeanGrid& grid);
std::vector<double> firstRow(const MeanGrid& grid);
std::vector<double> lastRow(const MeanGrid& grid);
// Median (mean of the two middle values for even counts), 0 when empty; reorders the vector.
double median(std::vector<double>& values);
double gridMedian(const MeanGrid& grid);
StepStats stepStats(const std::vector<double>& values);
// Clockwise turn by 180, or by 90/270 when allowQuarter; any other request copies.
MeanGrid rotateMeanGrid(const MeanGrid& grid, int32_t angle, bool allowQuarter);
// From the finder corner index (0 TL .. 3 BL) when usable, else from edge step activity.
GridOrientation estimateOrientation(const MeanGrid& grid, bool square, int32_t lCorner);
std::vector<double> darkReferences(const MeanGrid& grid, bool skipAlignment, bool excludeFinder);
std::vector<double> lightReferences(const MeanGrid& grid, bool skipAlignment);
ModuleLevels estimateLevels(const MeanGrid& grid, bool skipAlignment, bool excludeFinder);
// Dark where the value is strictly below the threshold.
dmdecode::BitGrid thresholdMeanGrid(const MeanGrid& grid, double threshold);
bool timingDominates(double solidActivity, double timingActivity);
bool isSixteenDigits(const std::string& text);

}  // namespace tarvel::pipeline
