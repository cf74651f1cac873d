#include "dmdecode/profile.h"

#include <vector>

namespace tarvel::dmdecode {
namespace {

constexpr int kBitsPerCodeword = 8;
constexpr int kSquareDataRegion = 12;  // 14x14: one 12 x 12 data region
constexpr int kRectRegionCols = 14;    // 8x32: two 6 x 14 data regions side by side
constexpr int kRectMappingRows = 6;

// ECC200 module placement (the "utah" walk with its four corner shapes) over an nrow x ncol
// mapping matrix. Each cell receives 8 x codeword + bit (codeword from 0, bit 0 = most
// significant), or -1 when no codeword lands on it.
class Placement {
public:
    Placement(int nrow, int ncol) : nrow_(nrow), ncol_(ncol), cells_(static_cast<size_t>(nrow * ncol), -1) {}

    void run() {
        int chr = 0;
        int row = 4;
        int col = 0;
        do {
            if (row == nrow_ && col == 0) corner1(chr++);
            if (row == nrow_ - 2 && col == 0 && ncol_ % 4 != 0) corner2(chr++);
            if (row == nrow_ - 2 && col == 0 && ncol_ % 8 == 4) corner3(chr++);
            if (row == nrow_ + 4 && col == 2 && ncol_ % 8 == 0) corner4(chr++);
            // Sweep up and to the right.
            do {
                if (row < nrow_ && col >= 0 && !filled(row, col)) utah(row, col, chr++);
                row -= 2;
                col += 2;
            } while (row >= 0 && col < ncol_);
            row += 1;
            col += 3;
            // Sweep down and to the left.
            do {
                if (row >= 0 && col < ncol_ && !filled(row, col)) utah(row, col, chr++);
                row += 2;
                col -= 2;
            } while (row < nrow_ && col >= 0);
            row += 3;
            col += 1;
        } while (row < nrow_ || col < ncol_);
        codewords_ = chr;
    }

    int codewords() const { return codewords_; }
    int cell(int row, int col) const { return cells_[static_cast<size_t>(row * ncol_ + col)]; }

private:
    bool filled(int row, int col) const { return cell(row, col) >= 0; }

    // `bit` counts from 1 (most significant) as in the walk's published form.
    void module(int row, int col, int chr, int bit) {
        if (row < 0) {
            row += nrow_;
            col += 4 - ((nrow_ + 4) % 8);
        }
        if (col < 0) {
            col += ncol_;
            row += 4 - ((ncol_ + 4) % 8);
        }
        cells_[static_cast<size_t>(row * ncol_ + col)] = chr * kBitsPerCodeword + (bit - 1);
    }

    void utah(int row, int col, int chr) {
        module(row - 2, col - 2, chr, 1);
        module(row - 2, col - 1, chr, 2);
        module(row - 1, col - 2, chr, 3);
        module(row - 1, col - 1, chr, 4);
        module(row - 1, col, chr, 5);
        module(row, col - 2, chr, 6);
        module(row, col - 1, chr, 7);
        module(row, col, chr, 8);
    }

    void corner1(int chr) {
        module(nrow_ - 1, 0, chr, 1);
        module(nrow_ - 1, 1, chr, 2);
        module(nrow_ - 1, 2, chr, 3);
        module(0, ncol_ - 2, chr, 4);
        module(0, ncol_ - 1, chr, 5);
        module(1, ncol_ - 1, chr, 6);
        module(2, ncol_ - 1, chr, 7);
        module(3, ncol_ - 1, chr, 8);
    }

    void corner2(int chr) {
        module(nrow_ - 3, 0, chr, 1);
        module(nrow_ - 2, 0, chr, 2);
        module(nrow_ - 1, 0, chr, 3);
        module(0, ncol_ - 4, chr, 4);
        module(0, ncol_ - 3, chr, 5);
        module(0, ncol_ - 2, chr, 6);
        module(0, ncol_ - 1, chr, 7);
        module(1, ncol_ - 1, chr, 8);
    }

    void corner3(int chr) {
        module(nrow_ - 3, 0, chr, 1);
        module(nrow_ - 2, 0, chr, 2);
        module(nrow_ - 1, 0, chr, 3);
        module(0, ncol_ - 2, chr, 4);
        module(0, ncol_ - 1, chr, 5);
        module(1, ncol_ - 1, chr, 6);
        module(2, ncol_ - 1, chr, 7);
        module(3, ncol_ - 1, chr, 8);
    }

    void corner4(int chr) {
        module(nrow_ - 1, 0, chr, 1);
        module(nrow_ - 1, ncol_ - 1, chr, 2);
        module(0, ncol_ - 3, chr, 3);
        module(0, ncol_ - 2, chr, 4);
        module(0, ncol_ - 1, chr, 5);
        module(1, ncol_ - 3, chr, 6);
        module(1, ncol_ - 2, chr, 7);
        module(1, ncol_ - 1, chr, 8);
    }

    int nrow_;
    int ncol_;
    std::vector<int> cells_;
    int codewords_ = 0;
};

// Runs the placement over the mapping matrix and converts every cell to whole-symbol
// coordinates, ordered by codeword then bit. `regionCols` is the width of one data region;
// each region boundary adds the two fixed-pattern columns between regions.
std::vector<PlacementEntry> buildTable(int mapRows, int mapCols, int regionCols, int totalCodewords) {
    Placement p(mapRows, mapCols);
    p.run();
    std::vector<PlacementEntry> table(static_cast<size_t>(totalCodewords * kBitsPerCodeword));
    for (int r = 0; r < mapRows; ++r) {
        for (int c = 0; c < mapCols; ++c) {
            const int v = p.cell(r, c);
            if (v < 0 || v >= static_cast<int>(table.size())) continue;
            PlacementEntry& e = table[static_cast<size_t>(v)];
            e.row = r + 1;
            e.col = c + 1 + 2 * (c / regionCols);
            e.codeword = v / kBitsPerCodeword;
            e.bit = v % kBitsPerCodeword;
        }
    }
    return table;
}

}  // namespace

const Profile& squareProfile() {
    static const std::vector<PlacementEntry> table = buildTable(kSquareDataRegion, kSquareDataRegion, kSquareDataRegion, 18);
    static const Profile profile{"14x14", 14, 14, 8, 10, 18, table.data(), static_cast<int32_t>(table.size())};
    return profile;
}

const Profile& rectProfile() {
    static const std::vector<PlacementEntry> table = buildTable(kRectMappingRows, 2 * kRectRegionCols, kRectRegionCols, 21);
    static const Profile profile{"8x32", 8, 32, 10, 11, 21, table.data(), static_cast<int32_t>(table.size())};
    return profile;
}

}  // namespace tarvel::dmdecode
