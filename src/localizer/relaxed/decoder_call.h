#pragma once
// Working state of one relaxed decoder call, shared by its routes (private to the decoder).

#include "core/cancel.h"
#include "dmdecode/profile.h"
#include "engines/heatmap.h"
#include "localizer/relaxed/grid_candidates.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

struct DecoderCall {
    const cv::Mat& crop;
    const Heatmap& heatmap;
    const CropBox& box;
    const std::vector<cv::Point2d>& peaks;
    double angleDeg;
    double pitchPx;
    const std::optional<std::array<double, 3>>& pitchTriple;
    const dmdecode::Profile& profile;
    const RectRelaxedFOptions& options;
    CancelToken* cancel;
    RectRelaxedFStats* statsOut;

    RectRelaxedFStats work;
    double t0 = 0.0;

    void start() { t0 = options.clock(); }
    double elapsed() const { return options.clock() - t0; }
    bool cancelled() const { return cancel && cancel->isCancelled(); }
    bool stopRequested() const { return cancelled() || elapsed() >= options.deadlineMs; }
    StopPredicate stopPredicate() const {
        return [this] { return stopRequested(); };
    }
    void checkpoint() const {
        if (cancelled()) throwOperationCancelled();
    }
    const float* channel0() const { return heatmap.data.data(); }

    // Copies the working statistics out.
    void report() const {
        if (statsOut) *statsOut = work;
    }
    // Elapsed time into the statistics, copied out, no result.
    std::optional<RectRelaxedFResult> finishEmpty() {
        work.elapsedMs = elapsed();
        report();
        return std::nullopt;
    }
    // The result of the first grid that decodes.
    std::optional<RectRelaxedFResult> finishWith(CandidateDecode&& decode, const Quad& quad, const ModuleGrid& grid,
                                                 const char* route) {
        RectRelaxedFResult r;
        r.outcome = std::move(decode.outcome);
        r.quad = quad;
        r.moduleCenters = grid;
        r.route = route;
        work.elapsedMs = elapsed();
        r.stats = work;
        report();
        return r;
    }
};

// The joint-grid route either answers for the call (final) or, when its grid fit fails, lets the
// entry go on with the next route.
struct RouteAnswer {
    bool final = false;
    std::optional<RectRelaxedFResult> result;
};
// Routes of decodeRectRelaxedF; the registered-grid and L-ruler answers are final.
RouteAnswer jointGridRoute(DecoderCall& call);
std::optional<RectRelaxedFResult> registeredGridRoute(DecoderCall& call);
std::optional<RectRelaxedFResult> lRulerRoute(DecoderCall& call);

}  // namespace tarvel::localizer::rect_relaxed_f
