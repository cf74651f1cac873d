/*
 * Computes SHA-256 over data that may arrive in pieces. A context goes through sha256Init, then
 * sha256Update as often as needed, then sha256Final, and needs sha256Init again before another
 * message. Between updates it holds the chaining state, the message length in bits as two 32-bit
 * halves, and fewer than 64 bytes waiting for a full block. The one-shot helper runs the same
 * sequence and returns the digest as hex text.
 */
#include "core/sha256.h"

#include <cstring>

namespace tarvel {

namespace {

constexpr std::size_t kBlockBytes = 64;
// The last 8 of the 64 bytes hold the length: 64 - 8 = 56.
constexpr std::size_t kLengthOffset = 56;  // where the 64-bit bit count starts in the last block

constexpr std::uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, because a shift by 32 would be undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t loadBigEndian(const std::uint8_t* p) {
    // Widened before shifting, since a byte promotes to signed int and << 24 could reach the sign
    // bit. Reading bytewise works for any alignment and host byte order: 01 02 03 04 gives
    // 0x01020304.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void storeBigEndian(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// The standard compression function over one 64-byte block.
void sha256Compress(std::uint32_t state[8], const std::uint8_t block[64]) {
    std::uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = loadBigEndian(block + 4 * t);
    // The 16 message words are stretched to 64. An entry looks back at most 16 places, so the loop
    // can start at 16 and must run upwards.
    for (int t = 16; t < 64; ++t) {
        const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + ch + kRoundConstants[t] + w[t];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        // The variables move down one place, starting from h so that each value is read before it
        // is overwritten. t1 and t2 were computed from the old values and must stay ahead of these
        // lines.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the result to the previous state chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void sha256Init(Sha256Ctx& ctx) {
    std::memcpy(ctx.state, kInitialHash, sizeof ctx.state);
    ctx.bitCountLow = 0;
    ctx.bitCountHigh = 0;
    // The buffer itself needs no clearing, as only its first buffered bytes are ever read.
    ctx.buffered = 0;
}

void sha256Update(Sha256Ctx& ctx, const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint64_t bits = std::uint64_t(n) * 8;
    const std::uint32_t oldLow = ctx.bitCountLow;
    ctx.bitCountLow += std::uint32_t(bits);
    // An unsigned sum smaller than before has wrapped, so a carry is due. With the low half at
    // 0xfffffff8, two more bytes add 16 bits, leave 8 and carry 1 into the high half.
    ctx.bitCountHigh += std::uint32_t(bits >> 32) + (ctx.bitCountLow < oldLow ? 1 : 0);

    // A waiting partial block is completed first to keep the bytes in order. With 60 buffered and
    // 10 arriving, 4 fill the block, it is compressed, and 6 go on to the code below.
    if (ctx.buffered > 0) {
        std::size_t take = kBlockBytes - ctx.buffered;
        if (take > n) take = n;
        std::memcpy(ctx.buffer + ctx.buffered, bytes, take);
        ctx.buffered += std::uint32_t(take);
        bytes += take;
        n -= take;
        if (ctx.buffered == kBlockBytes) {
            sha256Compress(ctx.state, ctx.buffer);
            ctx.buffered = 0;
        }
    }
    // If input is left here, the buffer is empty: it either was so from the start or has just been
    // compressed. Whole blocks can therefore bypass it.
    while (n >= kBlockBytes) {
        sha256Compress(ctx.state, bytes);
        bytes += kBlockBytes;
        n -= kBlockBytes;
    }
    if (n > 0) {
        std::memcpy(ctx.buffer + ctx.buffered, bytes, n);
        ctx.buffered += std::uint32_t(n);
    }
}

void sha256Final(Sha256Ctx& ctx, std::uint8_t out[32]) {
    const std::uint32_t low = ctx.bitCountLow;
    const std::uint32_t high = ctx.bitCountHigh;
    // There is room for this byte because an update never leaves a full buffer. Padding is written
    // directly, not through sha256Update, so the bit count covers the message alone.
    ctx.buffer[ctx.buffered++] = 0x80;
    // When the marker leaves no room for the length, this block is padded out and another one
    // carries the length. A 55-byte message reaches exactly 56 and fits in one block; a 56-byte
    // message reaches 57 and takes two.
    if (ctx.buffered > kLengthOffset) {
        std::memset(ctx.buffer + ctx.buffered, 0, kBlockBytes - ctx.buffered);
        sha256Compress(ctx.state, ctx.buffer);
        ctx.buffered = 0;
    }
    std::memset(ctx.buffer + ctx.buffered, 0, kLengthOffset - ctx.buffered);
    // The high half goes first, making the two words one big-endian 64-bit number.
    storeBigEndian(ctx.buffer + kLengthOffset, high);
    storeBigEndian(ctx.buffer + kLengthOffset + 4, low);
    sha256Compress(ctx.state, ctx.buffer);
    ctx.buffered = 0;
    for (int i = 0; i < 8; ++i) storeBigEndian(out + 4 * i, ctx.state[i]);
}

std::string digestToHex(const std::uint8_t digest[32]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        // The high four bits come first, so byte 0xa5 becomes "a5".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return text;
}

std::string sha256Hex(const void* data, std::size_t n) {
    // Whole blocks are compressed straight from the caller's buffer; only the tail is copied.
    Sha256Ctx ctx;
    sha256Init(ctx);
    sha256Update(ctx, data, n);
    std::uint8_t digest[32];
    sha256Final(ctx, digest);
    return digestToHex(digest);
}

}  // namespace tarvel
