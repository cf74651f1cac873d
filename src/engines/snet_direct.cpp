// The AVX2 direct convolution of the snet engine: every output position of a layer as one flat run
// over a padded (and, for strides above one, phase-split) image, so that eight neighbouring outputs
// are one unaligned load per tap whatever the row width, stride or dilation.

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "engines/snet_conv.h"

namespace tarvel::snet {

namespace {

constexpr int kLanes = 8;
constexpr int kVectors = 3;   // output vectors per step: 24 positions
constexpr int kChannels = 4;  // output channels per step (one packed weight block)

}  // namespace

namespace {

// Where one step's sums go when the step is not one piece of an output row: for every output row it
// touches, the lanes that fall in that row's outputs and how far that row's outputs sit before its
// grid positions (the grid is wider than the output by the padding columns).
struct StepRuns {
    static constexpr int kMaxRows = kLanes * kVectors + 1;
    int rows = 0;
    std::ptrdiff_t shift[kMaxRows];
    alignas(32) std::int32_t mask[kMaxRows][kLanes * kVectors];
    bool any[kMaxRows][kVectors];

    StepRuns(int p, int n, int gridWidth, int outCols) {
        int oy = p / gridWidth, ox = p - oy * gridWidth;
        int row = -1;
        for (int i = 0; i < kLanes * kVectors; ++i, ++ox) {
            if (ox == gridWidth) {
                ox = 0;
                ++oy;
            }
            if (i >= n || ox >= outCols) continue;
            if (row < 0 || shift[row] != static_cast<std::ptrdiff_t>(oy) * (gridWidth - outCols)) {
                ++row;
                shift[row] = static_cast<std::ptrdiff_t>(oy) * (gridWidth - outCols);
                std::fill_n(mask[row], kLanes * kVectors, 0);
                std::fill_n(any[row], kVectors, false);
            }
            mask[row][i] = -1;
            any[row][i / kLanes] = true;
        }
        rows = row + 1;
    }
};

// Stores one channel's sums of a step that crosses a row end (or is the last, short one): masked
// stores, one per output row and vector, so the padding columns' sums are never written.
__attribute__((target("avx2,fma"), noinline)) void storeRuns(float* plane, const __m256* sums, int p,
                                                             const StepRuns& runs) {
    for (int r = 0; r < runs.rows; ++r)
        for (int v = 0; v < kVectors; ++v) {
            if (!runs.any[r][v]) continue;
            const __m256i mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(runs.mask[r] + v * kLanes));
            // Lane k of vector v is grid position p + 8v + k, output index that minus the shift.
            _mm256_maskstore_ps(plane + (p + v * kLanes - runs.shift[r]), mask, sums[v]);
        }
}

// The sums of one channel and step into the output: stored whole when the step lies inside one
// output row, else run by run.
__attribute__((target("avx2,fma"), always_inline)) inline void storeStep(float* out, float* rowStart, int m, std::size_t outPlane,
                                                                         __m256 s0, __m256 s1, __m256 s2, bool whole, bool relu,
                                                                         int p, const StepRuns* runs) {
    if (relu) {
        const __m256 zero = _mm256_setzero_ps();
        s0 = _mm256_max_ps(s0, zero);
        s1 = _mm256_max_ps(s1, zero);
        s2 = _mm256_max_ps(s2, zero);
    }
    if (whole) {
        float* o = rowStart + m * outPlane;
        _mm256_storeu_ps(o, s0);
        _mm256_storeu_ps(o + kLanes, s1);
        _mm256_storeu_ps(o + 2 * kLanes, s2);
        return;
    }
    const __m256 sums[kVectors] = {s0, s1, s2};
    storeRuns(out + m * outPlane, sums, p, *runs);
}

}  // namespace

// Register block of four output channels by 24 positions: twelve sums, three loads and four
// broadcasts per tap, so the multiply-adds, not the loads, set the pace.
__attribute__((target("avx2,fma"))) void flatDirectAvx2(const float* image, const std::size_t* tapOffset, int K,
                                                          const float* packed, const float* weights,
                                                          const float* bias, int M, int gridWidth, int outRows,
                                                          int outCols, float* out, bool relu) {
    constexpr int kStep = kLanes * kVectors;
    const int blocked = M / kChannels * kChannels;
    const int positions = (outRows - 1) * gridWidth + outCols;
    const std::size_t outPlane = static_cast<std::size_t>(outRows) * outCols;
    for (int p = 0; p < positions; p += kStep) {
        const int n = std::min(kStep, positions - p);
        // Most steps lie inside one output row: their sums are stored whole, the rest run by run.
        const int oy = p / gridWidth, ox = p - oy * gridWidth;
        const bool whole = n == kStep && ox + kStep <= outCols;
        std::optional<StepRuns> runs;
        if (!whole) runs.emplace(p, n, gridWidth, outCols);
        const StepRuns* const stepRuns = runs ? &*runs : nullptr;
        float* const rowStart = out + static_cast<std::size_t>(oy) * outCols + ox;
        for (int m = 0; m < blocked; m += kChannels) {
            const float* pw = packed + static_cast<std::size_t>(m / kChannels) * K * kChannels;
            // Twelve named sums: an array of them would be kept in memory by the compiler.
            __m256 a00 = _mm256_set1_ps(bias ? bias[m] : 0.0f), a01 = a00, a02 = a00;
            __m256 a10 = _mm256_set1_ps(bias ? bias[m + 1] : 0.0f), a11 = a10, a12 = a10;
            __m256 a20 = _mm256_set1_ps(bias ? bias[m + 2] : 0.0f), a21 = a20, a22 = a20;
            __m256 a30 = _mm256_set1_ps(bias ? bias[m + 3] : 0.0f), a31 = a30, a32 = a30;
            const float* base = image + p;
            for (int t = 0; t < K; ++t) {
                const float* src = base + tapOffset[t];
                const __m256 x0 = _mm256_loadu_ps(src);
                const __m256 x1 = _mm256_loadu_ps(src + kLanes);
                const __m256 x2 = _mm256_loadu_ps(src + 2 * kLanes);
                const float* wt = pw + static_cast<std::size_t>(t) * kChannels;
                __m256 w = _mm256_broadcast_ss(wt);
                a00 = _mm256_fmadd_ps(x0, w, a00);
                a01 = _mm256_fmadd_ps(x1, w, a01);
                a02 = _mm256_fmadd_ps(x2, w, a02);
                w = _mm256_broadcast_ss(wt + 1);
                a10 = _mm256_fmadd_ps(x0, w, a10);
                a11 = _mm256_fmadd_ps(x1, w, a11);
                a12 = _mm256_fmadd_ps(x2, w, a12);
                w = _mm256_broadcast_ss(wt + 2);
                a20 = _mm256_fmadd_ps(x0, w, a20);
                a21 = _mm256_fmadd_ps(x1, w, a21);
                a22 = _mm256_fmadd_ps(x2, w, a22);
                w = _mm256_broadcast_ss(wt + 3);
                a30 = _mm256_fmadd_ps(x0, w, a30);
                a31 = _mm256_fmadd_ps(x1, w, a31);
                a32 = _mm256_fmadd_ps(x2, w, a32);
            }
            storeStep(out, rowStart, m, outPlane, a00, a01, a02, whole, relu, p, stepRuns);
            storeStep(out, rowStart, m + 1, outPlane, a10, a11, a12, whole, relu, p, stepRuns);
            storeStep(out, rowStart, m + 2, outPlane, a20, a21, a22, whole, relu, p, stepRuns);
            storeStep(out, rowStart, m + 3, outPlane, a30, a31, a32, whole, relu, p, stepRuns);
        }
        for (int m = blocked; m < M; ++m) {
            const float* wm = weights + static_cast<std::size_t>(m) * K;
            __m256 a0 = _mm256_set1_ps(bias ? bias[m] : 0.0f), a1 = a0, a2 = a0;
            const float* base = image + p;
            for (int t = 0; t < K; ++t) {
                const float* src = base + tapOffset[t];
                const __m256 w = _mm256_broadcast_ss(wm + t);
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(src), w, a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(src + kLanes), w, a1);
                a2 = _mm256_fmadd_ps(_mm256_loadu_ps(src + 2 * kLanes), w, a2);
            }
            storeStep(out, rowStart, m, outPlane, a0, a1, a2, whole, relu, p, stepRuns);
        }
    }
}

int flatDirectStep() { return kLanes * kVectors; }

__attribute__((target("avx2,fma"))) void deinterleave2Avx2(const float* src, float* even, float* odd, int n) {
    int j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256 a = _mm256_loadu_ps(src + 2 * j), b = _mm256_loadu_ps(src + 2 * j + kLanes);
        // In-lane shuffles give a0 a2 b0 b2 | a4 a6 b4 b6; the cross-lane permute puts them in order.
        const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(even + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
        _mm256_storeu_ps(odd + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
    }
    for (; j < n; ++j) {
        even[j] = src[2 * j];
        odd[j] = src[2 * j + 1];
    }
}

}  // namespace tarvel::snet
