#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel {

// Streaming SHA-256 (FIPS 180-4).
struct Sha256Ctx {
    std::uint32_t state[8];
    std::uint32_t bitCountLow;
    std::uint32_t bitCountHigh;
    std::uint8_t buffer[64];
    std::uint32_t buffered;
};

void sha256Init(Sha256Ctx& ctx);
void sha256Update(Sha256Ctx& ctx, const void* data, std::size_t n);
// Pads and writes the digest; the context must be initialised again before reuse.
void sha256Final(Sha256Ctx& ctx, std::uint8_t out[32]);
// 64 lower-case hex digits, high nibble first.
std::string digestToHex(const std::uint8_t digest[32]);
// One-shot digest of a buffer as lower-case hex; an empty buffer is fine.
std::string sha256Hex(const void* data, std::size_t n);

}  // namespace tarvel
