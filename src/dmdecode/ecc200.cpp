/*
 * Turns an upright module grid into sixteen decimal digits. The placement table gathers modules
 * into codeword bytes, Reed-Solomon correction repairs them, and the data codewords are read as
 * digit pairs and tested for length. decodeGrid does this once on hard bits and names the stage
 * that failed; decodeGridSoft repeats the last three steps with more and more of the least certain
 * codewords erased, until one attempt passes them all. Neither turns the grid, so the caller has
 * to supply it upright.
 */
#include "dmdecode/ecc200.h"

#include "dmdecode/reed_solomon.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <regex>

namespace tarvel::dmdecode {
namespace {

constexpr uint8_t kPad = 129;
constexpr uint8_t kFirstDigitPair = 130;  // "00"
constexpr uint8_t kLastDigitPair = 229;   // "99"
constexpr float kHardThreshold = 0.5f;
constexpr float kProbFloor = 0.000001f;
constexpr float kProbCeil = 0.999999f;
constexpr float kUnknownProb = 0.5f;  // a NaN module is as unsure as a module can be
constexpr int kErasureStep = 2;

bool isUin(const std::string& payload) {
    static const std::regex pattern("^\\d{16}$", std::regex::ECMAScript);
    return std::regex_match(payload, pattern);
}

// "invalid_rows" / "invalid_cols" for a grid that is not exactly rows x cols; empty when it is.
template <typename Grid>
std::string checkShape(const Grid& grid, const Profile& profile) {
    // Rows are tested first, so a grid wrong both ways reports "invalid_rows". Together with
    // entryInside this bounds every index the gathering loops use.
    if (static_cast<long long>(grid.size()) != profile.rows) return "invalid_rows";
    for (const auto& row : grid)
        if (static_cast<long long>(row.size()) != profile.cols) return "invalid_cols";
    return {};
}

// Leaves the upper limit of codeword to the callers, which compare it with totalCodewords. The bit
// must stay in 0..7 because it becomes a shift count.
bool entryInside(const PlacementEntry& e, int rows, int cols) {
    return e.row >= 0 && e.row < rows && e.col >= 0 && e.col < cols && e.codeword >= 0 && e.bit >= 0 && e.bit < 8;
}

// Tests the whole table up front, so the gathering loop in decodeGridSoft can index without
// checks; decodeGrid tests entry by entry instead.
bool placementFits(const Profile& profile) {
    if (profile.placement == nullptr && profile.placementCount > 0) return false;
    for (int32_t i = 0; i < profile.placementCount; ++i) {
        const PlacementEntry& e = profile.placement[i];
        if (!entryInside(e, profile.rows, profile.cols) || e.codeword >= profile.totalCodewords) return false;
    }
    return true;
}

int countChanged(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i] ? 1 : 0;
    return n;
}

float cleanProb(float p) { return std::isnan(p) ? kUnknownProb : p; }

}  // namespace

// A codeword from 130 to 229 carries two digits: 142 gives 142 - 130 = 12 and appends "12". Any
// other value except the pad clears the digits gathered so far. Running out of codewords without a
// pad is also success.
bool decodeAsciiDigits(const uint8_t* codewords, int32_t count, std::string& payload, std::string& error) {
    payload.clear();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t c = codewords[i];
        if (c == kPad) return true;  // the randomised pads after the first one are never inspected
        if (c < kFirstDigitPair || c > kLastDigitPair) {
            payload.clear();
            error = "ascii_failed";
            return false;
        }
        const int v = c - kFirstDigitPair;
        payload.push_back(static_cast<char>('0' + v / 10));
        payload.push_back(static_cast<char>('0' + v % 10));
    }
    return true;
}

DecodeResult decodeGrid(const BitGrid& grid, const Profile& profile) {
    gf256::init();
    DecodeResult res;
    res.error = checkShape(grid, profile);
    if (!res.error.empty()) return res;
    if (profile.placement == nullptr || profile.totalCodewords <= 0) {
        res.error = "placement_oob";
        return res;
    }

    std::vector<uint8_t> block(static_cast<size_t>(profile.totalCodewords), 0);
    for (int32_t i = 0; i < profile.placementCount; ++i) {
        const PlacementEntry& e = profile.placement[i];
        if (!entryInside(e, profile.rows, profile.cols) || e.codeword >= profile.totalCodewords) {
            res.error = "placement_oob";
            return res;
        }
        if (grid[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)])
            block[static_cast<size_t>(e.codeword)] |= static_cast<uint8_t>(128u >> e.bit);
    }
    res.codewords = block;
    res.rawCodewords = block;

    // The decoder corrects in place and can leave a changed block behind on failure, so it gets a
    // copy.
    std::vector<uint8_t> fixed = block;
    if (rs::decode(fixed, profile.eccCodewords) != rs::Status::Ok) {
        res.error = "ecc_failed";
        return res;
    }
    res.corrected = countChanged(block, fixed);
    res.codewords = fixed;

    const int32_t nData = std::min(profile.dataCodewords, profile.totalCodewords);
    std::string payload;
    if (!decodeAsciiDigits(fixed.data(), nData, payload, res.error)) return res;
    res.payload = payload;
    if (!isUin(payload)) {
        res.error = "payload_invalid";
        return res;
    }
    res.error.clear();
    res.ok = true;
    return res;
}

DecodeResult decodeGridSoft(const ProbGrid& grid, const Profile& profile, int32_t maxErasures) {
    gf256::init();
    DecodeResult res;
    res.error = checkShape(grid, profile);
    if (!res.error.empty()) return res;
    if (profile.placement == nullptr || profile.totalCodewords <= 0 || !placementFits(profile)) {
        res.error = "placement_oob";
        return res;
    }
    // With 10 check codewords, a maxErasures of 4 stays 4, while 0 or 12 becomes 10.
    const int32_t limit =
        (maxErasures >= 1 && maxErasures < profile.eccCodewords) ? maxErasures : profile.eccCodewords;

    const size_t n = static_cast<size_t>(profile.totalCodewords);
    std::vector<uint8_t> hard(n, 0);
    // A codeword is only as reliable as its weakest module, so each slot starts at infinity and
    // takes the minimum.
    std::vector<float> reliability(n, std::numeric_limits<float>::infinity());
    for (int32_t i = 0; i < profile.placementCount; ++i) {
        const PlacementEntry& e = profile.placement[i];
        const float p = cleanProb(grid[static_cast<size_t>(e.row)][static_cast<size_t>(e.col)]);
        if (p > kHardThreshold) hard[static_cast<size_t>(e.codeword)] |= static_cast<uint8_t>(128u >> e.bit);
        // Clamping keeps the logarithm finite. Its magnitude is 0 at p = 0.5 and about 2.2 at both
        // 0.1 and 0.9, so it measures certainty whichever way the module reads.
        const float q = std::clamp(p, kProbFloor, kProbCeil);
        const float ratio = q / (1.0f - q);
        const float r = std::fabs(std::log(ratio));
        float& slot = reliability[static_cast<size_t>(e.codeword)];
        slot = std::min(slot, r);
    }
    res.codewords = hard;
    res.rawCodewords = hard;

    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return reliability[static_cast<size_t>(a)] < reliability[static_cast<size_t>(b)];
    });

    const int32_t nData = std::min(profile.dataCodewords, profile.totalCodewords);
    for (int32_t k = 0;; k += kErasureStep) {
        // Each attempt restarts from the hard decisions, because the decoder overwrites erased and
        // corrected codewords.
        std::vector<uint8_t> work = hard;
        const std::vector<int32_t> erasures(order.begin(), order.begin() + std::min<size_t>(static_cast<size_t>(k), n));
        std::string payload;
        std::string err;
        // A corrected block counts only if its digits pass too, so a wrong correction leads to the
        // next attempt instead of ending the search.
        if (rs::decodeWithErasures(work, profile.eccCodewords, erasures) == rs::Status::Ok &&
            decodeAsciiDigits(work.data(), nData, payload, err) && isUin(payload)) {
            res.corrected = countChanged(hard, work);
            res.payload = payload;
            res.codewords = work;
            res.error.clear();
            res.ok = true;
            res.erasures = k;
            return res;
        }
        // An odd limit is not reached: 11 stops after k = 10, and 1 allows only the errors-only
        // attempt.
        if (k + kErasureStep > limit) break;
    }
    res.error = "ecc_failed";
    return res;
}

}  // namespace tarvel::dmdecode
