// The body of the snet engine's flat direct kernel, shared by its AVX2 and AVX-512 builds. Private to
// snet_direct.cpp and snet_direct512.cpp: each defines `Vec` (its vector type and operations) in an
// anonymous namespace and includes this file under its own target pragma, so every function here
// has internal linkage and is compiled for that file's instruction set only. Nothing here may
// instantiate a standard-library template, whose out-of-line copy could be shared with code built
// for a plain x86-64.

namespace {

constexpr int kVectors = 3;   // output vectors per step
constexpr int kChannels = 4;  // output channels per step (one packed weight block)
constexpr int kStep = Vec::kLanes * kVectors;

inline int smaller(int a, int b) { return a < b ? a : b; }

// Where one step's sums go when the step is not one piece of an output row: for every output row it
// touches, the lanes that fall in that row's outputs and how far that row's outputs sit before its
// grid positions (the grid is wider than the output by the padding columns).
struct StepRuns {
    int rows = 0;
    StepRuns() = default;
    std::ptrdiff_t shift[kStep + 1];
    std::uint64_t lanes[kStep + 1];

    StepRuns(int p, int n, int gridWidth, int outCols) {
        const int firstRow = p / gridWidth, lastRow = (p + n - 1) / gridWidth;
        for (int oy = firstRow; oy <= lastRow; ++oy) {
            // Lanes [begin, end) of the step are this row's outputs.
            const int rowStart = oy * gridWidth - p;
            const int begin = rowStart > 0 ? rowStart : 0;
            const int end = smaller(n, rowStart + outCols);
            if (begin >= end) continue;
            shift[rows] = static_cast<std::ptrdiff_t>(oy) * (gridWidth - outCols);
            lanes[rows] = laneBits(end) & ~laneBits(begin);
            ++rows;
        }
    }
    // Bits 0 .. k - 1.
    static std::uint64_t laneBits(int k) { return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1; }
};

// Stores one channel's sums of a step that crosses a row end (or is the last, short one): masked
// stores, one per output row and vector, so the padding columns' sums are never written.
__attribute__((noinline)) void storeRuns(float* plane, const typename Vec::T* sums, int p, const StepRuns& runs) {
    constexpr std::uint64_t kVectorLanes = (std::uint64_t{1} << Vec::kLanes) - 1;
    for (int r = 0; r < runs.rows; ++r)
        for (int v = 0; v < kVectors; ++v) {
            const unsigned bits = static_cast<unsigned>((runs.lanes[r] >> (v * Vec::kLanes)) & kVectorLanes);
            // Lane k of vector v is grid position p + v * lanes + k: its output index less the shift.
            if (bits) Vec::storeMasked(plane + (p + v * Vec::kLanes - runs.shift[r]), bits, sums[v]);
        }
}

// The sums of one channel and step into the output: stored whole when the step lies inside one
// output row, else run by run.
__attribute__((always_inline)) inline void storeStep(float* out, float* rowStart, int m, std::size_t outPlane,
                                                     typename Vec::T s0, typename Vec::T s1, typename Vec::T s2,
                                                     bool whole, bool relu, int p, const StepRuns* runs) {
    if (relu) {
        s0 = Vec::relu(s0);
        s1 = Vec::relu(s1);
        s2 = Vec::relu(s2);
    }
    if (whole) {
        float* o = rowStart + m * outPlane;
        Vec::store(o, s0);
        Vec::store(o + Vec::kLanes, s1);
        Vec::store(o + 2 * Vec::kLanes, s2);
        return;
    }
    const typename Vec::T sums[kVectors] = {s0, s1, s2};
    storeRuns(out + m * outPlane, sums, p, *runs);
}

// Register block of four output channels by three vectors of positions: twelve sums, three loads
// and four broadcasts per tap, so the multiply-adds, not the loads, set the pace.
void flatDirect(const float* image, const std::size_t* tapOffset, int K, const float* packed, const float* weights,
                const float* bias, int M, int gridWidth, int outRows, int outCols, float* out, std::size_t outPlane,
                bool relu) {
    using V = typename Vec::T;
    constexpr int L = Vec::kLanes;
    const int blocked = M / kChannels * kChannels;
    const int positions = (outRows - 1) * gridWidth + outCols;
    for (int p = 0; p < positions; p += kStep) {
        const int n = smaller(kStep, positions - p);
        // Most steps lie inside one output row: their sums are stored whole, the rest run by run.
        const int oy = p / gridWidth, ox = p - oy * gridWidth;
        const bool whole = n == kStep && ox + kStep <= outCols;
        StepRuns runs;
        if (!whole) runs = StepRuns(p, n, gridWidth, outCols);
        float* const rowStart = out + static_cast<std::size_t>(oy) * outCols + ox;
        int m = 0;
        if constexpr (Vec::kWideBlock) {
            // With 32 vector registers, eight channels at once: 24 sums, and each loaded input
            // feeds eight multiply-adds, which halves the loads per multiply-add.
            for (; m + 2 * kChannels <= blocked; m += 2 * kChannels) {
                const float* pw = packed + static_cast<std::size_t>(m / kChannels) * K * kChannels;
                const float* pv = pw + static_cast<std::size_t>(K) * kChannels;
                V a00 = Vec::set1(bias ? bias[m] : 0.0f), a01 = a00, a02 = a00;
                V a10 = Vec::set1(bias ? bias[m + 1] : 0.0f), a11 = a10, a12 = a10;
                V a20 = Vec::set1(bias ? bias[m + 2] : 0.0f), a21 = a20, a22 = a20;
                V a30 = Vec::set1(bias ? bias[m + 3] : 0.0f), a31 = a30, a32 = a30;
                V a40 = Vec::set1(bias ? bias[m + 4] : 0.0f), a41 = a40, a42 = a40;
                V a50 = Vec::set1(bias ? bias[m + 5] : 0.0f), a51 = a50, a52 = a50;
                V a60 = Vec::set1(bias ? bias[m + 6] : 0.0f), a61 = a60, a62 = a60;
                V a70 = Vec::set1(bias ? bias[m + 7] : 0.0f), a71 = a70, a72 = a70;
                const float* base = image + p;
                for (int t = 0; t < K; ++t) {
                    const float* src = base + tapOffset[t];
                    const V x0 = Vec::load(src);
                    const V x1 = Vec::load(src + L);
                    const V x2 = Vec::load(src + 2 * L);
                    const float* wt = pw + static_cast<std::size_t>(t) * kChannels;
                    const float* wu = pv + static_cast<std::size_t>(t) * kChannels;
                    V w = Vec::broadcast(wt);
                    a00 = Vec::fmadd(x0, w, a00);
                    a01 = Vec::fmadd(x1, w, a01);
                    a02 = Vec::fmadd(x2, w, a02);
                    w = Vec::broadcast(wt + 1);
                    a10 = Vec::fmadd(x0, w, a10);
                    a11 = Vec::fmadd(x1, w, a11);
                    a12 = Vec::fmadd(x2, w, a12);
                    w = Vec::broadcast(wt + 2);
                    a20 = Vec::fmadd(x0, w, a20);
                    a21 = Vec::fmadd(x1, w, a21);
                    a22 = Vec::fmadd(x2, w, a22);
                    w = Vec::broadcast(wt + 3);
                    a30 = Vec::fmadd(x0, w, a30);
                    a31 = Vec::fmadd(x1, w, a31);
                    a32 = Vec::fmadd(x2, w, a32);
                    w = Vec::broadcast(wu);
                    a40 = Vec::fmadd(x0, w, a40);
                    a41 = Vec::fmadd(x1, w, a41);
                    a42 = Vec::fmadd(x2, w, a42);
                    w = Vec::broadcast(wu + 1);
                    a50 = Vec::fmadd(x0, w, a50);
                    a51 = Vec::fmadd(x1, w, a51);
                    a52 = Vec::fmadd(x2, w, a52);
                    w = Vec::broadcast(wu + 2);
                    a60 = Vec::fmadd(x0, w, a60);
                    a61 = Vec::fmadd(x1, w, a61);
                    a62 = Vec::fmadd(x2, w, a62);
                    w = Vec::broadcast(wu + 3);
                    a70 = Vec::fmadd(x0, w, a70);
                    a71 = Vec::fmadd(x1, w, a71);
                    a72 = Vec::fmadd(x2, w, a72);
                }
                storeStep(out, rowStart, m, outPlane, a00, a01, a02, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 1, outPlane, a10, a11, a12, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 2, outPlane, a20, a21, a22, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 3, outPlane, a30, a31, a32, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 4, outPlane, a40, a41, a42, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 5, outPlane, a50, a51, a52, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 6, outPlane, a60, a61, a62, whole, relu, p, &runs);
                storeStep(out, rowStart, m + 7, outPlane, a70, a71, a72, whole, relu, p, &runs);
            }
        }
        for (; m < blocked; m += kChannels) {
            const float* pw = packed + static_cast<std::size_t>(m / kChannels) * K * kChannels;
            // Twelve named sums: an array of them would be kept in memory by the compiler.
            V a00 = Vec::set1(bias ? bias[m] : 0.0f), a01 = a00, a02 = a00;
            V a10 = Vec::set1(bias ? bias[m + 1] : 0.0f), a11 = a10, a12 = a10;
            V a20 = Vec::set1(bias ? bias[m + 2] : 0.0f), a21 = a20, a22 = a20;
            V a30 = Vec::set1(bias ? bias[m + 3] : 0.0f), a31 = a30, a32 = a30;
            const float* base = image + p;
            for (int t = 0; t < K; ++t) {
                const float* src = base + tapOffset[t];
                const V x0 = Vec::load(src);
                const V x1 = Vec::load(src + L);
                const V x2 = Vec::load(src + 2 * L);
                const float* wt = pw + static_cast<std::size_t>(t) * kChannels;
                V w = Vec::broadcast(wt);
                a00 = Vec::fmadd(x0, w, a00);
                a01 = Vec::fmadd(x1, w, a01);
                a02 = Vec::fmadd(x2, w, a02);
                w = Vec::broadcast(wt + 1);
                a10 = Vec::fmadd(x0, w, a10);
                a11 = Vec::fmadd(x1, w, a11);
                a12 = Vec::fmadd(x2, w, a12);
                w = Vec::broadcast(wt + 2);
                a20 = Vec::fmadd(x0, w, a20);
                a21 = Vec::fmadd(x1, w, a21);
                a22 = Vec::fmadd(x2, w, a22);
                w = Vec::broadcast(wt + 3);
                a30 = Vec::fmadd(x0, w, a30);
                a31 = Vec::fmadd(x1, w, a31);
                a32 = Vec::fmadd(x2, w, a32);
            }
            storeStep(out, rowStart, m, outPlane, a00, a01, a02, whole, relu, p, &runs);
            storeStep(out, rowStart, m + 1, outPlane, a10, a11, a12, whole, relu, p, &runs);
            storeStep(out, rowStart, m + 2, outPlane, a20, a21, a22, whole, relu, p, &runs);
            storeStep(out, rowStart, m + 3, outPlane, a30, a31, a32, whole, relu, p, &runs);
        }
        for (m = blocked; m < M; ++m) {
            const float* wm = weights + static_cast<std::size_t>(m) * K;
            V a0 = Vec::set1(bias ? bias[m] : 0.0f), a1 = a0, a2 = a0;
            const float* base = image + p;
            for (int t = 0; t < K; ++t) {
                const float* src = base + tapOffset[t];
                const V w = Vec::broadcast(wm + t);
                a0 = Vec::fmadd(Vec::load(src), w, a0);
                a1 = Vec::fmadd(Vec::load(src + L), w, a1);
                a2 = Vec::fmadd(Vec::load(src + 2 * L), w, a2);
            }
            storeStep(out, rowStart, m, outPlane, a0, a1, a2, whole, relu, p, &runs);
        }
    }
}

}  // namespace
