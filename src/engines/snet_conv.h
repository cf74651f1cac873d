#pragma once

// Convolution of the snet engine: one "Conv" node, optionally with a fused ReLU.
//
// Ungrouped convolutions take one of three strategies (pointwise matrix product, 8-column im2col
// tiles through a matrix-product kernel for 3x3 kernels with at most 4096 outputs, direct loops
// otherwise); grouped ones run plain reference loops. The kernel is AVX2+FMA when the processor has
// it, decided once per process (SNET_NO_AVX2 with any value forces the portable SSE kernel). With
// AVX2, every ungrouped convolution but the pointwise one runs the flat direct kernel instead of the
// tiles and loops: the image is padded and split into its stride phases, a band of rows at a time,
// so that all the output positions of a channel are one run of unaligned loads. 3x3 layers of
// stride and dilation 1 with enough input channels and wide enough rows run Winograd F(2x2, 3x3)
// instead, with 16 products per 2x2 outputs and channel pair where the direct kernel has 36. Where
// the processor has AVX-512, the direct kernel and Winograd run with 16-lane vectors
// (SNET_NO_AVX512 keeps them at AVX2; SNET_NO_WINOGRAD keeps every layer on the direct kernel). The
// kernels round differently, so results agree to float32 rounding, not bit for bit.

#include <cstddef>
#include <vector>

#include "engines/snet_engine.h"

namespace tarvel::snet {

enum class ConvStrategy { Pointwise, Tiled, Direct, Grouped };

// A node's weights in the forms the vector kernels take, made once when a network is loaded:
// packed in blocks of four output channels, and Winograd-transformed where the node runs Winograd.
// Either may be empty; conv2d makes what is missing or does not fit.
struct PreparedWeights {
    std::vector<float> packed;
    std::vector<float> winograd;
};
PreparedWeights prepareWeights(const SnetTensor& weights, const SnetNode& node);

// Computes the node on x (N, C, H, W) with weights [M, C/group, kh, kw] and an optional bias [M].
// Every shape is checked first; a mismatch throws std::runtime_error "snet: Conv ...".
SnetTensor conv2d(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias,
                  const SnetNode& node, bool relu, ConvKernel kernel = ConvKernel::Auto,
                  const PreparedWeights* prepared = nullptr);

// Plain bounds-checked loops for any group: the oracle the fast paths are measured against.
SnetTensor conv2dReference(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias,
                           const SnetNode& node, bool relu);

// The strategy conv2d takes for this node and output size.
ConvStrategy convStrategy(const SnetNode& node, int outHeight, int outWidth);

// The process-wide kernel choice (thread-safe, decided on first use).
bool useAvx2();
// Whether this processor and OS can run the AVX2+FMA kernel at all (ignores SNET_NO_AVX2).
bool avx2Available();
// The same for the AVX-512 build of the direct and Winograd kernels: useAvx512() needs useAvx2()
// and no SNET_NO_AVX512 in the environment.
bool useAvx512();
bool avx512Available();

// Matrix-product kernels: for every row m < M and column q < n,
//   out[m * ldc + q] = bias[m] (0 without bias) + sum_k weights[m * K + k] * b[k * ldb + q],
// then max(value, 0) when relu is set. Columns n..ldc-1 are not touched. `packed` holds the first
// 4 * (M / 4) rows in blocks of four (packWeights); it may be null when M < 4.
void gemmAvx2(const float* weights, const float* packed, const float* b, float* out, const float* bias, int M,
              int K, int n, int ldb, int ldc, bool relu);
void gemmPortable(const float* weights, const float* packed, const float* b, float* out, const float* bias, int M,
                  int K, int n, int ldb, int ldc, bool relu);
// Block b, step k, lane j = weights[(4b + j) * K + k].
std::vector<float> packWeights(const float* weights, int M, int K);

// The flat direct kernel over a grid `gridWidth` wide: for every output channel m < M and output
// (oy, ox) with oy < outRows, ox < outCols, at grid position p = oy * gridWidth + ox,
//   out[m * outPlane + oy * outCols + ox] = bias[m] (0 without bias) + sum_t weights[m * K + t] * image[p + tapOffset[t]],
// then max(value, 0) when relu is set; nothing else of `out` is written. `image` must hold every
// value read up to the last step's end (positions rounded up to the kernel's step); `packed` holds
// the first 4 * (M / 4) rows in blocks of four (packWeights).
void flatDirectAvx2(const float* image, const std::size_t* tapOffset, int K, const float* packed, const float* weights,
                    const float* bias, int M, int gridWidth, int outRows, int outCols, float* out, std::size_t outPlane,
                    bool relu);
// Output positions per step of the flat direct kernel.
int flatDirectStep();
// The same kernel with AVX-512 vectors (48 positions per step).
void flatDirectAvx512(const float* image, const std::size_t* tapOffset, int K, const float* packed,
                      const float* weights, const float* bias, int M, int gridWidth, int outRows, int outCols,
                      float* out, std::size_t outPlane, bool relu);
int flatDirectStepAvx512();

// One build of the flat direct kernel and its step.
struct FlatKernel {
    void (*run)(const float*, const std::size_t*, int, const float*, const float*, const float*, int, int, int, int,
                float*, std::size_t, bool);
    int step;
    // The phase split of one row that goes with it (splitRowAvx2 or splitRowAvx512).
    void (*splitRow)(const float*, int, int, float*, float*, int);
};
// Winograd F(2x2, 3x3) over one image x (C, H, W), for 3x3 kernels of stride and dilation 1 with
// `top` and `left` padding (the bottom and right padding follow from outRows and outCols):
// out (M, outRows, outCols) as conv2d gives it, to float32 rounding. `transformed` is
// winogradWeights(weights, M, C). `product` multiplies the transformed blocks (its step is the
// block of tiles); with the AVX-512 one the transforms are AVX-512 too, else AVX2.
void winogradConv(const float* x, int C, int H, int W, int top, int left, const float* transformed,
                      const float* bias, int M, int outRows, int outCols, float* out, bool relu,
                      const FlatKernel& product);
// The 3x3 weights [M, C, 3, 3] as the Winograd kernel takes them.
std::vector<float> winogradWeights(const float* weights, int M, int C);
// One image row padded with `left` zeros in front and zeros past its `width` values, split into its
// even and odd columns: even[j] = padded[2j], odd[j] = padded[2j + 1] for j < n (AVX2).
void splitRowAvx2(const float* src, int width, int left, float* even, float* odd, int n);
void splitRowAvx512(const float* src, int width, int left, float* even, float* odd, int n);

}  // namespace tarvel::snet
