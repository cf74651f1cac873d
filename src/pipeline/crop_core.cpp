/*
 * Takes one detected box on a crop and tries increasingly costly ways to read the symbol until one
 * gives a valid code. The crop goes through a constellation stage and a registration stage; the
 * resulting quad is read first, then a refit quad, then copies shifted by parts of a module.
 * Without a registration the raw box can be read instead, and a rectangle that is still unread may
 * go to a relaxed grid fit. A valid result then passes a soft confirmation that can hold its code
 * back until it is seen again. The no-decode streak and the pending soft code carry over between
 * frames.
 */
#include "core/cancel.h"
#include "core/log.h"
#include "dmdecode/profile.h"
#include "engines/constellation_model.h"
#include "engines/heatmap_peaks.h"
#include "imgproc/grid_sampling.h"
#include "localizer/localizer_debug.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/rect_relaxed.h"
#include "pipeline/crop_steps.h"
#include "pipeline/default_params.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/diag_files.h"
#include "readers/microunet_reader.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace tarvel::pipeline {

namespace {

namespace rr = localizer::rect_relaxed_f;

constexpr int kRectRows = 8, kRectCols = 32, kSquareSide = 14;
// Each warp gives 8 pixels per module: 256/32 and 64/8 for the rectangle, 112/14 for the square. A
// change to a grid size needs the matching change here to keep that ratio.
constexpr int kRectWarpW = 256, kRectWarpH = 64, kSquareWarp = 112;
constexpr uint32_t kJitterSeedMul = 2654435761u;
constexpr uint32_t kJitterHashMul = 16777619u;
constexpr float kRelaxedFinderThr = 0.15f;
// Serves as the floor for the measured short-side pitch and for the pitch override, so an override
// left at 0 counts as not given.
constexpr double kMinSeedStep = 1e-6;
constexpr double kPitchSpread = 0.05;
constexpr int64_t kNsPerMs = 1000000;

// The steady clock does not jump when the system time is adjusted, so differences between two
// readings cannot turn negative. The starting point is arbitrary, which makes a single reading
// meaningless outside this process.
int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Copying the bytes avoids the undefined behaviour of reading a float through an integer pointer.
// Values that compare equal can still differ here: 0.0 and -0.0 give different bits.
uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Frames counted once per process for the configuration notes.
std::once_flag gPolarityNote;
// This flag and the next one guard warnings about unknown option values, so a bad setting costs
// one log line rather than one per frame, even with several pipelines in the process.
std::once_flag gOrientNote;
std::once_flag gGateNote;

struct RelaxedOutcome {
    std::unique_ptr<Result> best;
    QuadN quad{};
};

// The corner at index k moves to index k + 1, with 3 wrapping to 0. Code that tracks a corner by
// index has to add one whenever it applies this.
QuadN rotateOnce(const QuadN& q) { return QuadN{q[3], q[0], q[1], q[2]}; }

// Modules beyond the outline that the polarity samples reach (one), with slack.
constexpr float kPolarityReachModules = 1.5f;
constexpr int kPolarityReachSlackPx = 2;

// The part of a w x h crop that the polarity test's samples can fall on: the outline grown by a
// module and a half on every side (a bilinear map of a rectangle has its extremes at the corners).
cv::Rect polarityReach(const imgproc::QuadF& q, int rows, int cols, int w, int h) {
    // The reach is expressed in the outline's own unit coordinates. For 8 x 32 modules it is
    // 1.5/32 = 0.047 along u and 1.5/8 = 0.1875 along v.
    const float du = kPolarityReachModules / static_cast<float>(cols), dv = kPolarityReachModules / static_cast<float>(rows);
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool first = true;
    for (float u : {-du, 1.f + du})
        for (float v : {-dv, 1.f + dv}) {
            // Bilinear blend with pts[0] at (0,0), pts[1] at (1,0), pts[2] at (1,1) and pts[3] at
            // (0,1). Because u and v lie just outside 0..1, it extrapolates beyond the outline.
            const cv::Point2f p = (1 - u) * (1 - v) * q.pts[0] + u * (1 - v) * q.pts[1] + u * v * q.pts[2] + (1 - u) * v * q.pts[3];
            // With a NaN or infinite corner no bounds can be computed, so the whole crop is
            // returned: slower for the caller, but no sample is missed.
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return cv::Rect(0, 0, w, h);
            x0 = first ? p.x : std::min(x0, p.x);
            y0 = first ? p.y : std::min(y0, p.y);
            x1 = first ? p.x : std::max(x1, p.x);
            y1 = first ? p.y : std::max(y1, p.y);
            first = false;
        }
    const float left = std::floor(x0) - kPolarityReachSlackPx, top = std::floor(y0) - kPolarityReachSlackPx;
    const float right = std::ceil(x1) + kPolarityReachSlackPx, bottom = std::ceil(y1) + kPolarityReachSlackPx;
    // Clamping happens while the values are still floats, because converting a float that does not
    // fit into an int is undefined behaviour.
    const int l = static_cast<int>(std::clamp(left, 0.f, static_cast<float>(w)));
    const int t = static_cast<int>(std::clamp(top, 0.f, static_cast<float>(h)));
    // The extra 1 turns the last wanted column into an exclusive edge. With x1 = 10.2, right is 11
    // + 2 = 13 and the edge becomes 14, so column 13 is included. An outline wholly outside the
    // crop clamps both edges to the same border and yields an empty rectangle, which the caller
    // has to test for.
    const int r = static_cast<int>(std::clamp(right + 1, 0.f, static_cast<float>(w)));
    const int b = static_cast<int>(std::clamp(bottom + 1, 0.f, static_cast<float>(h)));
    return cv::Rect(l, t, std::max(r - l, 0), std::max(b - t, 0));
}

}  // namespace

// One valid frame resets the count. Otherwise it grows by one and stays at kNoDecodeStreakCap once
// it gets there, so a long run without codes cannot overflow it.
int32_t nextNoDecodeStreak(int32_t streak, bool valid) {
    if (valid) return 0;
    return streak < kNoDecodeStreakCap ? streak + 1 : streak;
}

// An injected clock replaces the steady one and has to return nanoseconds, since accept divides
// differences by kNsPerMs.
int64_t SoftConfirmation::now() const { return clock ? clock() : steadyNs(); }

// Returns true when the result stands, and false when its code has been withheld. There is one
// pending slot. With a 1000 ms window, code A at 0 ms is withheld and stored; A again at 400 ms is
// accepted and empties the slot, so a third A starts over. Had B come at 400 ms, A would be
// counted as dropped and B stored in its place.
bool SoftConfirmation::accept(Result& r, const nlohmann::json& options, Metrics& metrics) {
    const bool enabled = options.value("soft_confirm_enabled", false);
    if (r.route != "dmdecode_soft") {
        if (!enabled) return true;
        (void)now();
        // A code from any other route needs no confirmation and ends the wait for the stored soft
        // one, even if both codes are equal.
        if (!r.code.empty() && pending_) {
            pending_.reset();
            metrics.inc("dp.soft_dropped");
        }
        return true;
    }
    // With confirmation off, soft results pass unchanged and a code stored earlier stays in the
    // slot untouched.
    if (!enabled) return true;
    const double window = options.value("soft_confirm_window_ms", 1000.0);
    windowMs_ = window;
    const int64_t t = now();
    bool dropped = false;
    if (!r.code.empty()) {
        if (pending_ && pending_->first == r.code) {
            // Nanoseconds to milliseconds in floating point: a difference of 400,000,000 gives
            // 400.0. The window's end is inclusive.
            const double elapsedMs = static_cast<double>(t - pending_->second) / static_cast<double>(kNsPerMs);
            if (elapsedMs <= windowMs_) {
                pending_.reset();
                metrics.inc("dp.soft_confirmed");
                return true;
            }
            // The same code came back too late. The old sighting is dropped, and the new one is
            // stored below with its own time, so the window restarts from here.
            dropped = true;
        } else {
            dropped = pending_.has_value();
        }
        // A result with an empty code skips this block, so it neither replaces nor clears the
        // stored one, although it is still counted as a candidate and marked invalid.
        pending_ = std::make_pair(r.code, t);
    }
    if (dropped) metrics.inc("dp.soft_dropped");
    metrics.inc("dp.soft_candidate");
    // Clearing both fields makes the frame look undecoded to the caller: processCrop then reports
    // it as found only if a registration exists, and the no-decode streak grows.
    r.code.clear();
    r.valid = false;
    return false;
}

// Reads go from cheap to costly, and each later stage runs only while no valid result exists.
// Quads travel between the stages in coordinates normalised by the crop size, and are turned into
// pixels where a stage or the final result needs them.
std::unique_ptr<Result> DetectorPipeline::processCrop(const PipelineInput& input, const nlohmann::json& options,
                                                      const yolo::Detection& detection) {
    // This return comes before the streak guard is set up, so an empty image leaves the streak as
    // it was and publishes no metrics.
    if (!input.image || input.image->empty()) return makeResult(*this);
    const cv::Mat& crop = *input.image;
    const int W = crop.cols, H = crop.rows;
    // Kept apart from the member because the retry gate and the published metric both refer to the
    // count before this frame.
    const int32_t streakAtStart = streak;
    // Cancellation is polled between stages and leaves by exception, which the guard below counts
    // as a frame without a code. Without a token this does nothing.
    auto check = [this] {
        if (cancelToken && cancelToken->isCancelled()) throwOperationCancelled();
    };
    // A frame that ends with an exception counts as a frame without a valid code.
    struct StreakOnThrow {
        DetectorPipeline& p;
        // finish clears this before it updates the streak itself; otherwise the destructor would
        // move the count a second time for the same frame.
        bool armed = true;
        ~StreakOnThrow() {
            if (armed) p.streak = nextNoDecodeStreak(p.streak, false);
        }
    } streakGuard{*this};

    // Polarity set-up.
    const bool polarityCapable = constellation && constellation->isKnownModel();
    std::string readerPolarity = options.value("reader_polarity", std::string("auto"));
    // An explicit setting is kept as given; "auto" becomes "l" with a known constellation model
    // and "off" without one. Further down only the value "l" allows inversion.
    if (readerPolarity == "auto") readerPolarity = polarityCapable ? "l" : "off";
    const bool boxTrim = readFlag(options, "reg_box_trim", polarityCapable);
    // The note shows the settings of the first frame to get here. Later frames with other options
    // are not logged.
    std::call_once(gPolarityNote, [&] {
        const std::string sha = constellation ? constellation->modelSha256() : std::string("<none>");
        logf("[detector] reader_polarity=%s reg_box_trim=%s (constellation sha256=%s, polarity-capable=%s)\n",
             readerPolarity.c_str(), boxTrim ? "true" : "false", sha.c_str(), polarityCapable ? "yes" : "no");
    });

    Metrics metrics;
    metrics.enabled = options.value("perf_timings", false);
    // Set up front so that even the early candidate exit, which also ends in finish, has these
    // keys in place.
    metrics.set("dp.l_corner", -1);
    metrics.set("dp.mu_rot_used", -1);
    metrics.set("dp.dm_qturns", -1);
    metrics.set("dp.mu_align", 0);
    const int64_t t0 = perfCounter();

    // Detection options; the search region is only recorded.
    const double yoloRegion = options.value("yolo_region_frac", 0.7);
    // The fallbacks chain: a missing per-axis value takes det_region_frac, which in turn takes
    // yolo_region_frac, which defaults to 0.7.
    const double regionFrac = options.value("det_region_frac", yoloRegion);
    const double regionX = options.value("det_region_frac_x", regionFrac);
    const double regionY = options.value("det_region_frac_y", regionFrac);
    const float detConf = options.value("det_conf", 0.3f);
    const bool wantCandidates = options.value("roi_highlight", false) || options.value("loc_overlay", false) ||
                                options.value("ingest_capture", false);
    // The threshold can only be lowered. With det_conf at 0.3 and roi_candidate_conf at 0.1,
    // scores from 0.1 up to but excluding 0.3 take the candidate exit. Without a wish for
    // candidates both thresholds are equal and that range is empty.
    float candidateThr = detConf;
    if (wantCandidates && options.contains("roi_candidate_conf"))
        candidateThr = std::min(options.value("roi_candidate_conf", detConf), detConf);
    const yolo::SearchRegion region =
        yolo::centerSearchRegionXY(W, H, static_cast<float>(regionX), static_cast<float>(regionY));

    // Diagnostics and dump folders.
    const bool detDebug = options.value("det_debug", false);
    std::unique_ptr<StageTrace> trace;
    if (options.value("stage_trace", false)) trace = std::make_unique<StageTrace>();
    // A folder that cannot be made only costs its pictures (one line says so): an option for field
    // diagnosis must never stop recognition.
    std::string detDebugDir = options.value("det_debug_dir", std::string(kDefaultDetDebugDir));
    std::string mu16DumpDir = options.value("mu16_dump_dir", std::string());
    std::string muDumpDir = options.value("mu_dump_dir", std::string());
    // Clearing the path puts the option back to its unset default, so later code needs no separate
    // failure flag.
    if (!mu16DumpDir.empty() && !dumpFolders.ready("mu16_dump_dir", mu16DumpDir)) mu16DumpDir.clear();
    if (!muDumpDir.empty() && !dumpFolders.ready("mu_dump_dir", muDumpDir)) muDumpDir.clear();
    // This folder has a default path, so it is prepared only when det_debug is on; otherwise
    // ordinary runs would try to create it too.
    if (detDebug && !dumpFolders.ready("det_debug_dir", detDebugDir)) detDebugDir.clear();

    check();
    {
        // The box arrives as an argument, so this scope encloses no work.
        StageTimer detTimer(&metrics, "dp.detector_ms");
    }
    yolo::Detection box = detection;

    const double jitterSd = options.value("diag_box_jitter_sd", 0.0);
    if (jitterSd > 0.0) {
        const int32_t seed = options.value("diag_box_jitter_seed", 1);
        // The generator is seeded from the option and the exact bits of the box, so the same box
        // with the same seed is shifted the same way on every run of a given build. The unsigned
        // products wrap by design.
        uint32_t h = static_cast<uint32_t>(seed) * kJitterSeedMul;
        for (float v : {box.x0, box.y0, box.x1, box.y1}) h = (h ^ floatBits(v)) * kJitterHashMul;
        std::mt19937 rng(h);
        std::normal_distribution<double> normal(0.0, jitterSd);
        // Each declarator is fully evaluated before the next, which fixes the order of the draws.
        // Moving the calls into one expression's arguments would leave that order open and break
        // repeatability.
        const double z1 = normal(rng), z2 = normal(rng), z3 = normal(rng), z4 = normal(rng);
        // Width and height are taken before any edge moves, so each shift is a fraction of the
        // original size. On a box 100 pixels wide, a deviation of 0.02 moves each vertical edge by
        // about 2 pixels.
        const double w = box.x1 - box.x0, hh = box.y1 - box.y0;
        box.x0 = static_cast<float>(box.x0 + z1 * w);
        box.x1 = static_cast<float>(box.x1 + z2 * w);
        box.y0 = static_cast<float>(box.y0 + z3 * hh);
        box.y1 = static_cast<float>(box.y1 + z4 * hh);
    }
    check();
    if (detDebug)
        std::cerr << "[detdbg] box xyxy=[" << box.x0 << "," << box.y0 << "," << box.x1 << "," << box.y1
                  << "] cls=" << box.classId << " conf=" << box.score << "\n";

    // Class 0 selects the 8 x 32 rectangle; any other class id is handled as a 14 x 14 square.
    const bool isRect = box.classId == 0;
    const int rows = isRect ? kRectRows : kSquareSide;
    const int cols = isRect ? kRectCols : kSquareSide;
    const std::string className = isRect ? "dm_rect" : "dm_square";
    const int warpW = isRect ? kRectWarpW : kSquareWarp;
    const int warpH = isRect ? kRectWarpH : kSquareWarp;
    const bool useMu16 = !isRect && microUNet16 && options.value("mu16_square_enabled", false);
    const double padFrac = options.value("det_pad_frac", 0.0);

    // Common end of the candidate exit and the full path. The metrics have to be filled in before
    // publish, and the streak follows the final valid flag, so soft confirmation must already have
    // run.
    auto finish = [&](std::unique_ptr<Result> result, bool registered, bool gate) {
        metrics.set("dp.is_rect", isRect ? 1 : 0);
        metrics.set("dp.reg_ok", registered ? 1 : 0);
        metrics.set("dp.orient_retry_gate", gate ? 1 : 0);
        metrics.set("dp.no_decode_streak", streakAtStart);
        metrics.set("dp.rs_erasures", result->rsErasures);
        metrics.set("dp.rs_corrected", result->rsCorrected);
        metrics.set("dp.total_ms", perfElapsedMs(t0, perfCounter()));
        metrics.publish(*result);
        streakGuard.armed = false;
        streak = nextNoDecodeStreak(streak, result->valid);
        return result;
    };

    // Candidate exit: the score is high enough to highlight but not to decode.
    if (box.score >= candidateThr && box.score < detConf) {
        auto result = makeResult(*this);
        auto dbg = std::make_unique<LocalizerDebug>();
        dbg->imageWidth = W;
        dbg->imageHeight = H;
        const int x = std::clamp(static_cast<int>(std::floor(box.x0)), 0, std::max(W - 1, 0));
        const int y = std::clamp(static_cast<int>(std::floor(box.y0)), 0, std::max(H - 1, 0));
        dbg->boxX = x;
        dbg->boxY = y;
        // The right edge is at least x + 1 and at most W, so the box keeps a width of one pixel or
        // more. With W = 100, x0 = 98.4 and x1 = 103.2, x is 98, the edge is min(100, 104) = 100
        // and the width is 2.
        dbg->boxWidth = std::min(W, std::max(x + 1, static_cast<int>(std::ceil(box.x1)))) - x;
        dbg->boxHeight = std::min(H, std::max(y + 1, static_cast<int>(std::ceil(box.y1)))) - y;
        dbg->confidence = box.score;
        dbg->className = className;
        result->localizerDebug = std::move(dbg);
        return finish(std::move(result), false, false);
    }
    if (trace) {
        trace->detectorRan = true;
        trace->field = box.classId;
        trace->detConfidence = box.score;
    }

    // Reader orientation and the retry gate.
    const OrientationSettings orient = resolveOrientation(options, isRect, squareDecoderKnown);
    if (orient.unknownMode)
        std::call_once(gOrientNote, [&] {
            const std::string raw = options.value("mu_orient_mode", std::string());
            logf("[detector] неизвестный mu_orient_mode='%s', работаю как 'brute'\n", raw.c_str());
        });
    // Lives at function scope because muOptions may refer to it for as long as quads are being
    // read. The JSON is copied only when the single-orientation override is needed.
    nlohmann::json muOptionsCopy;
    if (orient.singleOrientation) {
        muOptionsCopy = options;
        muOptionsCopy["mu_multi_orient"] = false;
    }
    const nlohmann::json& muOptions = orient.singleOrientation ? muOptionsCopy : options;
    // The gate starts from the streak before this frame. The polarity test below can still open
    // it, but nothing closes it again.
    RetryGate gate = resolveRetryGate(options, streakAtStart);
    if (gate.retry && gate.unknownMode)
        std::call_once(gGateNote, [&] {
            logf("[detector] неизвестный mu_orient_retry_gate='%s', повтор ориентаций работает БЕЗУСЛОВНО\n",
                 gate.mode.c_str());
        });

    const bool jointGrid = options.value("rect_joint_grid", false);
    std::unique_ptr<LocalizerDebug> locDebug;
    const bool wantLocDebug = options.value("roi_highlight", false) || options.value("loc_overlay", false) ||
                              options.value("ingest_capture", false);
    if (constellation && wantLocDebug) {
        locDebug = std::make_unique<LocalizerDebug>();
        locDebug->confidence = box.score;
        locDebug->className = className;
    }

    // The values are matched by position, so their order has to follow ReaderContext. Inversion
    // and the retry gate are not final yet: the polarity test updates both before the first read
    // of a registered quad.
    ReaderContext ctx{false,     metrics,   useMu16,   W,          H,     input,     detDebug,  *this,
                      options,   mu16DumpDir, detDebugDir, isRect, orient.useL, orient.fixedTurn, warpW, warpH,
                      className, muDumpDir, muOptions, gate.open, options.value("rect_gs_aligned", true)};

    // Constellation.
    Sem3Result sem;
    if (constellation) {
        const float locPeakThr = options.value("loc_peak_thr", 0.05f);
        const bool locOverlay = options.value("loc_overlay", false);
        const bool wantMaps = locOverlay && options.value("loc_maps", false);
        const float regPeakThr = options.value("reg_peak_thr", 0.3f);
        const bool regSubpix = options.value("reg_peak_subpix", false);
        runSem3Stage(sem, *constellation, crop, box, padFrac, detDebug, locDebug.get(), locPeakThr, wantMaps,
                     regPeakThr, regSubpix, metrics, locOverlay);
        metrics.inc("dp.n_sem3");
        if (locDebug && sem.cropOk) {
            locDebug->rows = rows;
            locDebug->cols = cols;
        }
        if (trace) {
            trace->sem3CropOk = sem.cropOk;
            trace->peakCount = static_cast<int32_t>(sem.peaks.size());
            trace->sem3PeaksOk = sem.peaksOk;
            // Size of one heatmap cell in crop pixels: a stride of 4 with a region 128 wide scaled
            // to a frame of 256 gives 4 * 128 / 256 = 2.
            trace->cellScaleX = sem.stride * sem.roiWidth / sem.frameSize;
            trace->cellScaleY = sem.stride * sem.roiHeight / sem.frameSize;
            if (sem.cropOk) {
                const auto shape = localizer::peakShapeStats(sem.heatmap, 0, sem.peaks);
                trace->peakHalfWidthX = shape.meanWidthX;
                trace->peakHalfWidthY = shape.meanWidthY;
                trace->shapePeakCount = shape.peaks;
                trace->peakValleyDepth = shape.meanValleyDepth;
            }
        }
    }

    // Registration.
    localizer::RegistrationDiagnostics lineDiag;
    std::unique_ptr<localizer::RegistrationDebug> regTrace;
    // The relaxed fit receives a raw pointer to this copy, so it has to stay alive until that
    // decode returns.
    std::unique_ptr<localizer::RegistrationDebug> jointCopy;
    std::optional<RegisteredQuad> reg;
    std::optional<RegisteredQuad> retry;
    if (sem.peaksOk) {
        // The trace is allocated only when stage tracing or the joint grid will use it; otherwise
        // the registration stage gets a null pointer.
        if (trace || jointGrid) regTrace = std::make_unique<localizer::RegistrationDebug>();
        RegistrationParams rp;
        rp.rows = rows;
        rp.cols = cols;
        rp.cropWidth = W;
        rp.cropHeight = H;
        rp.detDebug = detDebug;
        // The far-short-side and side-pitch options apply to rectangles; squares get 0 whatever
        // the options say.
        rp.farShortDir = isRect ? options.value("reg_far_short_dir", 0) : 0;
        rp.pooledGateDeg = options.value("reg_pooled_gate_deg", 0.f);
        rp.sidePitch = isRect ? options.value("reg_side_pitch", 0) : 0;
        rp.boxTrim = boxTrim;
        rp.refitMode = readRefitMode(options);
        // Besides its own quad, the stage can fill retry with a second one, which is read later if
        // the first gives no valid code.
        reg = runRegistrationStage(sem, rp, locDebug.get(), &lineDiag, regTrace.get(), metrics, retry);
        if (trace && regTrace) {
            const auto& d = *regTrace;
            trace->regRan = true;
            trace->regReason = d.reason;
            trace->regCode2 = d.reasonDetail;
            trace->regMeasure1 = d.pitch;
            trace->regMeasure2 = d.axisPitchU;
            trace->regMeasure3 = d.axisPitchV;
            trace->regMeasure4 = d.halfPitch;
            // Progress is inferred by exclusion: any reason other than the ones named counts as
            // having passed that step. A new early failure reason has to be added to these tests,
            // or the trace will claim too much.
            trace->regSeeded = d.reason != localizer::kRegFailNotApplicable && d.reason != localizer::kRegFailFewPeaks;
            trace->regIndexed = trace->regSeeded && d.reason != localizer::kRegFailBadSeed;
            trace->regCandidates = static_cast<int32_t>(
                std::count_if(d.sides.begin(), d.sides.end(), [](const auto& s) { return s.status == 0; }));
            trace->registered = reg.has_value();
            if (reg)
                for (int i = 0; i < 4; ++i)
                    trace->registeredCorners[i] =
                        cv::Point2f(std::trunc(reg->readerQuad[i].x * W), std::trunc(reg->readerQuad[i].y * H));
        }
        if (jointGrid && reg && regTrace) jointCopy = std::make_unique<localizer::RegistrationDebug>(*regTrace);
    }
    const bool registered = reg.has_value();

    std::unique_ptr<Result> best;
    QuadN quadN{};
    bool quadKnown = false;
    std::optional<std::pair<QuadN, int32_t>> keptQuad;
    int32_t gridMode = 0;
    if (registered) {
        gridMode = options.value("rect_relaxed_f_registered_grid_mode", 0);
        // Stores the quad as registered, before any portrait rotation, together with its corner
        // index. The two belong together, since the index is meaningful only for this corner
        // order.
        if (jointGrid || gridMode >= 1) keptQuad = std::make_pair(reg->readerQuad, reg->readerLCorner);
        quadN = isRect ? rotateWhenPortrait(reg->readerQuad, W, H) : reg->readerQuad;
        quadKnown = true;

        // Polarity of the finder L against its neighbours.
        if ((readerPolarity == "l" || (gate.retry && gate.watchesL)) && reg->polarityLCorner >= 0) {
            // The test runs for two independent reasons: to decide on inversion, or to let a
            // doubtful result open the retry gate. Both need a known L corner.
            StageTimer timer(&metrics, "dp.l_polarity_ms");
            metrics.inc("dp.n_l_polarity");
            const float margin = options.value("reg_l_polarity_margin", 6.f);
            imgproc::QuadF corners;
            for (int i = 0; i < 4; ++i)
                corners.pts[i] = cv::Point2f(reg->polarityQuad[i].x * W, reg->polarityQuad[i].y * H);
            // About a hundred samples along two sides: only the crop around the outline is turned grey.
            cv::Mat grey = crop;
            if (crop.depth() == CV_8U && (crop.channels() == 3 || crop.channels() == 4)) {
                // The canvas keeps the full crop size so that the pixel corners stay valid.
                // Everything outside the converted part stays black, so polarityReach has to cover
                // every sample the test takes.
                grey = cv::Mat(crop.size(), CV_8UC1, cv::Scalar(0));
                const cv::Rect reach = polarityReach(corners, rows, cols, W, H);
                if (!reach.empty()) {
                    // part is a view into grey. It already has the size and type cvtColor needs,
                    // so the output is written straight into the canvas rather than into a new
                    // buffer.
                    cv::Mat part = grey(reach);
                    cv::cvtColor(crop(reach), part, crop.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
                }
            }
            const auto m = quadCellSamples(grey, corners, reg->polarityLCorner, rows, cols, margin);
            // When the test ran only for the gate, inversion stays off whatever the verdict.
            ctx.invertPolarity = readerPolarity == "l" && m.ok && m.polarity >= 1;
            if (detDebug)
                std::cerr << "[detdbg] l_polarity ok=" << (m.ok ? 1 : 0) << " verdict=" << m.polarity
                          << " margin=" << m.contrast << "\n";
            // An undecided verdict opens the gate, and so does a decided one with too little
            // contrast: a contrast of 7 against a limit of 10 is enough.
            if (gate.retry && m.ok && gate.watchesL && (m.polarity == 0 || m.contrast < gate.lMargin)) gate.open = true;
            // The context was filled before this test, so the new state has to be passed on before
            // readQuad runs.
            ctx.retryGate = gate.open;
            metrics.set("dp.l_polarity_verdict", m.polarity);
            metrics.set("dp.l_polarity_margin", m.contrast);
        }

        best = readQuad(ctx, reg->readerQuad, reg->readerLCorner, "reg");
        if (trace && best && best->valid) trace->tag = "reg";

        if (retry && !(best && best->valid)) {
            metrics.inc("dp.n_reg_refit_retry");
            auto r = readQuad(ctx, retry->readerQuad, retry->readerLCorner, "refit");
            // The refit replaces best only when it is valid; otherwise the first read's result
            // stays for the final report.
            if (r && r->valid) {
                metrics.inc("dp.n_reg_refit_retry_valid");
                best = std::move(r);
                quadN = retry->readerQuad;
                if (trace) trace->tag = "refit";
            }
        }

        const int32_t phaseN = options.value("reg_phase_search", 0);
        if (phaseN >= 1 && !(best && best->valid)) {
            const double budgetMs = options.value("reg_phase_budget_ms", 0.0);
            const int64_t start = steadyNs();
            const QuadN& q = reg->readerQuad;
            // One module step along the top edge, in normalised units. Corners at x = 0.2 and 0.84
            // over 32 columns give 0.02, so an offset of half a module moves the quad by 0.01.
            const cv::Point2f colStep = (q[1] - q[0]) / static_cast<float>(cols);
            const cv::Point2f rowStep = (q[3] - q[0]) / static_cast<float>(rows);
            int tried = 0;
            for (const auto& off : phaseOffsets(phaseN)) {
                // The budget is checked before each attempt, so a read already started can run
                // past it. A budget of 0 means no time limit.
                if (budgetMs > 0.0 && static_cast<double>(steadyNs() - start) / kNsPerMs >= budgetMs) break;
                check();
                ++tried;
                const cv::Point2f shift = colStep * static_cast<float>(off[0]) + rowStep * static_cast<float>(off[1]);
                // Each attempt starts from the registered quad, so the shifts do not add up. A
                // plain shift keeps the corner order, which is why the same L corner index is
                // passed on.
                QuadN shifted = q;
                for (auto& c : shifted) c += shift;
                auto r = readQuad(ctx, shifted, reg->readerLCorner, "phase");
                if (r && r->valid) {
                    best = std::move(r);
                    quadN = isRect ? rotateWhenPortrait(shifted, W, H) : shifted;
                    if (trace) trace->tag = "phase";
                    break;
                }
            }
            // The count includes the successful attempt but not the offset at which the budget ran
            // out.
            metrics.set("dp.phase_tried", tried);
        }
    } else if (readFlag(options, "raw_box_fallback", true)) {
        check();
        // Box edges outside the crop are pulled onto its border, and a side of zero length gives 0
        // instead of a division by zero.
        auto norm = [](float v, int side) { return std::clamp(side > 0 ? v / static_cast<float>(side) : 0.f, 0.f, 1.f); };
        const float x1 = norm(box.x0, W), y1 = norm(box.y0, H), x2 = norm(box.x1, W), y2 = norm(box.y1, H);
        const QuadN rawQuad{cv::Point2f(x1, y1), cv::Point2f(x2, y1), cv::Point2f(x2, y2), cv::Point2f(x1, y2)};
        // A bare box says nothing about where the finder L lies, hence -1 in place of a corner
        // index.
        best = readQuad(ctx, rawQuad, -1, "raw");
        if (trace) {
            trace->rawRan = true;
            if (best && best->valid) trace->tag = "raw";
        }
        quadN = isRect ? rotateWhenPortrait(rawQuad, W, H) : rawQuad;
        quadKnown = true;
    }

    // The relaxed rectangle fit, for 8x32 symbols nothing else read.
    std::unique_ptr<RelaxedStageInfo> relaxedInfo;
    // A registration is not required here. The seed comes from the line diagnostics, so a frame
    // whose registration failed can still be read if its short side was measured.
    if (!(best && best->valid) && isRect && sem.peaksOk && options.value("rect_relaxed_f_enabled", true)) {
        check();
        if (trace) trace->relaxedRan = true;
        StageTimer timer(&metrics, "dp.relaxed_f_ms");
        metrics.inc("dp.n_relaxed_f");
        rr::CropBox cropBox;
        cropBox.x0 = sem.roiX;
        cropBox.y0 = sem.roiY;
        cropBox.width = sem.roiWidth;
        cropBox.height = sem.roiHeight;
        cropBox.rows = sem.heatmap.height;
        cropBox.cols = sem.heatmap.width;
        localizer::RegistrationSummary summary;
        localizer::summarizeRegistration(summary, lineDiag,
                                         localizer::CropGeometry{sem.stride, sem.frameSize, sem.roiWidth, sem.roiHeight});
        // Created even if the fit is then skipped, so the result can tell "ran without a seed"
        // from "was not reached".
        relaxedInfo = std::make_unique<RelaxedStageInfo>();
        rr::RectRelaxedFStats stats;
        // Angle and pitch of the short side are what the fit starts from, so both the fitted side
        // and a pitch above the floor are required.
        const bool seeded = summary.valid && summary.shortFitted && summary.shortPitch > kMinSeedStep;
        if (!seeded) {
            if (detDebug) std::cerr << "[detdbg] relaxed-F skipped: no geometry seed\n";
        } else {
            relaxedInfo->seeded = true;
            const auto peaks = rr::heatmapPeaksInImage(sem.heatmap, 1, kRelaxedFinderThr, cropBox).points;
            rr::RectRelaxedFOptions ro;
            ro.enabled = true;
            ro.deadlineMs = options.value("rect_relaxed_f_deadline_ms", 20.0);
            ro.jointMinSupport = options.value("rect_joint_min_support", 0.0);
            ro.traceTrials = options.value("rect_relaxed_f_trace_trials", false);
            ro.pixelStartGuardMs = options.value("rect_relaxed_f_pixel_start_guard_ms", 2.5);
            ro.robustPitchHypotheses = options.value("rect_relaxed_f_robust_pitch_hypotheses", false);
            ro.robustPitchTopK = options.value("rect_relaxed_f_robust_pitch_top_k", 3);
            ro.robustCandidateCapacity = options.value("rect_relaxed_f_robust_candidate_capacity", 8);
            ro.summaryLongPitch = summary.longPitch;
            ro.colPitchOverride = options.value("rect_relaxed_f_col_pitch_override", 0.0);
            ro.robustPhaseHypotheses = options.value("rect_relaxed_f_robust_phase_hypotheses", false);
            ro.geometrySelectOne = options.value("rect_relaxed_f_geometry_select_one", 0);
            ro.rowPhaseOffset = options.value("rect_relaxed_f_row_phase_offset", 0.0);
            ro.colPhaseOffset = options.value("rect_relaxed_f_col_phase_offset", 0.0);
            const int32_t mode = options.value("rect_relaxed_f_registered_grid_mode", 0);
            if (jointGrid && jointCopy) ro.jointLines = jointCopy.get();
            // The mode has to be tested again, because the joint grid alone also keeps a quad.
            if (mode >= 1 && keptQuad) {
                QuadN q = keptQuad->first;
                // Modes 3 and 4 take the corners as registered; the others first bring the L
                // corner to a fixed index.
                if (mode != 3 && mode != 4) {
                    const int r = rotateWhenPortrait(q, W, H) != q ? 1 : 0;
                    if (r == 1) q = rotateOnce(q);
                    // The target index is 3 below mode 5 and 1 from there on. In mode 1, a corner
                    // at 0 in a rotated quad gives k = 1; since (1 + 2) % 4 = 3, the half turn
                    // below moves it to 3. If the corner is a quarter turn away from the target,
                    // the order is left alone.
                    const int k = (keptQuad->second + r) % 4;
                    const int t = mode < 5 ? 3 : 1;
                    if (k != t && (k + 2) % 4 == t) q = QuadN{q[2], q[3], q[0], q[1]};
                }
                rr::Quad px;
                for (int i = 0; i < 4; ++i)
                    px[i] = cv::Point2f(static_cast<float>(std::trunc(W * q[i].x)), static_cast<float>(std::trunc(H * q[i].y)));
                rr::RegisteredGrid grid;
                grid.moduleCenters = rr::rectModuleCenters(px, ro.rowPhaseOffset, ro.colPhaseOffset);
                grid.quad = px;
                // The even modes 2, 4 and 6 mirror the grid, and modes from 5 up refine its phase,
                // so 6 does both.
                grid.mirrored = mode == 2 || mode == 4 || mode == 6;
                grid.refinePhase = mode >= 5;
                ro.registeredGrid = grid;
            }
            std::optional<std::array<double, 3>> pitches;
            const double pitchOverride = options.value("rect_relaxed_f_pitch_override", 0.0);
            // An override of 10 gives the three pitches 9.5, 10 and 10.5. Without one, pitches
            // stays empty.
            if (pitchOverride > kMinSeedStep)
                pitches = std::array<double, 3>{(1.0 - kPitchSpread) * pitchOverride, pitchOverride,
                                                (1.0 + kPitchSpread) * pitchOverride};
            const auto outcome = rr::decodeRectRelaxedF(crop, sem.heatmap, cropBox, peaks, summary.shortAngleDeg,
                                                        summary.shortPitch, pitches, dmdecode::rectProfile(), ro,
                                                        cancelToken, &stats);
            if (ro.traceTrials) {
                if (jointGrid)
                    std::cerr << "[joint] score=" << stats.finderScore << " gain=" << stats.margin
                              << " valid=" << (outcome ? 1 : 0) << " elapsed=" << stats.elapsedMs << "\n";
                if (ro.registeredGrid) {
                    std::cerr << "[fixedgrid] row_phase=" << stats.rowPhase << ":" << stats.rowPhaseEnd
                              << " col_phase=" << stats.colPhase << ":" << stats.colPhaseEnd
                              << " finder_score=" << stats.finderScore << " elapsed_ms=" << stats.elapsedMs;
                    for (int i = 0; i < 4; ++i)
                        std::cerr << " q" << i << "=" << ro.registeredGrid->quad[i].x << ":" << ro.registeredGrid->quad[i].y;
                    std::cerr << "\n";
                }
                if (ro.geometrySelectOne != 0)
                    std::cerr << "[geometryselect] row_phase=" << stats.rowPhase << " finder_score=" << stats.finderScore
                              << " margin=" << stats.margin << " ch0=" << stats.ch0Attempts
                              << " pixel=" << stats.pixelAttempts << " elapsed_ms=" << stats.elapsedMs << "\n";
            }
            if (outcome) {
                relaxedInfo->stage = outcome->route;
                // A new result replaces any earlier failed one, so nothing from the failed read is
                // carried over.
                auto r = std::make_unique<Result>();
                r->code = outcome->outcome.code;
                r->valid = true;
                // Neither name is the soft route, so accept lets these codes through at once.
                r->route = outcome->route == "pixel" ? "rect_relaxed_f_pixel" : "rect_relaxed_f_ch0";
                best = std::move(r);
                if (trace) {
                    trace->relaxedDecoded = true;
                    trace->tag = "relaxed";
                    for (int i = 0; i < 4; ++i) trace->relaxedCorners[i] = outcome->quad[i];
                }
                QuadN q;
                // The fit reports pixels, while quadN is normalised like the quads from the other
                // stages.
                for (int i = 0; i < 4; ++i)
                    q[i] = cv::Point2f(outcome->quad[i].x / static_cast<float>(W), outcome->quad[i].y / static_cast<float>(H));
                quadN = rotateWhenPortrait(q, W, H);
                quadKnown = true;
            }
            if (detDebug)
                std::cerr << "[detdbg] relaxed-F stage='" << relaxedInfo->stage << "' cand=" << stats.trialCountA << "+"
                          << stats.trialCountB << " ch0=" << stats.ch0Attempts << " px=" << stats.pixelAttempts << " "
                          << stats.elapsedMs << "ms deadline=" << (stats.deadlineHit ? 1 : 0) << "\n";
            if (ro.traceTrials)
                for (size_t i = 0; i < stats.trials.size(); ++i) {
                    const auto& t = stats.trials[i];
                    std::cerr << "[pitchtrial] i=" << i << " inferred=" << (t.inferred ? 1 : 0) << " score=" << t.score
                              << " row_pitch=" << t.rowPitch << " solid=" << t.solid << " timing=" << t.timing
                              << " row_sign=" << t.rowSign << " col_sign=" << t.colSign << " parity=" << t.parity
                              << " phase=" << t.phase << " row_phase=" << t.rowPhase << " grid=" << (t.gridOk ? 1 : 0)
                              << " origin=" << t.origin[0] << ":" << t.origin[1] << " row_step=" << t.rowStep[0] << ":"
                              << t.rowStep[1] << " comb=" << t.comb[0] << ":" << t.comb[1] << " finder=" << t.finder
                              << " signal=" << t.signal << " ch0=" << (t.ch0Tried ? 1 : 0) << ":" << (t.ch0Ok ? 1 : 0)
                              << " pixel=" << (t.pixelTried ? 1 : 0) << ":" << (t.pixelOk ? 1 : 0) << "\n";
                }
        }
        // Copied whether or not the fit ran or succeeded; after a skip these are the initial
        // values of stats.
        relaxedInfo->elapsedMs = stats.elapsedMs;
        relaxedInfo->deadlineHit = stats.deadlineHit;
        relaxedInfo->candidates = stats.trialCountA;
        relaxedInfo->candidatesExtra = stats.trialCountB;
        relaxedInfo->ch0Count = stats.ch0Attempts;
        relaxedInfo->pixelCount = stats.pixelAttempts;
        relaxedInfo->pitch = stats.pitch;
        relaxedInfo->rulerPitchOk = stats.rulerPitchOk;
        relaxedInfo->seedPitch = stats.seedPitch;
        relaxedInfo->shortSidePitch = stats.shortSidePitch;
        relaxedInfo->longSidePitch = stats.longSidePitch;
        relaxedInfo->summaryLongPitch = stats.summaryLongPitch;
        relaxedInfo->columnPitch = stats.columnPitch;
        relaxedInfo->rulerPitch = stats.rulerPitch;
        relaxedInfo->rulerPitchMedian = stats.rulerPitchMedian;
        relaxedInfo->robustPitch = stats.robustPitch;
        relaxedInfo->pitchCount = stats.pitchCount;
        relaxedInfo->pitches = stats.pitches;
        relaxedInfo->pitchSources = stats.pitchSources;
        relaxedInfo->columnPitchCount = stats.columnPitchCount;
        relaxedInfo->columnPitches = stats.columnPitches;
        relaxedInfo->columnPitchScores = stats.columnPitchScores;
        timer.stop();
    }

    // From here on best is not null, which the code below relies on.
    if (!best) best = makeResult(*this);
    // The return value can be ignored because accept edits the result itself. It has to run before
    // found is computed, since it may clear valid.
    if (best->valid) soft.accept(*best, options, metrics);

    // A registered symbol counts as found even without a code, for example when a soft code is
    // being held back.
    best->found = best->valid || registered;
    // The reader's name has to be saved before the next line overwrites it with this pipeline's
    // own.
    best->sourcePipeline = best->pipelineName;
    best->pipelineName = name();
    // A raw box that gave no valid code has a known quad but is not found, so no detection is
    // attached.
    if (quadKnown && best->found) {
        auto info = std::make_unique<DetectionInfo>();
        info->roiX = region.x;
        info->roiY = region.y;
        info->roiWidth = region.width;
        info->roiHeight = region.height;
        info->frameWidth = W;
        info->frameHeight = H;
        info->quad = std::make_unique<std::array<cv::Point2f, 4>>(quadN);
        info->className = className;
        info->confidence = box.score;
        best->detection = std::move(info);
        // Corners are written in reverse order, so quad[0] comes from quadN[3], and cut to whole
        // pixels: 0.2525 on a width of 200 is 50.5 and becomes 50.
        for (int i = 0; i < 4; ++i)
            best->quad[i] = cv::Point(static_cast<int>(std::trunc(W * quadN[3 - i].x)),
                                      static_cast<int>(std::trunc(H * quadN[3 - i].y)));
    }
    // These moves are unconditional, so a null pointer here also replaces whatever the chosen
    // result carried in that field.
    best->localizerDebug = std::move(locDebug);
    best->relaxedStage = std::move(relaxedInfo);
    best->stageTrace = std::move(trace);
    return finish(std::move(best), registered, gate.open);
}

}  // namespace tarvel::pipeline
