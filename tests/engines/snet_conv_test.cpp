/*
 * Checks conv2d, its vector kernels and the lower-level Winograd, row-splitting and matrix-product
 * routines against plain computations of the same result. The larger tests draw random tensors
 * from a generator with a fixed seed, describe the convolution with convNode, and compare each
 * kernel's output with conv2dReference within a tolerance. The lower-level routines write into raw
 * buffers, so their tests surround the output with marker values that must survive. Kernels that
 * need AVX2 or AVX-512 are called directly only where the processor reports them. The remaining
 * tests pin small results worked out by hand, the messages for mismatched shapes, and the switches
 * that turn the vector kernels off.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>

#include "engines/snet_conv.h"

namespace {

using namespace tarvel::snet;

// The value count is the product of the extents, so {2, 3, 11, 13} gives 858 values. The generator
// comes in by reference and advances with each draw, so the order of calls decides what each
// tensor holds.
SnetTensor randomTensor(std::vector<std::int64_t> dims, std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::size_t n = 1;
    for (auto d : dims) n *= static_cast<std::size_t>(d);
    SnetTensor t{dims, std::vector<float>(n)};
    for (auto& v : t.data) v = dist(rng);
    return t;
}

// Stride and dilation are the same on both axes. Pads run top, left, bottom, right: {1, 0, 1, 0}
// with a 3x3 kernel turns a 6x6 image into 6 + 2 - 2 = 6 rows but 6 - 2 = 4 columns.
SnetNode convNode(int k, int stride, std::array<int, 4> pads, int group = 1, int dilation = 1) {
    SnetNode n;
    n.op = "Conv";
    n.kernelShape[0] = n.kernelShape[1] = k;
    n.strides[0] = n.strides[1] = stride;
    n.dilations[0] = n.dilations[1] = dilation;
    for (int i = 0; i < 4; ++i) n.pads[i] = pads[i];
    n.group = group;
    return n;
}

// One convolution to try: the data is N x C x H x W and the weights are M x (C / group) x k x k.
// The output extents are written out by hand, so they check the shape the reference loops return
// as well as the kernels'.
struct ConvCase {
    const char* label;
    int N, C, H, W, M, k, stride;
    std::array<int, 4> pads;
    int group, dilation;
    ConvStrategy strategy;
    std::vector<std::int64_t> outDims;
};

// The tolerance has an absolute and a relative part: 1e-4 for an expected 0, 1e-3 for an expected
// 9. Kernels add the products in different orders, so exact equality would be too strict. The size
// check must precede the loop, which indexes both vectors. A failed ASSERT leaves only this
// helper, so the caller goes on to its next comparison.
void expectClose(const SnetTensor& got, const SnetTensor& want) {
    ASSERT_EQ(got.dims, want.dims);
    ASSERT_EQ(got.data.size(), want.data.size());
    for (std::size_t i = 0; i < got.data.size(); ++i)
        ASSERT_NEAR(got.data[i], want.data[i], 1e-4f * (1.0f + std::fabs(want.data[i]))) << "at " << i;
}

TEST(SnetConv, EveryStrategyAndKernelAgreesWithTheReferenceLoops) {
    // Each output extent is (input + pads - dilation * (k - 1) - 1) / stride + 1, rounded down: 64
    // with pads 1 and 1, a 3x3 kernel and stride 2 gives 63 / 2 + 1 = 32. Several rows differ from
    // a neighbour in one respect that changes the strategy, such as 56x56 against 112x112, or a
    // 1x1 kernel without and with pads.
    const std::vector<ConvCase> cases = {
        {"3x3 pads 1 on 56x56: tiled", 1, 3, 56, 56, 8, 3, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 8, 56, 56}},
        {"3x3 pads 1 on 112x112: direct", 1, 2, 112, 112, 5, 3, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Direct, {1, 5, 112, 112}},
        {"3x3 stride 2 on 64x64: tiled", 1, 4, 64, 64, 6, 3, 2, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 6, 32, 32}},
        {"1x1: pointwise", 2, 7, 9, 11, 6, 1, 1, {0, 0, 0, 0}, 1, 1, ConvStrategy::Pointwise, {2, 6, 9, 11}},
        {"1x1 with pads: direct", 1, 3, 5, 5, 4, 1, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Direct, {1, 4, 7, 7}},
        {"13 outputs: 8 + 5 tile", 1, 2, 3, 7, 4, 3, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 4, 3, 7}},
        {"M = 3: no packing", 1, 2, 6, 6, 3, 3, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 3, 6, 6}},
        {"top and bottom pads only", 1, 2, 6, 6, 4, 3, 1, {1, 0, 1, 0}, 1, 1, ConvStrategy::Tiled, {1, 4, 6, 4}},
        {"dilated 3x3", 1, 3, 10, 10, 4, 3, 1, {2, 2, 2, 2}, 1, 2, ConvStrategy::Tiled, {1, 4, 10, 10}},
        {"5x5 kernel: direct", 1, 2, 9, 13, 6, 5, 2, {2, 2, 2, 2}, 1, 1, ConvStrategy::Direct, {1, 6, 5, 7}},
        {"grouped", 1, 8, 6, 6, 4, 3, 1, {1, 1, 1, 1}, 2, 1, ConvStrategy::Grouped, {1, 4, 6, 6}},
        // Two images, odd extents, a stride of 2 and six output channels (one block of four and two
        // single rows): the AVX2 kernel's phase planes, row runs and last partial step.
        {"two images, stride 2, odd extents", 2, 3, 11, 13, 6, 3, 2, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {2, 6, 6, 7}},
        {"1x1, five output channels: a block and a lone row", 1, 1, 5, 40, 5, 1, 1, {0, 0, 0, 0}, 1, 1, ConvStrategy::Pointwise, {1, 5, 5, 40}},
        // Thirteen output channels: a block of eight, one of four and a lone row in the AVX-512
        // kernel; rows of 57 grid positions, so most 48-position steps cross a row end.
        {"stride 2, thirteen channels, steps across rows", 1, 3, 112, 112, 13, 3, 2, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 13, 56, 56}},
        // Wide enough rows and channels for Winograd on every vector kernel, with odd extents.
        {"3x3 stride 1, 24 channels: Winograd", 1, 24, 27, 31, 10, 3, 1, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 10, 27, 31}},
        {"Winograd, two images, no pads", 2, 25, 30, 29, 9, 3, 1, {0, 0, 0, 0}, 1, 1, ConvStrategy::Tiled, {2, 9, 28, 27}},
        {"Winograd, dilated 2: the direct kernel", 1, 24, 30, 30, 8, 3, 1, {2, 2, 2, 2}, 1, 2, ConvStrategy::Tiled, {1, 8, 30, 30}},
        // Split images of several kilobytes a row: the direct kernel runs in bands of rows.
        {"dilated, in bands", 1, 24, 61, 70, 9, 3, 1, {2, 1, 2, 3}, 1, 2, ConvStrategy::Direct, {1, 9, 61, 70}},
        {"stride 2, in bands", 1, 40, 75, 130, 6, 3, 2, {1, 1, 1, 1}, 1, 1, ConvStrategy::Tiled, {1, 6, 38, 65}},
    };
    // One generator serves the whole table, so adding, removing or reordering a case changes the
    // random data of those after it.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const SnetNode node = convNode(c.k, c.stride, c.pads, c.group, c.dilation);
        const SnetTensor x = randomTensor({c.N, c.C, c.H, c.W}, rng);
        // Each output channel sees only its own group's inputs, so the grouped case has 8 / 2 = 4
        // weight channels.
        const SnetTensor w = randomTensor({c.M, c.C / c.group, c.k, c.k}, rng);
        const SnetTensor b = randomTensor({c.M}, rng);
        // The strategy is asked for with the node and the output extents alone; channel counts
        // play no part. EXPECT lets the numeric comparisons below run even when the strategy is
        // not the expected one.
        EXPECT_EQ(convStrategy(node, static_cast<int>(c.outDims[2]), static_cast<int>(c.outDims[3])), c.strategy);
        for (bool relu : {false, true}) {
            // The reference result is tied to the handwritten extents first. expectClose then
            // holds each kernel to the reference's extents, and so to the table's.
            const SnetTensor want = conv2dReference(x, w, &b, node, relu);
            ASSERT_EQ(want.dims, c.outDims);
            expectClose(conv2d(x, w, &b, node, relu, ConvKernel::Portable), want);
            if (avx2Available()) expectClose(conv2d(x, w, &b, node, relu, ConvKernel::Avx2), want);
            // A vector kernel is forced only after its availability check: asking for AVX-512 on a
            // processor without it throws instead of falling back.
            if (avx512Available()) expectClose(conv2d(x, w, &b, node, relu, ConvKernel::Avx512), want);
            // Without a bias the kernel argument is left at its default, so this also covers the
            // call as ordinary callers write it.
            expectClose(conv2d(x, w, nullptr, node, relu), conv2dReference(x, w, nullptr, node, relu));
            // Weights prepared once, as the engine keeps them, give the same.
            const PreparedWeights prepared = prepareWeights(w, node);
            // The plain weights are still passed beside the prepared ones, which lets conv2d fall
            // back on them when the two do not fit.
            expectClose(conv2d(x, w, &b, node, relu, ConvKernel::Auto, &prepared), want);
        }
    }
}

// The Winograd kernel on its own, with each product kernel the processor has, against the
// reference loops: odd and tiny extents (a last tile row or column half outside), channel counts
// that are not a multiple of 4 or 8, uneven pads, one tile row shorter than a vector, blocks of
// tiles that end inside a row.
TEST(SnetWinograd, AgreesWithTheReferenceLoops) {
    // The product list below starts with the AVX2 kernel, so without AVX2 there is nothing to run.
    if (!avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
    struct Case {
        int C, H, W, M;
        std::array<int, 4> pads;
    };
    const std::vector<Case> cases = {
        {8, 8, 8, 4, {1, 1, 1, 1}},    {9, 7, 9, 5, {1, 1, 1, 1}},    {3, 3, 3, 1, {1, 1, 1, 1}},
        {13, 5, 40, 13, {0, 0, 0, 0}}, {16, 11, 3, 7, {1, 0, 1, 2}},  {24, 9, 65, 24, {2, 1, 0, 1}},
        {40, 6, 34, 12, {1, 1, 1, 1}}, {1, 4, 100, 3, {1, 2, 1, 0}},  {17, 33, 33, 17, {1, 1, 1, 1}},
    };
    // Each entry keeps a product function together with the step and the row splitter of the same
    // instruction set. The step belongs to its function, so the two must not be mixed between
    // entries.
    std::vector<FlatKernel> products = {{flatDirectAvx2, flatDirectStep(), splitRowAvx2}};
    if (avx512Available()) products.push_back({flatDirectAvx512, flatDirectStepAvx512(), splitRowAvx512});
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "C " << c.C << " H " << c.H << " W " << c.W << " M " << c.M);
        const SnetNode node = convNode(3, 1, c.pads);
        const SnetTensor x = randomTensor({1, c.C, c.H, c.W}, rng);
        const SnetTensor w = randomTensor({c.M, c.C, 3, 3}, rng);
        const SnetTensor b = randomTensor({c.M}, rng);
        // The weights are transformed once per case and then shared by both product kernels, with
        // and without bias and relu, so the transformed layout must not depend on which kernel
        // reads it.
        const std::vector<float> transformed = winogradWeights(w.data.data(), c.M, c.C);
        for (bool relu : {false, true})
            for (const SnetTensor* bias : {&b, static_cast<const SnetTensor*>(nullptr)})
                for (const FlatKernel& product : products) {
                    SCOPED_TRACE(::testing::Message() << "relu " << relu << " bias " << (bias != nullptr) << " step "
                                                      << product.step);
                    const SnetTensor want = conv2dReference(x, w, bias, node, relu);
                    const int outRows = static_cast<int>(want.dims[2]), outCols = static_cast<int>(want.dims[3]);
                    // Sentinels around the output: nothing outside it may be written.
                    std::vector<float> out(want.data.size() + 64, -99.0f);
                    // Only the top and left pads are passed. The bottom and right ones follow from
                    // the output extents, which come from the reference result. The output starts
                    // 32 floats into the buffer, leaving 32 markers on either side.
                    winogradConv(x.data.data(), c.C, c.H, c.W, c.pads[0], c.pads[1], transformed.data(),
                                 bias ? bias->data.data() : nullptr, c.M, outRows, outCols, out.data() + 32, relu,
                                 product);
                    // One index walks both margins: i = 31 checks out[31], just before the first
                    // result, and out[size - 32], just after the last. Equality is exact because
                    // an untouched marker keeps its bits.
                    for (std::size_t i = 0; i < 32; ++i) {
                        ASSERT_EQ(out[i], -99.0f);
                        ASSERT_EQ(out[out.size() - 1 - i], -99.0f);
                    }
                    for (std::size_t i = 0; i < want.data.size(); ++i)
                        ASSERT_NEAR(out[32 + i], want.data[i], 1e-4f * (1.0f + std::fabs(want.data[i]))) << "at " << i;
                }
    }
}

// The stride-2 phase split: one padded row's even and odd columns, at every alignment of the row's
// start and end against the vectors.
TEST(SnetWinograd, SplitRowMatchesThePaddedRow) {
    if (!avx2Available()) GTEST_SKIP() << "no AVX2 on this processor";
    // Both splitters share one signature, so a single pointer type holds them and the loop below
    // treats them alike.
    std::vector<decltype(&splitRowAvx2)> splits = {splitRowAvx2};
    if (avx512Available()) splits.push_back(splitRowAvx512);
    std::mt19937 rng(5);
    // The fixed counts often stop inside the row or run past it. (width + left + 1) / 2 is just
    // enough pairs to cover it: width 5 after 2 pads is 7 columns, so 4 pairs, with the last odd
    // value already padding. Nine more pairs lie wholly past the end and must come out as zeros.
    for (int width = 1; width <= 41; ++width)
        for (int left = 0; left <= 3; ++left)
            for (int n : {1, 7, 8, 9, 16, 17, (width + left + 1) / 2, (width + left + 1) / 2 + 9}) {
                const SnetTensor row = randomTensor({width}, rng);
                // The expected value of padded column i, zero on either side of the row. With
                // width 3 and left 1, column 0 is padding, columns 1 to 3 are the row and column 4
                // is padding again. Testing i >= left first keeps the index from going negative.
                auto padded = [&](int i) { return i >= left && i - left < width ? row.data[i - left] : 0.0f; };
                for (auto split : splits) {
                    // Each output has one slot more than asked for, holding a marker that shows a
                    // write past n.
                    std::vector<float> even(n + 1, -5.0f), odd(n + 1, -5.0f);
                    split(row.data.data(), width, left, even.data(), odd.data(), n);
                    for (int j = 0; j < n; ++j) {
                        // Splitting only moves values, so the comparison is exact.
                        ASSERT_EQ(even[j], padded(2 * j)) << width << " " << left << " " << n << " " << j;
                        ASSERT_EQ(odd[j], padded(2 * j + 1)) << width << " " << left << " " << n << " " << j;
                    }
                    ASSERT_EQ(even[n], -5.0f);
                    ASSERT_EQ(odd[n], -5.0f);
                }
            }
}

// The prepared weights differ from the real ones only in their output channels, 12 against 8.
// conv2d must notice that and compute from w; using them would give wrong values or read with the
// wrong layout.
TEST(SnetConv, PreparedWeightsOfAnotherShapeAreNotUsed) {
    std::mt19937 rng(9);
    const SnetNode node = convNode(3, 1, {1, 1, 1, 1});
    const SnetTensor x = randomTensor({1, 24, 26, 26}, rng);
    const SnetTensor w = randomTensor({8, 24, 3, 3}, rng);
    const SnetTensor other = randomTensor({12, 24, 3, 3}, rng);
    const PreparedWeights wrong = prepareWeights(other, node);
    expectClose(conv2d(x, w, nullptr, node, true, ConvKernel::Auto, &wrong), conv2dReference(x, w, nullptr, node, true));
}

// One pad on each side turns the 2x2 image into 4x4. Output 0 is a corner over padding, so 10 * 0
// + 0.5 = 0.5. Output 5 is row 1, column 1, over the first input value: 10 * 1 + 0.5 = 10.5.
// Filling only the interior and leaving the border at zero would lose the bias.
TEST(SnetConv, PaddedPointwiseBorderHoldsOnlyTheBias) {
    SnetTensor x{{1, 1, 2, 2}, {1, 2, 3, 4}};
    SnetTensor w{{1, 1, 1, 1}, {10.0f}};
    SnetTensor b{{1}, {0.5f}};
    const auto y = conv2d(x, w, &b, convNode(1, 1, {1, 1, 1, 1}), false);
    ASSERT_EQ(y.dims, (std::vector<std::int64_t>{1, 1, 4, 4}));
    EXPECT_EQ(y.data[0], 0.5f);
    EXPECT_EQ(y.data[5], 10.5f);
    EXPECT_EQ(y.data[15], 0.5f);
}

// Outputs 0 and 1 belong to the first group and sum four ones to 4; outputs 2 and 3 sum four
// hundreds to 400. Reading a channel across the group boundary would shift a sum by 99.
TEST(SnetConv, GroupTwoReadsItsOwnChannels) {
    // Channels 0..3 hold 1, channels 4..7 hold 100; weights all 1, 1x1.
    SnetTensor x{{1, 8, 1, 1}, {1, 1, 1, 1, 100, 100, 100, 100}};
    SnetTensor w{{4, 4, 1, 1}, std::vector<float>(16, 1.0f)};
    const auto y = conv2d(x, w, nullptr, convNode(1, 1, {0, 0, 0, 0}, 2), false);
    EXPECT_EQ(y.data, (std::vector<float>{4, 4, 400, 400}));
}

TEST(SnetConv, KernelsMatchAPlainMatrixProduct) {
    std::mt19937 rng(3);
    // The sizes fall on, below and between multiples of 4 and 8, so both full blocks and leftover
    // rows and columns are reached.
    for (int M : {1, 4, 6, 9})
        for (int K : {1, 3, 8, 13})
            for (int n : {1, 4, 7, 8, 13, 19}) {
                const auto w = randomTensor({M, K}, rng).data;
                // The two extra columns hold random values too, so a kernel that stepped by n
                // instead of n + 2 would pick up wrong numbers.
                const auto b = randomTensor({K, n + 2}, rng).data;  // ldb = n + 2
                const auto bias = randomTensor({M}, rng).data;
                const auto packed = packWeights(w.data(), M, K);
                const int ldc = n + 1;
                // Each output row is one column wider than the product. That column keeps -7 in
                // the expected buffer as well, so one comparison over the whole buffer checks both
                // the results and the gap.
                std::vector<float> want(static_cast<std::size_t>(M) * ldc, -7.0f);
                for (int m = 0; m < M; ++m)
                    for (int q = 0; q < n; ++q) {
                        // Summing in double keeps the expected value's own rounding far below the
                        // 1e-4 tolerance.
                        double s = bias[m];
                        for (int k = 0; k < K; ++k) s += double(w[m * K + k]) * b[k * (n + 2) + q];
                        // Negative sums become 0 because the kernels are called with their last
                        // argument, relu, set to true.
                        want[m * ldc + q] = std::max(0.0f, static_cast<float>(s));
                    }
                auto check = [&](decltype(&gemmPortable) gemm) {
                    std::vector<float> out(want.size(), -7.0f);  // column n must stay untouched
                    gemm(w.data(), packed.data(), b.data(), out.data(), bias.data(), M, K, n, n + 2, ldc, true);
                    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], want[i], 1e-4f) << M << K << n;
                };
                check(gemmPortable);
                if (avx2Available()) check(gemmAvx2);
            }
}

TEST(SnetConv, ShapeMismatchesAreRefusedBeforeAnyRead) {
    // These two tensors and the node form a valid convolution: 1 * 2 * 4 * 4 = 32 data values and
    // 3 * 2 * 3 * 3 = 54 weights. Each case below departs from it, so the message can be traced to
    // what was changed.
    const SnetTensor x{{1, 2, 4, 4}, std::vector<float>(32, 1.0f)};
    const SnetTensor w{{3, 2, 3, 3}, std::vector<float>(54, 1.0f)};
    const SnetNode node = convNode(3, 1, {0, 0, 0, 0});
    struct Case {
        const char* label;
        SnetTensor x, w;
        std::vector<float> bias;
        SnetNode node;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"data rank 3", {{2, 4, 4}, std::vector<float>(32)}, w, {}, node, "data must be 4-D"},
        {"data too short", {{1, 2, 4, 4}, std::vector<float>(31)}, w, {}, node, "data holds fewer or more values"},
        {"weights too short", x, {{3, 2, 3, 3}, std::vector<float>(53)}, {}, node, "weights hold fewer or more values"},
        {"weight kernel differs", x, {{3, 2, 1, 1}, std::vector<float>(6)}, {}, node, "weight kernel extents differ"},
        {"weight channels differ", x, {{3, 1, 3, 3}, std::vector<float>(27)}, {}, node, "channels per group"},
        {"bias too short", x, w, {1.0f, 2.0f}, node, "bias holds 2 values for 3 channels"},
        {"kernel larger than image", x, {{3, 2, 5, 5}, std::vector<float>(150)}, {}, convNode(5, 1, {0, 0, 0, 0}),
         "kernel window larger than the padded image"},
        {"group does not divide", x, w, {}, convNode(3, 1, {0, 0, 0, 0}, 3), "not divisible by group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty list in a case means no bias at all. Otherwise the tensor's extent matches its
        // own value count, so the two-value bias is consistent in itself and disagrees only with
        // the three output channels.
        const SnetTensor bias{{static_cast<std::int64_t>(c.bias.size())}, c.bias};
        try {
            conv2d(c.x, c.w, c.bias.empty() ? nullptr : &bias, c.node, false);
            // Reached only when conv2d returns normally. ADD_FAILURE records that and lets the
            // remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            // rfind with start position 0 can match only at the beginning, so this requires the
            // message to start with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("snet: Conv ", 0), 0u);
        }
    }
}

}  // namespace

namespace {

// Runs three times under CTest: as is, with SNET_NO_AVX2=0 and with SNET_NO_AVX512=0 (any value
// switches the kernel off).
TEST(SnetKernelChoice, FollowsTheProcessorAndTheSwitch) {
    using namespace tarvel::snet;
    if (std::getenv("SNET_NO_AVX2") != nullptr) EXPECT_FALSE(useAvx2());
    else EXPECT_EQ(useAvx2(), avx2Available());
    // Switching AVX2 off switches AVX-512 off as well, so either variable is enough here.
    if (std::getenv("SNET_NO_AVX2") != nullptr || std::getenv("SNET_NO_AVX512") != nullptr) EXPECT_FALSE(useAvx512());
    else EXPECT_EQ(useAvx512(), avx512Available());
    // Naming a kernel the processor lacks must be an error, not a silent change to another kernel.
    // This can be tried only where AVX-512 is absent.
    if (!avx512Available()) {
        SnetTensor x1{{1, 1, 3, 3}, std::vector<float>(9, 1.0f)};
        SnetTensor w1{{1, 1, 3, 3}, std::vector<float>(9, 1.0f)};
        SnetNode n1;
        n1.kernelShape[0] = n1.kernelShape[1] = 3;
        EXPECT_THROW(conv2d(x1, w1, nullptr, n1, false, ConvKernel::Avx512), std::runtime_error);
    }
    // Whatever the choice, Auto gives the reference result.
    SnetNode node;
    node.kernelShape[0] = node.kernelShape[1] = 3;
    node.pads[0] = node.pads[1] = node.pads[2] = node.pads[3] = 1;
    // All values are exact in binary: with weights of 0.5 an inner output is 9 * 0.5 = 4.5, an
    // edge 6 * 0.5 = 3 and a corner 4 * 0.5 = 2.
    SnetTensor x{{1, 1, 4, 4}, std::vector<float>(16, 1.0f)};
    SnetTensor w{{5, 1, 3, 3}, std::vector<float>(45, 0.5f)};
    const auto got = conv2d(x, w, nullptr, node, false);
    const auto want = conv2dReference(x, w, nullptr, node, false);
    ASSERT_EQ(got.data.size(), want.data.size());
    for (std::size_t i = 0; i < got.data.size(); ++i) EXPECT_FLOAT_EQ(got.data[i], want.data[i]);
}

}  // namespace
