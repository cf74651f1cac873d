// The AVX2 direct convolution of the snet engine: every output position of a layer as one flat run
// over a padded (and, for strides above one, phase-split) image, so that eight neighbouring outputs
// are one unaligned load per tap whatever the row width, stride or dilation.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engines/snet_conv.h"

namespace tarvel::snet {

// Every function below, the shared kernel header's included, is built for this instruction set;
// clang has its own form of GCC's target pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace {

struct Vec {
    using T = __m256;
    static constexpr bool kWideBlock = false;  // eight channels per pass (needs 32 registers)
    static constexpr int kLanes = 8;
    static T load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
    static T set1(float v) { return _mm256_set1_ps(v); }
    static T broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static T fmadd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static T relu(T v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }
    // Lane k is stored when bit k of `bits` is set.
    static void storeMasked(float* p, unsigned bits, T v) {
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i mask = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), bit), bit);
        _mm256_maskstore_ps(p, mask, v);
    }
};

}  // namespace

#include "engines/snet_flat_kernel.h"

void flatDirectAvx2(const float* image, const std::size_t* tapOffset, int K, const float* packed, const float* weights,
                    const float* bias, int M, int gridWidth, int outRows, int outCols, float* out, std::size_t outPlane, bool relu) {
    flatDirect(image, tapOffset, K, packed, weights, bias, M, gridWidth, outRows, outCols, out, outPlane, relu);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

int flatDirectStep() { return kStep; }

__attribute__((target("avx2,fma"))) void splitRowAvx2(const float* src, int width, int left, float* even, float* odd,
                                                        int n) {
    constexpr int kLanes = 8;
    // Padded column i is src[i - left] inside the row, zero outside it.
    const auto at = [&](int i) { return i - left >= 0 && i - left < width ? src[i - left] : 0.0f; };
    int j = 0;
    for (; j < n && 2 * j < left; ++j) {
        even[j] = at(2 * j);
        odd[j] = at(2 * j + 1);
    }
    for (; j + kLanes <= n && 2 * j - left + 2 * kLanes <= width; j += kLanes) {
        const float* p = src + (2 * j - left);
        const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + kLanes);
        // In-lane shuffles give a0 a2 b0 b2 | a4 a6 b4 b6; the cross-lane permute puts them in order.
        const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(even + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
        _mm256_storeu_ps(odd + j, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
    }
    // The row's last values (fewer than two vectors).
    if (j < n && 2 * j - left < width) {
        const float* p = src + (2 * j - left);
        const __m256i valid = _mm256_set1_epi32(width - (2 * j - left));
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i lane8 = _mm256_add_epi32(lane, _mm256_set1_epi32(kLanes));
        // Masked loads read nothing past the row's end.
        const __m256 a = _mm256_maskload_ps(p, _mm256_cmpgt_epi32(valid, lane));
        const __m256 b = _mm256_maskload_ps(p + kLanes, _mm256_cmpgt_epi32(valid, lane8));
        const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        alignas(32) float split[2][kLanes];
        _mm256_store_ps(split[0], _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
        _mm256_store_ps(split[1], _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
        for (int i = 0; i < kLanes && j < n; ++i, ++j) {
            even[j] = split[0][i];
            odd[j] = split[1][i];
        }
    }
    // Past the row's end, only padding.
    for (; j < n; ++j) even[j] = odd[j] = 0.0f;
}

}  // namespace tarvel::snet
