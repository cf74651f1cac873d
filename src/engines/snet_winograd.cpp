// Winograd F(2x2, 3x3) convolution of the snet engine (AVX2+FMA): each 2x2 block of outputs comes
// from a 4x4 block of inputs with 16 products per channel pair instead of 36. The 16 transformed
// planes are matrix products over the channels. Eight neighbouring tiles share one vector in every
// transform, and the tiles are taken one product step at a time (24 or 48), so that a block's transformed inputs and sums
// stay in the first-level cache between the three passes.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>

#include "engines/snet_buffers.h"
#include "engines/snet_conv.h"
#include "engines/snet_winograd.h"

namespace tarvel::snet {

namespace {


// U = G g G^T for one 3x3 kernel g, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1].
void transformKernel(const float* g, float* u) {
    float t[4][3];  // G g
    for (int j = 0; j < 3; ++j) {
        const float a = g[j], b = g[3 + j], c = g[6 + j];
        t[0][j] = a;
        t[1][j] = 0.5f * (a + b + c);
        t[2][j] = 0.5f * (a - b + c);
        t[3][j] = c;
    }
    for (int i = 0; i < 4; ++i) {
        const float a = t[i][0], b = t[i][1], c = t[i][2];
        u[i * 4 + 0] = a;
        u[i * 4 + 1] = 0.5f * (a + b + c);
        u[i * 4 + 2] = 0.5f * (a - b + c);
        u[i * 4 + 3] = c;
    }
}

}  // namespace

std::vector<float> winogradWeights(const float* weights, int M, int C) {
    // Point-major: point xi holds the M x C matrix U[xi][m][c], packed in blocks of four rows, then
    // the same rows unpacked for the channels past the last whole block.
    const std::size_t matrix = static_cast<std::size_t>(M) * C;
    const std::size_t packedRows = static_cast<std::size_t>(M / 4) * 4 * C;
    std::vector<float> u(matrix * kPoints);
    for (int m = 0; m < M; ++m)
        for (int c = 0; c < C; ++c) {
            float t[kPoints];
            transformKernel(weights + (static_cast<std::size_t>(m) * C + c) * 9, t);
            for (int xi = 0; xi < kPoints; ++xi) u[xi * matrix + static_cast<std::size_t>(m) * C + c] = t[xi];
        }
    std::vector<float> out(kPoints * (matrix + packedRows));
    for (int xi = 0; xi < kPoints; ++xi) {
        const float* plain = u.data() + xi * matrix;
        float* dst = out.data() + xi * (matrix + packedRows);
        const std::vector<float> packed = packWeights(plain, M, C);
        std::copy(packed.begin(), packed.end(), dst);
        std::copy_n(plain, matrix, dst + packedRows);
    }
    return out;
}

namespace {

constexpr int kLanes = 8;

// Input transform of eight tiles from four deinterleaved rows `rowStride` apart: the even columns
// from e, the odd ones from o, tile j's inputs at columns 2j..2j+3. B^T d B with
// B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1]; point i * 4 + j goes to v + (i * 4 + j) * pointStride.
__attribute__((target("avx2,fma"), always_inline)) inline void transformInput8(const float* e, const float* o,
                                                                               std::size_t rowStride, float* v,
                                                                               std::size_t pointStride) {
    __m256 h[4][4];
    for (int r = 0; r < 4; ++r) {
        const float* er = e + r * rowStride;
        const float* orow = o + r * rowStride;
        const __m256 d0 = _mm256_loadu_ps(er), d1 = _mm256_loadu_ps(orow);
        const __m256 d2 = _mm256_loadu_ps(er + 1), d3 = _mm256_loadu_ps(orow + 1);
        h[r][0] = _mm256_sub_ps(d0, d2);
        h[r][1] = _mm256_add_ps(d1, d2);
        h[r][2] = _mm256_sub_ps(d2, d1);
        h[r][3] = _mm256_sub_ps(d1, d3);
    }
    for (int j = 0; j < 4; ++j) {
        _mm256_storeu_ps(v + (0 * 4 + j) * pointStride, _mm256_sub_ps(h[0][j], h[2][j]));
        _mm256_storeu_ps(v + (1 * 4 + j) * pointStride, _mm256_add_ps(h[1][j], h[2][j]));
        _mm256_storeu_ps(v + (2 * 4 + j) * pointStride, _mm256_sub_ps(h[2][j], h[1][j]));
        _mm256_storeu_ps(v + (3 * 4 + j) * pointStride, _mm256_sub_ps(h[1][j], h[3][j]));
    }
}

// Output transform of eight tiles: A^T X A with A^T = [1 1 1 0; 0 1 -1 -1], plus bias and ReLU;
// writes rows 0 and 1 of the 2x2 blocks as 16 interleaved values each.
__attribute__((target("avx2,fma"), always_inline)) inline void transformOutput8(const float* x, std::size_t pointStride,
                                                                                __m256 bias, bool relu, float* row0,
                                                                                float* row1) {
    __m256 s0[4], s1[4];
    for (int j = 0; j < 4; ++j) {
        const __m256 x0 = _mm256_loadu_ps(x + (0 * 4 + j) * pointStride);
        const __m256 x1 = _mm256_loadu_ps(x + (1 * 4 + j) * pointStride);
        const __m256 x2 = _mm256_loadu_ps(x + (2 * 4 + j) * pointStride);
        const __m256 x3 = _mm256_loadu_ps(x + (3 * 4 + j) * pointStride);
        const __m256 x12 = _mm256_add_ps(x1, x2);
        s0[j] = _mm256_add_ps(x0, x12);
        s1[j] = _mm256_sub_ps(_mm256_sub_ps(x1, x2), x3);
    }
    const __m256 zero = _mm256_setzero_ps();
    const __m256* s[2] = {s0, s1};
    float* rows[2] = {row0, row1};
    for (int r = 0; r < 2; ++r) {
        const __m256* t = s[r];
        __m256 a = _mm256_add_ps(_mm256_add_ps(t[0], _mm256_add_ps(t[1], t[2])), bias);
        __m256 b = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(t[1], t[2]), t[3]), bias);
        if (relu) {
            a = _mm256_max_ps(a, zero);
            b = _mm256_max_ps(b, zero);
        }
        // a0 b0 a1 b1 | a4 b4 a5 b5 and a2 b2 a3 b3 | a6 b6 a7 b7, then the halves in order.
        const __m256 lo = _mm256_unpacklo_ps(a, b), hi = _mm256_unpackhi_ps(a, b);
        _mm256_storeu_ps(rows[r], _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(rows[r] + kLanes, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
}

__attribute__((target("avx2,fma"))) void inputGroupsAvx2(const WinogradBlock& b, const float* split, float* v) {
    for (int c = 0; c < b.C; ++c) {
        const float* channel = split + c * b.channelStride;
        for (int k = 0; k < b.groupsPerBlock; ++k) {
            float* dst = v + c * b.blockTiles + k * kLanes;
            if (k >= b.count) {
                // Groups past the last: zeros, multiplied and dropped.
                for (int xi = 0; xi < kPoints; ++xi) _mm256_storeu_ps(dst + xi * b.vPoint, _mm256_setzero_ps());
                continue;
            }
            const int group = b.first + k;
            const int ty = group / b.groupsPerRow, t = (group - ty * b.groupsPerRow) * kLanes;
            const float* e = channel + static_cast<std::size_t>(2 * ty) * b.rowStride + t;
            transformInput8(e, e + b.halfWidth, b.rowStride, dst, b.vPoint);
        }
    }
}

__attribute__((target("avx2,fma"))) void outputGroupsAvx2(const WinogradBlock& b, const float* sums, const float* bias,
                                                           bool relu, float* out) {
    alignas(32) float spill[2][2 * kLanes];
    for (int m = 0; m < b.M; ++m) {
        const __m256 bv = _mm256_set1_ps(bias ? bias[m] : 0.0f);
        float* plane = out + static_cast<std::size_t>(m) * b.outRows * b.outCols;
        for (int k = 0; k < b.count; ++k) {
            const int group = b.first + k;
            const int row = group / b.groupsPerRow, t = (group - row * b.groupsPerRow) * kLanes;
            const int ty = b.tileRow0 + row;
            const int oy = 2 * ty, ox = 2 * t;
            const bool second = oy + 1 < b.outRows;
            const float* src = sums + m * b.blockTiles + k * kLanes;
            float* row0 = plane + static_cast<std::size_t>(oy) * b.outCols + ox;
            if (ox + 2 * kLanes <= b.outCols && second) {
                transformOutput8(src, b.xPoint, bv, relu, row0, row0 + b.outCols);
                continue;
            }
            transformOutput8(src, b.xPoint, bv, relu, spill[0], spill[1]);
            const int n = std::min(2 * kLanes, b.outCols - ox);
            std::copy_n(spill[0], n, row0);
            if (second) std::copy_n(spill[1], n, row0 + b.outCols);
        }
    }
}

struct AlignedFloats {
    explicit AlignedFloats(std::size_t n) : p(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))) {
        if (!p) throw std::bad_alloc();
    }
    ~AlignedFloats() { std::free(p); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* p;
};

}  // namespace

void winogradConv(const float* x, int C, int H, int W, int top, int left, const float* transformed, const float* bias,
                  int M, int outRows, int outCols, float* out, bool relu, const FlatKernel& product) {
    // The 48-tile product takes the AVX-512 transforms (groups of 16 tiles), the 24-tile one AVX2's.
    const bool wide = product.step == 3 * kWideLanes;
    const int lanes = wide ? kWideLanes : kLanes;
    WinogradBlock b{};
    b.C = C;
    b.M = M;
    b.outRows = outRows;
    b.outCols = outCols;
    const int tileRows = (outRows + 1) / 2;
    const int tileCols = (outCols + 1) / 2;
    b.groupsPerRow = (tileCols + lanes - 1) / lanes;
    const std::size_t matrix = static_cast<std::size_t>(M) * C;
    const std::size_t weightPoint = matrix + static_cast<std::size_t>(M / 4) * 4 * C;

    // The image rows of a band of tile rows are deinterleaved just before the band's transforms, so
    // they are still in the cache: per channel and row, its even columns then its odd ones, wide
    // enough for the last group's whole loads. A band is whole blocks of whole tile rows.
    b.halfWidth = b.groupsPerRow * lanes + lanes;
    b.blockTiles = product.step;
    b.groupsPerBlock = b.blockTiles / lanes;
    const int bandRows = b.groupsPerBlock / std::gcd(b.groupsPerBlock, b.groupsPerRow);
    b.rowStride = 2 * static_cast<std::size_t>(b.halfWidth);
    b.channelStride = static_cast<std::size_t>(2 * bandRows + 2) * b.rowStride;
    std::vector<float> split = acquireBuffer(static_cast<std::size_t>(C) * b.channelStride, false);

    // Per block of one product step of tiles: transformed inputs [point][c][tiles], sums
    // [point][m][tiles].
    b.vPoint = static_cast<std::size_t>(C) * b.blockTiles;
    b.xPoint = static_cast<std::size_t>(M) * b.blockTiles;
    AlignedFloats v(kPoints * b.vPoint), sums(kPoints * b.xPoint);
    std::vector<std::size_t> channelOffset(static_cast<std::size_t>(C));
    for (int c = 0; c < C; ++c) channelOffset[c] = static_cast<std::size_t>(c) * b.blockTiles;
    for (b.tileRow0 = 0; b.tileRow0 < tileRows; b.tileRow0 += bandRows) {
        const int rows = std::min(bandRows, tileRows - b.tileRow0);
        for (int c = 0; c < C; ++c) {
            const float* plane = x + static_cast<std::size_t>(c) * H * W;
            for (int r = 0; r < 2 * rows + 2; ++r) {
                float* e = split.data() + c * b.channelStride + r * b.rowStride;
                const int y = 2 * b.tileRow0 + r - top;
                if (y < 0 || y >= H) {
                    std::fill_n(e, b.rowStride, 0.0f);
                    continue;
                }
                product.splitRow(plane + static_cast<std::size_t>(y) * W, W, left, e, e + b.halfWidth, b.halfWidth);
            }
        }
        const int groups = rows * b.groupsPerRow;
        for (b.first = 0; b.first < groups; b.first += b.groupsPerBlock) {
            b.count = std::min(b.groupsPerBlock, groups - b.first);
            if (wide) inputGroupsAvx512(b, split.data(), v.p);
            else inputGroupsAvx2(b, split.data(), v.p);
            for (int xi = 0; xi < kPoints; ++xi) {
                const float* u = transformed + xi * weightPoint;
                product.run(v.p + xi * b.vPoint, channelOffset.data(), C, u, u + (weightPoint - matrix), nullptr, M,
                            b.blockTiles, 1, b.blockTiles, sums.p + xi * b.xPoint, b.blockTiles, false);
            }
            if (wide) outputGroupsAvx512(b, sums.p, bias, relu, out);
            else outputGroupsAvx2(b, sums.p, bias, relu, out);
        }
    }
    releaseBuffer(std::move(split));
}

}  // namespace tarvel::snet
