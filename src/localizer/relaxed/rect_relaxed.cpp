/*
 * Dispatches one decode request to one of four routes. A request without overrides goes unchanged
 * to the legacy decoder, before the enabled flag or the heatmap is checked here. Otherwise both
 * are checked, a DecoderCall is built and started, and the routes are considered in the order
 * joint grid, registered grid, L-ruler.
 */
#include "localizer/relaxed/rect_relaxed.h"

#include "localizer/relaxed/decoder_call.h"
#include "localizer/relaxed/geometry.h"

namespace tarvel::localizer::rect_relaxed_f {

// Settings such as robustPitchTopK, summaryLongPitch or deadlineMs are not tested, so changing
// only those leaves the call with the legacy decoder.
bool usesLegacyDecoder(const RectRelaxedFOptions& o) {
    // Comparisons with != make a NaN count as set.
    return !o.robustPitchHypotheses && !o.robustPhaseHypotheses && !o.traceTrials && o.geometrySelectOne == 0 &&
           !(o.rowPhaseOffset != 0.0) && !(o.colPhaseOffset != 0.0) && !(o.colPitchOverride != 0.0) &&
           !o.registeredGrid && o.jointLines == nullptr;
}

std::optional<RectRelaxedFResult> decodeRectRelaxedF(const cv::Mat& crop, const Heatmap& heatmap, const CropBox& box,
                                                     const std::vector<cv::Point2d>& peaks, double angleDeg,
                                                     double pitchPx,
                                                     const std::optional<std::array<double, 3>>& pitchTriple,
                                                     const dmdecode::Profile& profile,
                                                     const RectRelaxedFOptions& options, CancelToken* cancel,
                                                     RectRelaxedFStats* stats) {
    if (usesLegacyDecoder(options))
        return decodeLegacyRectRelaxedF(crop, heatmap, box, peaks, angleDeg, pitchPx, pitchTriple, profile, options,
                                        cancel, stats);
    // Every route reads channel 0 through the box's extents, so a mismatch ends the call here.
    if (!options.enabled || !heatmapMatchesBox(heatmap, box)) {
        // No route has run at this point, so a record the caller reuses would otherwise keep its
        // old numbers.
        if (stats) *stats = RectRelaxedFStats{};
        return std::nullopt;
    }
    DecoderCall call{crop, heatmap, box, peaks, angleDeg, pitchPx, pitchTriple, profile, options, cancel, stats, {}};
    call.start();
    if (options.jointLines) {
        RouteAnswer joint = jointGridRoute(call);
        // A final answer ends the call even when it holds no result; any other falls through to
        // the routes below.
        if (joint.final) return std::move(joint.result);
    }
    // With a registered grid the L-ruler is not tried, even when this route returns nothing.
    if (options.registeredGrid) return registeredGridRoute(call);
    return lRulerRoute(call);
}

}  // namespace tarvel::localizer::rect_relaxed_f
