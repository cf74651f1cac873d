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

#include "engines/snet_buffers.h"
#include "engines/snet_conv.h"

namespace tarvel::snet {

namespace {

constexpr int kLanes = 8;
constexpr int kPoints = 16;          // 4x4 transformed values per tile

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
        _mm256_store_ps(v + (0 * 4 + j) * pointStride, _mm256_sub_ps(h[0][j], h[2][j]));
        _mm256_store_ps(v + (1 * 4 + j) * pointStride, _mm256_add_ps(h[1][j], h[2][j]));
        _mm256_store_ps(v + (2 * 4 + j) * pointStride, _mm256_sub_ps(h[2][j], h[1][j]));
        _mm256_store_ps(v + (3 * 4 + j) * pointStride, _mm256_sub_ps(h[1][j], h[3][j]));
    }
}

// Output transform of eight tiles: A^T X A with A^T = [1 1 1 0; 0 1 -1 -1], plus bias and ReLU;
// writes rows 0 and 1 of the 2x2 blocks as 16 interleaved values each.
__attribute__((target("avx2,fma"), always_inline)) inline void transformOutput8(const float* x, std::size_t pointStride,
                                                                                __m256 bias, bool relu, float* row0,
                                                                                float* row1) {
    __m256 s0[4], s1[4];
    for (int j = 0; j < 4; ++j) {
        const __m256 x0 = _mm256_load_ps(x + (0 * 4 + j) * pointStride);
        const __m256 x1 = _mm256_load_ps(x + (1 * 4 + j) * pointStride);
        const __m256 x2 = _mm256_load_ps(x + (2 * 4 + j) * pointStride);
        const __m256 x3 = _mm256_load_ps(x + (3 * 4 + j) * pointStride);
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

struct AlignedFloats {
    explicit AlignedFloats(std::size_t n) : p(static_cast<float*>(std::aligned_alloc(32, (n * sizeof(float) + 31) / 32 * 32))) {
        if (!p) throw std::bad_alloc();
    }
    ~AlignedFloats() { std::free(p); }
    AlignedFloats(const AlignedFloats&) = delete;
    AlignedFloats& operator=(const AlignedFloats&) = delete;
    float* p;
};

}  // namespace

__attribute__((target("avx2,fma"))) void winogradConvAvx2(const float* x, int C, int H, int W, int top, int left,
                                                            const float* transformed, const float* bias, int M,
                                                            int outRows, int outCols, float* out, bool relu,
                                                            const FlatKernel& product) {
    const int tileRows = (outRows + 1) / 2;
    const int tileCols = (outCols + 1) / 2;
    const int groupsPerRow = (tileCols + kLanes - 1) / kLanes;
    const int groups = tileRows * groupsPerRow;
    const std::size_t matrix = static_cast<std::size_t>(M) * C;
    const std::size_t weightPoint = matrix + static_cast<std::size_t>(M / 4) * 4 * C;

    // The padded image deinterleaved once: per channel and row, its even columns then its odd ones,
    // wide enough for the last group's whole loads.
    const int halfWidth = groupsPerRow * kLanes + kLanes;
    const int paddedRows = 2 * tileRows + 2;
    const std::size_t rowStride = 2 * static_cast<std::size_t>(halfWidth);
    const std::size_t channelStride = static_cast<std::size_t>(paddedRows) * rowStride;
    std::vector<float> split = acquireBuffer(static_cast<std::size_t>(C) * channelStride, false);
    for (int c = 0; c < C; ++c) {
        const float* plane = x + static_cast<std::size_t>(c) * H * W;
        for (int r = 0; r < paddedRows; ++r) {
            float* e = split.data() + c * channelStride + r * rowStride;
            const int y = r - top;
            if (y < 0 || y >= H) {
                std::fill_n(e, rowStride, 0.0f);
                continue;
            }
            splitRowAvx2(plane + static_cast<std::size_t>(y) * W, W, left, e, e + halfWidth, halfWidth);
        }
    }

    // Per block of one product step of tiles: transformed inputs [point][c][tiles], sums
    // [point][m][tiles].
    const int blockTiles = product.step;
    const int groupsPerBlock = blockTiles / kLanes;
    const std::size_t vPoint = static_cast<std::size_t>(C) * blockTiles;
    const std::size_t xPoint = static_cast<std::size_t>(M) * blockTiles;
    AlignedFloats v(kPoints * vPoint), sums(kPoints * xPoint);
    std::vector<std::size_t> channelOffset(static_cast<std::size_t>(C));
    for (int c = 0; c < C; ++c) channelOffset[c] = static_cast<std::size_t>(c) * blockTiles;
    alignas(32) float spill[2][2 * kLanes];
    for (int first = 0; first < groups; first += groupsPerBlock) {
        const int count = std::min(groupsPerBlock, groups - first);
        for (int c = 0; c < C; ++c) {
            const float* channel = split.data() + c * channelStride;
            for (int k = 0; k < groupsPerBlock; ++k) {
                float* dst = v.p + c * blockTiles + k * kLanes;
                if (k >= count) {
                    // Groups past the last: zeros, multiplied and dropped.
                    for (int xi = 0; xi < kPoints; ++xi) _mm256_store_ps(dst + xi * vPoint, _mm256_setzero_ps());
                    continue;
                }
                const int group = first + k;
                const int ty = group / groupsPerRow, t = (group - ty * groupsPerRow) * kLanes;
                const float* e = channel + static_cast<std::size_t>(2 * ty) * rowStride + t;
                transformInput8(e, e + halfWidth, rowStride, dst, vPoint);
            }
        }
        for (int xi = 0; xi < kPoints; ++xi) {
            const float* u = transformed + xi * weightPoint;
            product.run(v.p + xi * vPoint, channelOffset.data(), C, u, u + (weightPoint - matrix), nullptr, M, blockTiles,
                        1, blockTiles, sums.p + xi * xPoint, false);
        }
        for (int m = 0; m < M; ++m) {
            const __m256 b = _mm256_set1_ps(bias ? bias[m] : 0.0f);
            float* plane = out + static_cast<std::size_t>(m) * outRows * outCols;
            for (int k = 0; k < count; ++k) {
                const int group = first + k;
                const int ty = group / groupsPerRow, t = (group - ty * groupsPerRow) * kLanes;
                const int oy = 2 * ty, ox = 2 * t;
                const bool second = oy + 1 < outRows;
                const float* src = sums.p + m * blockTiles + k * kLanes;
                float* row0 = plane + static_cast<std::size_t>(oy) * outCols + ox;
                if (ox + 2 * kLanes <= outCols && second) {
                    transformOutput8(src, xPoint, b, relu, row0, row0 + outCols);
                    continue;
                }
                transformOutput8(src, xPoint, b, relu, spill[0], spill[1]);
                const int n = std::min(2 * kLanes, outCols - ox);
                std::copy_n(spill[0], n, row0);
                if (second) std::copy_n(spill[1], n, row0 + outCols);
            }
        }
    }
    releaseBuffer(std::move(split));
}

}  // namespace tarvel::snet
