/*
 * Turns a sampled module grid into a payload by trying its likeliest quarter turns in ranked
 * order. The hard route rotates and decodes bits and can render a picture; the soft route decodes
 * probabilities and sets no image. In both, the first decode that passes its own check and the
 * optional validator ends the search. Failing that, the first non-empty payload is returned as
 * found but not valid.
 */
#include "dmdecode/decode_route.h"

#include "dmdecode/grid_ops.h"

#include <algorithm>

namespace tarvel::pipeline {
namespace {

// Only the two best-ranked quarter turns are decoded: a third rarely wins and doubles the cost.
constexpr size_t kTriedCandidates = 2;
// Used only to rank orientations; the soft decoder itself receives the unthresholded
// probabilities.
constexpr float kHardThreshold = 0.5f;

// The only place that sets valid. It overwrites the code an earlier rejected turn may have left.
void accept(ReaderOutcome& out, const dmdecode::DecodeResult& r, const char* route, int32_t k) {
    out.code = r.payload;
    out.found = true;
    out.valid = true;
    out.route = route;
    out.corrected = r.corrected;
    out.erasures = r.erasures;
    out.quarterTurns = k;
    out.codewords = r.codewords;
    out.rawCodewords = r.rawCodewords;
}

}  // namespace

ReaderOutcome dmdecodeRoute(const dmdecode::BitGrid& grid, const dmdecode::Profile& profile, int32_t scale,
                            int32_t border, bool render, DecodeValidator validator) {
    ReaderOutcome out;
    if (grid.empty() || grid[0].empty()) {
        if (render) out.image = dmdecode::renderBits(grid, scale, border);
        return out;
    }
    const std::vector<dmdecode::OrientationCandidate> cands = dmdecode::orientationOrder(grid);
    const size_t tried = std::min(kTriedCandidates, cands.size());
    for (size_t i = 0; i < tried; ++i) {
        const int32_t k = cands[i].quarterTurns;
        const dmdecode::BitGrid g = dmdecode::rotateAndForce(grid, k);
        const dmdecode::DecodeResult r = dmdecode::decodeGrid(g, profile);
        // An empty payload is skipped even as a fallback, so it cannot block a later turn.
        if (r.payload.empty()) continue;
        cv::Mat picture;
        if (render) picture = dmdecode::renderBits(g, scale, border);
        if (r.ok && (validator == nullptr || validator(r))) {
            accept(out, r, "dmdecode", k);
            if (render) out.image = picture;
            return out;
        }
        // Only the first rejected payload is kept. If turn 1 gives "A" and turn 3 gives "B", both
        // refused by the validator, the result is "A" with found set, valid unset and the turn not
        // recorded.
        if (!out.found) {
            out.code = r.payload;
            out.found = true;
            if (render) out.image = picture;
        }
    }
    // No tried turn gave a payload, so the picture shows the best-ranked orientation.
    if (render && out.image.empty() && !cands.empty())
        out.image = dmdecode::renderBits(dmdecode::rotateAndForce(grid, cands[0].quarterTurns), scale, border);
    return out;
}

ReaderOutcome dmdecodeRoute(const dmdecode::BitGrid& grid, const dmdecode::Profile& profile, DecodeValidator validator) {
    // Scale 1 and border 0 are placeholders, unread while render is false.
    return dmdecodeRoute(grid, profile, 1, 0, false, validator);
}

ReaderOutcome dmdecodeSoftRoute(const dmdecode::ProbGrid& probs, const dmdecode::Profile& profile, int32_t maxErasures,
                                DecodeValidator validator) {
    ReaderOutcome out;
    if (probs.empty() || probs[0].empty()) return out;
    const std::vector<dmdecode::OrientationCandidate> cands =
        dmdecode::orientationOrder(dmdecode::probsToBits(probs, kHardThreshold));
    const size_t tried = std::min(kTriedCandidates, cands.size());
    for (size_t i = 0; i < tried; ++i) {
        const int32_t k = cands[i].quarterTurns;
        // The turn was ranked on thresholded bits but is applied to the probabilities, so both
        // must count quarter turns in the same direction.
        const dmdecode::DecodeResult r =
            dmdecode::decodeGridSoft(dmdecode::rotateProbGrid(probs, k), profile, maxErasures);
        if (r.payload.empty()) continue;
        if (r.ok && (validator == nullptr || validator(r))) {
            accept(out, r, "dmdecode_soft", k);
            return out;
        }
        if (!out.found) {
            out.code = r.payload;
            out.found = true;
        }
    }
    return out;
}

}  // namespace tarvel::pipeline
