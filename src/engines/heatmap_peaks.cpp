/*
 * Finds the local maxima of one heatmap channel and measures how wide those peaks are and how well
 * they are separated. Peak positions from extractPeaks() are meant to be passed back to
 * peakShapeStats(), which rounds them to cells, walks outwards through halfMaxWidth() for the
 * widths and samples midpoints for the valleys. Both entry points taking a Heatmap go through
 * channelData(), so an inconsistent one yields an empty result instead of a bad read. Nothing is
 * kept between calls.
 */
#include "engines/heatmap_peaks.h"

#include <algorithm>
#include <cmath>

namespace tarvel::localizer {

namespace {

constexpr double kCurvatureEpsilon = 1e-12;
constexpr float kMaxOffset = 0.5f;
constexpr int kMaxWidthSamples = 17;
constexpr float kFlatEpsilon = 1e-9f;
constexpr double kFarAway = 1e30;
constexpr float kMinPeakValue = 1e-6f;

// The channel's values, or null when the channel is absent or the data does not cover it.
const float* channelData(const Heatmap& h, int channel) {
    // Extents are tested before the multiplications because a negative one cast to size_t would
    // become a huge count.
    if (channel < 0 || channel >= h.channels || h.height <= 0 || h.width <= 0) return nullptr;
    const std::size_t plane = static_cast<std::size_t>(h.height) * h.width;
    if (h.data.size() < static_cast<std::size_t>(h.channels) * plane) return nullptr;
    return h.data.data() + static_cast<std::size_t>(channel) * plane;
}

float valueAt(const float* v, int width, int height, int x, int y) {
    // Cells outside the map read as zero, so a width walk that leaves the map finds its half-level
    // crossing there.
    if (x < 0 || y < 0 || x >= width || y >= height) return 0.0f;
    return v[static_cast<std::size_t>(y) * width + x];
}

float parabolaOffset(float before, float centre, float after) {
    const double d = static_cast<double>(before) - 2.0 * centre + after;
    // Written as a negation so that NaN, like a flat or upward-curving triple, gives no offset.
    if (!(d < -kCurvatureEpsilon)) return 0.0f;
    const double offset = 0.5 * (static_cast<double>(before) - after) / d;
    return static_cast<float>(std::clamp(offset, -static_cast<double>(kMaxOffset), static_cast<double>(kMaxOffset)));
}

// Half width on one side; negative when the profile rises again or never crosses.
float halfWidthSide(const float* v, int width, int height, int x, int y, int dx, int dy, float peak) {
    const float half = 0.5f * peak;
    float prev = peak;
    // Walks outwards to the first sample at or below half the peak and interpolates the crossing.
    // With peak 1.0 and samples 0.8, 0.3 it stops at s = 2 with f = 0.3 / 0.5 = 0.6 and returns
    // 1.6.
    for (int s = 1; s <= kMaxWidthSamples; ++s) {
        const float u = valueAt(v, width, height, x + dx * s, y + dy * s);
        if (u <= half) {
            const float f = prev - u > kFlatEpsilon ? (prev - half) / (prev - u) : 0.0f;
            return static_cast<float>(s - 1) + f;
        }
        // Equal samples pass, so a flat shoulder does not end the walk; only a rise does, as it
        // belongs to another peak.
        if (u > prev) return -1.0f;
        prev = u;
    }
    return -1.0f;
}

int roundHalfAway(float v) { return static_cast<int>(std::lround(v)); }

}  // namespace

std::vector<cv::Point2f> extractPeaks(const Heatmap& heatmap, int channel, float threshold, bool subpixel) {
    std::vector<cv::Point2f> peaks;
    const float* v = channelData(heatmap, channel);
    if (!v) return peaks;
    const int W = heatmap.width;
    const int H = heatmap.height;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float c = v[static_cast<std::size_t>(y) * W + x];
            // The negated test also drops NaN cells.
            if (!(c > threshold)) continue;
            bool isPeak = true;
            // Only a strictly larger neighbour rejects a cell, so two equal adjacent maxima are
            // both reported.
            for (int ny = std::max(0, y - 1); ny <= std::min(H - 1, y + 1) && isPeak; ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(W - 1, x + 1); ++nx)
                    if ((nx != x || ny != y) && v[static_cast<std::size_t>(ny) * W + nx] > c) {
                        isPeak = false;
                        break;
                    }
            if (!isPeak) continue;
            cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            // Border peaks keep whole coordinates: the missing neighbour would read as zero and
            // pull the offset inwards.
            if (subpixel && x >= 1 && x <= W - 2 && y >= 1 && y <= H - 2) {
                p.x += parabolaOffset(valueAt(v, W, H, x - 1, y), c, valueAt(v, W, H, x + 1, y));
                p.y += parabolaOffset(valueAt(v, W, H, x, y - 1), c, valueAt(v, W, H, x, y + 1));
            }
            peaks.push_back(p);
        }
    return peaks;
}

void extractPeaks(std::vector<cv::Point2f>& peaks, const Heatmap& heatmap, int channel, float threshold, bool subpixel) {
    peaks = extractPeaks(heatmap, channel, threshold, subpixel);
}

float halfMaxWidth(const float* values, int width, int height, int x, int y, bool horizontal) {
    const float v = valueAt(values, width, height, x, y);
    if (!(v > 0.0f)) return 0.0f;
    const int dx = horizontal ? 1 : 0;
    const int dy = horizontal ? 0 : 1;
    const float low = halfWidthSide(values, width, height, x, y, -dx, -dy, v);
    const float high = halfWidthSide(values, width, height, x, y, dx, dy, v);
    // Both sides must have been measured; for example 1.6 and 1.4 give 3.0, while a failed side
    // (-1) makes the whole width 0.
    return low > 0.0f && high > 0.0f ? low + high : 0.0f;
}

PeakShapeStats peakShapeStats(const Heatmap& heatmap, int channel, const std::vector<cv::Point2f>& peaks) {
    PeakShapeStats stats;
    const float* v = channelData(heatmap, channel);
    if (!v || peaks.empty()) return stats;
    const int W = heatmap.width;
    const int H = heatmap.height;

    double sumX = 0.0, sumY = 0.0;
    for (const cv::Point2f& p : peaks) {
        const int x = roundHalfAway(p.x);
        const int y = roundHalfAway(p.y);
        if (x < 1 || x > W - 2 || y < 1 || y > H - 2) continue;
        const float wx = halfMaxWidth(v, W, H, x, y, true);
        if (wx <= 0.0f) continue;
        const float wy = halfMaxWidth(v, W, H, x, y, false);
        if (wy <= 0.0f) continue;
        ++stats.peaks;
        sumX += wx;
        sumY += wy;
    }
    if (stats.peaks) {
        stats.meanWidthX = static_cast<float>(sumX / stats.peaks);
        stats.meanWidthY = static_cast<float>(sumY / stats.peaks);
    }

    double depthSum = 0.0;
    const auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < W && y < H; };
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        double bestDistance = kFarAway;
        // Index j doubles as "none found", which is what a lone peak ends with. Distances stay
        // squared because they are only compared.
        std::size_t nearest = j;
        for (std::size_t n = 0; n < peaks.size(); ++n) {
            if (n == j) continue;
            const double ddx = static_cast<double>(peaks[n].x) - peaks[j].x;
            const double ddy = static_cast<double>(peaks[n].y) - peaks[j].y;
            const double d = ddx * ddx + ddy * ddy;
            if (d < bestDistance) {
                bestDistance = d;
                nearest = n;
            }
        }
        if (nearest == j) continue;
        const cv::Point2f& a = peaks[j];
        const cv::Point2f& b = peaks[nearest];
        const int ax = roundHalfAway(a.x), ay = roundHalfAway(a.y);
        const int bx = roundHalfAway(b.x), by = roundHalfAway(b.y);
        const int mx = roundHalfAway((a.x + b.x) / 2.0f), my = roundHalfAway((a.y + b.y) / 2.0f);
        // Only the first peak needs this test: a neighbour outside reads as zero and is dropped by
        // the minimum check below.
        if (!inside(ax, ay)) continue;
        const float vj = valueAt(v, W, H, ax, ay);
        const float vn = valueAt(v, W, H, bx, by);
        const float m = std::min(vj, vn);
        if (m <= kMinPeakValue) continue;
        const float w = valueAt(v, W, H, mx, my);
        // Peaks of 0.8 and 0.6 with 0.15 between them give 1 - 0.15 / 0.6 = 0.75. A midpoint
        // higher than the lower peak counts as 0, not as a negative depth. Two peaks that are each
        // other's nearest add two pairs.
        depthSum += std::clamp(1.0 - w / m, 0.0, 1.0);
        ++stats.valleyPairs;
    }
    if (stats.valleyPairs) stats.meanValleyDepth = static_cast<float>(depthSum / stats.valleyPairs);
    return stats;
}

}  // namespace tarvel::localizer
