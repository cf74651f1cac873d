#include "pipeline/presence_gate.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {

namespace {

constexpr int kVectorBlock = 8;           // block side of the vector path: 16 pixels are two blocks
constexpr int kQuarter = 4;               // the region search runs at a quarter of its image's size
constexpr int kMinRegionImageSide = 8;    // smaller images are taken whole
constexpr int kMinComponentSide = 8;      // quarter-size pixels
constexpr int kMinCircleImageSide = 16;
constexpr int kMedianKernel = 3;  // the search image is already an average of 64 pixels or more
constexpr double kCircleMinDistFrac = 0.25;
constexpr int kRingSamples = 64;
constexpr double kRingOuter = 1.15;
constexpr double kRingInner = 0.85;
constexpr int kCirclesTested = 5;
constexpr float kPercentile = 0.9f;

int clampInt(long v, int lo, int hi) { return static_cast<int>(std::min<long>(std::max<long>(v, lo), hi)); }


// Pixel counts and grey sums of one block of the view, split by where the pixels lie against the
// disc: inside (measured when the disc is used), outside (its surroundings) and all of them.
struct BlockSums {
    int64_t n = 0, sum = 0, sumSq = 0;
    void add(int g) {
        ++n;
        sum += g;
        sumSq += g * g;
    }
    BlockSums& operator+=(const BlockSums& o) {
        n += o.n;
        sum += o.sum;
        sumSq += o.sumSq;
        return *this;
    }
    double mean() const { return n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0; }
    float deviation() const {
        if (n < 2) return 0.f;
        const double m = mean();
        return static_cast<float>(std::sqrt(std::max(0.0, static_cast<double>(sumSq) / static_cast<double>(n) - m * m)));
    }
};

enum Zone { kInside = 0, kOutside = 1, kAll = 2, kZones = 3 };

// The grey frame shrunk by a whole factor: one row of every `factor` turned grey, its columns
// averaged in runs of `factor`. Reading a single row of each band halves what the gate reads of a
// 1280x720 frame, and the marks' texture survives it as well as a square average.
cv::Mat shrunkGrey(const cv::Mat& frame, int factor) {
    cv::Mat grey;
    if (factor <= 1) {
        if (frame.channels() > 1) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        else grey = frame;
        return grey;
    }
    const int cols = frame.cols - frame.cols % factor, rows = frame.rows / factor;
    const cv::Mat band(rows, cols, frame.type(), const_cast<uint8_t*>(frame.ptr<uint8_t>(0)), frame.step[0] * factor);
    cv::Mat rowsGrey;
    if (band.channels() > 1) cv::cvtColor(band, rowsGrey, cv::COLOR_BGR2GRAY);
    else rowsGrey = band;
    grey.create(rows, cols / factor, CV_8UC1);
    const int half = factor / 2;
    for (int y = 0; y < rows; ++y) {
        const uint8_t* in = rowsGrey.ptr<uint8_t>(y);
        uint8_t* out = grey.ptr<uint8_t>(y);
        if (factor == 2) {  // the default view of 1280x720: pairs, without a division per pixel
            int x = 0;
#if CV_SIMD128
            for (; x + 16 <= grey.cols; x += 16) {
                cv::v_uint8x16 even, odd;
                cv::v_load_deinterleave(in + 2 * x, even, odd);
                cv::v_uint16x8 e0, e1, o0, o1;
                cv::v_expand(even, e0, e1);
                cv::v_expand(odd, o0, o1);
                cv::v_store(out + x, cv::v_rshr_pack<1>(e0 + o0, e1 + o1));
            }
#endif
            for (; x < grey.cols; ++x) out[x] = static_cast<uint8_t>((in[2 * x] + in[2 * x + 1] + 1) >> 1);
            continue;
        }
        for (int x = 0; x < grey.cols; ++x) {
            int sum = half;
            for (int t = 0; t < factor; ++t) sum += in[x * factor + t];
            out[x] = static_cast<uint8_t>(sum / factor);
        }
    }
    return grey;
}

// A quarter-size copy of a grey image by two halvings (OpenCV's fast path of area averaging), its
// edge cut to whole multiples of four.
cv::Mat quarterOf(const cv::Mat& grey) {
    const cv::Mat fours = grey(cv::Rect(0, 0, grey.cols - grey.cols % kQuarter, grey.rows - grey.rows % kQuarter));
    if (fours.cols <= 0 || fours.rows <= 0) return {};
    cv::Mat half, q;
    cv::resize(fours, half, cv::Size(fours.cols / 2, fours.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(half, q, cv::Size(half.cols / 2, half.rows / 2), 0, 0, cv::INTER_AREA);
    return q;
}

// The largest component darker than whiteLevel in the quarter-size image, in its pixels, or an
// empty rectangle for "the whole image".
cv::Rect nonWhiteInQuarter(const cv::Mat& q, int whiteLevel) {
    if (q.empty()) return {};
    // Nothing white, or nothing but white: the whole image either way, without the labelling.
    double lo = 0, hi = 0;
    cv::minMaxLoc(q, &lo, &hi);
    if (hi < whiteLevel || lo >= whiteLevel) return {};
    cv::Mat m = q < whiteLevel;
    cv::morphologyEx(m, m, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
    if (n <= 1) return {};
    int best = 1;
    for (int i = 2; i < n; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = i;
    const int w = stats.at<int>(best, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(best, cv::CC_STAT_HEIGHT);
    if (w < kMinComponentSide || h < kMinComponentSide) return {};
    return {stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP), w, h};
}

// The largest value of the tiles that enough pixels of `zone` cover: each tile is k x k blocks.
float mostTextured(const std::vector<BlockSums>& blocks, int bx, int by, int k, Zone zone, double tileArea, float cover,
                   std::vector<float>* values) {
    float best = 0.f;
    for (int i = 0; i + k <= by; ++i)
        for (int j = 0; j + k <= bx; ++j) {
            BlockSums t;
            for (int a = 0; a < k; ++a)
                for (int b = 0; b < k; ++b) t += blocks[(static_cast<size_t>(i + a) * bx + (j + b)) * kZones + zone];
            if (static_cast<double>(t.n) / tileArea < cover) continue;
            const float v = t.deviation();
            if (values) values->push_back(v);
            best = std::max(best, v);
        }
    return best;
}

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
    const cv::Rect r = nonWhiteInQuarter(quarterOf(grey), whiteLevel);
    if (r.area() <= 0) return whole;
    return cv::Rect(r.x * kQuarter, r.y * kQuarter, r.width * kQuarter, r.height * kQuarter) & whole;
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
    const cv::Rect whole(0, 0, frame.cols, frame.rows);
    // The view: the frame shrunk by the smallest whole factor that brings its longer side within
    // the grid. At 1280x720 that is a half-size view, where a 3 px module still spans 1.5 pixels.
    const int grid = std::max(options.grid, 1);
    int factor = (std::max(frame.cols, frame.rows) + grid - 1) / grid;
    // A grid below the frame's shorter side leaves a view of one pixel across: nothing to measure.
    factor = std::max(1, std::min(factor, std::min(frame.cols, frame.rows)));
    const cv::Mat view = shrunkGrey(frame, factor);
    const cv::Rect viewWhole(0, 0, view.cols, view.rows);
    if (trace) trace->factor = factor;

    // One quarter-size copy of the view serves the region and the disc search (an eighth of a
    // 1280x720 frame: a ring of light spans tens of pixels there).
    const bool regionSearch = view.cols >= kMinRegionImageSide && view.rows >= kMinRegionImageSide;
    const cv::Mat q = regionSearch ? quarterOf(view) : cv::Mat();
    cv::Rect roiView = viewWhole;
    if (const cv::Rect r = nonWhiteInQuarter(q, options.whiteLevel); r.area() > 0)
        roiView = cv::Rect(r.x * kQuarter, r.y * kQuarter, r.width * kQuarter, r.height * kQuarter) & viewWhole;
    if (roiView.area() <= 0) roiView = viewWhole;
    v.roi = cv::Rect(roiView.x * factor, roiView.y * factor, roiView.width * factor, roiView.height * factor) & whole;
    if (roiView == viewWhole) v.roi = whole;
    const cv::Mat V = view(roiView);
    if (trace) trace->viewSize = V.size();

    bool haveDisc = false;
    double dcx = 0, dcy = 0, rIn2 = 0, rOut2 = 0;  // view pixels, relative to V
    if (options.circleEnabled && !q.empty() &&
        static_cast<double>(v.roi.area()) >= options.circleWholeFrac * static_cast<double>(whole.area())) {
        const RingCircle c = findRingCircle(q, options);
        const double scale = static_cast<double>(kQuarter) * factor;  // frame pixels per search pixel
        if (trace) {
            trace->circleSearched = true;
            trace->circle = c.r > 0.f ? RingCircle{static_cast<float>(c.x * scale), static_cast<float>(c.y * scale),
                                                   static_cast<float>(c.r * scale)}
                                      : c;
        }
        // Inset by the setting and by one search pixel, which is how far off the ring may be found.
        const double rIn = (c.r * scale - options.insetPx - scale) / factor;
        const double rOut = (c.r * scale + options.insetPx + scale) / factor;
        if (c.r > 0.f && rIn > 0.0) {
            haveDisc = true;
            dcx = (c.x + 0.5) * scale / factor - 0.5 - roiView.x;
            dcy = (c.y + 0.5) * scale / factor - 0.5 - roiView.y;
            rIn2 = rIn * rIn;
            rOut2 = rOut * rOut;
        }
    }

    // Block sums of the view; a tile is k x k blocks, so tiles of an even side overlap by half.
    const int tile = options.tile;
    const int block = tile >= 2 && tile % 2 == 0 ? tile / 2 : std::max(tile, 1);
    const int k = tile >= 2 && tile % 2 == 0 ? 2 : 1;
    const int bx = tile >= 1 ? V.cols / block : 0, by = tile >= 1 ? V.rows / block : 0;
    std::vector<BlockSums> blocks(static_cast<size_t>(bx) * by * kZones);
    BlockSums total[kZones];
    if (!haveDisc) {
        // Every pixel counts: plain sums, block by block.
        int y = 0;
#if CV_SIMD128
        if (block == kVectorBlock) {
            // Sixteen pixels of a row are two blocks; each lane sums four of them over the block's rows.
            const cv::v_uint8x16 ones = cv::v_setall_u8(1);
            for (int bi = 0; bi < by; ++bi, y += block) {
                for (int bj = 0; bj + 1 < bx; bj += 2) {
                    cv::v_uint32x4 sum = cv::v_setzero_u32(), sq = cv::v_setzero_u32();
                    for (int r = 0; r < block; ++r) {
                        const cv::v_uint8x16 px = cv::v_load(V.ptr<uint8_t>(y + r) + bj * block);
                        sum = cv::v_dotprod_expand(px, ones, sum);
                        sq = cv::v_dotprod_expand(px, px, sq);
                    }
                    uint32_t s4[4], q4[4];
                    cv::v_store(s4, sum);
                    cv::v_store(q4, sq);
                    for (int h = 0; h < 2; ++h) {
                        BlockSums& b = blocks[(static_cast<size_t>(bi) * bx + bj + h) * kZones + kAll];
                        b.n = block * block;
                        b.sum = s4[2 * h] + s4[2 * h + 1];
                        b.sumSq = q4[2 * h] + q4[2 * h + 1];
                    }
                }
                if (bx % 2 == 1) {  // the last block of an odd count
                    BlockSums& b = blocks[(static_cast<size_t>(bi) * bx + bx - 1) * kZones + kAll];
                    for (int r = 0; r < block; ++r) {
                        const uint8_t* row = V.ptr<uint8_t>(y + r) + (bx - 1) * block;
                        for (int t = 0; t < block; ++t) b.add(row[t]);
                    }
                }
                // Pixels right of the last whole block.
                for (int r = 0; r < block; ++r) {
                    const uint8_t* row = V.ptr<uint8_t>(y + r);
                    for (int x = bx * block; x < V.cols; ++x) total[kAll].add(row[x]);
                }
            }
            for (const BlockSums* b = blocks.data(); b < blocks.data() + blocks.size(); b += kZones) total[kAll] += b[kAll];
        }
#endif
        for (; y < V.rows; ++y) {
            const uint8_t* row = V.ptr<uint8_t>(y);
            const int bi = y / block;
            int64_t rowSum = 0, rowSq = 0;
            int x = 0;
            for (int bj = 0; bj < bx; ++bj, x += block) {
                uint32_t sum = 0, sq = 0;
                for (int t = 0; t < block; ++t) {
                    const uint32_t g = row[x + t];
                    sum += g;
                    sq += g * g;
                }
                rowSum += sum;
                rowSq += sq;
                if (bi < by) {
                    BlockSums& b = blocks[(static_cast<size_t>(bi) * bx + bj) * kZones + kAll];
                    b.n += block;
                    b.sum += sum;
                    b.sumSq += sq;
                }
            }
            for (; x < V.cols; ++x) {
                const int64_t g = row[x];
                rowSum += g;
                rowSq += g * g;
            }
            total[kAll].n += V.cols;
            total[kAll].sum += rowSum;
            total[kAll].sumSq += rowSq;
        }
    } else {
        for (int y = 0; y < V.rows; ++y) {
            const uint8_t* row = V.ptr<uint8_t>(y);
            const int bi = y / block;
            const double dy2 = (y - dcy) * (y - dcy);
            for (int x = 0; x < V.cols; ++x) {
                const int g = row[x];
                const double d2 = (x - dcx) * (x - dcx) + dy2;
                const Zone zone = d2 < rIn2 ? kInside : d2 > rOut2 ? kOutside : kAll;
                total[kAll].add(g);
                if (zone != kAll) total[zone].add(g);
                const int bj = x / block;
                if (bi >= by || bj >= bx) continue;
                BlockSums* b = &blocks[(static_cast<size_t>(bi) * bx + bj) * kZones];
                b[kAll].add(g);
                if (zone != kAll) b[zone].add(g);
            }
        }
    }
    const double tileArea = static_cast<double>(block) * block * k * k;

    Zone measured = kAll;
    if (haveDisc) {
        // The disc alone, unless something outside it is textured: then the item is not in the disc.
        std::vector<float> outside;
        const float outsideTop = mostTextured(blocks, bx, by, k, kOutside, tileArea, options.tileCover, &outside);
        if (trace) trace->outsideP90 = outsideTop;
        if (!outside.empty() && outsideTop < options.outsideMaxP90 && total[kInside].n > 0) {
            measured = kInside;
            v.circleUsed = true;
        }
    }
    std::vector<float> textures;
    v.stdP90 = mostTextured(blocks, bx, by, k, measured, tileArea, options.tileCover, &textures);
    v.tilesUsed = static_cast<int32_t>(textures.size());
    if (trace) trace->tiles = std::move(textures);
    v.discMean = static_cast<float>(total[measured].mean());

    if (v.stdP90 >= options.minStdP90) v.code = kPresencePass;
    else if (v.discMean > options.discMeanMax) v.code = kPresenceOverexposed;
    else if (v.discMean < options.discMeanMin) v.code = kPresenceUnderexposed;
    else v.code = kPresenceEmpty;
    return v;
}

}  // namespace tarvel::pipeline
