#pragma once
// The two ECC200 symbol sizes the scanner reads, and the module grids that carry a read symbol.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::dmdecode {

// Where one bit of one codeword lies, in whole-symbol module coordinates (finder rows included).
struct PlacementEntry {
    int32_t row;       // 0 = top row of the symbol
    int32_t col;       // 0 = left column of the symbol
    int32_t codeword;  // 0 .. totalCodewords - 1, data codewords first
    int32_t bit;       // 0 = most significant (value 128) .. 7 = least significant
};

// One symbol size. Entry 8c + b of the placement table is bit b of codeword c.
struct Profile {
    std::string name;  // "14x14" or "8x32"
    int32_t rows;
    int32_t cols;
    int32_t dataCodewords;
    int32_t eccCodewords;
    int32_t totalCodewords;
    const PlacementEntry* placement;
    int32_t placementCount;  // always 8 x totalCodewords
};

// The "14x14" profile: built on the first call (thread-safe), the same object afterwards.
const Profile& squareProfile();
// The "8x32" profile: built on the first call (thread-safe), the same object afterwards.
const Profile& rectProfile();

// Module grid, row 0 at the top, true = dark. Upright when the solid finder L runs along the
// left column and the bottom row. The width is the length of row 0.
using BitGrid = std::vector<std::vector<bool>>;
// Same layout, one probability of "dark" (or a logit) per module.
using ProbGrid = std::vector<std::vector<float>>;

}  // namespace tarvel::dmdecode
