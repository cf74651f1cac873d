/*
 * Checks the routes that turn a grid of modules into a code: dmdecodeRoute() on hard bits and
 * dmdecodeSoftRoute() on dark-module probabilities. The tests encode a known text, turn or damage
 * the grid, and compare the ReaderOutcome with what went in. They hold apart `found`, a text was
 * read, and `valid`, the text was accepted. Both symbol sizes are covered, each with its own
 * profile, and a last test runs the routes from several threads.
 */
#include "dmdecode/decode_route.h"

#include "dmdecode/grid_ops.h"
#include "kit/dm_symbols.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarvel::pipeline {
namespace {

using dmdecode::BitGrid;
using dmdecode::ProbGrid;
using testkit::DmSize;

const dmdecode::Profile& profileOf(DmSize size) {
    return size == DmSize::Square14x14 ? dmdecode::squareProfile() : dmdecode::rectProfile();
}

ProbGrid toProbs(const BitGrid& g, bool inverted = false) {
    ProbGrid p(g.size());
    // Rows start empty and grow with the source row, so the result has the same shape as the grid.
    for (size_t r = 0; r < g.size(); ++r)
        for (bool v : g[r]) p[r].push_back((v != inverted) ? 0.9f : 0.1f);
    return p;
}

// Every libdmtx symbol reads in every turn the route may meet: four for squares, two for 8x32
// (a quarter-turned 8x32 grid never comes out of a reader).
TEST(DecodeRouteTest, EveryOrientationOfBothSizesDecodes) {
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const dmdecode::Profile& p = profileOf(size);
        for (uint32_t seed = 0; seed < 25; ++seed) {
            const std::string uin = testkit::randomUin(300 + seed);
            const BitGrid upright = testkit::encodeDm(uin, size).toBitGrid();
            for (int k = 0; k < 4; ++k) {
                if (size == DmSize::Rect8x32 && k % 2 == 1) continue;
                const BitGrid read = dmdecode::rotateGrid(upright, k);
                const ReaderOutcome hard = dmdecodeRoute(read, p);
                ASSERT_TRUE(hard.valid) << p.name << " k " << k;
                EXPECT_EQ(hard.code, uin);
                EXPECT_EQ(hard.route, "dmdecode");
                // The outcome reports the turns still needed to bring the grid upright, not those
                // applied: k = 1 gives 3, and k = 0 gives 0 thanks to the modulo.
                EXPECT_EQ(hard.quarterTurns, (4 - k) % 4);
                // No image is built unless the call asks for one, as the calls ending in `true`
                // do.
                EXPECT_TRUE(hard.image.empty());
                const ReaderOutcome soft = dmdecodeSoftRoute(toProbs(read), p, 0);
                ASSERT_TRUE(soft.valid) << p.name << " k " << k;
                EXPECT_EQ(soft.code, uin);
                EXPECT_EQ(soft.route, "dmdecode_soft");
                EXPECT_EQ(soft.quarterTurns, (4 - k) % 4);
            }
        }
    }
}

TEST(DecodeRouteTest, DamagedBorderStillDecodesThroughTheForcedPattern) {
    const std::string uin = "3141592653589793";
    BitGrid g = testkit::encodeDm(uin, DmSize::Square14x14).toBitGrid();
    // The timing row alternates starting with dark, so of these six modules only columns 1, 3 and
    // 5 change.
    for (size_t c = 0; c < 6; ++c) g[0][c] = true;  // glare across the timing row
    // Breaks the solid left edge as well. Row 0 and column 0 are border, so no codeword is
    // damaged.
    g[5][0] = false;
    const ReaderOutcome out = dmdecodeRoute(dmdecode::rotateGrid(g, 2), dmdecode::squareProfile(), 8, 2, true);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.code, uin);
    EXPECT_EQ(out.quarterTurns, 2);
    // (14 + 2 * 2) * 8 = 144: the 14 rows with 2 added on either side, times 8.
    EXPECT_EQ(out.image.rows, 144);
}

// Only the two best-ranked turns are decoded: a border so damaged that the upright turn ranks
// third is not read, even though the data modules are intact.
TEST(DecodeRouteTest, UprightRankedThirdIsNotTried) {
    const BitGrid upright = testkit::encodeDm("1122334455667788", DmSize::Square14x14).toBitGrid();
    // Invert every border module: the upright turn now agrees nowhere and ranks last.
    BitGrid g = upright;
    for (size_t i = 0; i < 14; ++i) {
        g[0][i] = !g[0][i];
        g[13][i] = !g[13][i];
        // The corners were already flipped with the top and bottom rows; flipping them again here
        // would restore them.
        if (i > 0 && i < 13) {
            g[i][0] = !g[i][0];
            g[i][13] = !g[i][13];
        }
    }
    const std::vector<dmdecode::OrientationCandidate> order = dmdecode::orientationOrder(g);
    ASSERT_EQ(order.size(), 4u);
    // The premise of the test: if the upright turn came first or second, the failure expected
    // below would prove nothing about the limit.
    ASSERT_NE(order[0].quarterTurns, 0);
    ASSERT_NE(order[1].quarterTurns, 0);
    EXPECT_FALSE(dmdecodeRoute(g, dmdecode::squareProfile()).valid);
    // Forcing the pattern at the upright turn makes the same grid decode, so the failure above
    // comes from the ranking and not from the data.
    EXPECT_TRUE(dmdecode::decodeGrid(dmdecode::rotateAndForce(g, 0), dmdecode::squareProfile()).ok);
}

TEST(DecodeRouteTest, ShortPayloadIsFoundButNotValid) {
    const BitGrid g = testkit::encodeDm("12345678901234", DmSize::Square14x14).toBitGrid();
    const ReaderOutcome out = dmdecodeRoute(g, dmdecode::squareProfile(), 4, 1, true);
    // A 14-digit text is read but not accepted: the code and the image are kept for the caller,
    // while route, turns and codewords stay at their unset values.
    EXPECT_TRUE(out.found);
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(out.code, "12345678901234");
    EXPECT_TRUE(out.route.empty());
    EXPECT_EQ(out.quarterTurns, -1);
    EXPECT_TRUE(out.codewords.empty());
    EXPECT_FALSE(out.image.empty());
}

// A validator that refuses whatever was decoded.
bool rejectAll(const dmdecode::DecodeResult&) { return false; }

TEST(DecodeRouteTest, ValidatorAndEmptyInputs) {
    const std::string uin = "2718281828459045";
    const BitGrid g = testkit::encodeDm(uin, DmSize::Rect8x32).toBitGrid();
    const ReaderOutcome rejected = dmdecodeRoute(g, dmdecode::rectProfile(), &rejectAll);
    // The validator decides only `valid`; the text that was read is still reported.
    EXPECT_TRUE(rejected.found);
    EXPECT_FALSE(rejected.valid);
    EXPECT_EQ(rejected.code, uin);

    const ReaderOutcome empty = dmdecodeRoute(BitGrid{}, dmdecode::rectProfile(), 8, 2, true);
    EXPECT_FALSE(empty.found);
    // Asking for an image of an empty grid gives a one-element image, not an empty one.
    EXPECT_EQ(empty.image.total(), 1u);
    EXPECT_FALSE(dmdecodeSoftRoute(ProbGrid{}, dmdecode::rectProfile(), 0).found);
    // A grid of the other size: nothing read, nothing thrown.
    EXPECT_FALSE(dmdecodeRoute(g, dmdecode::squareProfile()).found);
    const ReaderOutcome blank = dmdecodeRoute(BitGrid(14, std::vector<bool>(14, false)), dmdecode::squareProfile(), 8, 2, true);
    EXPECT_FALSE(blank.found);
    EXPECT_EQ(blank.image.rows, 144);  // the best-ranked turn, pattern forced
}

TEST(DecodeRouteTest, SoftRouteCorrectsSixUnsureCodewords) {
    const dmdecode::Profile& p = dmdecode::squareProfile();
    const std::string uin = "6022140857747474";
    BitGrid g = testkit::encodeDm(uin, DmSize::Square14x14).toBitGrid();
    ProbGrid probs = toProbs(g);
    // Six wrong codewords are one more than the five that hard decoding can correct in this
    // symbol.
    for (int cw : {0, 2, 7, 9, 13, 15}) {
        // Flips bits 0, 3 and 6 of the codeword; the placement table holds eight consecutive
        // entries for each codeword.
        for (int b = 0; b < 8; b += 3) {
            const dmdecode::PlacementEntry& e = p.placement[cw * 8 + b];
            float& v = probs[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)];
            // These values sit 0.05 from the threshold and the untouched ones 0.4, which makes the
            // damaged codewords the least reliable and the first to be erased.
            v = v > 0.5f ? 0.45f : 0.55f;  // flipped, but only just
        }
    }
    const ReaderOutcome hard = dmdecodeRoute(dmdecode::probsToBits(probs, 0.5f), p);
    // Only the right text is ruled out, because a block beyond capacity might in principle decode
    // to something else.
    EXPECT_FALSE(hard.valid && hard.code == uin);
    const ReaderOutcome soft = dmdecodeSoftRoute(dmdecode::rotateProbGrid(probs, 1), p, 0);
    ASSERT_TRUE(soft.valid);
    EXPECT_EQ(soft.code, uin);
    // With no erasures, six errors need 2 * 6 = 12 check codewords and there are 10. With two
    // erased, 2 * 4 + 2 = 10 just fits.
    EXPECT_EQ(soft.erasures, 2);
    // The count includes the erased codewords: 2 erased and 4 found as errors.
    EXPECT_EQ(soft.corrected, 6);
    EXPECT_EQ(soft.quarterTurns, 3);
}

// The decoders' process-wide constants (profiles, field tables, patterns) are built safely when
// the first calls come from several threads at once.
TEST(DecodeRouteTest, ConcurrentDecodesAgree) {
    std::vector<BitGrid> grids;
    std::vector<std::string> uins;
    for (uint32_t i = 0; i < 16; ++i) {
        uins.push_back(testkit::randomUin(4000 + i));
        // Even indexes are squares and odd ones 8x32. The lists are complete before the threads
        // start and are only read afterwards, so they need no lock.
        grids.push_back(testkit::encodeDm(uins.back(), i % 2 ? DmSize::Rect8x32 : DmSize::Square14x14).toBitGrid());
    }
    // Each thread writes its own int, so there is no data race; elements of a vector<bool> could
    // share a byte.
    std::vector<int> good(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // by reference and must outlive the join below.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 10; ++rep)
                for (size_t i = 0; i < grids.size(); ++i) {
                    const auto& p = i % 2 ? dmdecode::rectProfile() : dmdecode::squareProfile();
                    const ReaderOutcome h = dmdecodeRoute(dmdecode::rotateGrid(grids[i], t), p);
                    const ReaderOutcome s = dmdecodeSoftRoute(toProbs(grids[i]), p, 0);
                    // The hard route gets the grid turned by t, so an 8x32 symbol must fail for t
                    // = 1 and 3 and its code is then not compared. The soft route gets the upright
                    // grid and must succeed each time.
                    good[static_cast<size_t>(t)] += (h.valid == (i % 2 == 0 || t % 2 == 0) && (!h.valid || h.code == uins[i]) &&
                                                     s.valid && s.code == uins[i])
                                                        ? 1
                                                        : 0;
                }
        });
    }
    for (auto& th : threads) th.join();
    // 10 repetitions of 16 grids give 160 when each decode came out as expected.
    for (int g : good) EXPECT_EQ(g, 160);
}

}  // namespace
}  // namespace tarvel::pipeline
