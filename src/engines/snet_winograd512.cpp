// The AVX-512 transforms of the Winograd convolution: sixteen neighbouring tiles per vector, for the
// 48-tile blocks of the AVX-512 product kernel. The same arithmetic as the AVX2 transforms.

#include <immintrin.h>

#include "engines/snet_winograd.h"

namespace tarvel::snet {

namespace {

// One group is one vector, so group k of a block starts at tile k * kLanes; the 48-tile block
// holds three groups.
constexpr int kLanes = kWideLanes;

// B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1]; point i * 4 + j goes to v + (i * 4 + j) * pointStride.
__attribute__((target("avx512f"), always_inline)) inline void transformInput16(const float* e, const float* o,
                                                                              std::size_t rowStride, float* v,
                                                                              std::size_t pointStride) {
    // The row pass computes d B. Lane l is tile t + l, whose four columns start at 2 * (t + l):
    // two neighbouring even values and two neighbouring odd ones. Loading each half at offsets 0
    // and 1 therefore gives all four columns without a shuffle, but reads 17 floats from each half
    // of the row, so that many must be readable.
    __m512 h[4][4];
    for (int r = 0; r < 4; ++r) {
        const float* er = e + r * rowStride;
        const float* orow = o + r * rowStride;
        const __m512 d0 = _mm512_loadu_ps(er), d1 = _mm512_loadu_ps(orow);
        const __m512 d2 = _mm512_loadu_ps(er + 1), d3 = _mm512_loadu_ps(orow + 1);
        h[r][0] = _mm512_sub_ps(d0, d2);
        h[r][1] = _mm512_add_ps(d1, d2);
        h[r][2] = _mm512_sub_ps(d2, d1);
        h[r][3] = _mm512_sub_ps(d1, d3);
    }
    // The column pass applies B^T down the four rows of h, which completes B^T d B.
    for (int j = 0; j < 4; ++j) {
        _mm512_storeu_ps(v + (0 * 4 + j) * pointStride, _mm512_sub_ps(h[0][j], h[2][j]));
        _mm512_storeu_ps(v + (1 * 4 + j) * pointStride, _mm512_add_ps(h[1][j], h[2][j]));
        _mm512_storeu_ps(v + (2 * 4 + j) * pointStride, _mm512_sub_ps(h[2][j], h[1][j]));
        _mm512_storeu_ps(v + (3 * 4 + j) * pointStride, _mm512_sub_ps(h[1][j], h[3][j]));
    }
}

// A^T = [1 1 1 0; 0 1 -1 -1], plus bias and ReLU; rows 0 and 1 of the 2x2 blocks as 32 interleaved
// values each, lanes past `keep` values of a row left unwritten.
__attribute__((target("avx512f"), always_inline)) inline void transformOutput16(const float* x, std::size_t pointStride,
                                                                               __m512 bias, bool relu, float* row0,
                                                                               float* row1, int keep) {
    // The first pass combines the points over i, leaving s0 and s1 as the two output rows, still
    // with four values in j.
    __m512 s0[4], s1[4];
    for (int j = 0; j < 4; ++j) {
        const __m512 x0 = _mm512_loadu_ps(x + (0 * 4 + j) * pointStride);
        const __m512 x1 = _mm512_loadu_ps(x + (1 * 4 + j) * pointStride);
        const __m512 x2 = _mm512_loadu_ps(x + (2 * 4 + j) * pointStride);
        const __m512 x3 = _mm512_loadu_ps(x + (3 * 4 + j) * pointStride);
        const __m512 x12 = _mm512_add_ps(x1, x2);
        s0[j] = _mm512_add_ps(x0, x12);
        s1[j] = _mm512_sub_ps(_mm512_sub_ps(x1, x2), x3);
    }
    const __m512 zero = _mm512_setzero_ps();
    // Indices from 16 up select from the second operand, so low gives a0 b0 a1 b1 up to tile 7 and
    // high continues with tiles 8 to 15.
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    // keep must be at least 1. With keep = 20 the masks are 0xFFFF and 0xF; with keep = 5 they are
    // 0x1F and 0. Full widths are handled apart because a shift by 32 or more would be undefined.
    const __mmask16 keepLow = keep >= kLanes ? 0xFFFF : static_cast<__mmask16>((1u << keep) - 1);
    const __mmask16 keepHigh =
        keep >= 2 * kLanes ? 0xFFFF : keep <= kLanes ? 0 : static_cast<__mmask16>((1u << (keep - kLanes)) - 1);
    const __m512* s[2] = {s0, s1};
    float* rows[2] = {row0, row1};
    for (int r = 0; r < 2; ++r) {
        // row1 is null when an odd output height cuts off the lower half of the last tile row.
        if (!rows[r]) continue;
        const __m512* t = s[r];
        __m512 a = _mm512_add_ps(_mm512_add_ps(t[0], _mm512_add_ps(t[1], t[2])), bias);
        __m512 b = _mm512_add_ps(_mm512_sub_ps(_mm512_sub_ps(t[1], t[2]), t[3]), bias);
        // Max returns its second operand when either is NaN, so a NaN becomes zero here too.
        if (relu) {
            // The masked form: GCC 12's plain _mm512_max_ps reads an undefined vector and warns about it.
            a = _mm512_mask_max_ps(a, 0xFFFF, a, zero);
            b = _mm512_mask_max_ps(b, 0xFFFF, b, zero);
        }
        _mm512_mask_storeu_ps(rows[r], keepLow, _mm512_permutex2var_ps(a, low, b));
        _mm512_mask_storeu_ps(rows[r] + kLanes, keepHigh, _mm512_permutex2var_ps(a, high, b));
    }
}

}  // namespace

// Callers must make sure the CPU has AVX-512F, since the target attribute enables it for this
// function without any run-time check.
__attribute__((target("avx512f"))) void inputGroupsAvx512(const WinogradBlock& b, const float* split, float* v) {
    for (int c = 0; c < b.C; ++c) {
        const float* channel = split + c * b.channelStride;
        for (int k = 0; k < b.groupsPerBlock; ++k) {
            float* dst = v + c * b.blockTiles + k * kLanes;
            if (k >= b.count) {
                // Groups past the last: zeros, multiplied and dropped.
                for (int xi = 0; xi < kPoints; ++xi) _mm512_storeu_ps(dst + xi * b.vPoint, _mm512_setzero_ps());
                continue;
            }
            const int group = b.first + k;
            // With groupsPerRow = 3, group 4 gives ty = 1 and t = 16, so reading starts at split
            // row 2, column 16 of each half. tileRow0 is not added because split already begins
            // there.
            const int ty = group / b.groupsPerRow, t = (group - ty * b.groupsPerRow) * kLanes;
            const float* e = channel + static_cast<std::size_t>(2 * ty) * b.rowStride + t;
            transformInput16(e, e + b.halfWidth, b.rowStride, dst, b.vPoint);
        }
    }
}

__attribute__((target("avx512f"))) void outputGroupsAvx512(const WinogradBlock& b, const float* sums, const float* bias,
                                                          bool relu, float* out) {
    for (int m = 0; m < b.M; ++m) {
        const __m512 bv = _mm512_set1_ps(bias ? bias[m] : 0.0f);
        float* plane = out + static_cast<std::size_t>(m) * b.outRows * b.outCols;
        // Padding groups are skipped, so their sums never reach the output.
        for (int k = 0; k < b.count; ++k) {
            const int group = b.first + k;
            const int row = group / b.groupsPerRow, t = (group - row * b.groupsPerRow) * kLanes;
            // Unlike split, the output planes start at tile row 0, so tileRow0 is added here.
            const int ty = b.tileRow0 + row;
            const int oy = 2 * ty, ox = 2 * t;
            // With outCols = 40 and t = 16, ox is 32 and only 8 of the 32 values are kept, so
            // nothing spills into the next row.
            const int keep = b.outCols - ox < 2 * kLanes ? b.outCols - ox : 2 * kLanes;
            float* row0 = plane + static_cast<std::size_t>(oy) * b.outCols + ox;
            transformOutput16(sums + m * b.blockTiles + k * kLanes, b.xPoint, bv, relu, row0,
                              oy + 1 < b.outRows ? row0 + b.outCols : nullptr, keep);
        }
    }
}

}  // namespace tarvel::snet
