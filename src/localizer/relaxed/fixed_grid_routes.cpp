// Routes that start from one grid instead of searching: the grid fitted jointly from the line
// registration, and the grid the caller computed from the registration outline (optionally with
// its phase refined). Each makes one heatmap read and, while time allows, one pixel read.

#include "localizer/relaxed/decoder_call.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/joint_grid.h"

#include <opencv2/imgproc.hpp>

namespace tarvel::localizer::rect_relaxed_f {
namespace {

// Each pass sweeps the four phase parameters one after the other, 25 values each, so a full
// refinement scores 3 * 4 * 25 = 300 grids.
constexpr int kRefinePasses = 3;
constexpr int kSweepHalf = 12;  // values s * 0.05 for s = -12 .. 12
constexpr double kSweepStep = 0.05;

// Corner module centre pushed half a module outwards along both grid directions.
Quad cornerQuad(const ModuleGrid& g) {
    auto at = [&](int r, int c) { return cv::Point2d(g[r * kGridCols + c].x, g[r * kGridCols + c].y); };
    // The corner is extrapolated from its two grid neighbours a and b. With p = (0, 0), a = (10,
    // 0) and b = (0, 10) the result is (-5, -5), half a module out in both directions.
    auto corner = [&](int r, int c, int ar, int ac, int br, int bc) {
        const cv::Point2d p = at(r, c), a = at(ar, ac), b = at(br, bc);
        const cv::Point2d q = p + 0.5 * (p - a) + 0.5 * (p - b);
        return cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
    };
    // Corners run (0,0), (0,31), (7,31), (7,0), the same order in which the other route maps
    // module corners to its quad.
    return {corner(0, 0, 0, 1, 1, 0), corner(0, 31, 0, 30, 1, 31), corner(7, 31, 7, 30, 6, 31),
            corner(7, 0, 7, 1, 6, 0)};
}

// Phase offsets in modules, one per grid edge: the row shift at columns 0 and 31, the column shift
// at rows 0 and 7. Unequal values at opposite edges shear the grid instead of only sliding it.
struct PhaseParams {
    double rowLeft = 0, rowRight = 0, colTop = 0, colBottom = 0;
    double& operator[](int k) { return k == 0 ? rowLeft : k == 1 ? rowRight : k == 2 ? colTop : colBottom; }
};

ModuleGrid phaseGrid(const cv::Matx33d& H, const PhaseParams& ph) {
    ModuleGrid g{};
    for (int i = 0; i < kGridRows; ++i)
        for (int j = 0; j < kGridCols; ++j) {
            const double mx = j + (1 - i / 7.0) * ph.colTop + (i / 7.0) * ph.colBottom;
            const double my = i + (1 - j / 31.0) * ph.rowLeft + (j / 31.0) * ph.rowRight;
            const double w = H(2, 0) * mx + H(2, 1) * my + H(2, 2);
            g[i * kGridCols + j] = cv::Point2f(static_cast<float>((H(0, 0) * mx + H(0, 1) * my + H(0, 2)) / w),
                                               static_cast<float>((H(1, 0) * mx + H(1, 1) * my + H(1, 2)) / w));
        }
    return g;
}

}  // namespace

// Requires options.jointLines to be set, since it is dereferenced untested. Once the fit succeeds
// this route answers for the whole call, even when neither read decodes.
RouteAnswer jointGridRoute(DecoderCall& call) {
    const StopPredicate stop = call.stopPredicate();
    const JointGridFit fit = fitJointGrid(call.crop, call.heatmap, call.box, *call.options.jointLines, stop, call.work,
                                          call.options.jointMinSupport);
    // The default answer has final = false, which sends the entry on to the next route.
    if (!fit.ok) return {};
    call.work.ch0Attempts = 1;
    CandidateDecode attempt = decodeCh0Grid(call.channel0(), call.heatmap.height, call.heatmap.width, call.box,
                                            fit.centers, call.profile, false);
    const char* route = "ch0";
    if (!attempt.decoded && !call.cancelled() && call.elapsed() < call.options.deadlineMs) {
        const PixelImages images = preparePixelImages(call.crop, {fit.centers});
        call.work.pixelAttempts = 1;
        attempt = decodePixelGrid(images, fit.centers, call.profile, false);
        route = "pixel";
    }
    call.work.elapsedMs = call.elapsed();
    // Set before finishWith copies the statistics, so a grid that decodes after the deadline still
    // reports the hit.
    call.work.deadlineHit = call.cancelled() || call.elapsed() >= call.options.deadlineMs;
    if (!attempt.decoded) {
        call.report();
        return {true, std::nullopt};
    }
    return {true, call.finishWith(std::move(attempt), cornerQuad(fit.centers), fit.centers, route)};
}

// Optionally refines the caller's grid by coordinate search on finder contrast, then reads heat
// and pixels. The reported quad stays the caller's outline even when the grid moved.
std::optional<RectRelaxedFResult> registeredGridRoute(DecoderCall& call) {
    const RegisteredGrid& reg = *call.options.registeredGrid;
    ModuleGrid grid = reg.moduleCenters;
    const PixelImages images = preparePixelImages(call.crop, {grid});
    if (reg.refinePhase && images.ready) {
        // Module centres sit on integers, so the symbol outline lies half a module beyond the
        // first and last ones. reg.quad must list its corners in this same order.
        const std::vector<cv::Point2f> src = {{-0.5f, -0.5f}, {31.5f, -0.5f}, {31.5f, 7.5f}, {-0.5f, 7.5f}};
        const std::vector<cv::Point2f> dst(reg.quad.begin(), reg.quad.end());
        const cv::Matx33d H = cv::getPerspectiveTransform(src, dst);
        PhaseParams bestParams;
        // The caller's own grid sets the score to beat, so it is kept unless a trial is strictly
        // better.
        double best = finderContrast(images, reg.moduleCenters);
        for (int pass = 0; pass < kRefinePasses; ++pass)
            for (int k = 0; k < 4; ++k)
                for (int s = -kSweepHalf; s <= kSweepHalf; ++s) {
                    PhaseParams trial = bestParams;
                    // The value replaces parameter k rather than adding to it, so later passes
                    // search the same -0.6 to 0.6 range while the other three hold their best
                    // values.
                    trial[k] = s * kSweepStep;
                    const ModuleGrid g = phaseGrid(H, trial);
                    const double score = finderContrast(images, g);
                    if (score > best) {
                        best = score;
                        grid = g;
                        bestParams = trial;
                    }
                }
        call.work.rowPhase = bestParams.rowLeft;
        call.work.rowPhaseEnd = bestParams.rowRight;
        call.work.colPhase = bestParams.colTop;
        call.work.colPhaseEnd = bestParams.colBottom;
        call.work.finderScore = best;
    }
    call.work.ch0Attempts += 1;
    CandidateDecode attempt = decodeCh0Grid(call.channel0(), call.heatmap.height, call.heatmap.width, call.box, grid,
                                            call.profile, reg.mirrored);
    if (attempt.decoded) return call.finishWith(std::move(attempt), reg.quad, grid, "ch0");
    // The guard reserves time for the pixel read: with a deadline of 100 ms and a guard of 20 ms
    // it may only start before 80 ms.
    auto timeLeft = [&] { return call.elapsed() + call.options.pixelStartGuardMs < call.options.deadlineMs; };
    if (timeLeft() && images.ready && timeLeft()) {
        call.work.pixelAttempts += 1;
        attempt = decodePixelGrid(images, grid, call.profile, reg.mirrored);
        if (attempt.decoded) return call.finishWith(std::move(attempt), reg.quad, grid, "pixel");
    }
    call.work.deadlineHit = call.elapsed() >= call.options.deadlineMs;
    return call.finishEmpty();
}

}  // namespace tarvel::localizer::rect_relaxed_f
