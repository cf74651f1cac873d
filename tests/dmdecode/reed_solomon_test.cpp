#include "dmdecode/reed_solomon.h"

#include "kit/dm_symbols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>

namespace tarvel::dmdecode {
namespace {

using testkit::DmSize;

struct BlockCase {
    DmSize size;
    int nsym;
};
const BlockCase kBlocks[] = {{DmSize::Square14x14, 10}, {DmSize::Rect8x32, 11}};

// A codeword block made by libdmtx (data and check codewords), never by our own code.
std::vector<uint8_t> sentBlock(DmSize size, uint32_t seed) {
    return testkit::encodeDm(testkit::randomUin(seed), size).codewords;
}

// `count` distinct positions of an n-codeword block.
std::vector<int32_t> pickPositions(std::mt19937& rng, int n, int count) {
    std::vector<int32_t> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(static_cast<size_t>(count));
    return all;
}

void corrupt(std::vector<uint8_t>& block, const std::vector<int32_t>& positions, std::mt19937& rng) {
    std::uniform_int_distribution<int> delta(1, 255);
    for (int32_t p : positions) block[static_cast<size_t>(p)] ^= static_cast<uint8_t>(delta(rng));
}

TEST(Gf256Test, TablesAndEdgeValues) {
    const uint8_t firstPowers[] = {1, 2, 4, 8, 16, 32, 64, 128, 45};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(gf256::pow(2, i), firstPowers[i]) << i;
    EXPECT_EQ(gf256::pow(2, 255), 1);
    EXPECT_EQ(gf256::pow(0, 0), 1);
    EXPECT_EQ(gf256::pow(0, 5), 0);
    EXPECT_EQ(gf256::div(0, 7), 0);
    EXPECT_EQ(gf256::evalLowFirst({9, 3, 4}, 0), 9);
    EXPECT_EQ(gf256::evalHighFirst(nullptr, 0, 3), 0);
    EXPECT_THROW(gf256::div(3, 0), std::runtime_error);
    EXPECT_THROW(gf256::inverse(0), std::runtime_error);
    for (int a = 1; a < 256; ++a) {
        EXPECT_EQ(gf256::pow(static_cast<uint8_t>(a), 255), 1) << a;
        EXPECT_EQ(gf256::mul(static_cast<uint8_t>(a), gf256::inverse(static_cast<uint8_t>(a))), 1) << a;
        for (int b = 1; b < 256; b += 37)
            EXPECT_EQ(gf256::div(gf256::mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), static_cast<uint8_t>(b)), a);
    }
    EXPECT_EQ(gf256::add({1, 2, 3}, {5}), (std::vector<uint8_t>{1, 2, 3 ^ 5}));
    EXPECT_EQ(gf256::multiply({1, 1}, {1, 1}), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_STREQ(rs::statusMessage(rs::Status::SingularMatrix), "rs: singular matrix in Gaussian elimination");
    EXPECT_STREQ(rs::statusMessage(static_cast<rs::Status>(9)), "rs: unknown error");
}

TEST(ReedSolomonTest, CleanBlocksAndZeroCheckWordsAreLeftAlone) {
    for (const auto& bc : kBlocks) {
        std::vector<uint8_t> block = sentBlock(bc.size, 7);
        const std::vector<uint8_t> sent = block;
        EXPECT_EQ(rs::decode(block, bc.nsym), rs::Status::Ok);
        EXPECT_EQ(block, sent);
        block[3] ^= 0x55;
        const std::vector<uint8_t> damaged = block;
        EXPECT_EQ(rs::decode(block, 0), rs::Status::Ok);
        EXPECT_EQ(block, damaged);
        EXPECT_EQ(rs::decode(block, -1), rs::Status::TooManyErrors);
    }
}

// Every error pattern up to nsym / 2 codewords is restored exactly.
TEST(ReedSolomonTest, ErrorsUpToCapacityAreCorrected) {
    std::mt19937 rng(11);
    for (const auto& bc : kBlocks) {
        for (int trial = 0; trial < 400; ++trial) {
            const std::vector<uint8_t> sent = sentBlock(bc.size, static_cast<uint32_t>(trial));
            const int errors = trial % (bc.nsym / 2 + 1);
            std::vector<uint8_t> block = sent;
            corrupt(block, pickPositions(rng, static_cast<int>(sent.size()), errors), rng);
            ASSERT_EQ(rs::decode(block, bc.nsym), rs::Status::Ok) << "errors " << errors;
            ASSERT_EQ(block, sent);
        }
    }
}

// One error past capacity is never restored; an Ok status then means the block lies within
// capacity of another codeword, which the caller must still reject by content.
TEST(ReedSolomonTest, ErrorsBeyondCapacityAreNotRestored) {
    std::mt19937 rng(12);
    for (const auto& bc : kBlocks) {
        int okOther = 0;
        for (int trial = 0; trial < 1000; ++trial) {
            const std::vector<uint8_t> sent = sentBlock(bc.size, static_cast<uint32_t>(trial));
            std::vector<uint8_t> block = sent;
            corrupt(block, pickPositions(rng, static_cast<int>(sent.size()), bc.nsym / 2 + 1), rng);
            const rs::Status st = rs::decode(block, bc.nsym);
            if (st == rs::Status::Ok) {
                ASSERT_NE(block, sent);
                std::vector<uint8_t> again = block;
                ASSERT_EQ(rs::decode(again, bc.nsym), rs::Status::Ok);  // a true codeword
                ASSERT_EQ(again, block);
                ++okOther;
            }
        }
        RecordProperty(bc.nsym == 10 ? "ok_other_14x14" : "ok_other_8x32", okOther);
        EXPECT_LT(okOther, 100);
    }
}

// Errors and erasures together: restored exactly while 2e + f <= nsym.
TEST(ReedSolomonTest, ErrorsAndErasuresWithinTwoEPlusFAreCorrected) {
    std::mt19937 rng(13);
    for (const auto& bc : kBlocks) {
        for (int f = 0; f <= bc.nsym; ++f) {
            for (int e = 0; 2 * e + f <= bc.nsym; ++e) {
                for (int trial = 0; trial < 30; ++trial) {
                    const std::vector<uint8_t> sent = sentBlock(bc.size, static_cast<uint32_t>(trial + 100 * f + 10 * e));
                    const std::vector<int32_t> pos = pickPositions(rng, static_cast<int>(sent.size()), e + f);
                    const std::vector<int32_t> erased(pos.begin(), pos.begin() + f);
                    const std::vector<int32_t> wrong(pos.begin() + f, pos.end());
                    std::vector<uint8_t> block = sent;
                    corrupt(block, wrong, rng);
                    // Erased codewords are sometimes right, sometimes wrong: both must work.
                    if (trial % 2 == 0) corrupt(block, erased, rng);
                    ASSERT_EQ(rs::decodeWithErasures(block, bc.nsym, erased), rs::Status::Ok)
                        << "nsym " << bc.nsym << " e " << e << " f " << f;
                    ASSERT_EQ(block, sent) << "nsym " << bc.nsym << " e " << e << " f " << f;
                }
            }
        }
    }
}

// Past 2e + f = nsym the sent block cannot be restored. The decoder may still land on another
// codeword, but only as a bounded-distance decoder can: within (nsym - f) / 2 changes outside the
// erasures. The weaker bound 2e - f <= nsym would accept locators of too high a degree and
// "correct" far more codewords than that.
TEST(ReedSolomonTest, ErrorsAndErasuresBeyondCapacityAreRefused) {
    std::mt19937 rng(14);
    for (const auto& bc : kBlocks) {
        int trials = 0, wrongOk = 0;
        for (int f = 1; f <= bc.nsym; ++f) {
            for (int e = 1; e <= bc.nsym; ++e) {
                if (2 * e + f <= bc.nsym || 2 * e - f > bc.nsym || e + f > static_cast<int>(bc.nsym) + 4) continue;
                for (int trial = 0; trial < 60; ++trial, ++trials) {
                    const std::vector<uint8_t> sent = sentBlock(bc.size, static_cast<uint32_t>(trial + 7 * f + 1000 * e));
                    const std::vector<int32_t> pos = pickPositions(rng, static_cast<int>(sent.size()), e + f);
                    const std::vector<int32_t> erased(pos.begin(), pos.begin() + f);
                    std::vector<uint8_t> block = sent;
                    corrupt(block, pos, rng);
                    const std::vector<uint8_t> received = block;
                    if (rs::decodeWithErasures(block, bc.nsym, erased) == rs::Status::Ok) {
                        ASSERT_NE(block, sent);
                        // Only a legitimate bounded-distance answer is allowed: a codeword that
                        // differs from the received block outside the erasures in at most
                        // (nsym - f) / 2 positions.
                        int changed = 0;
                        for (size_t i = 0; i < block.size(); ++i)
                            if (std::find(erased.begin(), erased.end(), static_cast<int32_t>(i)) == erased.end() &&
                                block[i] != received[i])
                                ++changed;
                        EXPECT_LE(2 * changed + f, bc.nsym) << "e " << e << " f " << f;
                        ++wrongOk;
                    }
                }
            }
        }
        RecordProperty(bc.nsym == 10 ? "wrong_ok_14x14" : "wrong_ok_8x32", wrongOk);
        // With f = nsym erasures no check capacity is left and every block decodes to some
        // codeword; that is why the grid decoders also demand a 16-digit payload.
        std::printf("[rs] nsym=%d beyond-capacity errata blocks=%d decoded-to-another-codeword=%d\n", bc.nsym, trials,
                    wrongOk);
    }
}

TEST(ReedSolomonTest, ErasureListsAreSanitised) {
    const std::vector<uint8_t> sent = sentBlock(DmSize::Square14x14, 3);
    // Ten erasures and nothing else are restored; eleven are refused before anything changes.
    std::vector<uint8_t> block = sent;
    std::vector<int32_t> ten(10);
    std::iota(ten.begin(), ten.end(), 4);
    for (int32_t p : ten) block[static_cast<size_t>(p)] ^= 0xA5;
    EXPECT_EQ(rs::decodeWithErasures(block, 10, ten), rs::Status::Ok);
    EXPECT_EQ(block, sent);

    std::vector<int32_t> eleven(11);
    std::iota(eleven.begin(), eleven.end(), 0);
    block = sent;
    block[0] ^= 1;
    const std::vector<uint8_t> before = block;
    EXPECT_EQ(rs::decodeWithErasures(block, 10, eleven), rs::Status::TooManyErrors);
    EXPECT_EQ(block, before);

    // Repeated, negative and out-of-range positions are ignored: eleven entries, nine real ones,
    // plus one unknown error: 2 x 0 + 9 + ... = the real count decides.
    block = sent;
    block[2] ^= 0x11;
    block[17] ^= 0x22;
    const std::vector<int32_t> messy = {2, 2, -1, 18, 400, 17, 17, -5, 2, 17, 99};
    EXPECT_EQ(rs::decodeWithErasures(block, 10, messy), rs::Status::Ok);
    EXPECT_EQ(block, sent);

    // A list of only ignored entries behaves like errors-only decoding.
    block = sent;
    block[5] ^= 0x40;
    EXPECT_EQ(rs::decodeWithErasures(block, 10, {-3, 18, 1000}), rs::Status::Ok);
    EXPECT_EQ(block, sent);
    EXPECT_EQ(rs::decodeWithErasures(block, -1, {}), rs::Status::TooManyErrors);
}

}  // namespace
}  // namespace tarvel::dmdecode
