/*
 * Corrects codeword blocks over a 256-element field. Both decoders compute syndromes, which are
 * all zero for a valid block, find where the errors lie, solve for their values, XOR these into
 * the block and check the syndromes again. decode finds every position itself; decodeWithErasures
 * is told some of them, which leaves more check codewords for the rest, and falls back to decode
 * when no usable erasure remains. A block is a polynomial with its highest degree first, so index
 * p stands for degree n - 1 - p throughout.
 */
#include "dmdecode/reed_solomon.h"

#include <algorithm>
#include <stdexcept>

namespace tarvel::dmdecode {
namespace {

constexpr int kFieldPoly = 0x12D;  // x^8 + x^5 + x^3 + x^2 + 1
constexpr int kFieldOrder = 255;   // multiplicative group order
constexpr int kMaxBlock = 255;     // longest block the locators can tell apart

// Exponent table alpha^0 .. alpha^254 written twice (sums of two logarithms index it without a
// modulo) and logarithm table; built at compile time, so every thread sees them filled.
struct Tables {
    uint8_t exp[2 * kFieldOrder] = {};
    uint8_t log[256] = {};
};

// Doubling steps through the powers of alpha, and the polynomial folds back whatever leaves eight
// bits: 128 doubles to 256, and 256 ^ 0x12D = 45, so alpha^8 is 45.
constexpr Tables buildTables() {
    Tables t;
    int a = 1;
    for (int i = 0; i < kFieldOrder; ++i) {
        t.exp[i] = static_cast<uint8_t>(a);
        t.exp[i + kFieldOrder] = static_cast<uint8_t>(a);
        t.log[a] = static_cast<uint8_t>(i);
        a <<= 1;
        if (a > 255) a ^= kFieldPoly;
    }
    t.log[0] = 0;  // never used: every operation tests for a zero operand first
    return t;
}

constexpr Tables kTables = buildTables();
constexpr const uint8_t* gExp = kTables.exp;
constexpr const uint8_t* gLog = kTables.log;

// Negative exponents wrap round the group: -1 becomes 254, the inverse of alpha. The search in
// decode relies on this.
uint8_t alphaPow(int e) {
    e %= kFieldOrder;
    if (e < 0) e += kFieldOrder;
    return gExp[e];
}

// S_1 .. S_nsym of the block, stored from index 0.
std::vector<uint8_t> syndromes(const std::vector<uint8_t>& block, int nsym) {
    std::vector<uint8_t> s(static_cast<size_t>(nsym));
    for (int i = 1; i <= nsym; ++i) s[static_cast<size_t>(i - 1)] = gf256::evalHighFirst(block.data(), block.size(), alphaPow(i));
    return s;
}

bool allZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t x) { return x == 0; });
}

// Solves sum_k e_k X_k^r = S_r (r = 1 .. L) by Gauss-Jordan elimination; false when singular.
bool solveErrorValues(const std::vector<uint8_t>& X, const std::vector<uint8_t>& S, std::vector<uint8_t>& values) {
    const size_t L = X.size();
    std::vector<std::vector<uint8_t>> m(L, std::vector<uint8_t>(L + 1));
    for (size_t r = 0; r < L; ++r) {
        for (size_t k = 0; k < L; ++k) m[r][k] = gf256::pow(X[k], static_cast<int32_t>(r + 1));
        m[r][L] = S[r];
    }
    for (size_t c = 0; c < L; ++c) {
        size_t pivot = c;
        while (pivot < L && m[pivot][c] == 0) ++pivot;
        if (pivot == L) return false;
        // A zero on the diagonal can't be scaled to 1, so a lower row with a non-zero entry is
        // brought up first.
        std::swap(m[pivot], m[c]);
        const uint8_t inv = gf256::inverse(m[c][c]);
        for (size_t j = c; j <= L; ++j) m[c][j] = gf256::mul(m[c][j], inv);
        // Clearing the column above the pivot as well as below leaves the identity on the left, so
        // the last column holds the answers without back substitution.
        for (size_t r = 0; r < L; ++r) {
            if (r == c || m[r][c] == 0) continue;
            const uint8_t f = m[r][c];
            for (size_t j = c; j <= L; ++j) m[r][j] ^= gf256::mul(f, m[c][j]);
        }
    }
    values.resize(L);
    for (size_t r = 0; r < L; ++r) values[r] = m[r][L];
    return true;
}

}  // namespace

namespace gf256 {

// The tables are constant data built at compile time; nothing is left to fill at run time.
void init() {}

uint8_t mul(uint8_t a, uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return gExp[gLog[a] + gLog[b]];
}

uint8_t div(uint8_t a, uint8_t b) {
    if (b == 0) throw std::runtime_error("gf256: division by zero");
    if (a == 0) return 0;
    // Adding 255 keeps the index positive; it lies in 1..509, inside the doubled table.
    return gExp[gLog[a] + kFieldOrder - gLog[b]];
}

// Anything to the power 0 is 1, zero included. The product is widened before the modulo so that a
// large n can't overflow, and a negative n gives the power of the inverse.
uint8_t pow(uint8_t a, int32_t n) {
    if (n == 0) return 1;
    if (a == 0) return 0;
    const long long e = (static_cast<long long>(n) * gLog[a]) % kFieldOrder;
    return gExp[e < 0 ? e + kFieldOrder : e];
}

uint8_t inverse(uint8_t a) {
    if (a == 0) throw std::runtime_error("gf256: inverse of zero");
    return gExp[kFieldOrder - gLog[a]];
}

uint8_t evalHighFirst(const uint8_t* coeffs, std::size_t count, uint8_t x) {
    uint8_t y = 0;
    for (std::size_t i = 0; i < count; ++i) y = static_cast<uint8_t>(mul(y, x) ^ coeffs[i]);
    return y;
}

uint8_t evalLowFirst(const std::vector<uint8_t>& p, uint8_t x) {
    uint8_t y = 0;
    uint8_t xp = 1;
    for (uint8_t c : p) {
        y ^= mul(c, xp);
        xp = mul(xp, x);
    }
    return y;
}

std::vector<uint8_t> scale(const std::vector<uint8_t>& p, uint8_t x) {
    std::vector<uint8_t> r(p.size());
    for (size_t i = 0; i < p.size(); ++i) r[i] = mul(p[i], x);
    return r;
}

// Coefficients run from the highest degree down, so the shorter operand is aligned at the end: {1}
// + {1, 0} gives {1, 1}. Addition is XOR in this field.
std::vector<uint8_t> add(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
    const size_t n = std::max(p.size(), q.size());
    std::vector<uint8_t> r(n, 0);
    for (size_t i = 0; i < p.size(); ++i) r[i + n - p.size()] = p[i];
    for (size_t i = 0; i < q.size(); ++i) r[i + n - q.size()] ^= q[i];
    return r;
}

std::vector<uint8_t> multiply(const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
    if (p.empty() || q.empty()) return {};
    std::vector<uint8_t> r(p.size() + q.size() - 1, 0);
    for (size_t i = 0; i < p.size(); ++i)
        for (size_t j = 0; j < q.size(); ++j) r[i + j] ^= mul(p[i], q[j]);
    return r;
}

}  // namespace gf256

namespace rs {

// Changes the block only once positions and values are known, so TooManyErrors leaves it as it
// was, while SyndromeCheckFailed leaves it altered.
Status decode(std::vector<uint8_t>& block, int32_t nsym) {
    gf256::init();
    if (nsym == 0) return Status::Ok;
    const int n = static_cast<int>(block.size());
    if (nsym < 0 || n > kMaxBlock) return Status::TooManyErrors;

    const std::vector<uint8_t> S = syndromes(block, nsym);
    if (allZero(S)) return Status::Ok;

    // Berlekamp-Massey, locator lowest degree first.
    const size_t len = static_cast<size_t>(nsym) + 1;
    // C is the current locator, B the one before the last change of length, b the discrepancy at
    // that change and m the steps since. For a single error at X, the first step sets C[1] to
    // S[0]; the second, if S[1] disagrees, adjusts it to S[1] / S[0] = X.
    std::vector<uint8_t> C(len, 0), B(len, 0);
    C[0] = B[0] = 1;
    int L = 0;
    int m = 1;
    uint8_t b = 1;
    for (int r = 0; r < nsym; ++r) {
        // The discrepancy d is the gap between this syndrome and the one the current locator
        // predicts from earlier syndromes.
        uint8_t d = S[static_cast<size_t>(r)];
        for (int i = 1; i <= L; ++i) d ^= gf256::mul(C[static_cast<size_t>(i)], S[static_cast<size_t>(r - i)]);
        if (d == 0) {
            ++m;
            continue;
        }
        // The copy is taken before C changes, because B needs the locator as it stood. b is only
        // ever set to a non-zero d, so the division can't throw.
        const std::vector<uint8_t> T = C;
        const uint8_t coef = gf256::div(d, b);
        for (int j = m; j <= nsym; ++j) C[static_cast<size_t>(j)] ^= gf256::mul(coef, B[static_cast<size_t>(j - m)]);
        if (2 * L <= r) {
            L = r + 1 - L;
            B = T;
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    // Finding an error takes two check codewords, so 10 or 11 of them allow at most 5 errors.
    if (L == 0 || 2 * L > nsym) return Status::TooManyErrors;
    const std::vector<uint8_t> lambda(C.begin(), C.begin() + L + 1);

    // Chien search by increasing position.
    std::vector<int> positions;
    std::vector<uint8_t> X;
    // The locator is zero at the inverse of each error's X, hence the negative exponent. In an
    // 18-codeword block, Q = 17 is index 0.
    for (int Q = n - 1; Q >= 0; --Q) {
        if (gf256::evalLowFirst(lambda, alphaPow(-Q)) == 0) {
            positions.push_back(n - 1 - Q);
            X.push_back(alphaPow(Q));
        }
    }
    // Fewer roots than the locator's degree means that it doesn't describe L separate errors
    // inside this block.
    if (static_cast<int>(positions.size()) != L) return Status::TooManyErrors;

    std::vector<uint8_t> values;
    if (L == 1) {
        // With one error S_1 = e * X, so the value is S_1 / X.
        values.push_back(gf256::mul(S[0], gf256::inverse(X[0])));
    } else if (!solveErrorValues(X, S, values)) {
        return Status::TooManyErrors;
    }
    for (size_t k = 0; k < positions.size(); ++k) block[static_cast<size_t>(positions[k])] ^= values[k];

    return allZero(syndromes(block, nsym)) ? Status::Ok : Status::SyndromeCheckFailed;
}

// Erased positions are zeroed before solving and stay so on a later failure; a caller that needs
// the original block must pass a copy.
Status decodeWithErasures(std::vector<uint8_t>& block, int32_t nsym, const std::vector<int32_t>& erasures) {
    gf256::init();
    if (erasures.empty()) return decode(block, nsym);
    if (nsym < 0) return Status::TooManyErrors;
    const int n = static_cast<int>(block.size());
    if (n > kMaxBlock) return Status::TooManyErrors;

    std::vector<int> kept;
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int32_t p : erasures) {
        // Out-of-range and repeated positions are dropped, since a repeat would count twice
        // against nsym and make two errata share a locator.
        if (p < 0 || p >= n || seen[static_cast<size_t>(p)]) continue;
        seen[static_cast<size_t>(p)] = true;
        kept.push_back(p);
    }
    const int f = static_cast<int>(kept.size());
    if (f > nsym) return Status::TooManyErrors;
    if (f == 0) return decode(block, nsym);

    for (int p : kept) block[static_cast<size_t>(p)] = 0;
    const std::vector<uint8_t> S = syndromes(block, nsym);
    if (allZero(S)) return Status::Ok;

    // Forney syndromes: the erasures' contribution removed.
    std::vector<uint8_t> T = S;
    // Each pass multiplies an error at X by (x ^ X), which is zero for the erasure itself. Going
    // upwards lets T[j + 1] be read before it is replaced. Every pass also spends one entry at the
    // end, so only the first nsym - f stay usable, which is the bound of the next loop.
    for (int p : kept) {
        const uint8_t x = alphaPow(n - 1 - p);
        for (int j = 0; j + 1 < nsym; ++j)
            T[static_cast<size_t>(j)] = static_cast<uint8_t>(gf256::mul(T[static_cast<size_t>(j)], x) ^ T[static_cast<size_t>(j + 1)]);
    }

    // Error locator (errors beyond the erasures), highest degree first.
    std::vector<uint8_t> E{1}, O{1};
    for (int K = 0; K < nsym - f; ++K) {
        uint8_t delta = T[static_cast<size_t>(K)];
        for (int j = 1; j < static_cast<int>(E.size()) && K - j >= 0; ++j)
            delta ^= gf256::mul(E[E.size() - 1 - static_cast<size_t>(j)], T[static_cast<size_t>(K - j)]);
        // Appending a zero multiplies O by x, as the lowest degree is last.
        O.push_back(0);
        if (delta != 0) {
            if (O.size() > E.size()) {
                std::vector<uint8_t> grown = gf256::scale(O, delta);
                O = gf256::scale(E, gf256::inverse(delta));
                E = std::move(grown);
            }
            // After the exchange O * delta equals the old E, so both paths yield the old E plus
            // delta times the shifted O.
            E = gf256::add(E, gf256::scale(O, delta));
        }
    }
    // Leading zeros would inflate the degree, which is taken as the number of errors.
    size_t lead = 0;
    while (lead + 1 < E.size() && E[lead] == 0) ++lead;
    E.erase(E.begin(), E.begin() + static_cast<std::ptrdiff_t>(lead));
    const int e = static_cast<int>(E.size()) - 1;
    // Each unknown error costs two check codewords, each erasure one.
    if (2 * e + f > nsym) return Status::TooManyErrors;

    std::vector<int> errata = kept;
    if (e > 0) {
        // Reversing the coefficients inverts the roots, so alpha^i itself is a root when the error
        // is at degree i.
        const std::vector<uint8_t> reversed(E.rbegin(), E.rend());
        int found = 0;
        for (int i = 0; i < n; ++i) {
            if (gf256::evalHighFirst(reversed.data(), reversed.size(), alphaPow(i)) == 0) {
                errata.push_back(n - 1 - i);
                ++found;
            }
        }
        if (found != e) return Status::TooManyErrors;
    }

    // Errata locator and evaluator, then Forney's formula for each value.
    std::vector<uint8_t> lambda{1};
    for (int p : errata) lambda = gf256::multiply(lambda, {alphaPow(n - 1 - p), 1});
    // The extra zero at the end makes S_r the coefficient of x^r. With that offset the quotient
    // below is the error value itself, with no further factor of Xi.
    std::vector<uint8_t> sRev(static_cast<size_t>(nsym) + 1, 0);
    for (int i = 0; i < nsym; ++i) sRev[static_cast<size_t>(i)] = S[static_cast<size_t>(nsym - 1 - i)];
    const std::vector<uint8_t> prod = gf256::multiply(sRev, lambda);
    // Keeps the low degrees 0 to errata.size(); higher terms come from cutting the syndromes off
    // at nsym.
    const std::vector<uint8_t> omega(prod.end() - static_cast<std::ptrdiff_t>(lambda.size()), prod.end());

    std::vector<uint8_t> values(errata.size());
    for (size_t i = 0; i < errata.size(); ++i) {
        const uint8_t Xi = alphaPow(n - 1 - errata[i]);
        const uint8_t Y = gf256::inverse(Xi);
        uint8_t D = 1;
        for (size_t j = 0; j < errata.size(); ++j) {
            if (j == i) continue;
            D = gf256::mul(D, static_cast<uint8_t>(1 ^ gf256::mul(Y, alphaPow(n - 1 - errata[j]))));
        }
        // D is zero when two errata share a position, as when a located error falls on an erasure.
        if (D == 0) return Status::SingularMatrix;
        values[i] = gf256::div(gf256::evalHighFirst(omega.data(), omega.size(), Y), D);
    }
    for (size_t i = 0; i < errata.size(); ++i) block[static_cast<size_t>(errata[i])] ^= values[i];

    return allZero(syndromes(block, nsym)) ? Status::Ok : Status::SyndromeCheckFailed;
}

// Returns string literals, so the caller must not free them. The last return covers values outside
// the enumeration.
const char* statusMessage(Status status) {
    switch (status) {
        case Status::Ok: return "no error";
        case Status::TooManyErrors: return "rs: too many errors to correct";
        case Status::SyndromeCheckFailed: return "rs: syndrome check failed after correction";
        case Status::SingularMatrix: return "rs: singular matrix in Gaussian elimination";
    }
    return "rs: unknown error";
}

}  // namespace rs
}  // namespace tarvel::dmdecode
