#pragma once
// GF(256) arithmetic of ECC200 (polynomial 0x12D, generator 2) and Reed-Solomon correction of a
// codeword block, errors only or errors together with known erasures.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvel::dmdecode {

namespace gf256 {

// Fills the exponent and logarithm tables once (thread-safe); later calls return at once.
void init();
uint8_t mul(uint8_t a, uint8_t b);
// Throws std::runtime_error "gf256: division by zero" when b is 0.
uint8_t div(uint8_t a, uint8_t b);
// a^n for n >= 0; pow(a, 0) is 1 for every a.
uint8_t pow(uint8_t a, int32_t n);
// Throws std::runtime_error "gf256: inverse of zero" when a is 0.
uint8_t inverse(uint8_t a);
// Horner evaluation, first coefficient highest degree; an empty polynomial gives 0.
uint8_t evalHighFirst(const uint8_t* coeffs, std::size_t count, uint8_t x);
// Sum of p[i] x^i (lowest degree first).
uint8_t evalLowFirst(const std::vector<uint8_t>& p, uint8_t x);
std::vector<uint8_t> scale(const std::vector<uint8_t>& p, uint8_t x);
// Sum of two polynomials aligned at their constant (last) coefficient.
std::vector<uint8_t> add(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q);
// Product of two non-empty polynomials, highest degree first.
std::vector<uint8_t> multiply(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q);

}  // namespace gf256

namespace rs {

enum class Status : int {
    Ok = 0,
    TooManyErrors = 1,
    SyndromeCheckFailed = 2,
    SingularMatrix = 3,
};

// Corrects up to nsym / 2 wrong codewords in place. On any status but Ok the block may be
// partly changed and must be discarded.
Status decode(std::vector<uint8_t>& block, int32_t nsym);

// Corrects e errors and f erasures in place while 2e + f <= nsym. Erasure positions are in the
// caller's order of trust (least reliable first); repeated and out-of-range positions are ignored.
Status decodeWithErasures(std::vector<uint8_t>& block, int32_t nsym, const std::vector<int32_t>& erasures);

const char* statusMessage(Status status);

}  // namespace rs

}  // namespace tarvel::dmdecode
