// The AVX-512 build of the snet engine's flat direct kernel: sixteen lanes per vector, so a step is
// 48 positions and each multiply-add does twice the work of the AVX2 one.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engines/snet_conv.h"

namespace tarvel::snet {

#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")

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

#pragma GCC pop_options

int flatDirectStepAvx512() { return kStep; }

}  // namespace tarvel::snet
