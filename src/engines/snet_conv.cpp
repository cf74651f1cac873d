#include "engines/snet_conv.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarvel::snet {

namespace {

constexpr int kTileColumns = 8;             // one 8-lane register per weight row
constexpr std::int64_t kMaxTiledOutputs = 4096;  // above this, 3x3 layers run in the direct loops
constexpr int kBlock = 4;                   // output channels and columns per direct-loop block

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("snet: Conv " + what); }

std::int32_t toInt32(std::int64_t v, const char* what) {
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) fail(std::string(what) + " out of range");
    return static_cast<std::int32_t>(v);
}

std::size_t checkedProduct(std::initializer_list<std::int64_t> factors) {
    std::uint64_t p = 1;
    for (auto f : factors) {
        if (f < 0 || __builtin_mul_overflow(p, static_cast<std::uint64_t>(f), &p)) fail("size overflow");
    }
    if (p > std::numeric_limits<std::size_t>::max() / sizeof(float)) fail("size overflow");
    return static_cast<std::size_t>(p);
}

// Every size of one call, validated once so no loop below can leave a tensor.
struct Geometry {
    int N, C, H, W, M, Cg, Mg, group;
    int kh, kw, sh, sw, dh, dw, top, left, bottom, right;
    int Hp, Wp, OH, OW, K;
};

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
    if (g.kh < 1 || g.kw < 1 || g.sh < 1 || g.sw < 1 || g.dh < 1 || g.dw < 1 || g.group < 1)
        fail("kernel, strides, dilations and group must be positive");
    if (g.top < 0 || g.left < 0 || g.bottom < 0 || g.right < 0) fail("negative pads");

    if (w.dims.size() != 4) fail("weights must be 4-D, got rank " + std::to_string(w.dims.size()));
    g.M = toInt32(w.dims[0], "output channels");
    g.Cg = toInt32(w.dims[1], "weight channels");
    if (w.dims[2] != g.kh || w.dims[3] != g.kw) fail("weight kernel extents differ from kernel_shape");
    if (g.C % g.group != 0 || g.M % g.group != 0) fail("channels not divisible by group");
    if (g.Cg != g.C / g.group)
        fail("weights expect " + std::to_string(g.Cg) + " channels per group, data gives " +
             std::to_string(g.C / g.group));
    if (w.data.size() != checkedProduct({g.M, g.Cg, g.kh, g.kw})) fail("weights hold fewer or more values than their dims");
    if (bias && bias->data.size() != static_cast<std::size_t>(g.M))
        fail("bias holds " + std::to_string(bias->data.size()) + " values for " + std::to_string(g.M) + " channels");
    g.Mg = g.M / g.group;

    const std::int64_t hp = std::int64_t{g.H} + g.top + g.bottom;
    const std::int64_t wp = std::int64_t{g.W} + g.left + g.right;
    g.Hp = toInt32(hp, "padded height");
    g.Wp = toInt32(wp, "padded width");
    const std::int64_t spanH = (std::int64_t{g.kh} - 1) * g.dh + 1;
    const std::int64_t spanW = (std::int64_t{g.kw} - 1) * g.dw + 1;
    if (spanH > hp || spanW > wp) fail("kernel window larger than the padded image");
    g.OH = static_cast<int>((hp - spanH) / g.sh + 1);
    g.OW = static_cast<int>((wp - spanW) / g.sw + 1);
    g.K = toInt32(static_cast<std::int64_t>(checkedProduct({g.Cg, g.kh, g.kw})), "kernel size");
    toInt32(std::int64_t{g.OH} * g.OW, "output plane");
    checkedProduct({g.N, g.M, g.OH, g.OW});
    checkedProduct({g.C, g.Hp, g.Wp});
    checkedProduct({g.K, kTileColumns});
    return g;
}

SnetTensor makeOutput(const Geometry& g) {
    SnetTensor out;
    out.dims = {g.N, g.M, g.OH, g.OW};
    out.data.assign(checkedProduct({g.N, g.M, g.OH, g.OW}), 0.0f);
    return out;
}

inline float relu(float v, bool on) { return on && v < 0.0f ? 0.0f : v; }

void referenceLoops(const Geometry& g, const float* x, const float* w, const float* bias, float* out, bool doRelu) {
    if (g.N <= 0 || g.group <= 0 || g.Mg <= 0 || g.OH <= 0 || g.OW <= 0) return;
    for (int n = 0; n < g.N; ++n)
        for (int gr = 0; gr < g.group; ++gr)
            for (int m = 0; m < g.Mg; ++m) {
                const int oc = gr * g.Mg + m;
                for (int oy = 0; oy < g.OH; ++oy)
                    for (int ox = 0; ox < g.OW; ++ox) {
                        float sum = bias ? bias[oc] : 0.0f;
                        for (int c = 0; c < g.Cg; ++c) {
                            const int ic = gr * g.Cg + c;
                            const float* plane = x + (static_cast<std::size_t>(n) * g.C + ic) * g.H * g.W;
                            const float* wk = w + (static_cast<std::size_t>(oc) * g.Cg + c) * g.kh * g.kw;
                            for (int ky = 0; ky < g.kh; ++ky)
                                for (int kx = 0; kx < g.kw; ++kx) {
                                    const int iy = oy * g.sh - g.top + ky * g.dh;
                                    const int ix = ox * g.sw - g.left + kx * g.dw;
                                    const bool inside = iy >= 0 && iy < g.H && ix >= 0 && ix < g.W;
                                    const float v = inside ? plane[static_cast<std::size_t>(iy) * g.W + ix] : 0.0f;
                                    const float product = wk[ky * g.kw + kx] * v;
                                    sum += product;
                                }
                        }
                        out[((static_cast<std::size_t>(n) * g.M + oc) * g.OH + oy) * g.OW + ox] = relu(sum, doRelu);
                    }
            }
}

void im2colTile(const float* img, float* tile, const Geometry& g, int off, int t) {
    for (int c = 0; c < g.C; ++c)
        for (int ky = 0; ky < g.kh; ++ky)
            for (int kx = 0; kx < g.kw; ++kx) {
                const int r = (c * g.kh + ky) * g.kw + kx;
                float* row = tile + static_cast<std::size_t>(r) * t;
                for (int j = 0; j < t; ++j) {
                    const int p = off + j;
                    const int oy = p / g.OW;
                    const int ox = p % g.OW;
                    row[j] = img[(static_cast<std::size_t>(c) * g.Hp + oy * g.sh + ky * g.dh) * g.Wp + ox * g.sw +
                                 kx * g.dw];
                }
            }
}

// Group-1 convolution over a padded image (no bounds tests needed): four output channels and
// four output columns share each loaded input value.
void directLoops(const Geometry& g, const float* img, const float* w, const float* bias, float* out, bool doRelu) {
    const std::size_t plane = static_cast<std::size_t>(g.OH) * g.OW;
    const std::size_t taps = static_cast<std::size_t>(g.kh) * g.kw;
    auto input = [&](int c, int iy, int ix) { return img[(static_cast<std::size_t>(c) * g.Hp + iy) * g.Wp + ix]; };
    auto weight = [&](int m, int c, int ky, int kx) {
        return w[(static_cast<std::size_t>(m) * g.C + c) * taps + static_cast<std::size_t>(ky) * g.kw + kx];
    };
    int m = 0;
    for (; m + kBlock - 1 < g.M; m += kBlock) {
        for (int oy = 0; oy < g.OH; ++oy) {
            int ox = 0;
            for (; ox + kBlock - 1 < g.OW; ox += kBlock) {
                float acc[kBlock][kBlock];
                for (int j = 0; j < kBlock; ++j)
                    for (int l = 0; l < kBlock; ++l) acc[j][l] = bias ? bias[m + j] : 0.0f;
                for (int c = 0; c < g.C; ++c)
                    for (int ky = 0; ky < g.kh; ++ky) {
                        const int iy = oy * g.sh + ky * g.dh;
                        for (int kx = 0; kx < g.kw; ++kx) {
                            float v[kBlock];
                            for (int l = 0; l < kBlock; ++l) v[l] = input(c, iy, (ox + l) * g.sw + kx * g.dw);
                            for (int j = 0; j < kBlock; ++j) {
                                const float wj = weight(m + j, c, ky, kx);
                                for (int l = 0; l < kBlock; ++l) {
                                    const float product = wj * v[l];
                                    acc[j][l] += product;
                                }
                            }
                        }
                    }
                for (int j = 0; j < kBlock; ++j)
                    for (int l = 0; l < kBlock; ++l)
                        out[(m + j) * plane + static_cast<std::size_t>(oy) * g.OW + ox + l] = relu(acc[j][l], doRelu);
            }
            for (; ox < g.OW; ++ox) {
                float acc[kBlock];
                for (int j = 0; j < kBlock; ++j) acc[j] = bias ? bias[m + j] : 0.0f;
                for (int c = 0; c < g.C; ++c)
                    for (int ky = 0; ky < g.kh; ++ky)
                        for (int kx = 0; kx < g.kw; ++kx) {
                            const float v = input(c, oy * g.sh + ky * g.dh, ox * g.sw + kx * g.dw);
                            for (int j = 0; j < kBlock; ++j) {
                                const float product = weight(m + j, c, ky, kx) * v;
                                acc[j] += product;
                            }
                        }
                for (int j = 0; j < kBlock; ++j)
                    out[(m + j) * plane + static_cast<std::size_t>(oy) * g.OW + ox] = relu(acc[j], doRelu);
            }
        }
    }
    for (; m < g.M; ++m)
        for (int oy = 0; oy < g.OH; ++oy)
            for (int ox = 0; ox < g.OW; ++ox) {
                float sum = bias ? bias[m] : 0.0f;
                for (int c = 0; c < g.C; ++c)
                    for (int ky = 0; ky < g.kh; ++ky)
                        for (int kx = 0; kx < g.kw; ++kx) {
                            const float product = weight(m, c, ky, kx) * input(c, oy * g.sh + ky * g.dh, ox * g.sw + kx * g.dw);
                            sum += product;
                        }
                out[m * plane + static_cast<std::size_t>(oy) * g.OW + ox] = relu(sum, doRelu);
            }
}

using GemmFn = void (*)(const float*, const float*, const float*, float*, const float*, int, int, int, int, int, bool);

GemmFn pickKernel(ConvKernel kernel) {
    switch (kernel) {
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

}  // namespace

ConvStrategy convStrategy(const SnetNode& node, int outHeight, int outWidth) {
    if (node.group != 1) return ConvStrategy::Grouped;
    const bool noPads = node.pads[0] == 0 && node.pads[1] == 0 && node.pads[2] == 0 && node.pads[3] == 0;
    if (node.kernelShape[0] == 1 && node.kernelShape[1] == 1 && node.strides[0] == 1 && node.strides[1] == 1 &&
        node.dilations[0] == 1 && node.dilations[1] == 1 && noPads)
        return ConvStrategy::Pointwise;
    if (node.kernelShape[0] == 3 && node.kernelShape[1] == 3 &&
        std::int64_t{outHeight} * outWidth <= kMaxTiledOutputs)
        return ConvStrategy::Tiled;
    return ConvStrategy::Direct;
}

SnetTensor conv2dReference(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias,
                           const SnetNode& node, bool relu) {
    const Geometry g = checkShapes(x, weights, bias, node);
    SnetTensor out = makeOutput(g);
    referenceLoops(g, x.data.data(), weights.data.data(), bias ? bias->data.data() : nullptr, out.data.data(), relu);
    return out;
}

SnetTensor conv2d(const SnetTensor& x, const SnetTensor& weights, const SnetTensor* bias, const SnetNode& node,
                  bool relu, ConvKernel kernel) {
    const Geometry g = checkShapes(x, weights, bias, node);
    SnetTensor out = makeOutput(g);
    const float* w = weights.data.data();
    const float* b = bias ? bias->data.data() : nullptr;
    const ConvStrategy strategy = convStrategy(node, g.OH, g.OW);
    if (strategy == ConvStrategy::Grouped) {
        referenceLoops(g, x.data.data(), w, b, out.data.data(), relu);
        return out;
    }
    if (g.N == 0 || g.M == 0 || g.OH == 0 || g.OW == 0) return out;

    const GemmFn gemm = strategy == ConvStrategy::Direct ? nullptr : pickKernel(kernel);
    std::vector<float> packed;
    if (gemm && g.M >= kBlock && g.K >= 1) packed = packWeights(w, g.M, g.K);
    const bool padded = g.top || g.left || g.bottom || g.right;
    std::vector<float> paddedImage;
    if (padded) paddedImage.resize(static_cast<std::size_t>(g.C) * g.Hp * g.Wp);
    std::vector<float> tile;
    if (strategy == ConvStrategy::Tiled) tile.resize(static_cast<std::size_t>(g.K) * kTileColumns);

    const std::size_t inPlane = static_cast<std::size_t>(g.H) * g.W;
    const std::size_t outPositions = static_cast<std::size_t>(g.OH) * g.OW;
    for (int n = 0; n < g.N; ++n) {
        const float* img = x.data.data() + static_cast<std::size_t>(n) * g.C * inPlane;
        float* o = out.data.data() + static_cast<std::size_t>(n) * g.M * outPositions;
        if (padded) {
            std::fill(paddedImage.begin(), paddedImage.end(), 0.0f);
            for (int c = 0; c < g.C; ++c)
                for (int y = 0; y < g.H; ++y)
                    std::copy_n(img + c * inPlane + static_cast<std::size_t>(y) * g.W, g.W,
                                paddedImage.data() + (static_cast<std::size_t>(c) * g.Hp + g.top + y) * g.Wp + g.left);
            img = paddedImage.data();
        }
        const int positions = static_cast<int>(outPositions);
        switch (strategy) {
            case ConvStrategy::Pointwise:
                gemm(w, packed.data(), img, o, b, g.M, g.K, positions, positions, positions, relu);
                break;
            case ConvStrategy::Tiled:
                for (int off = 0; off < positions; off += kTileColumns) {
                    const int t = std::min(kTileColumns, positions - off);
                    im2colTile(img, tile.data(), g, off, t);
                    gemm(w, packed.data(), tile.data(), o + off, b, g.M, g.K, t, t, positions, relu);
                }
                break;
            case ConvStrategy::Direct:
                directLoops(g, img, w, b, o, relu);
                break;
            case ConvStrategy::Grouped:
                break;
        }
    }
    return out;
}

}  // namespace tarvel::snet
