// The two matrix-product kernels of the snet convolution and the process-wide choice between them.
// The AVX2 kernel is compiled for AVX2+FMA on its own, so the rest of the binary runs on any x86-64.

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "engines/snet_conv.h"

namespace tarvel::snet {

namespace {

// Computes out = weights * b + bias with an optional ReLU, where weights is M x K, b is K x n with
// rows ldb apart, and out has rows ldc apart. packWeights interleaves the weights in blocks of
// this many rows, and both kernels index the packed copy with the same constant, so the layout and
// the kernels must change together. Rows past the last whole block, and some leftover columns, are
// computed from the plain weights, so a caller passes both copies. The functions at the end decide
// once per process which instruction sets may be used, from the CPU and the environment.
constexpr int kRowBlock = 4;

// A null bias stands for all zeros, so the kernels need no separate path for it.
inline float biasOf(const float* bias, int m) { return bias ? bias[m] : 0.0f; }
// The comparison is false for NaN, so a NaN sum passes through unchanged.
inline float applyRelu(float v, bool relu) { return relu && v < 0.0f ? 0.0f : v; }

// The operand order matters: max returns its second operand when either one is NaN, so a NaN lane
// becomes 0 here.
__attribute__((target("avx2,fma"))) inline __m256 relu8(__m256 v, bool relu) {
    return relu ? _mm256_max_ps(v, _mm256_setzero_ps()) : v;
}
// Same result as relu4, but built for the AVX2 target like its caller avx2Block4.
__attribute__((target("avx2,fma"))) inline __m128 relu4avx(__m128 v, bool relu) {
    return relu ? _mm_max_ps(v, _mm_setzero_ps()) : v;
}
// Built for the baseline target, because gemmPortable has to run on CPUs without AVX.
inline __m128 relu4(__m128 v, bool relu) { return relu ? _mm_max_ps(v, _mm_setzero_ps()) : v; }

}  // namespace

// Reorders row-major weights so that the four weights of a block that multiply the same row of b
// lie side by side. With K = 3, row 5 and column 2 are block 1, lane 1: weights[17] goes to
// packed[(1 * 3 + 2) * 4 + 1] = packed[21]. The last M % 4 rows are left out, and M below 4 gives
// an empty vector.
std::vector<float> packWeights(const float* weights, int M, int K) {
    const int blocks = M / kRowBlock;
    std::vector<float> packed(static_cast<std::size_t>(blocks) * K * kRowBlock);
    for (int b = 0; b < blocks; ++b)
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < kRowBlock; ++j)
                packed[(static_cast<std::size_t>(b) * K + k) * kRowBlock + j] =
                    weights[static_cast<std::size_t>(b * kRowBlock + j) * K + k];
    return packed;
}

namespace {

// One block of four rows from column qBegin on: 8-column steps, one 4-column step, then single columns.
__attribute__((target("avx2,fma"))) void avx2Block4(const float* weights, const float* pw, const float* b, float* out,
                                                     const float* bias, int m0, int K, int qBegin, int n, int ldb,
                                                     int ldc, bool relu) {
    float* o[kRowBlock];
    for (int j = 0; j < kRowBlock; ++j) o[j] = out + static_cast<std::size_t>(m0 + j) * ldc;
    // Columns before qBegin have already been written by the caller. With n = 30 and qBegin = 24,
    // the 8-column loop does nothing, the 4-column step writes 24 to 27, and the scalar loop
    // writes 28 and 29.
    int q = qBegin;
    for (; q + 8 <= n; q += 8) {
        __m256 a0 = _mm256_set1_ps(biasOf(bias, m0)), a1 = _mm256_set1_ps(biasOf(bias, m0 + 1));
        __m256 a2 = _mm256_set1_ps(biasOf(bias, m0 + 2)), a3 = _mm256_set1_ps(biasOf(bias, m0 + 3));
        for (int k = 0; k < K; ++k) {
            const __m256 bv = _mm256_loadu_ps(b + static_cast<std::size_t>(k) * ldb + q);
            const float* wk = pw + static_cast<std::size_t>(k) * kRowBlock;
            a0 = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 0), a0);
            a1 = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 1), a1);
            a2 = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 2), a2);
            a3 = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 3), a3);
        }
        _mm256_storeu_ps(o[0] + q, relu8(a0, relu));
        _mm256_storeu_ps(o[1] + q, relu8(a1, relu));
        _mm256_storeu_ps(o[2] + q, relu8(a2, relu));
        _mm256_storeu_ps(o[3] + q, relu8(a3, relu));
    }
    // At most seven columns are left here, so one step of four is enough and at most three remain
    // after it.
    if (q + 4 <= n) {
        __m128 a0 = _mm_set1_ps(biasOf(bias, m0)), a1 = _mm_set1_ps(biasOf(bias, m0 + 1));
        __m128 a2 = _mm_set1_ps(biasOf(bias, m0 + 2)), a3 = _mm_set1_ps(biasOf(bias, m0 + 3));
        for (int k = 0; k < K; ++k) {
            const __m128 bv = _mm_loadu_ps(b + static_cast<std::size_t>(k) * ldb + q);
            const float* wk = pw + static_cast<std::size_t>(k) * kRowBlock;
            a0 = _mm_fmadd_ps(bv, _mm_broadcast_ss(wk + 0), a0);
            a1 = _mm_fmadd_ps(bv, _mm_broadcast_ss(wk + 1), a1);
            a2 = _mm_fmadd_ps(bv, _mm_broadcast_ss(wk + 2), a2);
            a3 = _mm_fmadd_ps(bv, _mm_broadcast_ss(wk + 3), a3);
        }
        _mm_storeu_ps(o[0] + q, relu4avx(a0, relu));
        _mm_storeu_ps(o[1] + q, relu4avx(a1, relu));
        _mm_storeu_ps(o[2] + q, relu4avx(a2, relu));
        _mm_storeu_ps(o[3] + q, relu4avx(a3, relu));
        q += 4;
    }
    for (; q < n; ++q) {
        for (int j = 0; j < kRowBlock; ++j) {
            // A single column reads the plain row-major weights, where one row's K values are
            // contiguous.
            const float* wr = weights + static_cast<std::size_t>(m0 + j) * K;
            float sum = biasOf(bias, m0 + j);
            int k = 0;
            // Eight products are summed on their own before joining the total. This order of
            // additions differs from the vector steps, so the last bits of a sum can depend on
            // which loop computed its column.
            for (; k + 8 <= K; k += 8) {
                float chunk = 0.0f;
                for (int i = 0; i < 8; ++i) chunk += wr[k + i] * b[static_cast<std::size_t>(k + i) * ldb + q];
                sum += chunk;
            }
            for (; k < K; ++k) sum = std::fma(wr[k], b[static_cast<std::size_t>(k) * ldb + q], sum);
            o[j][q] = applyRelu(sum, relu);
        }
    }
}

}  // namespace

// Must run only on a CPU with AVX2 and FMA. packed must be packWeights(weights, M, K). Each output
// is overwritten, not added to, since its sum starts from the bias. With M = 15, rows 0 to 7 go
// through the paired loop, 8 to 11 through one avx2Block4 call, and 12 to 14 one at a time.
__attribute__((target("avx2,fma"))) void gemmAvx2(const float* weights, const float* packed, const float* b,
                                                   float* out, const float* bias, int M, int K, int n, int ldb,
                                                   int ldc, bool relu) {
    const int rowsPacked = M / kRowBlock * kRowBlock;
    const std::size_t blockFloats = static_cast<std::size_t>(K) * kRowBlock;
    int m0 = 0;
    // Two blocks of four rows at once: eight independent sums keep both FMA units busy.
    for (; m0 + 2 * kRowBlock <= rowsPacked; m0 += 2 * kRowBlock) {
        const float* pw = packed + static_cast<std::size_t>(m0 / kRowBlock) * blockFloats;
        // Packed blocks follow each other without gaps, so the second block starts K * 4 floats
        // further on.
        const float* pw2 = pw + blockFloats;
        float* o[2 * kRowBlock];
        for (int j = 0; j < 2 * kRowBlock; ++j) o[j] = out + static_cast<std::size_t>(m0 + j) * ldc;
        int q = 0;
        for (; q + 8 <= n; q += 8) {
            __m256 a[2 * kRowBlock];
            for (int j = 0; j < 2 * kRowBlock; ++j) a[j] = _mm256_set1_ps(biasOf(bias, m0 + j));
            for (int k = 0; k < K; ++k) {
                // One load of b feeds all eight rows, which halves the loads per multiply-add
                // compared with a single block.
                const __m256 bv = _mm256_loadu_ps(b + static_cast<std::size_t>(k) * ldb + q);
                const float* wk = pw + static_cast<std::size_t>(k) * kRowBlock;
                const float* wk2 = pw2 + static_cast<std::size_t>(k) * kRowBlock;
                a[0] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 0), a[0]);
                a[1] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 1), a[1]);
                a[2] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 2), a[2]);
                a[3] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk + 3), a[3]);
                a[4] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk2 + 0), a[4]);
                a[5] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk2 + 1), a[5]);
                a[6] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk2 + 2), a[6]);
                a[7] = _mm256_fmadd_ps(bv, _mm256_broadcast_ss(wk2 + 3), a[7]);
            }
            for (int j = 0; j < 2 * kRowBlock; ++j) _mm256_storeu_ps(o[j] + q, relu8(a[j], relu));
        }
        // The columns left over, seven at most, are finished block by block from q on. When n is a
        // multiple of 8, both calls write nothing.
        avx2Block4(weights, pw, b, out, bias, m0, K, q, n, ldb, ldc, relu);
        avx2Block4(weights, pw2, b, out, bias, m0 + kRowBlock, K, q, n, ldb, ldc, relu);
    }
    // The paired loop leaves at most one whole block, so this body runs once or not at all.
    for (; m0 < rowsPacked; m0 += kRowBlock)
        avx2Block4(weights, packed + static_cast<std::size_t>(m0 / kRowBlock) * blockFloats, b, out, bias, m0, K, 0, n,
                   ldb, ldc, relu);
    // These rows are not in packed, so their weights come from the plain matrix.
    for (int m = rowsPacked; m < M; ++m) {
        const float* wr = weights + static_cast<std::size_t>(m) * K;
        float* o = out + static_cast<std::size_t>(m) * ldc;
        int q = 0;
        // A lone row (a head, a channel difference) runs eight columns at a time as well.
        for (; q + 8 <= n; q += 8) {
            __m256 acc = _mm256_set1_ps(biasOf(bias, m));
            for (int k = 0; k < K; ++k)
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(b + static_cast<std::size_t>(k) * ldb + q), _mm256_broadcast_ss(wr + k), acc);
            _mm256_storeu_ps(o + q, relu8(acc, relu));
        }
        for (; q < n; ++q) {
            float sum = biasOf(bias, m);
            int k = 0;
            for (; k + 4 <= K; k += 4) {
                const float* bq = b + static_cast<std::size_t>(k) * ldb + q;
                // The four terms step down one column of b, ldb floats apart. The multiples of ldb
                // are formed in size_t so that they cannot overflow int.
                sum += wr[k] * bq[0] + wr[k + 1] * bq[ldb] + wr[k + 2] * bq[2 * static_cast<std::size_t>(ldb)] +
                       wr[k + 3] * bq[3 * static_cast<std::size_t>(ldb)];
            }
            for (; k < K; ++k) sum = std::fma(wr[k], b[static_cast<std::size_t>(k) * ldb + q], sum);
            o[q] = applyRelu(sum, relu);
        }
    }
}

// Takes the same arguments and packed layout as gemmAvx2 but uses only SSE instructions, which
// every x86-64 CPU has.
void gemmPortable(const float* weights, const float* packed, const float* b, float* out, const float* bias, int M,
                  int K, int n, int ldb, int ldc, bool relu) {
    const int rowsPacked = M / kRowBlock * kRowBlock;
    for (int m0 = 0; m0 < rowsPacked; m0 += kRowBlock) {
        const float* pw = packed + static_cast<std::size_t>(m0 / kRowBlock) * K * kRowBlock;
        float* o[kRowBlock];
        for (int j = 0; j < kRowBlock; ++j) o[j] = out + static_cast<std::size_t>(m0 + j) * ldc;
        int q = 0;
        for (; q + 4 <= n; q += 4) {
            __m128 a0 = _mm_set1_ps(biasOf(bias, m0)), a1 = _mm_set1_ps(biasOf(bias, m0 + 1));
            __m128 a2 = _mm_set1_ps(biasOf(bias, m0 + 2)), a3 = _mm_set1_ps(biasOf(bias, m0 + 3));
            for (int k = 0; k < K; ++k) {
                const __m128 bv = _mm_loadu_ps(b + static_cast<std::size_t>(k) * ldb + q);
                const float* wk = pw + static_cast<std::size_t>(k) * kRowBlock;
                // Multiply and add round separately here, while a fused multiply-add rounds once,
                // so the two kernels can differ in the last bits.
                a0 = _mm_add_ps(a0, _mm_mul_ps(bv, _mm_set1_ps(wk[0])));
                a1 = _mm_add_ps(a1, _mm_mul_ps(bv, _mm_set1_ps(wk[1])));
                a2 = _mm_add_ps(a2, _mm_mul_ps(bv, _mm_set1_ps(wk[2])));
                a3 = _mm_add_ps(a3, _mm_mul_ps(bv, _mm_set1_ps(wk[3])));
            }
            _mm_storeu_ps(o[0] + q, relu4(a0, relu));
            _mm_storeu_ps(o[1] + q, relu4(a1, relu));
            _mm_storeu_ps(o[2] + q, relu4(a2, relu));
            _mm_storeu_ps(o[3] + q, relu4(a3, relu));
        }
        for (; q < n; ++q) {
            // A leftover column is vectorised across the four rows instead of across columns: lane
            // j holds the sum of row m0 + j. This works because packed keeps the four rows'
            // weights for one k adjacent, so a single load fetches them.
            __m128 acc = bias ? _mm_loadu_ps(bias + m0) : _mm_setzero_ps();
            for (int k = 0; k < K; ++k)
                acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(b[static_cast<std::size_t>(k) * ldb + q]),
                                                 _mm_loadu_ps(pw + static_cast<std::size_t>(k) * kRowBlock)));
            // _mm_store_ps requires a 16-byte aligned address. The lanes then go out one by one,
            // because the four results belong to different output rows.
            alignas(16) float lanes[kRowBlock];
            _mm_store_ps(lanes, relu4(acc, relu));
            for (int j = 0; j < kRowBlock; ++j) o[j][q] = lanes[j];
        }
    }
    for (int m = rowsPacked; m < M; ++m) {
        const float* wr = weights + static_cast<std::size_t>(m) * K;
        float* o = out + static_cast<std::size_t>(m) * ldc;
        for (int q = 0; q < n; ++q) {
            float sum = biasOf(bias, m);
            int k = 0;
            for (; k + 4 <= K; k += 4) {
                const float* bq = b + static_cast<std::size_t>(k) * ldb + q;
                sum += wr[k] * bq[0] + wr[k + 1] * bq[ldb] + wr[k + 2] * bq[2 * static_cast<std::size_t>(ldb)] +
                       wr[k + 3] * bq[3 * static_cast<std::size_t>(ldb)];
            }
            for (; k < K; ++k) sum += wr[k] * b[static_cast<std::size_t>(k) * ldb + q];
            o[q] = applyRelu(sum, relu);
        }
    }
}

// The static local is initialised once, even with concurrent first calls, so the CPU is queried a
// single time.
bool avx2Available() {
    static const bool available = [] {
        __builtin_cpu_init();
        // libgcc's test also checks that the OS saves the AVX state (OSXSAVE and XCR0).
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return available;
}

bool useAvx2() {
    // Only the presence of the variable counts, so SNET_NO_AVX2=0 or an empty value also turns
    // AVX2 off. It is read at the first call, and later changes to the environment have no effect.
    static const bool use = std::getenv("SNET_NO_AVX2") == nullptr && avx2Available();
    return use;
}

bool avx512Available() {
    static const bool available = [] {
        __builtin_cpu_init();
        // As for AVX2, libgcc's test includes the OS saving the 512-bit state.
        return avx2Available() && __builtin_cpu_supports("avx512f");
    }();
    return available;
}

bool useAvx512() {
    // Building on useAvx2() makes SNET_NO_AVX2 switch off AVX-512 too, while SNET_NO_AVX512 leaves
    // the AVX2 choice alone.
    static const bool use = useAvx2() && std::getenv("SNET_NO_AVX512") == nullptr && avx512Available();
    return use;
}

}  // namespace tarvel::snet
