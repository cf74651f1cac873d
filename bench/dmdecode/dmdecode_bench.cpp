// Time per symbol of the hard and soft ECC200 decoders on libdmtx symbols: clean, with
// correctable errors, and (soft) with codewords that need erasures.

#include "dmdecode/ecc200.h"
#include "kit/dm_symbols.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using tarvel::dmdecode::BitGrid;
using tarvel::dmdecode::ProbGrid;
using tarvel::dmdecode::Profile;
using tarvel::testkit::DmSize;

constexpr int kSymbols = 64;

const Profile& profileOf(DmSize size) {
    return size == DmSize::Square14x14 ? tarvel::dmdecode::squareProfile() : tarvel::dmdecode::rectProfile();
}

// Flips four of the eight bits in each drawn codeword and makes the same modules uncertain in the
// soft grid. Draws are independent, so a codeword drawn twice gets its bits flipped back while its
// probabilities stay near 0.5.
void damage(BitGrid& g, ProbGrid& p, const Profile& prof, int codewords, std::mt19937& rng) {
    std::uniform_int_distribution<int> cw(0, prof.totalCodewords - 1);
    for (int i = 0; i < codewords; ++i) {
        const int c = cw(rng);
        for (int b = 0; b < 8; b += 2) {
            const auto& e = prof.placement[c * 8 + b];
            // The forwarding reference also binds to the proxy that a vector of bool returns,
            // which a plain reference would not.
            auto&& bit = g[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)];
            bit = !bit;
            // The bit is already flipped here, so the probability leans slightly to the wrong
            // side, against 0.97 or 0.03 for an undamaged module.
            p[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] = bit ? 0.55f : 0.45f;
        }
    }
}

struct Set {
    std::vector<BitGrid> bits;
    std::vector<ProbGrid> probs;
};

// Fixed seeds give both benchmarks the same symbols and the same damage for equal arguments, so
// their times can be compared.
Set makeSet(DmSize size, int wrongCodewords) {
    const Profile& prof = profileOf(size);
    std::mt19937 rng(42);
    Set s;
    for (int i = 0; i < kSymbols; ++i) {
        BitGrid g = tarvel::testkit::encodeDm(tarvel::testkit::randomUin(static_cast<uint32_t>(i)), size).toBitGrid();
        ProbGrid p(g.size());
        for (size_t r = 0; r < g.size(); ++r)
            for (bool v : g[r]) p[r].push_back(v ? 0.97f : 0.03f);
        // Has to follow the filling of the probabilities, because it overwrites some of them.
        damage(g, p, prof, wrongCodewords, rng);
        s.bits.push_back(g);
        s.probs.push_back(p);
    }
    return s;
}

void BM_decodeGrid(benchmark::State& state) {
    const DmSize size = state.range(0) == 0 ? DmSize::Square14x14 : DmSize::Rect8x32;
    const Set set = makeSet(size, static_cast<int>(state.range(1)));
    const Profile& prof = profileOf(size);
    size_t i = 0;
    for (auto _ : state) {
        // The symbols are made before the timed loop and taken in turn, so only decoding is
        // measured, and not on one symbol alone.
        benchmark::DoNotOptimize(tarvel::dmdecode::decodeGrid(set.bits[i++ % set.bits.size()], prof));
    }
    state.SetLabel(prof.name + " wrong codewords " + std::to_string(state.range(1)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_decodeGridSoft(benchmark::State& state) {
    const DmSize size = state.range(0) == 0 ? DmSize::Square14x14 : DmSize::Rect8x32;
    const Set set = makeSet(size, static_cast<int>(state.range(1)));
    const Profile& prof = profileOf(size);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarvel::dmdecode::decodeGridSoft(set.probs[i++ % set.probs.size()], prof, 0));
    }
    state.SetLabel(prof.name + " wrong codewords " + std::to_string(state.range(1)));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Arguments: size (0 = 14x14, 1 = 8x32), wrong codewords per symbol.
BENCHMARK(BM_decodeGrid)->ArgsProduct({{0, 1}, {0, 3}});
// Eight damaged codewords are tried on the soft decoder only, which makes six cases here.
BENCHMARK(BM_decodeGridSoft)->ArgsProduct({{0, 1}, {0, 3, 8}});

}  // namespace

BENCHMARK_MAIN();
