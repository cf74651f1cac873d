#pragma once
// Decode routes: rank a read grid's quarter turns, decode the two best, report a reader's verdict.

#include "dmdecode/ecc200.h"
#include "dmdecode/profile.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::pipeline {

// One reader's verdict on a symbol.
struct ReaderOutcome {
    std::string code;     // accepted code, or the first code read but not accepted
    bool found = false;   // some code was read
    bool valid = false;   // the code was accepted
    cv::Mat image;        // producer's picture (the drawing "dmdecode" route: the module grid)
    std::string route;    // "dmdecode", "dmdecode_soft" or a reader's own route name
    int32_t corrected = 0;
    int32_t erasures = 0;
    int32_t quarterTurns = -1;  // clockwise turns applied to make the grid upright; -1 if none
    std::vector<uint8_t> codewords;
    std::vector<uint8_t> rawCodewords;
};

// Optional acceptance test on a successful decode; null accepts every success.
using DecodeValidator = bool (*)(const dmdecode::DecodeResult&);

// Hard route "dmdecode", drawing the tried grid into `image` when render is true.
ReaderOutcome dmdecodeRoute(const dmdecode::BitGrid& grid, const dmdecode::Profile& profile, int32_t scale,
                            int32_t border, bool render, DecodeValidator validator = nullptr);
// Hard route "dmdecode" without drawing.
ReaderOutcome dmdecodeRoute(const dmdecode::BitGrid& grid, const dmdecode::Profile& profile,
                            DecodeValidator validator = nullptr);
// Soft route "dmdecode_soft" over module probabilities.
ReaderOutcome dmdecodeSoftRoute(const dmdecode::ProbGrid& probs, const dmdecode::Profile& profile,
                                int32_t maxErasures, DecodeValidator validator = nullptr);

}  // namespace tarvel::pipeline
