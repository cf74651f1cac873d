#include "dmdecode/ecc200.h"

#include "dmdecode/grid_ops.h"
#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace tarvel::dmdecode {
namespace {

using testkit::DmSize;

const Profile& profileOf(DmSize size) { return size == DmSize::Square14x14 ? squareProfile() : rectProfile(); }

// XORs `delta` into codeword `cw` by flipping its modules through the placement table.
void damageCodeword(BitGrid& g, const Profile& p, int cw, uint8_t delta) {
    for (int b = 0; b < 8; ++b) {
        if ((delta & (128u >> b)) == 0) continue;
        const PlacementEntry& e = p.placement[cw * 8 + b];
        g[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] = !g[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)];
    }
}

std::vector<int> pickCodewords(std::mt19937& rng, int n, int count) {
    std::vector<int> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(static_cast<size_t>(count));
    return all;
}

// Module probabilities of a grid: confident (0.95 / 0.05) everywhere.
ProbGrid confident(const BitGrid& g) {
    ProbGrid p(g.size());
    for (size_t r = 0; r < g.size(); ++r)
        for (bool v : g[r]) p[r].push_back(v ? 0.95f : 0.05f);
    return p;
}

// Marks every module of the codeword as barely decided (keeps its hard value).
void makeUnsure(ProbGrid& probs, const BitGrid& g, const Profile& p, int cw, float unsure) {
    for (int b = 0; b < 8; ++b) {
        const PlacementEntry& e = p.placement[cw * 8 + b];
        probs[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] =
            g[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] ? 1.0f - unsure : unsure;
    }
}

TEST(Ecc200Test, LibdmtxSymbolsOfBothSizesDecode) {
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        for (uint32_t seed = 1; seed <= 50; ++seed) {
            const std::string uin = testkit::randomUin(seed);
            const testkit::DmSymbol sym = testkit::encodeDm(uin, size);
            const DecodeResult r = decodeGrid(sym.toBitGrid(), p);
            ASSERT_TRUE(r.ok) << p.name << " " << uin << " " << r.error;
            EXPECT_EQ(r.payload, uin);
            EXPECT_EQ(r.corrected, 0);
            EXPECT_EQ(r.erasures, 0);
            EXPECT_EQ(r.codewords, r.rawCodewords);
            EXPECT_EQ(r.rawCodewords, sym.codewords);
            const DecodeResult s = decodeGridSoft(confident(sym.toBitGrid()), p, 0);
            ASSERT_TRUE(s.ok) << s.error;
            EXPECT_EQ(s.payload, uin);
            EXPECT_EQ(s.erasures, 0);
        }
    }
}

TEST(Ecc200Test, WronglyShapedGridsAreRejectedWithoutCodewords) {
    const BitGrid good = testkit::encodeDm("1234567890123456", DmSize::Square14x14).toBitGrid();
    struct Case {
        const char* what;
        BitGrid grid;
        const char* error;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", BitGrid{}, "invalid_rows"});
    BitGrid rows13 = good;
    rows13.pop_back();
    cases.push_back({"13 rows", rows13, "invalid_rows"});
    BitGrid ragged = good;
    ragged[2].pop_back();
    cases.push_back({"third row short", ragged, "invalid_cols"});
    BitGrid longRow = good;
    longRow[13].push_back(true);
    cases.push_back({"last row long", longRow, "invalid_cols"});
    cases.push_back({"rect grid for square profile", testkit::encodeDm("1234567890123456", DmSize::Rect8x32).toBitGrid(),
                     "invalid_rows"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodeResult r = decodeGrid(c.grid, squareProfile());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.codewords.empty());
        EXPECT_TRUE(r.rawCodewords.empty());
        ProbGrid probs(c.grid.size());
        for (size_t i = 0; i < c.grid.size(); ++i) probs[i].assign(c.grid[i].size(), 0.9f);
        const DecodeResult s = decodeGridSoft(probs, squareProfile(), 0);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.error, c.error);
        EXPECT_TRUE(s.codewords.empty());
    }
}

TEST(Ecc200Test, InjectedErrorsUpToCapacityAreCorrected) {
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> delta(1, 255);
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        for (int trial = 0; trial < 200; ++trial) {
            const std::string uin = testkit::randomUin(static_cast<uint32_t>(1000 + trial));
            BitGrid g = testkit::encodeDm(uin, size).toBitGrid();
            const int errors = trial % (p.eccCodewords / 2 + 1);
            for (int cw : pickCodewords(rng, p.totalCodewords, errors)) damageCodeword(g, p, cw, static_cast<uint8_t>(delta(rng)));
            const DecodeResult r = decodeGrid(g, p);
            ASSERT_TRUE(r.ok) << p.name << " errors " << errors << " " << r.error;
            EXPECT_EQ(r.payload, uin);
            EXPECT_EQ(r.corrected, errors);
        }
    }
}

// Thousands of blocks one and two codewords beyond capacity: the hard decoder must refuse them
// all (a wrong UIN returned as success is the worst outcome of a scanner).
TEST(Ecc200Test, BlocksBeyondCapacityNeverYieldAWrongUin) {
    std::mt19937 rng(22);
    std::uniform_int_distribution<int> delta(1, 255);
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        int blocks = 0, wrongAccepts = 0, rightAccepts = 0, rsOther = 0;
        for (int trial = 0; trial < 2500; ++trial, ++blocks) {
            const std::string uin = testkit::randomUin(static_cast<uint32_t>(5000 + trial));
            BitGrid g = testkit::encodeDm(uin, size).toBitGrid();
            const int errors = p.eccCodewords / 2 + 1 + trial % 2;
            for (int cw : pickCodewords(rng, p.totalCodewords, errors)) damageCodeword(g, p, cw, static_cast<uint8_t>(delta(rng)));
            const DecodeResult r = decodeGrid(g, p);
            if (r.error != "ecc_failed") ++rsOther;
            if (r.ok && r.payload != uin) ++wrongAccepts;
            if (r.ok && r.payload == uin) ++rightAccepts;
        }
        std::printf("[ecc200] %s: %d blocks beyond capacity, %d corrected to another codeword, %d wrong accepts\n",
                    p.name.c_str(), blocks, rsOther, wrongAccepts);
        EXPECT_EQ(wrongAccepts, 0) << p.name;
        EXPECT_EQ(rightAccepts, 0) << p.name;
    }
}

TEST(Ecc200Test, SoftDecodingErasesTheLeastReliableCodewords) {
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> delta(1, 255);
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        for (int trial = 0; trial < 100; ++trial) {
            const std::string uin = testkit::randomUin(static_cast<uint32_t>(9000 + trial));
            BitGrid g = testkit::encodeDm(uin, size).toBitGrid();
            // Up to 10 wrong codewords (the largest even erasure count), all flagged unsure: hard decoding cannot cope past
            // nsym / 2, soft decoding must, with an even erasure count of at least the excess.
            const int wrong = p.eccCodewords / 2 + 1 + trial % (10 - p.eccCodewords / 2);
            const std::vector<int> cws = pickCodewords(rng, p.totalCodewords, wrong);
            for (int cw : cws) damageCodeword(g, p, cw, static_cast<uint8_t>(delta(rng)));
            ProbGrid probs = confident(g);
            for (int cw : cws) makeUnsure(probs, g, p, cw, 0.4f);
            const DecodeResult hard = decodeGrid(g, p);
            EXPECT_FALSE(hard.ok && hard.payload == uin);
            const DecodeResult soft = decodeGridSoft(probs, p, 0);
            ASSERT_TRUE(soft.ok) << p.name << " wrong " << wrong;
            EXPECT_EQ(soft.payload, uin);
            EXPECT_EQ(soft.corrected, wrong);
            EXPECT_EQ(soft.erasures % 2, 0);
            // The first attempt that works: 2e + k <= nsym with e = wrong - k.
            int expected = 0;
            while (2 * (wrong - expected) + expected > p.eccCodewords) expected += 2;
            EXPECT_EQ(soft.erasures, expected) << "wrong " << wrong;
        }
    }
}

// Soft decoding past its capacity: more wrong codewords than the largest erasure attempt can
// absorb. With ten erasures no check capacity is left, so only the 16-digit test stands between
// a damaged block and a wrong UIN; the rate is measured and reported (the pipeline confirms soft
// reads on a later frame for this reason).
TEST(Ecc200Test, SoftDecodingBeyondCapacityRarelyAcceptsAndReportsTheRate) {
    std::mt19937 rng(24);
    std::uniform_int_distribution<int> delta(1, 255);
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        int blocks = 0, wrongAccepts = 0;
        for (int trial = 0; trial < 2000; ++trial, ++blocks) {
            const std::string uin = testkit::randomUin(static_cast<uint32_t>(20000 + trial));
            BitGrid g = testkit::encodeDm(uin, size).toBitGrid();
            const int wrong = 11 + trial % 4;
            const std::vector<int> cws = pickCodewords(rng, p.totalCodewords, wrong);
            for (int cw : cws) damageCodeword(g, p, cw, static_cast<uint8_t>(delta(rng)));
            ProbGrid probs = confident(g);
            for (int cw : cws) makeUnsure(probs, g, p, cw, 0.4f);
            const DecodeResult r = decodeGridSoft(probs, p, 0);
            EXPECT_FALSE(r.ok && r.payload == uin);
            if (r.ok && r.payload != uin) ++wrongAccepts;
        }
        std::printf("[ecc200] %s soft: %d blocks beyond capacity, %d wrong accepts\n", p.name.c_str(), blocks, wrongAccepts);
        EXPECT_LE(wrongAccepts * 50, blocks) << p.name;
    }
}

// The readers refuse decodes that changed more than 4 codewords. A soft decode within that cap lands
// on a codeword within 4 of the block as read, which the hard decode (it corrects up to 5) finds by
// itself: so, under the cap, erasures never turn a block the hard decode refuses into a UIN, and
// the wrong 16-digit texts of the blocks beyond capacity (above) never get through.
TEST(Ecc200Test, SoftDecodesWithinFourCorrectionsAreTheHardDecodes) {
    constexpr int kReadersCap = 4;
    std::mt19937 rng(25);
    std::uniform_int_distribution<int> delta(1, 255);
    std::uniform_real_distribution<float> unsure(0.3f, 0.5f);
    for (DmSize size : {DmSize::Square14x14, DmSize::Rect8x32}) {
        const Profile& p = profileOf(size);
        int softAccepts = 0, withinCap = 0;
        for (int trial = 0; trial < 3000; ++trial) {
            const std::string uin = testkit::randomUin(static_cast<uint32_t>(40000 + trial));
            BitGrid g = testkit::encodeDm(uin, size).toBitGrid();
            const int wrong = 1 + trial % 14;
            const std::vector<int> cws = pickCodewords(rng, p.totalCodewords, wrong);
            for (int cw : cws) damageCodeword(g, p, cw, static_cast<uint8_t>(delta(rng)));
            ProbGrid probs = confident(g);
            // Some damaged and some sound codewords unsure, in a random order of reliability.
            for (int cw : pickCodewords(rng, p.totalCodewords, 1 + trial % 12)) makeUnsure(probs, g, p, cw, unsure(rng));
            const DecodeResult soft = decodeGridSoft(probs, p, 0);
            if (!soft.ok) continue;
            ++softAccepts;
            if (soft.corrected > kReadersCap) continue;
            ++withinCap;
            const DecodeResult hard = decodeGrid(g, p);
            ASSERT_TRUE(hard.ok) << p.name << " wrong " << wrong << " soft corrected " << soft.corrected;
            EXPECT_EQ(hard.payload, soft.payload);
            EXPECT_EQ(hard.corrected, soft.corrected);
        }
        EXPECT_GT(withinCap, 100) << p.name;
        EXPECT_GT(softAccepts, withinCap) << p.name;
    }
}

TEST(Ecc200Test, MaxErasuresLimitsTheAttempts) {
    const Profile& p = squareProfile();
    const std::string uin = "4402938475610293";
    BitGrid g = testkit::encodeDm(uin, DmSize::Square14x14).toBitGrid();
    // Seven wrong codewords need four erasures (3 errors x 2 + 4 = 10).
    const int cws[] = {0, 3, 5, 8, 11, 14, 17};
    for (int cw : cws) damageCodeword(g, p, cw, 0x5A);
    ProbGrid probs = confident(g);
    for (int cw : cws) makeUnsure(probs, g, p, cw, 0.45f);
    struct Case {
        int maxErasures;
        bool ok;
    };
    for (const Case c : {Case{1, false}, Case{3, false}, Case{4, true}, Case{0, true}, Case{-2, true}, Case{10, true}, Case{50, true}}) {
        const DecodeResult r = decodeGridSoft(probs, p, c.maxErasures);
        EXPECT_EQ(r.ok, c.ok) << "maxErasures " << c.maxErasures;
        if (r.ok) {
            EXPECT_EQ(r.erasures, 4);
            EXPECT_EQ(r.payload, uin);
        } else {
            EXPECT_EQ(r.error, "ecc_failed");
            EXPECT_TRUE(r.payload.empty());
            EXPECT_EQ(r.codewords, r.rawCodewords);
            EXPECT_EQ(r.corrected, 0);
        }
    }
}

// A NaN module is the least reliable module there is: it never reaches the ordering as NaN
// (which would break the sort), reads as light and puts its codeword first in line for erasure.
TEST(Ecc200Test, NanProbabilitiesCountAsLeastReliable) {
    const Profile& p = squareProfile();
    const std::string uin = "9081726354453627";
    const BitGrid clean = testkit::encodeDm(uin, DmSize::Square14x14).toBitGrid();
    BitGrid g = clean;
    const int cws[] = {1, 4, 6, 9, 12, 16};
    for (int cw : cws) damageCodeword(g, p, cw, 0xC3);
    ProbGrid probs(g.size());
    for (size_t r = 0; r < g.size(); ++r)
        for (bool v : g[r]) probs[r].push_back(v ? 0.999f : 0.001f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int cw : cws) {
        const PlacementEntry& e = p.placement[cw * 8];
        probs[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)] = nan;
    }
    const DecodeResult r = decodeGridSoft(probs, p, 0);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.payload, uin);
    EXPECT_GE(r.erasures, 2);

    // A grid of nothing but NaN decodes to nothing, quietly.
    ProbGrid allNan(14, std::vector<float>(14, nan));
    const DecodeResult none = decodeGridSoft(allNan, p, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "ecc_failed");
    EXPECT_EQ(none.rawCodewords, std::vector<uint8_t>(18, 0));
}

TEST(Ecc200Test, HalfProbabilityReadsLightAndExtremesClamp) {
    const Profile& p = squareProfile();
    const std::string uin = "1111222233334444";
    const BitGrid g = testkit::encodeDm(uin, DmSize::Square14x14).toBitGrid();
    ProbGrid probs(g.size());
    for (size_t r = 0; r < g.size(); ++r)
        for (bool v : g[r]) probs[r].push_back(v ? 1.0f : 0.0f);
    EXPECT_TRUE(decodeGridSoft(probs, p, 0).ok);
    // A dark module at exactly 0.5 reads light: one codeword wrong, still corrected.
    const PlacementEntry& e = p.placement[0];
    for (const PlacementEntry* it = p.placement; it != p.placement + p.placementCount; ++it) {
        if (g[static_cast<size_t>(it->row)][static_cast<size_t>(it->col)]) {
            probs[static_cast<size_t>(it->row)][static_cast<size_t>(it->col)] = 0.5f;
            const DecodeResult r = decodeGridSoft(probs, p, 0);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.corrected, 1);
            EXPECT_EQ(r.rawCodewords[static_cast<size_t>(it->codeword)] & (128u >> it->bit), 0u);
            break;
        }
    }
    (void)e;
}

TEST(Ecc200Test, AsciiDigitPairsStopAtTheFirstPad) {
    struct Case {
        std::vector<uint8_t> cw;
        bool ok;
        const char* payload;
    };
    const std::vector<Case> cases = {
        {{130, 229, 142}, true, "009912"},
        {{130, 129, 66, 7}, true, "00"},  // after the first pad nothing is inspected
        {{130, 66, 129}, false, ""},
        {{129, 130}, true, ""},
        {{128}, false, ""},
        {{230}, false, ""},
        {{}, true, ""},
    };
    for (const auto& c : cases) {
        std::string payload = "junk", error;
        EXPECT_EQ(decodeAsciiDigits(c.cw.data(), static_cast<int32_t>(c.cw.size()), payload, error), c.ok);
        EXPECT_EQ(payload, c.payload);
        EXPECT_EQ(error, c.ok ? "" : "ascii_failed");
    }
}

TEST(Ecc200Test, ShortOrNonDigitPayloadsAreFoundButNotAccepted) {
    // libdmtx writes 7 digit pairs and a pad for a 14-digit text.
    const DecodeResult r14 = decodeGrid(testkit::encodeDm("12345678901234", DmSize::Square14x14).toBitGrid(), squareProfile());
    EXPECT_FALSE(r14.ok);
    EXPECT_EQ(r14.error, "payload_invalid");
    EXPECT_EQ(r14.payload, "12345678901234");
    EXPECT_FALSE(decodeGridSoft(confident(testkit::encodeDm("12345678901234", DmSize::Square14x14).toBitGrid()),
                                squareProfile(), 0)
                     .ok);
    // A letter is not a digit pair.
    const DecodeResult letter = decodeGrid(testkit::encodeDm("1234567890123A", DmSize::Square14x14).toBitGrid(), squareProfile());
    EXPECT_FALSE(letter.ok);
    EXPECT_EQ(letter.error, "ascii_failed");
    EXPECT_TRUE(letter.payload.empty());
}

}  // namespace
}  // namespace tarvel::dmdecode
