#pragma once
// ECC200 decoding of an upright module grid into a 16-digit UIN, from hard bits or from module
// probabilities (with erasures of the least reliable codewords).

#include "dmdecode/profile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::dmdecode {

struct DecodeResult {
    std::string payload;                // decoded digits (see decodeGrid / decodeGridSoft)
    std::vector<uint8_t> codewords;     // block after correction, or as read when correction failed
    std::vector<uint8_t> rawCodewords;  // block as read (soft: from the hard decisions)
    int32_t corrected = 0;              // codewords changed by a successful correction
    int32_t erasures = 0;               // erasures of the successful soft attempt
    std::string error;                  // "invalid_rows", "invalid_cols", "placement_oob",
                                        // "ecc_failed", "ascii_failed", "payload_invalid"; empty on success
    bool ok = false;                    // payload is exactly 16 decimal digits
};

// Hard decoding. Never throws; every failure is reported in the result. Keeps the payload even
// when it is not 16 digits ("payload_invalid").
DecodeResult decodeGrid(const BitGrid& grid, const Profile& profile);

// Soft decoding: errors only first, then 2, 4, ... least reliable codewords as erasures, up to
// maxErasures (0 or less, or not below eccCodewords: up to eccCodewords). A NaN probability
// reads as light and counts as the least reliable value. Never throws.
DecodeResult decodeGridSoft(const ProbGrid& grid, const Profile& profile, int32_t maxErasures);

// ECC200 ASCII digit pairs up to the first pad (129); later codewords are ignored. On failure
// `error` is "ascii_failed".
bool decodeAsciiDigits(const uint8_t* codewords, int32_t count, std::string& payload, std::string& error);

}  // namespace tarvel::dmdecode
