/*
 * Takes a detected box to a symbol outline in fractions of the image, and settles how that outline
 * is to be read. The first stage cuts a padded region, runs the model on it and collects peaks in
 * heatmap cells. Registration then fits four corners to those peaks, may refit them, tests them in
 * pixels and only then normalises them. The remaining functions turn options into orientation,
 * retry and phase-search decisions. Nothing is remembered between calls: results travel in return
 * values and output arguments, and counts and timings go to the metrics.
 */
#include "pipeline/crop_steps.h"

#include "engines/constellation_model.h"
#include "engines/heatmap_peaks.h"
#include "localizer/localizer_debug.h"
#include "localizer/reg_refit.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace tarvel::pipeline {

namespace {

constexpr float kMinEdgePx = 4.f;
constexpr float kMinAreaPx = 256.f;
constexpr float kCropGrowth = 0.25f;  // a corner may lie this share of the crop outside it
constexpr int kMapChannels = 3;
constexpr double kByteScale = 255.0;

bool finite(const cv::Point2f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) <= std::numeric_limits<float>::max() &&
           std::fabs(p.y) <= std::numeric_limits<float>::max();
}

float edgeLength(const cv::Point2f& a, const cv::Point2f& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// The region's offset is added, so the result is in pixels of the image given to runSem3Stage, not
// of the padded region cut from it. The crop sizes used with these points must be that image's.
std::array<cv::Point2f, 4> cellsToPixels(const std::array<cv::Point2f, 4>& cells, const Sem3Result& sem, float sx,
                                         float sy) {
    std::array<cv::Point2f, 4> px;
    for (int i = 0; i < 4; ++i) px[i] = cv::Point2f(sem.roiX + cells[i].x * sx, sem.roiY + cells[i].y * sy);
    return px;
}

// Corners outside the crop are pulled to its edge: at width 200, x = 220 gives 1 and x = -12 gives
// 0. This changes the shape, so quadGeometryOk has to see the pixels first. A side of zero leaves
// its coordinate at 0 instead of dividing.
QuadN normalise(const std::array<cv::Point2f, 4>& px, int cropWidth, int cropHeight) {
    QuadN q{};
    for (int i = 0; i < 4; ++i) {
        if (cropWidth > 0) q[i].x = std::clamp(px[i].x / static_cast<float>(cropWidth), 0.f, 1.f);
        if (cropHeight > 0) q[i].y = std::clamp(px[i].y / static_cast<float>(cropHeight), 0.f, 1.f);
    }
    return q;
}

void writeRefitLine(const localizer::RegRefitResult& refit, const std::array<cv::Point2f, 4>& refitPx,
                    const std::array<cv::Point2f, 4>& regPx) {
    std::cerr << "[detdbg] reg_refit ok=" << (refit.ok ? 1 : 0) << " fail=" << localizer::regFailName(refit.fail)
              << " peaks=" << refit.peaks << " grown=" << refit.grown << " indexed=" << refit.indexed
              << " inside=" << refit.inside << " resid_med=" << refit.residMedian << " p90=" << refit.residP90
              << " pattern=" << refit.patternBest << "/" << refit.patternSecond << " jump=" << refit.jump
              << " l_corner=" << refit.lCorner << (refit.lChanged ? " (CHANGED)" : "") << " crop_px";
    for (const auto& p : refitPx) std::cerr << " " << p.x << "," << p.y;
    std::cerr << " | reg";
    for (const auto& p : regPx) std::cerr << " " << p.x << "," << p.y;
    std::cerr << "\n";
}

}  // namespace

bool readFlag(const nlohmann::json& options, const char* key, bool fallback) {
    if (!options.is_object()) return options.value(key, fallback);  // throws the library's type error
    const auto it = options.find(key);
    if (it == options.end()) return fallback;
    // The type is tested before each get because the library throws when asked for a bool from a
    // number. Null, text, arrays and objects reach the fallback.
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return fallback;
}

// The caller reads the outcome from two flags: cropOk false means no region was left and the model
// did not run, while cropOk without peaksOk means too few peaks, with heatmap and peaks still
// filled. The debug pointer may be null.
void runSem3Stage(Sem3Result& out, localizer::IConstellationModel& model, const cv::Mat& image,
                  const yolo::Detection& box, double padFrac, bool detDebug, LocalizerDebug* debug, float locPeakThr,
                  bool wantMaps, float regPeakThr, bool regSubpix, Metrics& metrics, bool locOverlay) {
    out = Sem3Result{};
    // The longer side sets one margin for both axes, so a narrow box gets as much surrounding as a
    // wide one: a 100 x 40 box with padFrac 0.1 grows by 10 on every side to 120 x 60.
    const float side = std::max(box.x1 - box.x0, box.y1 - box.y0);
    const float pad = static_cast<float>(padFrac) * side;
    // Starts are inclusive and stop at the last column or row; ends are exclusive and may equal
    // the image size. For an empty image both become 0, which the test below turns away.
    const long x0 = std::clamp<long>(std::lroundf(box.x0 - pad), 0, std::max(image.cols - 1, 0));
    const long y0 = std::clamp<long>(std::lroundf(box.y0 - pad), 0, std::max(image.rows - 1, 0));
    const long xe = std::clamp<long>(std::lroundf(box.x1 + pad), 0, image.cols);
    const long ye = std::min<long>(std::lroundf(box.y1 + pad), image.rows);
    // A box wholly left of or above the image ends here, for example xe = 0 with x0 = 0. Past this
    // point the rectangle has at least one pixel and lies inside the image, as taking
    // image(out.roi) requires.
    if (ye <= 0 || xe <= x0 || ye <= y0) return;
    out.roi = cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(xe - x0),
                       static_cast<int>(ye - y0));
    out.cropOk = true;
    {
        StageTimer timer(&metrics, "dp.sem3_infer_ms");
        out.heatmap = model.infer(image(out.roi));
    }
    // A peak's cell times the stride gives its place in the model's frame; dividing by the frame
    // size and multiplying by the region's side gives region pixels. One frame size serves both
    // axes, so x and y scale differently when the region is not square.
    out.stride = static_cast<float>(model.stride());
    out.frameSize = static_cast<float>(model.frameSize());
    {
        StageTimer timer(&metrics, "dp.sem3_peaks_ms");
        out.peaks = localizer::extractPeaks(out.heatmap, 0, regPeakThr, regSubpix);
    }
    if (detDebug)
        std::cerr << "[detdbg] crop=" << out.roi.width << "x" << out.roi.height << " peaks=" << out.peaks.size()
                  << "\n";
    out.roiWidth = static_cast<float>(out.roi.width);
    out.roiHeight = static_cast<float>(out.roi.height);
    out.roiX = static_cast<float>(out.roi.x);
    out.roiY = static_cast<float>(out.roi.y);

    // Filled before the peak count is judged, so a crop that fails for too few peaks can still be
    // shown.
    if (debug) {
        debug->frameWidth = image.cols;
        debug->frameHeight = image.rows;
        debug->cropX = out.roi.x;
        debug->cropY = out.roi.y;
        debug->cropWidth = out.roi.width;
        debug->cropHeight = out.roi.height;
        debug->decodePeakThr = regPeakThr;
        debug->overlayPeakThr = locPeakThr;
        debug->peakCount = static_cast<int32_t>(out.peaks.size());
        const localizer::Heatmap& hm = out.heatmap;
        if (locOverlay) {
            // A separate pass with its own threshold, for display only; registration keeps using
            // out.peaks.
            const auto overlay = localizer::extractPeaks(hm, 0, locPeakThr, false);
            debug->points.reserve(debug->points.size() + overlay.size());
            debug->heat.reserve(debug->heat.size() + overlay.size());
            for (const auto& p : overlay) {
                const float px = p.x * out.stride * out.roiWidth / out.frameSize + out.roiX;
                const float py = p.y * out.stride * out.roiHeight / out.frameSize + out.roiY;
                // Divided by the whole image's size, not the region's, so the points can be drawn
                // over the image directly.
                debug->points.emplace_back(std::clamp(px / static_cast<float>(image.cols), 0.f, 1.f),
                                           std::clamp(py / static_cast<float>(image.rows), 0.f, 1.f));
                const int cx = static_cast<int>(p.x), cy = static_cast<int>(p.y);
                const bool inside = cx >= 0 && cy >= 0 && cx < hm.width && cy < hm.height &&
                                    hm.data.size() >= static_cast<size_t>(hm.width) * hm.height;
                // A value is pushed even when the cell lies outside the map, so that each point
                // added here has its heat entry in the same order.
                debug->heat.push_back(inside ? hm.data[static_cast<size_t>(cy) * hm.width + cx] : 0.f);
            }
        }
        // Negative sizes are raised to 0 first; converted to size_t they would become huge.
        const size_t plane = static_cast<size_t>(std::max(hm.width, 0)) * std::max(hm.height, 0);
        if (wantMaps && hm.channels >= kMapChannels && hm.height > 0 && hm.width > 0 &&
            hm.data.size() >= plane * kMapChannels) {
            // A BGR picture like every other: the module centres (channel 0) red, the finder L green,
            // the timing sides blue, as the switch that shows it says.
            std::vector<cv::Mat> planes(kMapChannels);
            for (int c = 0; c < kMapChannels; ++c) {
                // Wraps channel c in place without copying. The const_cast only satisfies the
                // constructor: the floats are read, and convertTo writes to a matrix of its own.
                cv::Mat f(hm.height, hm.width, CV_32F, const_cast<float*>(hm.data.data() + plane * c));
                // The index 2 - c puts channel 0 in the last plane, which is red in BGR. A value
                // of 1.0 becomes 255, and values outside 0 to 1 saturate.
                f.convertTo(planes[static_cast<std::size_t>(kMapChannels - 1 - c)], CV_8U, kByteScale, 0.0);
            }
            cv::merge(planes, debug->heatmapImage);
            // Cell c spans c - 0.5 .. c + 0.5, so the picture's edges lie half a cell outside the
            // outer cell centres; mapped like the peaks.
            auto corner = [&](float cx, float cy) {
                const float px = cx * out.stride * out.roiWidth / out.frameSize + out.roiX;
                const float py = cy * out.stride * out.roiHeight / out.frameSize + out.roiY;
                return cv::Point2f(px / static_cast<float>(image.cols), py / static_cast<float>(image.rows));
            };
            const float left = -0.5f, top = -0.5f;
            const float right = static_cast<float>(hm.width) - 0.5f, bottom = static_cast<float>(hm.height) - 0.5f;
            debug->heatmapCorners = {corner(left, top), corner(right, top), corner(right, bottom), corner(left, bottom)};
        }
    }
    if (out.peaks.size() < static_cast<size_t>(kMinPeaks)) {
        if (detDebug) std::cerr << "[detdbg] FAIL: peaks<8\n";
        if (debug) debug->reason = "peaks<8";
        return;
    }
    out.peaksOk = true;
}

int32_t readRefitMode(const nlohmann::json& options) {
    if (!options.is_object()) return options.value("reg_refit_all_peaks", false) ? kRefitReplace : kRefitOff;
    const auto it = options.find("reg_refit_all_peaks");
    if (it == options.end()) return kRefitOff;
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        if (s == "replace") return kRefitReplace;
        if (s == "retry") return kRefitRetry;
        return kRefitOff;
    }
    // Stricter than readFlag: a number or null under this key throws the library's type error
    // instead of giving a fallback.
    return options.value("reg_refit_all_peaks", false) ? kRefitReplace : kRefitOff;
}

bool quadGeometryOk(const std::array<cv::Point2f, 4>& p, int cropWidth, int cropHeight) {
    for (const auto& c : p) {
        // Must come first: comparisons with NaN are false, so a NaN corner would slip through the
        // limits below. At width 200 those limits admit x from -50 to 250.
        if (!finite(c)) return false;
        if (c.x < -kCropGrowth * cropWidth || c.x > (1.f + kCropGrowth) * cropWidth ||
            c.y < -kCropGrowth * cropHeight || c.y > (1.f + kCropGrowth) * cropHeight)
            return false;
    }
    for (int i = 0; i < 4; ++i)
        if (edgeLength(p[i], p[(i + 1) % 4]) < kMinEdgePx) return false;
    // The sum is twice the signed area; its sign depends on the winding, so the absolute value
    // accepts both directions. Doubles limit the rounding when large products nearly cancel.
    double shoelace = 0.0;
    for (int i = 0; i < 4; ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % 4];
        shoelace += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    if (std::fabs(shoelace) / 2.0 < kMinAreaPx) return false;
    // Each corner's cross product tells which way the outline turns there, and all must agree. For
    // (0,0), (40,0), (10,10), (0,40) the values begin 1600, 400, -800, so the dent at the third
    // corner is rejected although the area of 400 passes. Crossed outlines also turn both ways. A
    // straight corner gives 0 and does not vote.
    int sign = 0;
    for (int i = 0; i < 4; ++i) {
        const auto& prev = p[(i + 3) % 4];
        const auto& cur = p[i];
        const auto& next = p[(i + 1) % 4];
        const double ex = cur.x - prev.x, ey = cur.y - prev.y;
        const double fx = next.x - cur.x, fy = next.y - cur.y;
        const double z = ex * fy - ey * fx;
        if (z == 0.0) continue;
        const int s = z > 0 ? 1 : -1;
        if (sign == 0) sign = s;
        else if (s != sign) return false;
    }
    return true;
}

std::optional<RegisteredQuad> runRegistrationStage(const Sem3Result& sem, const RegistrationParams& params,
                                                   LocalizerDebug* debug, localizer::RegistrationDiagnostics* diag,
                                                   localizer::RegistrationDebug* trace, Metrics& metrics,
                                                   std::optional<RegisteredQuad>& retryOut) {
    // Region pixels per heatmap cell. With stride 4, a region 200 wide and a frame size of 256
    // this is 3.125, so cell 10 lies 31.25 pixels into the region.
    const float sx = sem.stride * sem.roiWidth / sem.frameSize;
    const float sy = sem.stride * sem.roiHeight / sem.frameSize;
    localizer::RegisterLinesOptions lineOptions;
    // pooledGateDeg does not count here: set alone, it has no effect, because registerLines then
    // receives a null options pointer.
    const bool useOptions = params.farShortDir != 0 || params.sidePitch != 0 || params.boxTrim;
    if (useOptions) {
        lineOptions.farShortDir = params.farShortDir;
        lineOptions.pooledGateDeg = params.pooledGateDeg;
        lineOptions.scaleX = sx;
        lineOptions.scaleY = sy;
        lineOptions.sidePitch = params.sidePitch;
        lineOptions.boxTrim = params.boxTrim;
    }
    localizer::RegisterLinesResult reg;
    {
        StageTimer timer(&metrics, "dp.register_ms");
        localizer::registerLines(reg, sem.peaks, params.rows, params.cols, sem.heatmap, trace,
                                 useOptions ? &lineOptions : nullptr, diag);
    }
    if (params.detDebug)
        std::cerr << "[detdbg] register_lines ok=" << (reg.ok ? 1 : 0) << " l_corner=" << reg.lCorner << "\n";
    if (!reg.ok) {
        if (debug) debug->reason = "register_lines";
        return std::nullopt;
    }

    std::optional<RegisteredQuad> retry;
    // The refit needs a successful registration to start from and runs only for symbols with as
    // many rows as columns.
    if (params.refitMode != kRefitOff && params.rows == params.cols) {
        localizer::RegRefitParams refitParams;
        refitParams.scaleX = sx;
        refitParams.scaleY = sy;
        localizer::RegRefitResult refit;
        {
            StageTimer timer(&metrics, "dp.reg_refit_ms");
            localizer::regRefit(refit, sem.peaks, params.rows, params.cols, reg, refitParams);
        }
        // Each try is followed by exactly one outcome count: a named failure, the geometry failure
        // or ok. The refit's own verdict is tested first, so its reason is not hidden behind a
        // geometry reject.
        metrics.inc("dp.n_reg_refit_try");
        const auto regPx = cellsToPixels(reg.quad, sem, sx, sy);
        const auto refitPx = cellsToPixels(refit.quad, sem, sx, sy);
        if (params.detDebug) writeRefitLine(refit, refitPx, regPx);
        if (!refit.ok) {
            metrics.inc((std::string("dp.n_reg_refit_fail_") + localizer::regFailName(refit.fail)).c_str());
        } else if (!quadGeometryOk(refitPx, params.cropWidth, params.cropHeight)) {
            metrics.inc("dp.n_reg_refit_fail_geometry");
        } else {
            metrics.inc("dp.n_reg_refit_ok");
            if (refit.lChanged) metrics.inc("dp.n_reg_refit_l_changed");
            if (params.refitMode == kRefitReplace) {
                // The registered outline is given up here. Since the corner index belongs to its
                // quad, both are replaced together.
                reg.quad = refit.quad;
                reg.lCorner = refit.lCorner;
            } else {
                RegisteredQuad candidate;
                candidate.readerQuad = normalise(refitPx, params.cropWidth, params.cropHeight);
                candidate.readerLCorner = refit.lCorner;
                // The retry outline is meant for the readers alone: its polarity quad stays zero
                // and -1 marks the corner as absent.
                candidate.polarityLCorner = -1;
                retry = candidate;
            }
        }
    }

    // Converted again because replace mode may have changed reg.quad since regPx was computed.
    const auto px = cellsToPixels(reg.quad, sem, sx, sy);
    if (!quadGeometryOk(px, params.cropWidth, params.cropHeight)) {
        if (params.detDebug)
            std::cerr << "[detdbg] register_lines geometry reject (out-of-frame/degenerate/non-convex)\n";
        if (debug) debug->reason = "quad_geometry";
        metrics.inc("dp.n_quad_reject");
        return std::nullopt;
    }
    RegisteredQuad out;
    out.readerQuad = normalise(px, params.cropWidth, params.cropHeight);
    out.readerLCorner = reg.lCorner;
    out.polarityQuad = out.readerQuad;
    out.polarityLCorner = reg.lCorner;
    if (debug) {
        debug->quadValid = true;
        debug->lCorner = reg.lCorner;
        debug->modulesA = reg.rows;
        debug->modulesB = reg.cols;
        debug->quad = std::make_unique<std::array<cv::Point2f, 4>>(out.readerQuad);
    }
    // Written only once the main outline has passed, so a good refit is dropped when that outline
    // is rejected. Otherwise retryOut keeps what it held; the caller should pass it in empty.
    if (retry) retryOut = retry;
    return out;
}

OrientationSettings resolveOrientation(const nlohmann::json& options, bool isRect, bool squareDecoderKnown) {
    OrientationSettings s;
    s.mode = options.value("mu_orient_mode", std::string("auto"));
    if (s.mode == "auto") s.mode = squareDecoderKnown ? "l" : "brute";
    // The length test comes first, so reading index 5 stays within the text. "fixed2" gives turn
    // 2, while "fixed4" and "fixed" fall through to the unknown case.
    const bool fixed = s.mode.size() == 6 && s.mode.compare(0, 5, "fixed") == 0 && s.mode[5] >= '0' && s.mode[5] <= '3';
    if (fixed) s.fixedTurn = s.mode[5] - '0';
    static const char* const kKnown[] = {"brute", "neutral", "l", "l_rect", "l_square"};
    const bool known = fixed || std::any_of(std::begin(kKnown), std::end(kKnown),
                                            [&](const char* k) { return s.mode == k; });
    // Has to precede the flags below, which are derived from the final mode.
    if (!known) {
        s.unknownMode = true;
        s.mode = "brute";
    }
    // A mode limited to one shape does nothing for the other: "l_rect" on a square leaves useL
    // false while the mode text stays "l_rect".
    s.useL = s.mode == "l" || (s.mode == "l_rect" && isRect) || (s.mode == "l_square" && !isRect);
    const bool orientsItself = s.useL || s.fixedTurn >= 0 || s.mode == "neutral";
    // Becomes true only if the option is present and true; a missing key counts as false here. In
    // "brute" mode it stays false whatever the option says.
    s.singleOrientation = orientsItself && options.value("mu_multi_orient", false);
    return s;
}

RetryGate resolveRetryGate(const nlohmann::json& options, int32_t streakAtStart) {
    RetryGate g;
    g.retry = options.value("mu_orient_retry", false);
    g.mode = options.value("mu_orient_retry_gate", std::string("off"));
    const int32_t frames = options.value("mu_orient_retry_frames", 5);
    g.lMargin = options.value("mu_orient_retry_l_margin", 0.f);
    g.watchesL = g.mode == "l_weak" || g.mode == "l_weak_or_streak";
    // The streak opens the gate on reaching the limit: with 5 frames, a streak of 4 keeps it shut
    // and 5 opens it.
    const bool streakRule = (g.mode == "streak" || g.mode == "l_weak_or_streak") && streakAtStart >= frames;
    g.unknownMode = !(g.mode == "off" || g.mode == "l_weak" || g.mode == "streak" || g.mode == "l_weak_or_streak");
    if (!g.retry) return g;
    // "off" means no gate, so retries are always let through, and an unknown mode is treated the
    // same. With "l_weak" the gate stays shut here, and watchesL tells the caller that the L
    // margin still has a say.
    g.open = g.mode == "off" || g.unknownMode || streakRule;
    return g;
}

void invertForPolarity(const bool& invertPolarity, Metrics& metrics, cv::Mat& image) {
    if (!invertPolarity || image.empty()) return;
    // Started after the early return, so crops that need no inversion add neither a time nor a
    // count.
    StageTimer timer(&metrics, "dp.l_polarity_invert_ms");
    metrics.inc("dp.n_l_polarity_invert");
    // On 8-bit pixels this is 255 - v, so 30 becomes 225. A second call would undo it, and any
    // other cv::Mat sharing these pixels changes too.
    cv::bitwise_not(image, image);
}

std::vector<std::array<int32_t, 3>> phaseOffsets(int32_t n) {
    std::vector<std::array<int32_t, 3>> offsets;
    if (n < 1) return offsets;
    // Bounded before the loops, which produce (2n + 1)^2 - 1 entries: 8 for n = 1 and 4224 at the
    // limit of 32.
    n = std::min(n, kMaxPhaseShift);
    for (int32_t dr = -n; dr <= n; ++dr)
        for (int32_t dc = -n; dc <= n; ++dc)
            if (dc != 0 || dr != 0) offsets.push_back({dc, dr, std::abs(dc) + std::abs(dr)});
    // The sort must be stable to keep the search order fixed among equal distances. For n = 1 it
    // starts (0,-1), (-1,0), (1,0), (0,1), followed by the four diagonals.
    std::stable_sort(offsets.begin(), offsets.end(), [](const auto& a, const auto& b) { return a[2] < b[2]; });
    return offsets;
}

QuadN rotateWhenPortrait(const QuadN& q, int cropWidth, int cropHeight) {
    const float w = static_cast<float>(cropWidth), h = static_cast<float>(cropHeight);
    // Lengths are compared in pixels because fractions mislead in an oblong crop: at 400 x 100, a
    // width of 0.2 is 80 pixels and a height of 0.6 only 60, so the quad is left as it is.
    const float l01 = std::hypot((q[1].x - q[0].x) * w, (q[1].y - q[0].y) * h);
    const float l03 = std::hypot((q[3].x - q[0].x) * w, (q[3].y - q[0].y) * h);
    // The winding is kept, but corner i moves to index (i + 1) % 4, so a corner index held for the
    // old quad no longer fits. Equal edges leave the order alone.
    if (l03 > l01) return QuadN{q[3], q[0], q[1], q[2]};
    return q;
}

}  // namespace tarvel::pipeline
