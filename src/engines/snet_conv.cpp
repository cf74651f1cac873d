/*
 * Runs 2-D convolutions on 4-D float tensors by one of several routes that compute the same layer
 * at different cost. conv2d turns the tensors and node into a Geometry through checkShapes, takes
 * an output buffer from the thread's pool, then picks a route: Winograd or the flat kernel for
 * ungrouped spatial layers when a vector kernel is chosen, a matrix product for pointwise and
 * small 3x3 layers, and plain loops otherwise. prepareWeights can do the weight rearrangement
 * ahead of time, and conv2d redoes it when the prepared sizes do not match. conv2dReference takes
 * the same arguments through slow bounds-checked loops, as a yardstick.
 */
#include "engines/snet_conv.h"

#include "engines/snet_buffers.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvel::snet {

namespace {

constexpr int kTileColumns = 8;             // one 8-lane register per weight row
constexpr std::int64_t kMaxTiledOutputs = 4096;  // above this, 3x3 layers run in the direct loops
// directLoops names its four sums a0 to a3 by hand and winogradFloats counts whole blocks with
// this value, so it cannot change alone. Channels beyond the last whole block take separate
// row-by-row code there.
constexpr int kBlock = 4;                   // output channels per packed weight block
// Where Winograd pays: below these many input channels its transforms cost more than the products
// they save (more with the AVX-512 products, which are twice as fast), and rows of fewer tiles than
// this leave too much of a transform's vector empty.
constexpr int kMinWinogradChannels = 8;
constexpr int kMinWinogradChannelsWide = 24;
constexpr int kMinWinogradTileColumns = 12;
// The direct kernel's bands: about this much split image each (well inside the second-level
// cache), and at least this many output rows, so that the rows a band shares with the next are few.
constexpr std::size_t kBandBytes = 128 * 1024;
constexpr int kMinBandRows = 4;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("snet: Conv " + what); }

// Zero passes, so empty tensors are still accepted; negative values and anything above 2147483647
// throw. Sizes are narrowed here so that the later loops can count in int.
std::int32_t toInt32(std::int64_t v, const char* what) {
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) fail(std::string(what) + " out of range");
    return static_cast<std::int32_t>(v);
}

// Returns an element count that is also known to fit in memory terms. Several callers drop the
// result and call it only for the exception.
std::size_t checkedProduct(std::initializer_list<std::int64_t> factors) {
    std::uint64_t p = 1;
    for (auto f : factors) {
        // The sign test has to come first, because a negative factor cast to unsigned would become
        // a huge one. A zero factor does not rescue an overflow already reached by the factors
        // before it.
        if (f < 0 || __builtin_mul_overflow(p, static_cast<std::uint64_t>(f), &p)) fail("size overflow");
    }
    // The count may fit while its size in bytes does not, so the limit leaves room for the four
    // bytes of each float.
    if (p > std::numeric_limits<std::size_t>::max() / sizeof(float)) fail("size overflow");
    return static_cast<std::size_t>(p);
}

// Every size of one call, validated once so no loop below can leave a tensor.
struct Geometry {
    // N images of C input channels and H by W values give M output channels; Cg and Mg are the
    // input and output channels of one group.
    int N, C, H, W, M, Cg, Mg, group;
    int kh, kw, sh, sw, dh, dw, top, left, bottom, right;
    // Hp and Wp are the extents with padding, OH and OW those of the output, and K is the number
    // of weights behind one output value, Cg * kh * kw.
    int Hp, Wp, OH, OW, K;
};

// Throws on the first mismatch and otherwise returns sizes the loops rely on without testing
// again. The node's attributes are compared with the weight tensor, so neither is believed alone.
Geometry checkShapes(const SnetTensor& x, const SnetTensor& w, const SnetTensor* bias, const SnetNode& node) {
    Geometry g{};
    if (x.dims.size() != 4) fail("data must be 4-D, got rank " + std::to_string(x.dims.size()));
    g.N = toInt32(x.dims[0], "batch");
    g.C = toInt32(x.dims[1], "channels");
    g.H = toInt32(x.dims[2], "height");
    g.W = toInt32(x.dims[3], "width");
    if (x.data.size() != checkedProduct({g.N, g.C, g.H, g.W})) fail("data holds fewer or more values than its dims");

    g.kh = node.kernelShape[0];
    g.kw = node.kernelShape[1];
    g.sh = node.strides[0];
    g.sw = node.strides[1];
    g.dh = node.dilations[0];
    g.dw = node.dilations[1];
    g.top = node.pads[0];
    g.left = node.pads[1];
    g.bottom = node.pads[2];
    g.right = node.pads[3];
    g.group = node.group;
    // These must be known positive before the remainders by group and the divisions by stride
    // below.
    if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || g.group < 1)
        fail("kernel, strides, dilations and group must be positive");
    if (g.top < 0 || g.left < 0 || g.bottom < 0 || g.right < 0) fail("negative pads");

    if (w.dims.size() != 4) fail("weights must be 4-D, got rank " + std::to_string(w.dims.size()));
    g.M = toInt32(w.dims[0], "output channels");
    g.Cg = toInt32(w.dims[1], "weight channels");
    if (w.dims[2] != g.kh || w.dims[3] != g.kw) fail("weight kernel extents differ from kernel_shape");
    if (g.C % g.group != 0 || g.M % g.group != 0) fail("channels not divisible by group");
    // This cannot be folded into the divisibility test: 8 channels in 2 groups divide evenly, yet
    // weights with 3 channels per group would still be read at the wrong offsets.
    if (g.Cg != g.C / g.group)
        fail("weights expect " + std::to_string(g.Cg) + " channels per group, data gives " +
             std::to_string(g.C / g.group));
    if (w.data.size() != checkedProduct({g.M, g.Cg, g.kh, g.kw})) fail("weights hold fewer or more values than their dims");
    // Only the number of bias values is compared; the dims of the bias tensor are not looked at.
    if (bias && bias->data.size() != static_cast<std::size_t>(g.M))
        fail("bias holds " + std::to_string(bias->data.size()) + " values for " + std::to_string(g.M) + " channels");
    g.Mg = g.M / g.group;

    // Summed in 64 bits, since an int height plus two int pads can exceed an int before toInt32
    // sees it.
    const std::int64_t hp = std::int64_t{g.H} + g.top + g.bottom;
    const std::int64_t wp = std::int64_t{g.W} + g.left + g.right;
    g.Hp = toInt32(hp, "padded height");
    g.Wp = toInt32(wp, "padded width");
    // Extent the dilated kernel covers: 3 taps at dilation 2 reach over (3 - 1) * 2 + 1 = 5 rows.
    const std::int64_t spanH = (std::int64_t{g.kh} - 1) * g.dh + 1;
    const std::int64_t spanW = (std::int64_t{g.kw} - 1) * g.dw + 1;
    // Also guarantees at least one output row and column, as the differences divided below cannot
    // be negative.
    if (spanH > hp || spanW > wp) fail("kernel window larger than the padded image");
    // The division rounds down, dropping a last window that does not fit whole. Height 7 with pads
    // 1 and 1, kernel 3 and stride 2 gives (9 - 3) / 2 + 1 = 4 rows.
    g.OH = static_cast<int>((hp - spanH) / g.sh + 1);
    g.OW = static_cast<int>((wp - spanW) / g.sw + 1);
    g.K = toInt32(static_cast<std::int64_t>(checkedProduct({g.Cg, g.kh, g.kw})), "kernel size");
    // conv2d numbers the output positions of one plane in int, so the plane as a whole has to fit,
    // not just its two sides.
    toInt32(std::int64_t{g.OH} * g.OW, "output plane");
    checkedProduct({g.N, g.M, g.OH, g.OW});
    // Called for their exceptions: this one covers the padded image and the next one the tile
    // buffer, both allocated later in conv2d.
    checkedProduct({g.C, g.Hp, g.Wp});
    checkedProduct({g.K, kTileColumns});
    return g;
}

// Every strategy writes every output value, so the fast paths may skip the zero fill.
SnetTensor makeOutput(const Geometry& g, bool zero = true) {
    SnetTensor out;
    out.dims = {g.N, g.M, g.OH, g.OW};
    out.data = acquireBuffer(checkedProduct({g.N, g.M, g.OH, g.OW}), zero);
    return out;
}

// A NaN compares false here and so passes through unchanged.
inline float relu(float v, bool on) { return on && v < 0.0f ? 0.0f : v; }

// Adds w * src[ox * step] to out[ox] for ox in [begin, end): the inner loop of both loop families.
inline void accumulateRow(float* __restrict out, const float* __restrict src, float w, int begin, int end, int step) {
    // The caller has already shifted src, so src[0] may lie left of the row; only indices from
    // begin to end are known to be readable. The two pointers must not overlap, as __restrict
    // promises.
    int ox = begin;
    if (step == 1) {
        const __m128 wv = _mm_set1_ps(w);
        for (; ox + 4 <= end; ox += 4)
            _mm_storeu_ps(out + ox, _mm_add_ps(_mm_loadu_ps(out + ox), _mm_mul_ps(_mm_loadu_ps(src + ox), wv)));
        // Finishes the zero to three columns left by the vector loop: a range of 10 columns runs 4
        // + 4 + 2.
        for (; ox < end; ++ox) {
            const float product = w * src[ox];
            out[ox] += product;
        }
        return;
    }
    // With a larger step the inputs are not adjacent, so whole vector loads do not apply.
    for (; ox < end; ++ox) {
        const float product = w * src[static_cast<std::size_t>(ox) * step];
        out[ox] += product;
    }
}

// Sets each plane to its channel's bias, or to zero without one, so that the products can simply
// be added on top.
void startPlanes(float* out, const float* bias, int first, int count, std::size_t plane) {
    for (int m = 0; m < count; ++m) std::fill_n(out + m * plane, plane, bias ? bias[first + m] : 0.0f);
}

// Meant to run once a plane has received all its products. Clamping earlier would cut off negative
// partial sums that later products may still lift.
void reluPlanes(float* out, std::size_t n, bool doRelu) {
    if (!doRelu) return;
    for (std::size_t i = 0; i < n; ++i) out[i] = relu(out[i], true);
}

// Bounds-checked loops for any group. Each output starts at its bias and receives its products in
// input channel, kernel row, kernel column order; taps that fall in the padding contribute nothing.
void referenceLoops(const Geometry& g, const float* x, const float* w, const float* bias, float* out, bool doRelu) {
    // An empty output has nothing to fill, so the function leaves before forming any plane
    // pointers.
    if (g.N <= 0 || g.group <= 0 || g.Mg <= 0 || g.OH <= 0 || g.OW <= 0) return;
    const std::size_t plane = static_cast<std::size_t>(g.OH) * g.OW;
    for (int n = 0; n < g.N; ++n) {
        float* outImage = out + static_cast<std::size_t>(n) * g.M * plane;
        startPlanes(outImage, bias, 0, g.M, plane);
        for (int gr = 0; gr < g.group; ++gr)
            for (int m = 0; m < g.Mg; ++m) {
                const int oc = gr * g.Mg + m;
                float* o = outImage + oc * plane;
                for (int c = 0; c < g.Cg; ++c) {
                    const int ic = gr * g.Cg + c;
                    const float* inPlane = x + (static_cast<std::size_t>(n) * g.C + ic) * g.H * g.W;
                    const float* wk = w + (static_cast<std::size_t>(oc) * g.Cg + c) * g.kh * g.kw;
                    for (int ky = 0; ky < g.kh; ++ky)
                        for (int kx = 0; kx < g.kw; ++kx) {
                            // Instead of testing each column, the range of output columns whose
                            // input lies inside the row is solved once per tap.
                            const int shiftX = kx * g.dw - g.left;  // ix = ox * sw + shiftX
                            // Rounds up to the first column at or past the left edge. With left
                            // pad 1, stride 2 and kx = 0, shiftX is -1 and begin is (1 + 1) / 2 =
                            // 1, which reads input column 1.
                            const int begin = shiftX >= 0 ? 0 : (-shiftX + g.sw - 1) / g.sw;
                            const int last = g.W - 1 - shiftX;  // ox * sw <= last
                            // A negative last means even column 0 falls to the right of the image;
                            // the explicit test is needed because integer division would round a
                            // small negative value up to zero. For width 5, stride 2 and shiftX =
                            // -1, last is 5 and end is at most 3, so the final read is column 3.
                            const int end = last < 0 ? 0 : std::min(g.OW, last / g.sw + 1);
                            if (begin >= end) continue;
                            for (int oy = 0; oy < g.OH; ++oy) {
                                const int iy = oy * g.sh - g.top + ky * g.dh;
                                // Rows are tested one at a time; a tap row in the padding adds
                                // nothing, just as a product with zero would.
                                if (iy < 0 || iy >= g.H) continue;
                                const float* src = inPlane + static_cast<std::size_t>(iy) * g.W + shiftX;
                                accumulateRow(o + static_cast<std::size_t>(oy) * g.OW, src, wk[ky * g.kw + kx], begin,
                                              end, g.sw);
                            }
                        }
                }
            }
        // All groups of the image are complete at this point, so one pass can clamp every channel.
        reluPlanes(outImage, static_cast<std::size_t>(g.M) * plane, doRelu);
    }
}

// Gathers the inputs of t consecutive output positions, starting at off, into a K by t matrix: one
// row per tap, one column per position. The matrix product with the weights then yields t outputs
// per channel. The image must already be padded, as no index is tested.
void im2colTile(const float* img, float* tile, const Geometry& g, int off, int t) {
    std::size_t columnBase[kTileColumns];
    for (int j = 0; j < t; ++j) {
        // Positions run through the output plane row by row, so a tile may cross from one row into
        // the next. With OW = 5, Wp = 7 and stride 1, position 7 is row 1, column 2, and its
        // window starts at input 1 * 7 + 2 = 9.
        const int p = off + j;
        columnBase[j] = static_cast<std::size_t>(p / g.OW) * g.sh * g.Wp + static_cast<std::size_t>(p % g.OW) * g.sw;
    }
    // A full tile inside one output row with stride 1 or 2 reads evenly spaced values: whole vector
    // loads instead of eight single ones. The last value read must stay inside the image.
    const std::size_t imageSize = static_cast<std::size_t>(g.C) * g.Hp * g.Wp;
    // A tile that crosses a row end has a jump in its input addresses and must be copied value by
    // value.
    const bool oneRow = t == kTileColumns && (off % g.OW) + kTileColumns <= g.OW;
    const bool vectorised = oneRow && (g.sw == 1 || g.sw == 2);
    int r = 0;
    for (int c = 0; c < g.C; ++c)
        for (int ky = 0; ky < g.kh; ++ky)
            for (int kx = 0; kx < g.kw; ++kx, ++r) {
                const std::size_t rowOffset = (static_cast<std::size_t>(c) * g.Hp + ky * g.dh) * g.Wp + kx * g.dw;
                // Rows are packed t apart, not kTileColumns apart, so a short last tile is still
                // dense; the caller passes the same t as the row stride.
                float* row = tile + static_cast<std::size_t>(r) * t;
                const std::size_t first = rowOffset + columnBase[0];
                if (vectorised && g.sw == 1) {
                    _mm_storeu_ps(row, _mm_loadu_ps(img + first));
                    _mm_storeu_ps(row + 4, _mm_loadu_ps(img + first + 4));
                    continue;
                }
                // Eight values at stride 2 span only 15 floats, but the four loads touch 16. Near
                // the end of the last channel that one extra float could lie past the image, so
                // such rows use the scalar copy.
                if (vectorised && first + 4 * 4 <= imageSize) {
                    const float* src = img + first;
                    const __m128 a = _mm_loadu_ps(src), b = _mm_loadu_ps(src + 4);
                    const __m128 c2 = _mm_loadu_ps(src + 8), d = _mm_loadu_ps(src + 12);
                    // Keeps elements 0 and 2 of each register, that is inputs 0, 2, 4 and 6 from
                    // the first pair; the next pair supplies 8 to 14.
                    _mm_storeu_ps(row, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
                    _mm_storeu_ps(row + 4, _mm_shuffle_ps(c2, d, _MM_SHUFFLE(2, 0, 2, 0)));
                    continue;
                }
                const float* src = img + rowOffset;
                for (int j = 0; j < t; ++j) row[j] = src[columnBase[j]];
            }
}

// Group-1 convolution over a padded image, so no bounds tests. Blocks of four output channels and
// four output columns keep their sums in registers and share each loaded input; the rest runs row
// by row. Every output starts at its bias and receives its products in input channel, kernel row,
// kernel column order.
void directLoops(const Geometry& g, const float* img, const float* w, const float* bias, float* out, bool doRelu) {
    const std::size_t plane = static_cast<std::size_t>(g.OH) * g.OW;
    const int taps = g.kh * g.kw;
    const int K = g.C * taps;
    // With M = 10 this is 8: channels 0 to 7 run in two blocks, and channels 8 and 9 in the row
    // loops at the end.
    const int blocked = g.M / kBlock * kBlock;
    // Offsets of every (c, ky, kx) tap from an output position's top-left input, in tap order.
    std::vector<std::size_t> tapOffset(static_cast<std::size_t>(K));
    for (int c = 0, t = 0; c < g.C; ++c)
        for (int ky = 0; ky < g.kh; ++ky)
            for (int kx = 0; kx < g.kw; ++kx, ++t)
                tapOffset[t] = (static_cast<std::size_t>(c) * g.Hp + ky * g.dh) * g.Wp + kx * g.dw;
    // Groups the weights of four channels by tap, so that one pass over the taps reads them in
    // order. Called afresh on each call of this function.
    const std::vector<float> packed = packWeights(w, g.M, K);
    const __m128 zero = _mm_setzero_ps();

    for (int m = 0; m < blocked; m += kBlock) {
        // Weight of tap t for channel m + j sits at pw[t * kBlock + j].
        const float* pw = packed.data() + static_cast<std::size_t>(m / kBlock) * K * kBlock;
        float* o[kBlock];
        for (int j = 0; j < kBlock; ++j) o[j] = out + (m + j) * plane;
        for (int oy = 0; oy < g.OH; ++oy) {
            const float* rowBase = img + static_cast<std::size_t>(oy) * g.sh * g.Wp;
            const std::size_t outRow = static_cast<std::size_t>(oy) * g.OW;
            int ox = 0;
            // Only at stride 1 do neighbouring outputs read neighbouring inputs, which is what the
            // vector loads depend on.
            if (g.sw == 1) {
                // Eight columns at a time: eight independent sums hide the latency of the adds.
                for (; ox + 8 <= g.OW; ox += 8) {
                    __m128 a[2 * kBlock];
                    // a[j] holds columns ox to ox + 3 of channel m + j, and a[kBlock + j] the four
                    // columns after them.
                    for (int j = 0; j < kBlock; ++j) a[j] = a[kBlock + j] = _mm_set1_ps(bias ? bias[m + j] : 0.0f);
                    const float* base = rowBase + ox;
                    for (int t = 0; t < K; ++t) {
                        const __m128 v0 = _mm_loadu_ps(base + tapOffset[t]);
                        const __m128 v1 = _mm_loadu_ps(base + tapOffset[t] + 4);
                        const float* wt = pw + static_cast<std::size_t>(t) * kBlock;
                        for (int j = 0; j < kBlock; ++j) {
                            const __m128 wj = _mm_set1_ps(wt[j]);
                            a[j] = _mm_add_ps(a[j], _mm_mul_ps(v0, wj));
                            a[kBlock + j] = _mm_add_ps(a[kBlock + j], _mm_mul_ps(v1, wj));
                        }
                    }
                    for (int j = 0; j < kBlock; ++j) {
                        // The clamp waits until all K taps are in the sums.
                        if (doRelu) {
                            a[j] = _mm_max_ps(a[j], zero);
                            a[kBlock + j] = _mm_max_ps(a[kBlock + j], zero);
                        }
                        _mm_storeu_ps(o[j] + outRow + ox, a[j]);
                        _mm_storeu_ps(o[j] + outRow + ox + 4, a[kBlock + j]);
                    }
                }
                for (; ox + 4 <= g.OW; ox += 4) {
                    __m128 a0 = _mm_set1_ps(bias ? bias[m] : 0.0f), a1 = _mm_set1_ps(bias ? bias[m + 1] : 0.0f);
                    __m128 a2 = _mm_set1_ps(bias ? bias[m + 2] : 0.0f), a3 = _mm_set1_ps(bias ? bias[m + 3] : 0.0f);
                    const float* base = rowBase + ox;
                    for (int t = 0; t < K; ++t) {
                        const __m128 v = _mm_loadu_ps(base + tapOffset[t]);
                        const float* wt = pw + static_cast<std::size_t>(t) * kBlock;
                        a0 = _mm_add_ps(a0, _mm_mul_ps(v, _mm_set1_ps(wt[0])));
                        a1 = _mm_add_ps(a1, _mm_mul_ps(v, _mm_set1_ps(wt[1])));
                        a2 = _mm_add_ps(a2, _mm_mul_ps(v, _mm_set1_ps(wt[2])));
                        a3 = _mm_add_ps(a3, _mm_mul_ps(v, _mm_set1_ps(wt[3])));
                    }
                    if (doRelu) {
                        a0 = _mm_max_ps(a0, zero);
                        a1 = _mm_max_ps(a1, zero);
                        a2 = _mm_max_ps(a2, zero);
                        a3 = _mm_max_ps(a3, zero);
                    }
                    _mm_storeu_ps(o[0] + outRow + ox, a0);
                    _mm_storeu_ps(o[1] + outRow + ox, a1);
                    _mm_storeu_ps(o[2] + outRow + ox, a2);
                    _mm_storeu_ps(o[3] + outRow + ox, a3);
                }
            }
            // Takes every column at strides above 1, and otherwise what the wider loops leave: 13
            // columns run as 8, then 4, then 1.
            for (; ox < g.OW; ++ox) {
                const float* base = rowBase + static_cast<std::size_t>(ox) * g.sw;
                for (int j = 0; j < kBlock; ++j) {
                    float sum = bias ? bias[m + j] : 0.0f;
                    for (int t = 0; t < K; ++t) {
                        const float product = pw[static_cast<std::size_t>(t) * kBlock + j] * base[tapOffset[t]];
                        sum += product;
                    }
                    o[j][outRow + ox] = relu(sum, doRelu);
                }
            }
        }
    }
    // The leftover channels use the original weight layout, K values per channel in the same order
    // as tapOffset, so t indexes both.
    for (int m = blocked; m < g.M; ++m) {
        float* o = out + m * plane;
        std::fill_n(o, plane, bias ? bias[m] : 0.0f);
        const float* wm = w + static_cast<std::size_t>(m) * K;
        for (int t = 0; t < K; ++t)
            for (int oy = 0; oy < g.OH; ++oy)
                accumulateRow(o + static_cast<std::size_t>(oy) * g.OW,
                              img + static_cast<std::size_t>(oy) * g.sh * g.Wp + tapOffset[t], wm[t], 0, g.OW, g.sw);
        reluPlanes(o, plane, doRelu);
    }
}

// An ungrouped convolution through the flat direct kernel. The padded image is split into its
// stride phases (sh x sw planes of ceil(Hp / sh) x ceil(Wp / sw) values per channel), so that the
// input of output (oy, ox) under tap (ky, kx) sits at (oy * Wq + ox) + a fixed offset per tap. The
// kernel runs over every position of the Wq-wide grid and keeps only the first OW columns. The
// output rows go in bands, each with only its own phase rows split, so that a band's split image
// stays in the cache between its writing and the kernel's reads.
void flatConv(const Geometry& g, const float* x, const float* w, const float* b, const std::vector<float>& packed,
              float* out, bool doRelu, const FlatKernel& kernel) {
    // Rounded up, so a padded width that is not a multiple of the stride keeps its last columns: 7
    // at stride 2 gives 4 per phase, the odd phase ending in a filler zero.
    const int Wq = (g.Wp + g.sw - 1) / g.sw;
    // Phase rows a band needs past its own output rows: the lowest tap's row offset.
    const int extraRows = ((g.kh - 1) * g.dh) / g.sh;
    // Zero only when there are no input channels, hence the floor of one in the division below.
    const std::size_t phaseRowBytes = static_cast<std::size_t>(g.C) * g.sh * g.sw * Wq * sizeof(float);
    // Can turn out negative for wide or deep images, in which case kMinBandRows decides. With 16
    // channels, 66 padded columns, stride 1 and a 3x3 kernel, a row takes 4224 bytes, 31 rows fit,
    // and 31 - 2 leaves 29 output rows.
    const int fitRows = static_cast<int>(kBandBytes / std::max<std::size_t>(phaseRowBytes, 1)) - extraRows;
    const int bandRows = std::min(g.OH, std::max(kMinBandRows, fitRows));
    const int bandHq = bandRows + extraRows;
    const std::size_t phasePlane = static_cast<std::size_t>(bandHq) * Wq;
    const std::size_t channelBlock = phasePlane * g.sh * g.sw;
    const int step = kernel.step;
    // The last row needs only its first OW positions, not the whole grid width.
    const std::size_t positions = static_cast<std::size_t>(bandRows - 1) * Wq + g.OW;
    // The kernel advances step positions at a time, so its reads are budgeted up to the next
    // multiple: 100 positions at a step of 8 count as 104.
    const std::size_t rounded = (positions + step - 1) / step * step;
    std::vector<std::size_t> tapOffset(static_cast<std::size_t>(g.K));
    std::size_t maxOffset = 0;
    for (int c = 0, t = 0; c < g.C; ++c)
        for (int ky = 0; ky < g.kh; ++ky)
            for (int kx = 0; kx < g.kw; ++kx, ++t) {
                const int yy = ky * g.dh, xx = kx * g.dw;
                // The remainders choose the phase plane and the quotients the place in it. At
                // stride 2, tap row 1 and column 2 give plane 1 * 2 + 0 = 2, row 0, column 1:
                // input column 2 * ox + 2 is entry ox + 1 of the even columns.
                tapOffset[t] = c * channelBlock + static_cast<std::size_t>((yy % g.sh) * g.sw + xx % g.sw) * phasePlane +
                               static_cast<std::size_t>(yy / g.sh) * Wq + static_cast<std::size_t>(xx / g.sw);
                maxOffset = std::max(maxOffset, tapOffset[t]);
            }
    // The rounded run of the furthest tap can reach beyond the last channel, so the buffer covers
    // whichever is longer.
    const std::size_t imageFloats = std::max(static_cast<std::size_t>(g.C) * channelBlock, maxOffset + rounded);
    std::vector<float> image = acquireBuffer(imageFloats, false);
    // Only the tail past the last channel is read without being written below.
    std::fill(image.begin() + static_cast<std::ptrdiff_t>(g.C * channelBlock), image.end(), 0.0f);
    // One padded row, for strides above two.
    std::vector<float> padded(g.sw > 2 ? static_cast<std::size_t>(Wq) * g.sw : 0, 0.0f);
    const std::size_t inPlane = static_cast<std::size_t>(g.H) * g.W;
    const std::size_t outPlane = static_cast<std::size_t>(g.OH) * g.OW;
    for (int n = 0; n < g.N; ++n) {
        const float* img = x + static_cast<std::size_t>(n) * g.C * inPlane;
        for (int oy0 = 0; oy0 < g.OH; oy0 += bandRows) {
            // The last band may be shorter: 60 output rows in bands of 29 go as 29, 29 and 2. The
            // plane layout stays that of a full band, which keeps tapOffset valid.
            const int rows = std::min(bandRows, g.OH - oy0);
            for (int c = 0; c < g.C; ++c) {
                float* dst = image.data() + c * channelBlock;
                const float* src = img + c * inPlane;
                // Every phase row the band reads is written whole: the padding, the rows past the
                // padded image that a phase can have, and the image's own rows.
                for (int qy = 0; qy < rows + extraRows; ++qy)
                    for (int ry = 0; ry < g.sh; ++ry) {
                        // Row in the unpadded image. A result below 0 or from H on lies in the
                        // padding; with top pad 1, the first row of the first band gives -1.
                        const int y = (oy0 + qy) * g.sh + ry - g.top;
                        float* phaseRow = dst + static_cast<std::size_t>(ry) * g.sw * phasePlane + static_cast<std::size_t>(qy) * Wq;
                        const bool inside = y >= 0 && y < g.H;
                        // At stride 1 there is a single column phase, so the row is copied
                        // straight between its side pads.
                        if (g.sw == 1) {
                            if (!inside) {
                                std::fill_n(phaseRow, Wq, 0.0f);
                                continue;
                            }
                            std::fill_n(phaseRow, g.left, 0.0f);
                            std::copy_n(src + static_cast<std::size_t>(y) * g.W, g.W, phaseRow + g.left);
                            std::fill_n(phaseRow + g.left + g.W, Wq - g.left - g.W, 0.0f);
                            continue;
                        }
                        // The two column phases of a row lie one phasePlane apart, and the row
                        // splitter fills both at once.
                        if (g.sw == 2) {
                            if (inside) {
                                kernel.splitRow(src + static_cast<std::size_t>(y) * g.W, g.W, g.left, phaseRow,
                                             phaseRow + phasePlane, Wq);
                            } else {
                                std::fill_n(phaseRow, Wq, 0.0f);
                                std::fill_n(phaseRow + phasePlane, Wq, 0.0f);
                            }
                            continue;
                        }
                        // Needed for each row, or a padding row would repeat the pixels of the
                        // image row handled before it. The buffer is Wq * sw long, so columns past
                        // the padded width are zeros too.
                        std::fill(padded.begin(), padded.end(), 0.0f);
                        if (inside) std::copy_n(src + static_cast<std::size_t>(y) * g.W, g.W, padded.begin() + g.left);
                        for (int b0 = 0; b0 < g.sw; ++b0) {
                            float* phase = phaseRow + static_cast<std::size_t>(b0) * phasePlane;
                            for (int j = 0; j < Wq; ++j) phase[j] = padded[static_cast<std::size_t>(j) * g.sw + b0];
                        }
                    }
            }
            // The output pointer starts at the band's first row in the image's first channel, and
            // outPlane leads from one channel to the next. Bands therefore fill separate rows of
            // every plane.
            kernel.run(image.data(), tapOffset.data(), g.K, packed.data(), w, b, g.M, Wq, rows, g.OW,
                       out + static_cast<std::size_t>(n) * g.M * outPlane + static_cast<std::size_t>(oy0) * g.OW, outPlane,
                       doRelu);
        }
    }
    // Goes back to the pool only on this normal exit; if something above throws, the vector frees
    // its memory itself.
    releaseBuffer(std::move(image));
}

using GemmFn = void (*)(const float*, const float*, const float*, float*, const float*, int, int, int, int, int, bool);

// An explicit vector choice throws when the processor lacks it, while Auto falls back to the
// portable version. Both vector choices share one matrix product; the wider registers matter only
// in flatKernel.
GemmFn pickKernel(ConvKernel kernel) {
    switch (kernel) {
        case ConvKernel::Avx512:
            if (!avx512Available()) throw std::runtime_error("snet: AVX-512 kernel not available on this processor");
            return gemmAvx2;
        case ConvKernel::Avx2:
            if (!avx2Available()) throw std::runtime_error("snet: AVX2 kernel not available on this processor");
            return gemmAvx2;
        case ConvKernel::Portable:
            return gemmPortable;
        case ConvKernel::Auto:
            break;
    }
    return useAvx2() ? gemmAvx2 : gemmPortable;
}

// The direct kernel's build for a vector kernel choice.
FlatKernel flatKernel(ConvKernel kernel) {
    // A Portable request also ends up with the AVX2 entries, but conv2d uses the result only after
    // finding that a vector kernel was picked.
    const bool wide = kernel == ConvKernel::Avx512 || (kernel == ConvKernel::Auto && useAvx512());
    if (wide) return {flatDirectAvx512, flatDirectStepAvx512(), splitRowAvx512};
    return {flatDirectAvx2, flatDirectStep(), splitRowAvx2};
}

}  // namespace

// Sorts by shape alone. With a vector kernel, conv2d sends both Tiled and Direct layers to
// Winograd or flatConv, so those two names take effect as such only in portable runs.
ConvStrategy convStrategy(const SnetNode& node, int outHeight, int outWidth) {
    if (node.group != 1) return ConvStrategy::Grouped;
    const bool noPads = node.pads[0] == 0 && node.pads[1] == 0 && node.pads[2] == 0 && node.pads[3] == 0;
    // Under these conditions each output position reads just the input at the same place, so the
    // image itself can serve as the product's input matrix.
    if (node.kernelShape[0] == 1 && node.kernelShape[1] == 1 && node.strides[0] == 1 && node.strides[1] == 1 &&
        node.dilations[0] == 1 && node.dilations[1] == 1 && noPads)
        return ConvStrategy::Pointwise;
    // A 64 by 64 output has exactly 4096 positions and is still tiled; 64 by 65 has 4160 and is
    // not. The product is taken in 64 bits.
    if (node.kernelShape[0] == 3 && node.kernelShape[1] == 3 &&
        std::int64_t{outHeight} * outWidth <= kMaxTiledOutputs)
        return ConvStrategy::Tiled;
    return ConvStrategy::Direct;
}

SnetTensor conv2dReference(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias,
                           const SnetNode& node, bool relu) {
    // Shares the shape checks with conv2d, so both reject the same inputs.
    const Geometry g = checkShapes(x, weights, bias, node);
    SnetTensor out = makeOutput(g);
    referenceLoops(g, x.data.data(), weights.data.data(), bias ? bias->data.data() : nullptr, out.data.data(), relu);
    return out;
}

namespace {

// SNET_NO_WINOGRAD (any value) runs every layer on the direct kernel: for comparing the two.
bool winogradEnabled() {
    // Read once, at the first candidate layer; setting the variable later in the process has no
    // effect.
    static const bool enabled = std::getenv("SNET_NO_WINOGRAD") == nullptr;
    return enabled;
}

// Whether the node is a Winograd candidate at all (its weights are transformed when loaded).
bool runsWinograd(const SnetNode& node, std::int64_t channels) {
    // The environment test comes last, so layers of another shape never reach it.
    return node.group == 1 && node.kernelShape[0] == 3 && node.kernelShape[1] == 3 && node.strides[0] == 1 &&
           node.strides[1] == 1 && node.dilations[0] == 1 && node.dilations[1] == 1 &&
           channels >= kMinWinogradChannels && winogradEnabled();
}

// Sixteen floats per pair of channels, once for all M outputs and again for those in whole blocks.
// M = 6 and C = 8 give 16 * (48 + 32) = 1280. It must agree with what winogradWeights returns, or
// conv2d ignores the prepared copy and transforms on each call.
std::size_t winogradFloats(std::size_t M, std::size_t C) { return 16 * (M * C + M / kBlock * kBlock * C); }

}  // namespace

// Malformed weights give an empty result instead of an exception; the error is raised by
// checkShapes when the node is run.
PreparedWeights prepareWeights(const SnetTensor& weights, const SnetNode& node) {
    PreparedWeights out;
    if (weights.dims.size() != 4 || node.group < 1) return out;
    std::size_t n = 1;
    for (const auto d : weights.dims) {
        if (d <= 0 || d > std::numeric_limits<std::int32_t>::max() || __builtin_mul_overflow(n, static_cast<std::size_t>(d), &n))
            return out;
    }
    // The int limit covers the casts below and the int arguments of packWeights.
    if (n != weights.data.size() || n > std::numeric_limits<std::int32_t>::max()) return out;
    const int M = static_cast<int>(weights.dims[0]);
    const int K = static_cast<int>(n / weights.dims[0]);
    if (node.group == 1 && M >= kBlock) out.packed = packWeights(weights.data.data(), M, K);
    // The output size is not known yet, so only the looser channel limit applies. A layer with 16
    // channels gets its transform here even if conv2d, finding the wide kernel, then prefers the
    // flat one.
    if (runsWinograd(node, weights.dims[1]) && weights.dims[2] == 3 && weights.dims[3] == 3)
        out.winograd = winogradWeights(weights.data.data(), M, static_cast<int>(weights.dims[1]));
    return out;
}

// prepared is optional and is matched by size alone, so it must come from these same weights: a
// copy of other weights with equal dims would be used as it is.
SnetTensor conv2d(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias, const SnetNode& node,
                  bool relu, ConvKernel kernel, const PreparedWeights* prepared) {
    const Geometry g = checkShapes(x, weights, bias, node);
    SnetTensor out = makeOutput(g, false);
    const float* w = weights.data.data();
    const float* b = bias ? bias->data.data() : nullptr;
    const ConvStrategy strategy = convStrategy(node, g.OH, g.OW);
    // checkShapes leaves at least one output row and column, so this concerns zero images or zero
    // channels, where the output holds no values.
    if (g.N == 0 || g.M == 0 || g.OH == 0 || g.OW == 0) return out;

    // Also where an explicitly requested kernel that the processor lacks throws, before any
    // convolution work.
    const bool vector = pickKernel(kernel) == gemmAvx2;
    const FlatKernel direct = flatKernel(kernel);
    // The wide build is recognised by its step, so the two builds have to keep different steps for
    // the channel limit below to be right.
    const bool wide = direct.step != flatDirectStep();
    // One tile column yields two output columns: 23 columns make (23 + 1) / 2 = 12 tiles and
    // qualify, 22 make 11 and do not.
    if (vector && runsWinograd(node, g.C) && (g.OW + 1) / 2 >= kMinWinogradTileColumns &&
        g.C >= (wide ? kMinWinogradChannelsWide : kMinWinogradChannels)) {
        std::vector<float> own;
        const bool fits = prepared && prepared->winograd.size() == winogradFloats(g.M, g.C);
        if (!fits) own = winogradWeights(w, g.M, g.C);
        const float* transformed = fits ? prepared->winograd.data() : own.data();
        const FlatKernel& product = direct;
        const std::size_t inImage = static_cast<std::size_t>(g.C) * g.H * g.W;
        const std::size_t outImage = static_cast<std::size_t>(g.M) * g.OH * g.OW;
        for (int n = 0; n < g.N; ++n)
            winogradConv(x.data.data() + n * inImage, g.C, g.H, g.W, g.top, g.left, transformed, b, g.M,
                             g.OH, g.OW, out.data.data() + n * outImage, relu, product);
        return out;
    }
    // Whole blocks only: 6 output channels with K = 72 need 4 * 72 = 288 floats. Below four
    // channels nothing is packed.
    const std::size_t packedFloats = static_cast<std::size_t>(g.M / kBlock) * kBlock * g.K;
    const bool packedFits = prepared && g.group == 1 && g.M >= kBlock && prepared->packed.size() == packedFloats;
    if (strategy != ConvStrategy::Pointwise && strategy != ConvStrategy::Grouped && vector) {
        std::vector<float> own;
        if (g.M >= kBlock && !packedFits) own = packWeights(w, g.M, g.K);
        flatConv(g, x.data.data(), w, b, packedFits ? prepared->packed : own, out.data.data(), relu, direct);
        return out;
    }
    // From here on the layer is pointwise, grouped, or run with the portable kernel.
    const bool usesGemm = strategy == ConvStrategy::Pointwise || strategy == ConvStrategy::Tiled;
    const GemmFn gemm = usesGemm ? pickKernel(kernel) : nullptr;
    std::vector<float> packed;
    if (gemm && g.M >= kBlock && g.K >= 1 && !packedFits) packed = packWeights(w, g.M, g.K);
    const float* packedWeights = packedFits ? prepared->packed.data() : packed.data();
    const bool padded = g.top || g.left || g.bottom || g.right;
    std::vector<float> paddedImage;
    // Taken without zeroing, because the loop below writes both the border and the interior for
    // each image in turn.
    if (padded) paddedImage = acquireBuffer(static_cast<std::size_t>(g.C) * g.Hp * g.Wp, false);
    std::vector<float> tile;
    if (strategy == ConvStrategy::Tiled) tile.resize(static_cast<std::size_t>(g.K) * kTileColumns);

    const std::size_t inPlane = static_cast<std::size_t>(g.H) * g.W;
    const std::size_t outPositions = static_cast<std::size_t>(g.OH) * g.OW;
    for (int n = 0; n < g.N; ++n) {
        const float* img = x.data.data() + static_cast<std::size_t>(n) * g.C * inPlane;
        float* o = out.data.data() + static_cast<std::size_t>(n) * g.M * outPositions;
        if (padded) {
            // Only the border needs zeros; the interior is overwritten by the image.
            for (int c = 0; c < g.C; ++c) {
                float* dst = paddedImage.data() + static_cast<std::size_t>(c) * g.Hp * g.Wp;
                std::fill_n(dst, static_cast<std::size_t>(g.top) * g.Wp, 0.0f);
                for (int y = 0; y < g.H; ++y) {
                    float* row = dst + static_cast<std::size_t>(g.top + y) * g.Wp;
                    std::fill_n(row, g.left, 0.0f);
                    std::copy_n(img + c * inPlane + static_cast<std::size_t>(y) * g.W, g.W, row + g.left);
                    std::fill_n(row + g.left + g.W, g.right, 0.0f);
                }
                std::fill_n(dst + static_cast<std::size_t>(g.top + g.H) * g.Wp, static_cast<std::size_t>(g.bottom) * g.Wp,
                            0.0f);
            }
            // From here the strategies see the padded image; without pads Hp and Wp equal H and W,
            // so the same offsets fit the original.
            img = paddedImage.data();
        }
        const int positions = static_cast<int>(outPositions);
        switch (strategy) {
            case ConvStrategy::Pointwise:
                // The image is already a K by positions matrix, so it goes in without a copy, with
                // one stride serving both input and output.
                gemm(w, packedWeights, img, o, b, g.M, g.K, positions, positions, positions, relu);
                break;
            case ConvStrategy::Tiled:
                // Each tile fills columns off to off + t - 1 of the output matrix, whose rows stay
                // positions apart. Twenty positions go as 8, 8 and 4.
                for (int off = 0; off < positions; off += kTileColumns) {
                    const int t = std::min(kTileColumns, positions - off);
                    im2colTile(img, tile.data(), g, off, t);
                    gemm(w, packedWeights, tile.data(), o + off, b, g.M, g.K, t, t, positions, relu);
                }
                break;
            case ConvStrategy::Direct:
                directLoops(g, img, w, b, o, relu);
                break;
            case ConvStrategy::Grouped: {
                // Each group is a small ungrouped convolution over its own channels: the same sums
                // as the reference loops, without a bounds test per tap.
                Geometry sub = g;
                // With C set to Cg, directLoops arrives at the same K as the weights have per
                // output channel, and the group's image and weight blocks are contiguous.
                sub.C = g.Cg;
                sub.M = g.Mg;
                sub.group = 1;
                const std::size_t inBlock = static_cast<std::size_t>(g.Cg) * g.Hp * g.Wp;
                const std::size_t weightBlock = static_cast<std::size_t>(g.Mg) * g.K;
                // Each call packs its own weights and rebuilds its tap offsets. Groups with fewer
                // than four outputs, as in depthwise layers, run wholly in its row-by-row part.
                for (int gr = 0; gr < g.group; ++gr)
                    directLoops(sub, img + gr * inBlock, w + gr * weightBlock, b ? b + gr * g.Mg : nullptr,
                                o + gr * g.Mg * outPositions, relu);
                break;
            }
        }
    }
    // Without pads the vector is still empty, and releaseBuffer drops one of zero capacity without
    // pooling it.
    releaseBuffer(std::move(paddedImage));
    return out;
}

}  // namespace tarvel::snet
