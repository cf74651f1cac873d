// The AVX-512 build of the snet engine's flat direct kernel: sixteen lanes per vector, so a step is
// 48 positions and each multiply-add does twice the work of the AVX2 one.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engines/snet_conv.h"

namespace tarvel::snet {

// Every function below, the shared kernel header's included, is built for this instruction set;
// clang has its own form of GCC's target pragma.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif

namespace {

struct Vec {
    using T = __m512;
    static constexpr bool kWideBlock = true;  // eight channels per pass (needs 32 registers)
    static constexpr int kLanes = 16;
    static T load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
    static T set1(float v) { return _mm512_set1_ps(v); }
    static T broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static T fmadd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    // The masked form: GCC 12's plain _mm512_max_ps reads an undefined vector and warns about it.
    static T relu(T v) { return _mm512_mask_max_ps(v, 0xFFFF, v, _mm512_setzero_ps()); }
    // Lane k is stored when bit k of `bits` is set.
    static void storeMasked(float* p, unsigned bits, T v) { _mm512_mask_storeu_ps(p, static_cast<__mmask16>(bits), v); }
};

}  // namespace

#include "engines/snet_flat_kernel.h"

void flatDirectAvx512(const float* image, const std::size_t* tapOffset, int K, const float* packed,
                      const float* weights, const float* bias, int M, int gridWidth, int outRows, int outCols,
                      float* out, std::size_t outPlane, bool relu) {
    flatDirect(image, tapOffset, K, packed, weights, bias, M, gridWidth, outRows, outCols, out, outPlane, relu);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

int flatDirectStepAvx512() { return kStep; }

__attribute__((target("avx512f"))) void splitRowAvx512(const float* src, int width, int left, float* even, float* odd,
                                                      int n) {
    constexpr int kLanes = 16;
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    int j = 0;
    // Padded column i is src[i - left] inside the row, zero outside it.
    for (; j < n && 2 * j < left; ++j) {
        const int e = 2 * j - left, o = e + 1;
        even[j] = e >= 0 && e < width ? src[e] : 0.0f;
        odd[j] = o >= 0 && o < width ? src[o] : 0.0f;
    }
    for (; j < n; j += kLanes) {
        const int first = 2 * j - left;  // the row index of padded column 2j, not negative here
        const int valid = width - first;
        const int count = n - j < kLanes ? n - j : kLanes;
        const __mmask16 store = static_cast<__mmask16>((1u << count) - 1);
        if (valid <= 0) {
            _mm512_mask_storeu_ps(even + j, store, _mm512_setzero_ps());
            _mm512_mask_storeu_ps(odd + j, store, _mm512_setzero_ps());
            continue;
        }
        // Masked loads read nothing past the row's end.
        const __mmask16 lo = valid >= kLanes ? 0xFFFF : static_cast<__mmask16>((1u << valid) - 1);
        const __mmask16 hi = valid >= 2 * kLanes ? 0xFFFF
                             : valid <= kLanes   ? 0
                                                 : static_cast<__mmask16>((1u << (valid - kLanes)) - 1);
        const __m512 a = _mm512_maskz_loadu_ps(lo, src + first), b = _mm512_maskz_loadu_ps(hi, src + first + kLanes);
        _mm512_mask_storeu_ps(even + j, store, _mm512_permutex2var_ps(a, evens, b));
        _mm512_mask_storeu_ps(odd + j, store, _mm512_permutex2var_ps(a, odds, b));
    }
}

}  // namespace tarvel::snet
