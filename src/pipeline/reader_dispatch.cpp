/*
 * Reads one quadrilateral of a crop by cutting it out as a straightened picture and trying symbol
 * readers on it until one gives a valid result. With the 16 x 16 reader enabled and the L corner
 * known, that reader goes first, the grid sampler second, and the main path is not entered.
 * Otherwise the main path turns the corners, runs the first reader, may repeat it on an unturned
 * cut, and ends with the grid sampler. Corner order decides how the symbol lies in a cut, so
 * corners and the L index must be turned together.
 */
#include "core/cancel.h"
#include "imgproc/preprocess.h"
#include "imgproc/quad.h"
#include "pipeline/crop_steps.h"
#include "pipeline/detector_pipeline.h"
#include "pipeline/diag_files.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"
#include "readers/reader_options.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::pipeline {

namespace {

constexpr int kMu16Modules = 14;
constexpr int kMu16WarpSide = 128;  // 16 x 16 modules of 8 pixels: one module of margin
constexpr int kSquareWarpSide = 112;
constexpr int kLCornerLast = 3;     // the grid sampler's corner index of the L: bottom left

// Corners arrive as fractions of the crop: x 0.25 in a crop 400 wide becomes 100. Their order is
// kept, because later steps address corners by index.
std::array<cv::Point2f, 4> toPixels(const QuadN& q, int w, int h) {
    std::array<cv::Point2f, 4> p;
    for (int i = 0; i < 4; ++i) p[i] = cv::Point2f(q[i].x * static_cast<float>(w), q[i].y * static_cast<float>(h));
    return p;
}

// The casts cut the fraction off, so 10.9 becomes 10. The 16 x 16 warp keeps its fractions by
// going through warpQuadF instead.
imgproc::Quad intQuad(const std::array<cv::Point2f, 4>& p) {
    imgproc::Quad q;
    for (int i = 0; i < 4; ++i) q.pts[i] = cv::Point(static_cast<int>(p[i].x), static_cast<int>(p[i].y));
    return q;
}

// The Mat copy shares its pixels with the caller's warp; only the header is new. Time stamp and
// frame index come from the crop, so a read can be matched to its frame.
PipelineInput readerInput(const ReaderContext& ctx, const cv::Mat& warp, const std::string& label) {
    PipelineInput in;
    in.image = std::make_shared<cv::Mat>(warp);
    in.timestampMs = ctx.cropInput.timestampMs;
    in.frameIndex = ctx.cropInput.frameIndex;
    in.label = label;
    return in;
}

// The order of px fixes the turn of the result. The timer stops before the polarity step, so
// dp.warp_ms covers the cut alone.
cv::Mat warpCounted(const ReaderContext& ctx, const std::array<cv::Point2f, 4>& px, int w, int h) {
    ctx.metrics.inc("dp.n_warp");
    StageTimer timer(&ctx.metrics, "dp.warp_ms");
    cv::Mat warp = imgproc::warpQuad(*ctx.cropInput.image, intQuad(px), w, h).image;
    timer.stop();
    invertForPolarity(ctx.invertPolarity, ctx.metrics, warp);
    return warp;
}

std::string frameFileName(const ReaderContext& ctx, const char* tag) {
    return "frame_" + std::to_string(ctx.cropInput.frameIndex) + "_" + tag + ".png";
}

// Works on a copy, because ctx.options also serves calls that must not carry the hint. Use it only
// with a warp whose L was put at corner 3.
nlohmann::json withLCorner(const nlohmann::json& options) {
    nlohmann::json copy = options;
    copy["gs_l_corner"] = kLCornerLast;
    return copy;
}

// A null token means the run cannot be cancelled here. Cancellation leaves by exception, so no
// partial result is returned.
void checkToken(const CancelToken* token) {
    if (token && token->isCancelled()) throwOperationCancelled();
}

using Pictures = std::vector<std::pair<std::string, cv::Mat>>;
constexpr const char* kGridSamplerPrefix = "gs_";

// The grid sampler's pictures, named apart from the first reader's ("input", "dm_render" ...).
Pictures takeGridSamplerPictures(Result* gs) {
    // Must run before the result goes to withPictures, which overwrites its picture list. A null
    // result gives an empty list.
    Pictures out;
    if (!gs) return out;
    for (auto& p : gs->debugImages) out.emplace_back(kGridSamplerPrefix + p.first, std::move(p.second));
    gs->debugImages.clear();
    return out;
}

// The reported read carries the pictures of every reader that looked at this quadrilateral: the
// first reader's, then the grid sampler's. Readers make pictures only with "debug_frames", so
// without it nothing is moved.
std::unique_ptr<Result> withPictures(std::unique_ptr<Result> reported, Pictures first, Pictures gridSampler) {
    // With no result there is nothing to carry the pictures, and they are dropped.
    if (!reported) return reported;
    reported->debugImages = std::move(first);
    for (auto& p : gridSampler) reported->debugImages.push_back(std::move(p));
    return reported;
}

}  // namespace

// The result can be null or not valid, so callers must test both. An lCorner outside 0..3 means
// the L is unknown. Quad and corner are taken by value because the rectangle step below changes
// them.
std::unique_ptr<Result> DetectorPipeline::readQuad(const ReaderContext& ctx, QuadN quad, int32_t lCorner,
                                                   const char* tag) {
    Metrics& metrics = ctx.metrics;
    const int W = ctx.cropWidth, H = ctx.cropHeight;
    const cv::Mat& crop = *ctx.cropInput.image;

    auto runGridSampler = [&](const PipelineInput& in, const nlohmann::json& opts) -> std::unique_ptr<Result> {
        // A missing grid sampler is neither counted nor timed; callers see the same null as for a
        // reader that gave no result.
        if (!gridSampler) return nullptr;
        metrics.inc("dp.n_gs");
        StageTimer timer(&metrics, "dp.gs_ms");
        return gridSampler->process(in, opts);
    };

    // Square symbols with the 16 x 16 reader: the L corner is put at the bottom left of the grid.
    if (ctx.mu16Enabled && lCorner >= 0 && lCorner <= 3) {
        // The corner list below starts one past L, which puts L last. With lCorner 0 the order is
        // P1, P2, P3, P0, and P0 meets the last grid point, (0, 14), the bottom left.
        const int L = lCorner;
        const auto P = toPixels(quad, W, H);
        const std::array<cv::Point2f, 4> ordered = {P[(L + 1) % 4], P[(L + 2) % 4], P[(L + 3) % 4], P[L]};
        const std::vector<cv::Point2f> grid = {{0.f, 0.f}, {kMu16Modules, 0.f}, {kMu16Modules, kMu16Modules},
                                               {0.f, kMu16Modules}};
        // M maps module coordinates to crop pixels. The margin can then be given in modules even
        // under perspective, where one module is not a fixed number of pixels.
        const cv::Mat M = cv::getPerspectiveTransform(grid, std::vector<cv::Point2f>(ordered.begin(), ordered.end()));
        // From -1 to 15 is 16 modules, and 128 / 16 gives 8 pixels each, so the symbol itself
        // starts at pixel 8 of the warp.
        const std::vector<cv::Point2f> margin = {{-1.f, -1.f}, {kMu16Modules + 1.f, -1.f},
                                                 {kMu16Modules + 1.f, kMu16Modules + 1.f}, {-1.f, kMu16Modules + 1.f}};
        std::vector<cv::Point2f> outer;
        cv::perspectiveTransform(margin, outer, M);
        // These corners can fall outside the crop when the symbol lies at its edge; they are
        // passed on unclamped and unrounded.
        imgproc::QuadF qf;
        for (int i = 0; i < 4; ++i) qf.pts[i] = outer[i];
        metrics.inc("dp.n_warp");
        StageTimer warpTimer(&metrics, "dp.warp_ms");
        cv::Mat warp = imgproc::warpQuadF(crop, qf, kMu16WarpSide, kMu16WarpSide).image;
        warpTimer.stop();
        invertForPolarity(ctx.invertPolarity, metrics, warp);
        if (!warp.empty() && imgproc::grayStdDev(warp)) {
            metrics.inc("dp.n_flat_warp");
            if (ctx.detDebug) std::cerr << "[detdbg] " << tag << " mu16 flat warp (std<" << imgproc::kFlatStdDev << "), skip mu16\n";
            warp.release();
        }
        std::unique_ptr<Result> r16;
        // An empty warp or a missing reader leaves r16 null, and the grid sampler below still gets
        // its turn.
        if (!warp.empty() && microUNet16) {
            StageTimer muTimer(&metrics, "dp.mu16_ms");
            metrics.inc("dp.n_mu16");
            r16 = microUNet16->decode(readerInput(ctx, warp, "dm_square"), ctx.options);
            // The 16x16 reader makes no pictures of its own: its input stands for its read.
            if (r16 && readBoolOption(ctx.options, "debug_frames", false)) r16->debugImages.emplace_back("input", warp.clone());
            if (!ctx.mu16DumpDir.empty()) dumpFolders.write("mu16_dump_dir", ctx.mu16DumpDir, frameFileName(ctx, tag), warp);
            if (metrics.enabled && r16) {
                metrics.addStageTimes(*r16, "dp.mu16_infer_ms", "dp.mu16_pre_ms", "dp.mu16_decode_ms");
                metrics.addFrom(*r16, "orient_passes", "dp.mu16_passes");
                metrics.copyFrom(*r16, "orient_rot_used", "dp.mu16_rot_used");
                metrics.copyFrom(*r16, "dm_quarter_turns", "dp.dm_qturns");
            }
            if (ctx.detDebug && !ctx.detDebugDir.empty())
                dumpFolders.write("det_debug_dir", ctx.detDebugDir, std::string("warp_mu16_") + tag + ".png", warp);
            muTimer.stop();
            // Only a valid read ends here. An invalid one is kept, since it is still reported if
            // the grid sampler does no better.
            if (r16 && r16->valid) return r16;
        }
        // Cut anew from the symbol's own corners, without the margin: 112 pixels over 14 modules
        // is again 8 per module. L is still last, as withLCorner tells the grid sampler.
        cv::Mat gsWarp = warpCounted(ctx, ordered, kSquareWarpSide, kSquareWarpSide);
        if (!gsWarp.empty() && imgproc::grayStdDev(gsWarp)) {
            metrics.inc("dp.n_flat_warp");
            gsWarp.release();
        }
        if (gsWarp.empty()) return r16;
        auto gs = runGridSampler(readerInput(ctx, gsWarp, "dm_square"), withLCorner(ctx.options));
        // The pictures leave both results before one is chosen, because the result not reported is
        // destroyed together with its list.
        Pictures first = r16 ? std::move(r16->debugImages) : Pictures{};
        Pictures gsPictures = takeGridSamplerPictures(gs.get());
        if (gs && gs->valid) return withPictures(std::move(gs), std::move(first), std::move(gsPictures));
        if (r16) return withPictures(std::move(r16), std::move(first), std::move(gsPictures));
        return withPictures(std::move(gs), std::move(first), std::move(gsPictures));
    }

    // Main path. A rectangle is turned so that its first edge runs along the long side.
    if (ctx.isRect) {
        // Lengths are compared in pixels, since fractions mislead in a crop that is not square:
        // 0.5 of a width of 400 is 200 pixels, 0.6 of a height of 200 only 120.
        const float l01 = std::hypot((quad[1].x - quad[0].x) * W, (quad[1].y - quad[0].y) * H);
        const float l03 = std::hypot((quad[3].x - quad[0].x) * W, (quad[3].y - quad[0].y) * H);
        if (l03 > l01) {
            // Each corner moves up one index, so lCorner must follow: the corner at 3 is now at 0,
            // and (3 + 1) % 4 is 0. An unknown corner is left alone, because adding one would make
            // -1 look like a known 0.
            quad = QuadN{quad[3], quad[0], quad[1], quad[2]};
            if (lCorner >= 0 && lCorner <= 3) lCorner = (lCorner + 1) % 4;
        }
    }
    const bool lKnown = lCorner >= 0 && lCorner <= 3;
    const auto P = toPixels(quad, W, H);
    // The corner that becomes the first of the warp, or -1 to leave the order as it is. A known L
    // wins over fixedTurn and ends up last: with lCorner 1, start is 2 and the order is P2, P3,
    // P0, P1.
    int start = -1;
    if (lKnown && ctx.useL) start = (lCorner + 1) % 4;
    else if (ctx.fixedTurn >= 0) start = ctx.fixedTurn;
    int alignState = 0;
    std::array<cv::Point2f, 4> muQuad = P;
    if (start >= 0) {
        // An odd turn would lay the rectangle's short side along the warp's first edge, so the
        // corners stay unturned. The -1 in dp.mu_align tells this case from 0, where no turn was
        // asked for.
        if (ctx.isRect && start % 2 == 1) {
            metrics.inc("dp.n_mu_align_skip");
            alignState = -1;
        } else {
            for (int i = 0; i < 4; ++i) muQuad[i] = P[(start + i) % 4];
            metrics.inc("dp.n_mu_aligned");
            alignState = 1;
        }
    }
    cv::Mat warp = warpCounted(ctx, muQuad, ctx.warpWidth, ctx.warpHeight);
    if (warp.empty()) return nullptr;
    if (imgproc::grayStdDev(warp)) {
        metrics.inc("dp.n_flat_warp");
        if (ctx.detDebug) std::cerr << "[detdbg] " << tag << " flat warp (std<" << imgproc::kFlatStdDev << "), skip readers\n";
        return nullptr;
    }
    if (ctx.detDebug && !ctx.detDebugDir.empty())
        dumpFolders.write("det_debug_dir", ctx.detDebugDir, std::string("warp_") + tag + ".png", warp);
    const PipelineInput muInput = readerInput(ctx, warp, ctx.className);
    if (!ctx.muDumpDir.empty()) dumpFolders.write("mu_dump_dir", ctx.muDumpDir, frameFileName(ctx, tag), warp);
    // Cancellation is tested before the first reader and again before the grid sampler.
    checkToken(cancelToken);

    std::unique_ptr<Result> mu;
    if (microUNet) {
        StageTimer timer(&metrics, "dp.mu_ms");
        metrics.inc("dp.n_mu");
        mu = microUNet->process(muInput, ctx.muOptions);
    }
    if (metrics.enabled && mu) {
        metrics.addStageTimes(*mu, "dp.mu_infer_ms", "dp.mu_pre_ms", "dp.mu_decode_ms");
        metrics.addFrom(*mu, "orient_passes", "dp.mu_passes");
        metrics.copyFrom(*mu, "orient_rot_used", "dp.mu_rot_used");
        metrics.copyFrom(*mu, "dm_quarter_turns", "dp.dm_qturns");
        metrics.copyFrom(*mu, "mu_presence_first", "dp.mu_presence_first");
        metrics.copyFrom(*mu, "mu_presence_max", "dp.mu_presence_max");
        metrics.addFrom(*mu, "mu_presence_gated", "dp.n_mu_presence_gated");
    }
    // Corner index and the points of P are both taken after the rectangle turn and before the
    // alignment, so they belong together.
    metrics.set("dp.l_corner", lCorner);
    if (metrics.enabled) {
        static const char* const kCornerKeys[4][2] = {
            {"dp.q0x", "dp.q0y"}, {"dp.q1x", "dp.q1y"}, {"dp.q2x", "dp.q2y"}, {"dp.q3x", "dp.q3y"}};
        for (int i = 0; i < 4; ++i) {
            metrics.set(kCornerKeys[i][0], static_cast<int>(P[i].x));
            metrics.set(kCornerKeys[i][1], static_cast<int>(P[i].y));
        }
        metrics.set("dp.mu_align", alignState);
    }
    if (ctx.detDebug && microUNet)
        std::cerr << "[detdbg] " << tag << " MU valid=" << (mu && mu->valid ? 1 : 0)
                  << " code=" << (mu && mu->valid ? mu->code : std::string("-")) << "\n";
    if (mu && mu->valid) return mu;

    // The retry drops the alignment: it cuts from P and sets mu_multi_orient. Its options start
    // from ctx.options, not ctx.muOptions, so settings found only in the latter do not apply.
    if (ctx.useL && ctx.retryGate && microUNet) {
        nlohmann::json retryOptions = ctx.options;
        retryOptions["mu_multi_orient"] = true;
        cv::Mat retryWarp = warpCounted(ctx, P, ctx.warpWidth, ctx.warpHeight);
        if (!retryWarp.empty()) {
            StageTimer timer(&metrics, "dp.mu_ms");
            metrics.inc("dp.n_mu_orient_retry");
            auto rr = microUNet->process(readerInput(ctx, retryWarp, ctx.className), retryOptions);
            timer.stop();
            if (ctx.detDebug) std::cerr << "[detdbg] " << tag << " MU retry valid=" << (rr && rr->valid ? 1 : 0) << "\n";
            if (rr && rr->valid) {
                metrics.inc("dp.n_mu_orient_retry_hit");
                return rr;
            }
            // Fills in only when the first run gave no result at all; otherwise the first result
            // and its pictures stay the ones reported.
            if (!mu) mu = std::move(rr);
        }
    }
    checkToken(cancelToken);

    std::unique_ptr<Result> gs;
    if (!ctx.isRect && lKnown) {
        const int L = lCorner;
        // Cut separately because muQuad is sure to have L last only when useL is set, while the
        // hint needs it there in either case.
        const std::array<cv::Point2f, 4> lLast = {P[(L + 1) % 4], P[(L + 2) % 4], P[(L + 3) % 4], P[L]};
        cv::Mat gsWarp = warpCounted(ctx, lLast, ctx.warpWidth, ctx.warpHeight);
        if (!gsWarp.empty() && imgproc::grayStdDev(gsWarp)) {
            metrics.inc("dp.n_flat_warp");
            gsWarp.release();
        }
        if (!gsWarp.empty()) gs = runGridSampler(readerInput(ctx, gsWarp, ctx.className), withLCorner(ctx.options));
    } else if (alignState == 1) {
        bool done = false;
        // The aligned warp the first reader saw is tried first, with the L hint. A valid read
        // saves the second cut.
        if (ctx.isRect && ctx.rectGsAligned && ctx.useL && gridSampler) {
            metrics.inc("dp.n_gs_rect_aligned");
            gs = runGridSampler(muInput, withLCorner(ctx.options));
            done = gs && gs->valid;
        }
        // Here the corners are used as P holds them and without the hint, since L need not be last
        // in that order.
        if (!done) {
            cv::Mat own = warpCounted(ctx, P, ctx.warpWidth, ctx.warpHeight);
            if (!own.empty() && imgproc::grayStdDev(own)) {
                metrics.inc("dp.n_flat_warp");
                own.release();
            }
            if (!own.empty()) {
                auto g2 = runGridSampler(readerInput(ctx, own, ctx.className), ctx.options);
                // A valid second read replaces the first; an invalid one is kept only when there
                // is no other.
                if (g2 && (!gs || g2->valid)) gs = std::move(g2);
            }
        }
    } else {
        // With alignState 0 or -1, muQuad is still P, so the first reader's warp already is the
        // unturned cut and no new one is needed.
        gs = runGridSampler(muInput, ctx.options);
    }
    if (ctx.detDebug && gridSampler)
        std::cerr << "[detdbg] " << tag << " GS valid=" << (gs && gs->valid ? 1 : 0)
                  << " code=" << (gs && gs->valid ? gs->code : std::string("-")) << "\n";
    Pictures first = mu ? std::move(mu->debugImages) : Pictures{};
    Pictures gsPictures = takeGridSamplerPictures(gs.get());
    // Order of preference: a valid grid sampler read, then the first reader's invalid result, then
    // whatever the grid sampler left, possibly null. A valid first read has already returned
    // above.
    if (gs && gs->valid) return withPictures(std::move(gs), std::move(first), std::move(gsPictures));
    if (mu) return withPictures(std::move(mu), std::move(first), std::move(gsPictures));
    return withPictures(std::move(gs), std::move(first), std::move(gsPictures));
}

}  // namespace tarvel::pipeline
