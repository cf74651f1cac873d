/*
 * Checks the SHA-256 code against published digests and against OpenSSL, both in one call and in
 * pieces. The piecewise form needs sha256Init first, then updates in data order, then sha256Final,
 * which fills 32 bytes that digestToHex turns into text.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

namespace tarvel {
namespace {

std::string opensslHex(const std::vector<std::uint8_t>& data) {
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return digestToHex(digest);
}

// Keeps the low 8 bits of each product, giving 7, 138, 13 and so on. Neighbouring 64-byte blocks
// differ, so a block skipped or hashed twice would not go unnoticed.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding no longer fits into the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.input.data(), c.input.size()), c.digest) << c.input.size();
}

TEST(Sha256, LengthsAroundTheBlockBoundaryMatchOpenSsl) {
    // Padding adds at least 9 bytes, one marker and eight for the length. 55 + 9 fills one block
    // exactly and 56 spills into a second; 119 and 120 are the same edge one block later.
    for (std::size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        const auto data = pattern(n);
        EXPECT_EQ(sha256Hex(data.data(), data.size()), opensslHex(data)) << n << " bytes";
    }
}

TEST(Sha256, PiecewiseUpdatesEqualTheOneShotDigest) {
    const auto data = pattern(5000);
    const std::string expected = sha256Hex(data.data(), data.size());
    for (std::size_t piece : {1u, 63u, 64u, 1000u}) {
        Sha256Ctx ctx;
        sha256Init(ctx);
        // An update of zero bytes must leave the digest unchanged.
        sha256Update(ctx, data.data(), 0);
        // The last piece may be short: with pieces of 64, the 5000 bytes end in one of 8.
        for (std::size_t at = 0; at < data.size(); at += piece)
            sha256Update(ctx, data.data() + at, std::min(piece, data.size() - at));
        std::uint8_t digest[32];
        sha256Final(ctx, digest);
        EXPECT_EQ(digestToHex(digest), expected) << "pieces of " << piece;
    }
}

TEST(Sha256, HexIsSixtyFourLowerCaseDigits) {
    std::uint8_t digest[32];
    // Bytes f0 to ff, twice over, show both digits and letters in the output.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(0xf0 + (i % 16));
    const std::string hex = digestToHex(digest);
    EXPECT_EQ(hex.size(), 64u);
    EXPECT_EQ(hex.substr(0, 6), "f0f1f2");
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
