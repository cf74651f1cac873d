#pragma once
// Reading one 8x32 module-centre grid (candidate orientation): values at the 256 centres, from
// heatmap channel 0 or from the crop's pixels, thresholded at several levels, each distinct bit
// grid handed to the ECC200 decoder until one yields a valid code.

#include "dmdecode/decode_route.h"
#include "dmdecode/profile.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

using ValueGrid = std::array<double, kGridModules>;
using CandidateBits = std::array<uint8_t, kGridModules>;  // 1 = dark

struct FeatureGrid {
    std::string name;  // "ch0 detrended", "ch0 probability", "highpass detrended", ...
    ValueGrid values{};  // grows with the module's darkness
};

struct CandidateDecode {
    bool decoded = false;
    pipeline::ReaderOutcome outcome;  // route "rect_relaxed_f" on success
    std::string feature;
    double threshold = 0.0;
    int attempts = 0;  // distinct bit grids handed to the decoder
};

// `channel` holds rows x cols floats; cells outside it read 0.
CandidateDecode decodeCh0Grid(const float* channel, int rows, int cols, const CropBox& box, const ModuleGrid& grid,
                              const dmdecode::Profile& profile, bool mirrored);
// Not-ready images give an empty result.
CandidateDecode decodePixelGrid(const PixelImages& images, const ModuleGrid& grid, const dmdecode::Profile& profile,
                                bool mirrored);
CandidateDecode decodeFeatureGrids(const std::vector<FeatureGrid>& features, const std::vector<double>& percentiles,
                                   const dmdecode::Profile& profile, bool mirrored);

// "highpass detrended", "highpass darkness", "pixel darkness"; images must be ready.
std::vector<FeatureGrid> pixelFeatureGrids(const PixelImages& images, const ModuleGrid& grid);
ValueGrid sampleChannelAtModules(const float* channel, int rows, int cols, const CropBox& box, const ModuleGrid& grid);
// Removes a quadratic surface over the symbol; a singular fit returns the input.
ValueGrid detrendQuadratic(const ValueGrid& values);
double gridOtsuThreshold(const ValueGrid& values);
double gridPercentile(const ValueGrid& values, double p);
CandidateBits thresholdGrid(const ValueGrid& values, double t);
CandidateBits forceCandidateFinder(const CandidateBits& bits);
// Upright symbol grid: a half turn, or only the rows reversed when mirrored.
dmdecode::BitGrid candidateBitGrid(const CandidateBits& candidate, bool mirrored);

}  // namespace tarvel::localizer::rect_relaxed_f
