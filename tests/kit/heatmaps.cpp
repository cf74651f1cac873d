/*
 * Builds heatmaps with known true answers by carrying module centres through a homography and
 * stamping Gaussian blobs onto float planes. The homography comes from placeSymbol, for a made-up
 * pose, or from cellsFromRendering, for a rendered picture, and buildHeatmap applies it to every
 * point it draws. Channel 0 gets the dark modules that survive the requested losses plus the
 * spurious peaks, and channels 1 and 2 follow only when at least three channels are asked for. The
 * result carries the outline, the pitch and the drawn centres in the same cell coordinates.
 */
#include "kit/heatmaps.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace tarvel::testkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
// At 3.5 sigmas the Gaussian is down to exp(-6.125), about 0.002 of its height, so cutting it
// there leaves no visible edge.
constexpr double kBlobReach = 3.5;  // sigmas drawn around each blob
constexpr int kExtraAttempts = 200;

// Keeps a blob centre off the exact half-cell, where two cells would share the top value.
cv::Point2d offHalf(cv::Point2d p) {
    // Cells sit at integer coordinates, so 10.5 is equally far from cells 10 and 11. It becomes
    // 10.502, and cell 11 alone holds the maximum along that axis.
    auto nudge = [](double v) {
        const double f = v - std::floor(v);
        return std::fabs(f - 0.5) < 1e-3 ? v + 2e-3 : v;
    };
    return {nudge(p.x), nudge(p.y)};
}

// Writes only to rows in [bandTop, bandBottom). A centre outside the grid or band still leaves the
// part of its tail that reaches in, and a blob wholly outside draws nothing.
void drawBlob(std::vector<float>& plane, int w, int bandTop, int bandBottom, cv::Point2d c, double sigma,
              double height) {
    c = offHalf(c);
    const double reach = kBlobReach * sigma;
    // Rounding outwards keeps every cell within reach: centre 10 with sigma 1 covers cells 6 to
    // 14.
    const int x0 = std::max(0, static_cast<int>(std::floor(c.x - reach)));
    const int x1 = std::min(w - 1, static_cast<int>(std::ceil(c.x + reach)));
    const int y0 = std::max(bandTop, static_cast<int>(std::floor(c.y - reach)));
    const int y1 = std::min(bandBottom - 1, static_cast<int>(std::ceil(c.y + reach)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const double d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y);
            const float v = static_cast<float>(height * std::exp(-d2 / (2.0 * sigma * sigma)));
            float& cell = plane[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
            // Taking the maximum instead of the sum keeps overlapping blobs from rising above
            // their own heights and makes the drawing order irrelevant.
            cell = std::max(cell, v);
        }
}

// A corner module belongs to two sides, so dropping Left also takes the bottom-left module away
// from the bottom row.
bool onSide(SymbolSide side, int r, int c, int rows, int cols) {
    switch (side) {
        case SymbolSide::Top: return r == 0;
        case SymbolSide::Right: return c == cols - 1;
        case SymbolSide::Bottom: return r == rows - 1;
        case SymbolSide::Left: return c == 0;
        default: return false;
    }
}

}  // namespace

cv::Point2f mapModulePoint(const cv::Matx33d& H, cv::Point2d p) {
    const cv::Vec3d v = H * cv::Vec3d(p.x, p.y, 1.0);
    return {static_cast<float>(v[0] / v[2]), static_cast<float>(v[1] / v[2])};
}

// Places the four outer corners first and derives the homography from them, so jitter of single
// corners turns into perspective.
cv::Matx33d placeSymbol(int rows, int cols, cv::Point2d centre, double pitch, double rotationDeg, double cornerJitter,
                        uint32_t seed) {
    const double a = rotationDeg * kPi / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-cornerJitter, cornerJitter);
    const cv::Point2f src[4] = {{0.f, 0.f},
                                {static_cast<float>(cols), 0.f},
                                {static_cast<float>(cols), static_cast<float>(rows)},
                                {0.f, static_cast<float>(rows)}};
    cv::Point2f dst[4];
    for (int i = 0; i < 4; ++i) {
        // Offset from the symbol centre in cells: with 14 columns and a pitch of 4.75, the left
        // edge lies at -33.25, which an unrotated symbol centred at 38 puts at cell 4.75.
        const double x = (src[i].x - cols / 2.0) * pitch, y = (src[i].y - rows / 2.0) * pitch;
        // Clockwise on the image (y down) is the usual rotation matrix.
        dst[i] = cv::Point2f(static_cast<float>(centre.x + ca * x - sa * y + (cornerJitter > 0 ? jitter(rng) : 0.0)),
                             static_cast<float>(centre.y + sa * x + ca * y + (cornerJitter > 0 ? jitter(rng) : 0.0)));
    }
    const cv::Mat H = cv::getPerspectiveTransform(src, dst);
    cv::Matx33d out;
    // The temporary Mat is a view of out.val with matching size and type, so convertTo fills the
    // Matx in place without allocating.
    H.convertTo(cv::Mat(3, 3, CV_64F, out.val), CV_64F);
    return out;
}

cv::Matx33d cellsFromRendering(const RenderedSymbol& rendered, double stride, double offsetPx) {
    cv::Matx33d Hpx;
    rendered.homography.convertTo(cv::Mat(3, 3, CV_64F, Hpx.val), CV_64F);
    // Multiplied from the left, this acts after the rendering's homography. With stride 2 and
    // offset 1, pixel 7 becomes cell 3.
    const cv::Matx33d toCells(1.0 / stride, 0, -offsetPx / stride, 0, 1.0 / stride, -offsetPx / stride, 0, 0, 1);
    return toCells * Hpx;
}

SyntheticHeatmap buildHeatmap(const DmSymbol& symbol, const cv::Matx33d& H, const HeatmapSpec& spec) {
    SyntheticHeatmap out;
    out.moduleToCell = H;
    out.rows = symbol.rows;
    out.cols = symbol.cols;
    const int w = spec.width, h = spec.height;
    const int bandTop = std::max(0, spec.bandTop);
    const int bandBottom = spec.bandBottom < 0 ? h : std::min(h, spec.bandBottom);
    const int channels = std::max(1, spec.channels);
    out.heatmap.channels = channels;
    out.heatmap.width = w;
    out.heatmap.height = h;
    // Planes lie one after another, so channel k begins at k * w * h. Whatever is not drawn later
    // stays 0.
    out.heatmap.data.assign(static_cast<size_t>(channels) * static_cast<size_t>(w) * static_cast<size_t>(h), 0.f);
    const double R = symbol.rows, C = symbol.cols;
    out.outline = {mapModulePoint(H, {0, 0}), mapModulePoint(H, {C, 0}), mapModulePoint(H, {C, R}),
                   mapModulePoint(H, {0, R})};
    const cv::Point2f mid = mapModulePoint(H, {C / 2, R / 2});
    // Averages the mapped lengths of a one-module step right and a one-module step down from the
    // centre. Blob sigmas and clearances scale with this one value, even where perspective changes
    // the local pitch.
    out.pitch = (cv::norm(mapModulePoint(H, {C / 2 + 1, R / 2}) - mid) + cv::norm(mapModulePoint(H, {C / 2, R / 2 + 1}) - mid)) / 2.0;

    std::mt19937 rng(spec.seed);
    std::vector<std::pair<int, int>> dark;
    for (int r = 0; r < symbol.rows; ++r)
        for (int c = 0; c < symbol.cols; ++c)
            if (symbol.at(r, c) && !onSide(spec.dropSide, r, c, symbol.rows, symbol.cols)) dark.emplace_back(r, c);
    std::shuffle(dark.begin(), dark.end(), rng);
    // Cutting the tail of the shuffled list removes a random subset. Asking for more losses than
    // there are modules leaves none, and a negative count removes nothing.
    dark.resize(dark.size() - std::min(dark.size(), static_cast<size_t>(std::max(0, spec.missingPeaks))));
    // Restores row-major order, so darkCentres does not reflect the shuffle.
    std::sort(dark.begin(), dark.end());

    const size_t plane = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<float> ch(plane, 0.f);
    auto centreOf = [&](int r, int c) { return mapModulePoint(H, {c + 0.5, r + 0.5}); };
    for (const auto& [r, c] : dark) {
        const cv::Point2f p = centreOf(r, c);
        out.darkCentres.push_back(p);
        drawBlob(ch, w, bandTop, bandBottom, p, spec.peakSigma * out.pitch, spec.peakHeight);
    }

    std::uniform_real_distribution<double> ux(0.0, w - 1.0), uy(bandTop, bandBottom - 1.0);
    // Holds every dark module, including those dropped above, so that a random spurious peak
    // cannot land on a missing module and stand in for it.
    std::vector<cv::Point2f> all;
    for (int r = 0; r < symbol.rows; ++r)
        for (int c = 0; c < symbol.cols; ++c)
            if (symbol.at(r, c)) all.push_back(centreOf(r, c));
    const std::vector<cv::Point2f> outline(out.outline.begin(), out.outline.end());
    for (int i = 0; i < spec.extraPeaks; ++i) {
        // A peak that finds no clear place within the attempts is left out, so extras can hold
        // fewer than extraPeaks entries.
        for (int attempt = 0; attempt < kExtraAttempts; ++attempt) {
            const cv::Point2f q(static_cast<float>(ux(rng)), static_cast<float>(uy(rng)));
            // The test gives 0 on the outline itself, which counts as inside here.
            if (spec.extrasInside != (cv::pointPolygonTest(outline, q, false) >= 0)) continue;
            bool clear = true;
            for (const cv::Point2f& p : all) clear = clear && cv::norm(p - q) >= out.pitch;
            for (const cv::Point2f& p : out.extras) clear = clear && cv::norm(p - q) >= out.pitch;
            if (!clear) continue;
            out.extras.push_back(q);
            drawBlob(ch, w, bandTop, bandBottom, q, spec.peakSigma * out.pitch, spec.extraHeight);
            break;
        }
    }
    // These points are taken as given, without the clearance or inside test, so they may sit on or
    // beside true peaks.
    for (const cv::Point2d& m : spec.extraAt) {
        const cv::Point2f q = mapModulePoint(H, m);
        out.extras.push_back(q);
        drawBlob(ch, w, bandTop, bandBottom, q, spec.peakSigma * out.pitch, spec.extraHeight);
    }
    std::copy(ch.begin(), ch.end(), out.heatmap.data.begin());

    if (channels >= 3) {
        std::vector<float> finder(plane, 0.f), timing(plane, 0.f);
        const double lineSigma = spec.lineSigma * out.pitch;
        for (int r = 0; r < symbol.rows; ++r)
            for (int c = 0; c < symbol.cols; ++c) {
                // The finder sides own three of the corners: top-left, bottom-left and
                // bottom-right. Only the top-right corner is left to the timing sides, and no
                // module is drawn into both planes.
                const bool solid = c == 0 || r == symbol.rows - 1;
                const bool alternating = !solid && (r == 0 || c == symbol.cols - 1);
                // Drawn from the module's position alone. Missing peaks and a dropped side affect
                // channel 0 only.
                if (solid) drawBlob(finder, w, bandTop, bandBottom, centreOf(r, c), lineSigma, spec.lineHeight);
                else if (alternating)
                    drawBlob(timing, w, bandTop, bandBottom, centreOf(r, c), lineSigma,
                             symbol.at(r, c) ? spec.lineHeight : spec.lineHeight * spec.timingLightShare);
            }
        std::copy(finder.begin(), finder.end(), out.heatmap.data.begin() + static_cast<std::ptrdiff_t>(plane));
        std::copy(timing.begin(), timing.end(), out.heatmap.data.begin() + static_cast<std::ptrdiff_t>(2 * plane));
    }
    return out;
}

}  // namespace tarvel::testkit
