#include "pipeline/presence_gate.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {

namespace {

constexpr int kQuarter = 4;               // the region and circle searches run at a quarter of the size
constexpr int kMinRegionImageSide = 8;    // smaller images are taken whole
constexpr int kMinComponentSide = 8;      // quarter-size pixels
constexpr int kMinCircleImageSide = 16;
constexpr int kMedianKernel = 5;
constexpr double kCircleMinDistFrac = 0.25;
constexpr int kRingSamples = 64;
constexpr double kRingOuter = 1.15;
constexpr double kRingInner = 0.85;
constexpr int kCirclesTested = 5;
constexpr float kPercentile = 0.9f;
constexpr double kDiscThreshold = 0.5;

int clampInt(long v, int lo, int hi) { return static_cast<int>(std::min<long>(std::max<long>(v, lo), hi)); }

}  // namespace

const char* presenceVerdictText(int32_t code) {
    switch (code) {
    case kPresencePass: return "pass";
    case kPresenceEmpty: return "empty";
    case kPresenceOverexposed: return "overexposed";
    case kPresenceUnderexposed: return "underexposed";
    default: return "empty";
    }
}

PresenceOptions readPresenceOptions(const nlohmann::json& options) {
    PresenceOptions o;
    o.whiteLevel = options.value("presence_white_level", o.whiteLevel);
    o.grid = options.value("presence_grid", o.grid);
    o.tile = options.value("presence_tile", o.tile);
    o.minStdP90 = options.value("presence_min_std_p90", o.minStdP90);
    o.discMeanMax = options.value("presence_disc_mean_max", o.discMeanMax);
    o.discMeanMin = options.value("presence_disc_mean_min", o.discMeanMin);
    o.circleEnabled = options.value("presence_circle_enabled", o.circleEnabled);
    o.circleWholeFrac = options.value("presence_circle_whole_frac", o.circleWholeFrac);
    o.circleParam2 = options.value("presence_circle_param2", o.circleParam2);
    o.ringDelta = options.value("presence_circle_ring_delta", o.ringDelta);
    o.ringConsistency = options.value("presence_circle_ring_cons", o.ringConsistency);
    o.insetPx = options.value("presence_circle_inset_px", o.insetPx);
    o.tileCover = options.value("presence_tile_cover", o.tileCover);
    o.outsideMaxP90 = options.value("presence_circle_outside_max_p90", o.outsideMaxP90);
    return o;
}

float percentile90(std::vector<float> values) {
    if (values.empty()) return 0.f;
    std::sort(values.begin(), values.end());
    const float pos = static_cast<float>(values.size() - 1) * kPercentile;
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const size_t hi = static_cast<size_t>(std::ceil(pos));
    if (lo == hi) return values[lo];
    const float t = pos - static_cast<float>(lo);
    return values[lo] * (1.f - t) + values[hi] * t;
}

cv::Rect findNonWhiteRegion(const cv::Mat& grey, int whiteLevel) {
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    if (grey.cols < kMinRegionImageSide || grey.rows < kMinRegionImageSide) return whole;
    cv::Mat q;
    cv::resize(grey, q, cv::Size(grey.cols / kQuarter, grey.rows / kQuarter), 0, 0, cv::INTER_AREA);
    cv::Mat m = q < whiteLevel;
    cv::morphologyEx(m, m, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    if (n <= 1) return whole;
    int best = 1;
    for (int i = 2; i < n; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = i;
    const int w = stats.at<int>(best, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(best, cv::CC_STAT_HEIGHT);
    if (w < kMinComponentSide || h < kMinComponentSide) return whole;
    const cv::Rect r(stats.at<int>(best, cv::CC_STAT_LEFT) * kQuarter, stats.at<int>(best, cv::CC_STAT_TOP) * kQuarter,
                     w * kQuarter, h * kQuarter);
    return r & whole;
}

RingCircle findRingCircle(const cv::Mat& quarter, const PresenceOptions& options) {
    RingCircle best;
    if (quarter.cols < kMinCircleImageSide || quarter.rows < kMinCircleImageSide) return best;
    cv::Mat blurred;
    cv::medianBlur(quarter, blurred, kMedianKernel);
    const double m = std::min(quarter.cols, quarter.rows);
    std::vector<cv::Vec3f> circles;
    cv::HoughCircles(blurred, circles, cv::HOUGH_GRADIENT, 1, m * kCircleMinDistFrac, options.circleParam1,
                     options.circleParam2, static_cast<int>(m * options.circleMinRadiusFrac),
                     static_cast<int>(m * options.circleMaxRadiusFrac));
    float bestScore = 0.f;
    const size_t tested = std::min<size_t>(circles.size(), kCirclesTested);
    for (size_t i = 0; i < tested; ++i) {
        const float x = circles[i][0], y = circles[i][1], r = circles[i][2];
        std::vector<float> diffs(kRingSamples);
        int positives = 0;
        for (int k = 0; k < kRingSamples; ++k) {
            const double theta = k * CV_PI / (kRingSamples / 2);
            auto sample = [&](double f) {
                const int px = clampInt(std::lround(x + f * r * std::cos(theta)), 0, quarter.cols - 1);
                const int py = clampInt(std::lround(y + f * r * std::sin(theta)), 0, quarter.rows - 1);
                return static_cast<float>(quarter.at<uint8_t>(py, px));
            };
            diffs[k] = sample(kRingOuter) - sample(kRingInner);
            if (diffs[k] > 0.f) ++positives;
        }
        if (static_cast<float>(positives) / kRingSamples < options.ringConsistency) continue;
        std::sort(diffs.begin(), diffs.end());
        const float median = (diffs[kRingSamples / 2 - 1] + diffs[kRingSamples / 2]) / 2.f;
        if (median >= options.ringDelta && median > bestScore) {
            best = RingCircle{x, y, r};
            bestScore = median;
        }
    }
    return best;
}

PresenceVerdict evaluatePresence(const cv::Mat& frame, const PresenceOptions& options, PresenceTrace* trace) {
    PresenceVerdict v;
    if (frame.empty()) {
        v.code = kPresenceEmpty;
        return v;
    }
    cv::Mat grey = frame;
    if (frame.channels() > 1) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    v.roi = findNonWhiteRegion(grey, options.whiteLevel);
    cv::Mat view = v.roi.area() > 0 ? grey(v.roi) : grey;
    if (view.empty()) {
        view = grey;
        v.roi = whole;
    }
    if (trace) trace->viewSize = view.size();
    // A grid or tile below one pixel would leave nothing to measure (and a zero tile would divide by
    // zero): such settings measure no tiles and let the mean decide.
    const int grid = std::max(options.grid, 1);
    const int tile = options.tile;
    cv::Mat small;
    cv::resize(view, small, cv::Size(grid, grid), 0, 0, cv::INTER_AREA);
    cv::Mat S;
    small.convertTo(S, CV_32F);
    cv::Mat M(grid, grid, CV_8U, cv::Scalar(1));

    if (options.circleEnabled &&
        static_cast<double>(v.roi.area()) >= options.circleWholeFrac * static_cast<double>(whole.area())) {
        // A frame under four pixels a side has no quarter-size view to search (and OpenCV refuses
        // to resize to nothing).
        const cv::Size quarterSize(grey.cols / kQuarter, grey.rows / kQuarter);
        cv::Mat q;
        if (quarterSize.area() > 0) cv::resize(grey, q, quarterSize, 0, 0, cv::INTER_AREA);
        if (!q.empty()) {
            const RingCircle c = findRingCircle(q, options);
            if (trace) {
                trace->circleSearched = true;
                trace->circle = c;
            }
            const float R = kQuarter * c.r - static_cast<float>(options.insetPx);
            if (c.r > 0.f && R > 0.f) {
                cv::Mat disc = cv::Mat::zeros(grey.size(), CV_8U);
                cv::circle(disc, cv::Point(static_cast<int>(std::lroundf(kQuarter * c.x)),
                                           static_cast<int>(std::lroundf(kQuarter * c.y))),
                           static_cast<int>(std::lroundf(R)), cv::Scalar(1), -1, cv::LINE_8);
                cv::Mat discF;
                disc(v.roi).convertTo(discF, CV_32F);
                cv::Mat resized;
                cv::resize(discF, resized, cv::Size(grid, grid), 0, 0, cv::INTER_LINEAR);
                M = resized >= kDiscThreshold;
                M.setTo(1, M);
                v.circleUsed = true;
            }
        }
    }

    const int n = tile >= 1 ? grid / tile : 0;
    const double tileArea = static_cast<double>(tile) * tile;
    if (v.circleUsed) {
        std::vector<float> outside;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const cv::Rect t(j * tile, i * tile, tile, tile);
                cv::Mat outsideMask = M(t) == 0;
                if (cv::countNonZero(outsideMask) / tileArea >= options.tileCover) {
                    cv::Scalar mean, sd;
                    cv::meanStdDev(S(t), mean, sd, outsideMask);
                    outside.push_back(static_cast<float>(sd[0]));
                }
            }
        const float outsideP90 = percentile90(outside);
        if (trace) trace->outsideP90 = outsideP90;
        if (n < 1 || outsideP90 >= options.outsideMaxP90) {
            M.setTo(1);
            v.circleUsed = false;
        }
    }

    std::vector<float> textures;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const cv::Rect t(j * tile, i * tile, tile, tile);
            const cv::Mat mask = M(t);
            const int c = cv::countNonZero(mask);
            if (c / tileArea < options.tileCover) continue;
            float value = 0.f;
            if (c >= 2) {
                cv::Scalar mean, sd;
                cv::meanStdDev(S(t), mean, sd, mask);
                value = static_cast<float>(sd[0]);
            }
            textures.push_back(value);
        }
    v.tilesUsed = static_cast<int32_t>(textures.size());
    v.stdP90 = percentile90(textures);
    if (trace) trace->tiles = textures;
    v.discMean = static_cast<float>(cv::countNonZero(M) > 0 ? cv::mean(S, M)[0] : cv::mean(S)[0]);

    if (v.stdP90 >= options.minStdP90) v.code = kPresencePass;
    else if (v.discMean > options.discMeanMax) v.code = kPresenceOverexposed;
    else if (v.discMean < options.discMeanMin) v.code = kPresenceUnderexposed;
    else v.code = kPresenceEmpty;
    return v;
}

}  // namespace tarvel::pipeline
