#include "pipeline/presence_gate.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {

namespace {

constexpr int kVectorPixels = 16;         // pixels of a row the vector paths take at a time
constexpr int kGreyBandRows = 16;         // rows of the view turned grey at a time (20 KB at 1280)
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

// The vector paths sum blocks of 4 or 8 pixels: each of the four lanes sums four pixels of a row.
bool vectorBlock(int block) { return block == 4 || block == 8; }

// Block h of a vector's four lane sums, each block `lanes` lanes wide.
uint32_t laneBlock(const uint32_t* lane, int h, int lanes) {
    uint32_t s = 0;
    for (int l = h * lanes; l < (h + 1) * lanes; ++l) s += lane[l];
    return s;
}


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

// Columns [first, last) of a row.
struct Run {
    int first = 0, last = 0;
};

// The run of columns of a row of `cols` where `inside` holds, when it holds on columns nearer the
// centre `cx` and nowhere beyond (a distance from a centre under a limit): searched outwards from
// the column nearest the centre, so the floating-point test decides every column as it would alone.
template <class Inside>
Run runWhere(double cx, int cols, Inside inside) {
    if (cols <= 0) return {};
    int x = clampInt(std::lround(cx), 0, cols - 1);
    if (!inside(x)) {
        const int other = clampInt(x + (cx < x ? -1 : 1), 0, cols - 1);
        if (other == x || !inside(other)) return {};
        x = other;
    }
    // Each end: gallop outwards until a column fails, then bisect between it and the last that held.
    int hold = x, fail = x - 1;
    for (int step = 1; fail >= 0 && inside(fail); step *= 2) {
        hold = fail;
        fail = hold - 2 * step;
    }
    fail = std::max(fail, -1);
    while (hold - fail > 1) {
        const int m = fail + (hold - fail) / 2;
        (inside(m) ? hold : fail) = m;
    }
    const int first = hold;
    hold = x;
    fail = x + 1;
    for (int step = 1; fail < cols && inside(fail); step *= 2) {
        hold = fail;
        fail = hold + 2 * step;
    }
    fail = std::min(fail, cols);
    while (fail - hold > 1) {
        const int m = hold + (fail - hold) / 2;
        (inside(m) ? hold : fail) = m;
    }
    return {first, hold + 1};
}

// Sums of the blocks of a row, `block` pixels each.
void rowBlockSums(const uint8_t* row, int bx, int block, uint32_t* sum, uint32_t* sq) {
    int bj = 0;
#if CV_SIMD128
    if (vectorBlock(block)) {
        const int perVector = kVectorPixels / block, lanes = 4 / perVector;
        const cv::v_uint8x16 ones = cv::v_setall_u8(1);
        for (; bj + perVector <= bx; bj += perVector) {
            const cv::v_uint8x16 px = cv::v_load(row + bj * block);
            uint32_t s4[4], q4[4];
            cv::v_store(s4, cv::v_dotprod_expand(px, ones));
            cv::v_store(q4, cv::v_dotprod_expand(px, px));
            for (int h = 0; h < perVector; ++h) {
                sum[bj + h] = laneBlock(s4, h, lanes);
                sq[bj + h] = laneBlock(q4, h, lanes);
            }
        }
    }
#endif
    for (; bj < bx; ++bj) {
        uint32_t s = 0, q = 0;
        for (int t = 0; t < block; ++t) {
            const uint32_t g = row[bj * block + t];
            s += g;
            q += g * g;
        }
        sum[bj] = s;
        sq[bj] = q;
    }
}

// The part of the block [x0, x1) of a row that lies in `run`; `whole` is the block's own sums.
BlockSums runPart(const uint8_t* row, int x0, int x1, const Run& run, const BlockSums& whole) {
    const int a = std::max(x0, run.first), b = std::min(x1, run.last);
    if (a >= b) return {};
    if (a == x0 && b == x1) return whole;
    BlockSums part;
    for (int x = a; x < b; ++x) part.add(row[x]);
    return part;
}

enum Zone { kInside = 0, kOutside = 1, kAll = 2, kZones = 3 };

// Pairs of a grey row averaged, rounding half up.
void pairRow(const uint8_t* in, uint8_t* out, int n) {
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= n; x += 16) {
        cv::v_uint8x16 even, odd;
        cv::v_load_deinterleave(in + 2 * x, even, odd);
        cv::v_uint16x8 e0, e1, o0, o1;
        cv::v_expand(even, e0, e1);
        cv::v_expand(odd, o0, o1);
        cv::v_store(out + x, cv::v_rshr_pack<1>(e0 + o0, e1 + o1));
    }
#endif
    for (; x < n; ++x) out[x] = static_cast<uint8_t>((in[2 * x] + in[2 * x + 1] + 1) >> 1);
}

// Of every run of `factor` grey pixels of a row the first two averaged, rounding half up.
void pairsRow(const uint8_t* in, uint8_t* out, int n, int factor) {
    if (factor == 2) return pairRow(in, out, n);
    int x = 0;
#if CV_SIMD128
    if (factor == 4)
        for (; x + 16 <= n; x += 16) {
            cv::v_uint8x16 a, b, c, d;
            cv::v_load_deinterleave(in + 4 * x, a, b, c, d);
            cv::v_uint16x8 a0, a1, b0, b1;
            cv::v_expand(a, a0, a1);
            cv::v_expand(b, b0, b1);
            cv::v_store(out + x, cv::v_rshr_pack<1>(a0 + b0, a1 + b1));
        }
#endif
    for (; x < n; ++x) out[x] = static_cast<uint8_t>((in[factor * x] + in[factor * x + 1] + 1) >> 1);
}

// The grey frame shrunk by a whole factor: one row of every `factor` turned grey and, of each run
// of `factor` of its pixels, the first two averaged. A mark's texture survives sampling where an
// average over the whole run would smooth a 3 px module away, and the pair takes the edge off the
// sensor's noise; reading a single row of each band is what makes the view cheap, since the frame
// comes from memory.
cv::Mat shrunkGrey(const cv::Mat& frame, int factor) {
    cv::Mat grey;
    if (factor <= 1) {
        if (frame.channels() > 1) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        else grey = frame;
        return grey;
    }
    const int cols = frame.cols - frame.cols % factor, rows = frame.rows / factor;
    grey.create(rows, cols / factor, CV_8UC1);
    if (frame.channels() == 1) {
        for (int y = 0; y < rows; ++y) pairsRow(frame.ptr<uint8_t>(y * factor), grey.ptr<uint8_t>(y), grey.cols, factor);
        return grey;
    }
    // Bands of rows turned grey into a buffer that stays in the cache, without a grey copy of all
    // the rows read.
    cv::Mat bandGrey;
    for (int y0 = 0; y0 < rows; y0 += kGreyBandRows) {
        const int n = std::min(kGreyBandRows, rows - y0);
        const cv::Mat band(n, cols, frame.type(), const_cast<uint8_t*>(frame.ptr<uint8_t>(y0 * factor)), frame.step[0] * factor);
        cv::cvtColor(band, bandGrey, cv::COLOR_BGR2GRAY);
        for (int y = 0; y < n; ++y) pairsRow(bandGrey.ptr<uint8_t>(y), grey.ptr<uint8_t>(y0 + y), grey.cols, factor);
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

// The bounding box of the largest 8-connected component of a mask (empty for none), joining runs
// of set pixels row by row: the mask is mostly one region with a few holes, so there are a handful
// of runs where OpenCV labels every pixel. False when two components share the largest area.
bool largestComponent(const cv::Mat& mask, cv::Rect& box) {
    struct RunPart {
        int x0, x1, y;  // [x0, x1) of row y
        int parent;
    };
    std::vector<RunPart> runs;
    auto find = [&](int a) {
        while (runs[a].parent != a) a = runs[a].parent = runs[runs[a].parent].parent;
        return a;
    };
    size_t prevBegin = 0, prevEnd = 0;
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* row = mask.ptr<uint8_t>(y);
        const size_t begin = runs.size();
        size_t p = prevBegin;
        for (int x = 0; x < mask.cols;) {
            if (!row[x]) {
                ++x;
                continue;
            }
            const int x0 = x;
            while (x < mask.cols && row[x]) ++x;
            const int self = static_cast<int>(runs.size());
            runs.push_back({x0, x, y, self});
            // Runs of the row above touching [x0 - 1, x] (diagonals count).
            while (p < prevEnd && runs[p].x1 < x0) ++p;
            for (size_t q = p; q < prevEnd && runs[q].x0 <= x; ++q) {
                const int a = find(static_cast<int>(q)), b = find(self);
                if (a != b) runs[std::max(a, b)].parent = std::min(a, b);
            }
        }
        prevBegin = begin;
        prevEnd = runs.size();
    }
    if (runs.empty()) {
        box = {};
        return true;
    }
    struct Extent {
        int64_t area = 0;
        int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    };
    std::vector<Extent> ext(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        Extent& e = ext[find(static_cast<int>(i))];
        e.area += runs[i].x1 - runs[i].x0;
        e.x0 = std::min(e.x0, runs[i].x0);
        e.x1 = std::max(e.x1, runs[i].x1);
        e.y0 = std::min(e.y0, runs[i].y);
        e.y1 = std::max(e.y1, runs[i].y + 1);
    }
    const Extent* best = nullptr;
    bool tie = false;
    for (const Extent& e : ext) {
        if (e.area == 0) continue;
        if (!best || e.area > best->area) {
            best = &e;
            tie = false;
        } else if (e.area == best->area) {
            tie = true;
        }
    }
    if (tie) return false;
    box = {best->x0, best->y0, best->x1 - best->x0, best->y1 - best->y0};
    return true;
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
    cv::Rect box;
    if (!largestComponent(m, box)) {
        // Two components share the largest area: OpenCV's labelling order picks one, as it always did.
        cv::Mat labels, stats, centroids;
        const int n = cv::connectedComponentsWithStats(m, labels, stats, centroids, 8);
        if (n <= 1) return {};
        int best = 1;
        for (int i = 2; i < n; ++i)
            if (stats.at<int>(i, cv::CC_STAT_AREA) > stats.at<int>(best, cv::CC_STAT_AREA)) best = i;
        box = {stats.at<int>(best, cv::CC_STAT_LEFT), stats.at<int>(best, cv::CC_STAT_TOP),
               stats.at<int>(best, cv::CC_STAT_WIDTH), stats.at<int>(best, cv::CC_STAT_HEIGHT)};
    }
    if (box.width < kMinComponentSide || box.height < kMinComponentSide) return {};
    return box;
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
    // the grid. At 1280x720 and the default grid that is a factor of 4: a 320x180 view.
    const int grid = std::max(options.grid, 1);
    int factor = (std::max(frame.cols, frame.rows) + grid - 1) / grid;
    // A grid below the frame's shorter side leaves a view of one pixel across: nothing to measure.
    factor = std::max(1, std::min(factor, std::min(frame.cols, frame.rows)));
    const cv::Mat view = shrunkGrey(frame, factor);
    const cv::Rect viewWhole(0, 0, view.cols, view.rows);
    if (trace) trace->factor = factor;

    // One quarter-size copy of the view serves the region and the disc search (a sixteenth of a
    // 1280x720 frame: a ring of light still spans tens of pixels there, and the item's fine
    // texture, which would only feed the ring search false edges, is averaged away).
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
        if (vectorBlock(block)) {
            // Each lane sums four pixels of a row over the block's rows; a block is one or two lanes.
            const int perVector = kVectorPixels / block, lanes = 4 / perVector;
            const cv::v_uint8x16 ones = cv::v_setall_u8(1);
            for (int bi = 0; bi < by; ++bi, y += block) {
                int bj = 0;
                for (; bj + perVector <= bx; bj += perVector) {
                    cv::v_uint32x4 sum = cv::v_setzero_u32(), sq = cv::v_setzero_u32();
                    for (int r = 0; r < block; ++r) {
                        const cv::v_uint8x16 px = cv::v_load(V.ptr<uint8_t>(y + r) + bj * block);
                        sum = cv::v_dotprod_expand(px, ones, sum);
                        sq = cv::v_dotprod_expand(px, px, sq);
                    }
                    uint32_t s4[4], q4[4];
                    cv::v_store(s4, sum);
                    cv::v_store(q4, sq);
                    for (int h = 0; h < perVector; ++h) {
                        BlockSums& b = blocks[(static_cast<size_t>(bi) * bx + bj + h) * kZones + kAll];
                        b.n = block * block;
                        b.sum = laneBlock(s4, h, lanes);
                        b.sumSq = laneBlock(q4, h, lanes);
                    }
                }
                for (; bj < bx; ++bj) {  // the last blocks, fewer than a vector's
                    BlockSums& b = blocks[(static_cast<size_t>(bi) * bx + bj) * kZones + kAll];
                    for (int r = 0; r < block; ++r) {
                        const uint8_t* row = V.ptr<uint8_t>(y + r) + bj * block;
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
        // Per row the disc is one run of columns and its surroundings what lies beyond a wider run:
        // each block adds its whole sums, and only the few blocks a run's end cuts are summed pixel
        // by pixel.
        std::vector<uint32_t> segSum(static_cast<size_t>(bx)), segSq(static_cast<size_t>(bx));
        for (int y = 0; y < V.rows; ++y) {
            const uint8_t* row = V.ptr<uint8_t>(y);
            const int bi = y / block;
            const double dy2 = (y - dcy) * (y - dcy);
            const Run in = runWhere(dcx, V.cols, [&](int x) { return (x - dcx) * (x - dcx) + dy2 < rIn2; });
            Run near = runWhere(dcx, V.cols, [&](int x) { return (x - dcx) * (x - dcx) + dy2 <= rOut2; });
            if (in.first < in.last) near = near.first < near.last ? Run{std::min(near.first, in.first), std::max(near.last, in.last)} : in;
            rowBlockSums(row, bx, block, segSum.data(), segSq.data());
            BlockSums rowZone[kZones];
            for (int bj = 0; bj < bx; ++bj) {
                const int x0 = bj * block, x1 = x0 + block;
                BlockSums whole;
                whole.n = block;
                whole.sum = segSum[bj];
                whole.sumSq = segSq[bj];
                const BlockSums inside = runPart(row, x0, x1, in, whole);
                BlockSums outside = whole;
                const BlockSums nearPart = runPart(row, x0, x1, near, whole);
                outside.n -= nearPart.n;
                outside.sum -= nearPart.sum;
                outside.sumSq -= nearPart.sumSq;
                rowZone[kAll] += whole;
                rowZone[kInside] += inside;
                rowZone[kOutside] += outside;
                if (bi >= by) continue;
                BlockSums* b = &blocks[(static_cast<size_t>(bi) * bx + bj) * kZones];
                b[kAll] += whole;
                b[kInside] += inside;
                b[kOutside] += outside;
            }
            for (int x = bx * block; x < V.cols; ++x) {  // right of the last whole block
                const int g = row[x];
                rowZone[kAll].add(g);
                if (x >= in.first && x < in.last) rowZone[kInside].add(g);
                else if (x < near.first || x >= near.last) rowZone[kOutside].add(g);
            }
            for (int z = 0; z < kZones; ++z) total[z] += rowZone[z];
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
