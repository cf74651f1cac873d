#pragma once

#include <cstdint>
#include <vector>

namespace tarvel::localizer {

// Constellation heatmaps of one aligned frame: channel c, row y, column x is
// data[(c * height + y) * width + x]. Cell (x, y) covers frame pixels from (2x, 2y).
struct Heatmap {
    std::int32_t channels = 0;
    std::int32_t height = 0;
    std::int32_t width = 0;
    std::vector<float> data;
};

}  // namespace tarvel::localizer
