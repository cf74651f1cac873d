// The fixed recipe of the relaxed rectangle decoder: finder L, three pitches around one estimate,
// pitch trials in both variants, one grid per trial, heatmap reads of every grid, then pixel reads
// of the best few, all under the deadline.

#include "localizer/relaxed/decoder_call.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/pitch_trials.h"
#include "localizer/relaxed/rect_relaxed.h"
#include "localizer/relaxed/solid_grid.h"

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Runs one crop through a fixed sequence in which each stage feeds the next: line fit, pitch,
// trials, grids, heatmap reads, pixel reads. The first grid that decodes ends the call, and a
// stage left without usable input ends it empty. Progress is collected in the call's working
// statistics, and the exits after a successful line fit go through its finish methods. The
// deadline is tested before each read, with an extra guard for pixel reads.
constexpr float kCh0PeakThreshold = 0.3f;
constexpr int kTrialsPerSearch = 3;
constexpr double kTripleLo = 0.95, kTripleHi = 1.05;
constexpr int kPixelCounted = 3;   // pixel reads of grids from the search counting the edge row
constexpr int kPixelInferred = 2;  // and from the search leaving it out

}  // namespace

// The references to the crop, heatmap and peaks are used throughout, so the caller must keep them
// alive until the return. The statistics pointer may be null.
std::optional<RectRelaxedFResult> decodeLegacyRectRelaxedF(const cv::Mat& crop, const Heatmap& heatmap,
                                                           const CropBox& box, const std::vector<cv::Point2d>& peaks,
                                                           double angleDeg, double pitchPx,
                                                           const std::optional<std::array<double, 3>>& pitchTriple,
                                                           const dmdecode::Profile& profile,
                                                           const RectRelaxedFOptions& options, CancelToken* cancel,
                                                           RectRelaxedFStats* stats) {
    // Handled before the call object exists, so the caller's statistics are reset by hand and hold
    // nothing from an earlier call.
    if (!options.enabled || !heatmapMatchesBox(heatmap, box)) {
        if (stats) *stats = RectRelaxedFStats{};
        return std::nullopt;
    }
    DecoderCall call{crop, heatmap, box, peaks, angleDeg, pitchPx, pitchTriple, profile, options, cancel, stats, {}};
    call.start();
    const StopPredicate stop = call.stopPredicate();

    const LRulerFit lr = fitLRuler(peaks, angleDeg, pitchPx, stop);
    if (!lr.ok) {
        if (lr.reason == "stopped") {
            // Only a flood of finder peaks is ever cut short; say so instead of reporting nothing.
            call.work.deadlineHit = true;
            return call.finishEmpty();
        }
        // Any other failed fit gives the caller default statistics instead of the ones gathered so
        // far.
        if (stats) *stats = RectRelaxedFStats{};
        return std::nullopt;
    }
    call.checkpoint();

    std::array<double, 3> pitches{};
    if (pitchTriple) {
        pitches = *pitchTriple;
        call.work.pitch = pitches[1];
    } else {
        const RulerPitch rp = estimateRulerPitch(heatmap, box, lr, stop);
        call.work.rulerPitchOk = rp.ok;
        // The caller's pitch, kept in the ruler fit, stands in when the estimate fails. The test
        // below is written so that NaN is turned away along with zero and negative values.
        const double p = rp.ok ? rp.pitch : lr.pitchPx;
        if (!(p > 1e-6)) return call.finishEmpty();
        call.work.pitch = p;
        // The outer values cover an estimate that is about 5 percent off: a pitch of 6 gives 5.7,
        // 6 and 6.3.
        pitches = {kTripleLo * p, p, kTripleHi * p};
    }
    call.checkpoint();

    const PeakList ch0 = heatmapPeaksInImage(heatmap, 0, kCh0PeakThreshold, box);
    const std::vector<PitchTrial> a = searchPitchTrials(call.channel0(), heatmap.height, heatmap.width, box, ch0, lr,
                                                        false, kTrialsPerSearch, pitches, stop);
    call.work.trialCountA = static_cast<int>(a.size());
    call.checkpoint();
    const std::vector<PitchTrial> b = searchPitchTrials(call.channel0(), heatmap.height, heatmap.width, box, ch0, lr,
                                                        true, kTrialsPerSearch, pitches, stop);
    call.work.trialCountB = static_cast<int>(b.size());
    call.checkpoint();

    std::vector<SolidGridCandidate> candidates;
    for (int list = 0; list < 2; ++list) {
        // The first round takes the counted trials and the second the inferred ones, so counted
        // grids are read first. Trials without a usable grid drop out here, and the trace index is
        // -1 because this recipe keeps no traces.
        for (const PitchTrial& t : list == 0 ? a : b) {
            SolidGridFit fit = fitSolidGrid(t, lr, stop);
            if (fit.ok) candidates.push_back(SolidGridCandidate{std::move(fit), list == 1, -1});
        }
    }

    // Tested outside the loop as well, so that a deadline missed during the searches is reported
    // even when there are no candidates.
    if (call.elapsed() >= options.deadlineMs) call.work.deadlineHit = true;
    for (const auto& c : candidates) {
        if (call.elapsed() >= options.deadlineMs) {
            call.work.deadlineHit = true;
            return call.finishEmpty();
        }
        call.checkpoint();
        ++call.work.ch0Attempts;
        CandidateDecode d = decodeCh0Grid(call.channel0(), heatmap.height, heatmap.width, box, c.fit.centres, profile,
                                          c.fit.mirrored);
        if (d.decoded) return call.finishWith(std::move(d), c.fit.corners, c.fit.centres, "ch0");
    }
    if (call.work.deadlineHit) return call.finishEmpty();

    // Points into candidates, which must not change from here on. The quotas are separate: with 5
    // counted grids and 1 inferred one, the first 3 and that 1 are selected.
    std::vector<const SolidGridCandidate*> selected;
    int counted = 0, inferred = 0;
    for (const auto& c : candidates) {
        if (!c.inferred && counted < kPixelCounted) {
            selected.push_back(&c);
            ++counted;
        } else if (c.inferred && inferred < kPixelInferred) {
            selected.push_back(&c);
            ++inferred;
        }
    }
    if (selected.empty()) return call.finishEmpty();
    if (call.elapsed() >= options.deadlineMs) {
        call.work.deadlineHit = true;
        return call.finishEmpty();
    }
    std::vector<ModuleGrid> grids;
    for (const auto* c : selected) grids.push_back(c->fit.centres);
    // Prepared once for all selected grids, and only after every heatmap read has failed.
    const PixelImages pix = preparePixelImages(crop, grids);
    if (!pix.ready) return call.finishEmpty();
    for (const auto* c : selected) {
        // The guard reserves time for the read itself: with a deadline of 50 and a guard of 10, no
        // pixel read starts from 40 on.
        if (call.elapsed() + options.pixelStartGuardMs >= options.deadlineMs) {
            call.work.deadlineHit = true;
            return call.finishEmpty();
        }
        call.checkpoint();
        ++call.work.pixelAttempts;
        CandidateDecode d = decodePixelGrid(pix, c->fit.centres, profile, c->fit.mirrored);
        if (d.decoded) return call.finishWith(std::move(d), c->fit.corners, c->fit.centres, "pixel");
    }
    return call.finishEmpty();
}

}  // namespace tarvel::localizer::rect_relaxed_f
