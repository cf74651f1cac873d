#pragma once

// Private to the Winograd convolution (snet_winograd.cpp, snet_winograd512.cpp): one block of tiles
// as the AVX2 and AVX-512 transforms take it.

#include <cstddef>

namespace tarvel::snet {

constexpr int kPoints = 16;     // 4x4 transformed values per tile
constexpr int kWideLanes = 16;  // tiles per AVX-512 vector

// A block is `groupsPerBlock` groups of one vector of neighbouring tiles in one tile row; groups
// run row by row, `groupsPerRow` to a row, counted from tile row tileRow0, and the block holds
// groups first .. first + count - 1 (the rest of it is padding). The image rows from tile row
// tileRow0 on are split into even and odd columns per channel and row: row r of channel c at
// c * channelStride + r * rowStride, its odd columns halfWidth after its even ones. Transformed inputs are [point][c][blockTiles] (vPoint per point), sums [point][m][blockTiles]
// (xPoint per point).
struct WinogradBlock {
    int C, M, outRows, outCols;
    int groupsPerRow, groupsPerBlock, blockTiles, halfWidth;
    int tileRow0, first, count;
    std::size_t rowStride, channelStride, vPoint, xPoint;
};

// B^T d B of every tile of the block.
void inputGroupsAvx512(const WinogradBlock& b, const float* split, float* v);
// A^T X A of every tile of the block, plus bias and ReLU, into the output planes (M, outRows, outCols).
void outputGroupsAvx512(const WinogradBlock& b, const float* sums, const float* bias, bool relu, float* out);

}  // namespace tarvel::snet
