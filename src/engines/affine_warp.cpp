// The crop's affine warp with OpenCV's own arithmetic: the inverse map in 10-bit fixed point, 32
// sub-pixel steps a side, 15-bit integer kernel tables (with OpenCV's rounding and its correction
// of each table's sum), a replicated border. The pixels are those of cv::warpAffine; the speed
// comes from handling three channels of a tap row in one SSSE3 multiply-add and from skipping the
// block-wise map buffers. A one-time comparison with cv::warpAffine guards against an OpenCV that
// computes otherwise: then OpenCV does the work.

#include "engines/affine_warp.h"

#include "core/log.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARVEL_WARP_X86 1
#endif

namespace tarvel::localizer {

namespace {

constexpr int kTabBits = 5;  // sub-pixel steps of a map coordinate
constexpr int kTabSize = 1 << kTabBits;
constexpr int kTabEntries = kTabSize * kTabSize;
constexpr int kMapBits = 10;  // fixed-point bits of the inverse map
constexpr int kMapScale = 1 << kMapBits;
constexpr int kMapRound = kMapScale / kTabSize / 2;
constexpr int kCoefBits = 15;
constexpr int kCoefScale = 1 << kCoefBits;
constexpr int kCoefRound = 1 << (kCoefBits - 1);
constexpr float kCubicA = -0.75f;
constexpr double kFarAway = 16000;  // source positions beyond this may overflow the fixed-point map

int roundToInt(double v) {
#ifdef TARVEL_WARP_X86
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return static_cast<int>(std::lrint(v));
#endif
}

int roundToInt(float v) {
#ifdef TARVEL_WARP_X86
    return _mm_cvtss_si32(_mm_set_ss(v));
#else
    return static_cast<int>(std::lrintf(v));
#endif
}

int16_t toShort(int v) {
    return static_cast<int16_t>(std::clamp<int>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}

uint8_t toByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void cubicCoeffs(float x, float* c) {
    const float A = kCubicA;
    c[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
    c[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
    c[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// Integer kernels for every sub-pixel offset, k x k taps each, built as OpenCV builds its own: the
// product of the 1-D weights rounded to 15 bits, and a sum that misses 1.0 made good on one of the
// taps of the k/2..k/2+1 square (as OpenCV indexes it, past the 2x2 kernel's own four taps, into
// the next kernel, which is still zero then).
struct KernelTable {
    int k = 0;
    std::vector<int16_t> w;  // (kTabEntries + 1) * k * k: one spare kernel for that look past the end

    explicit KernelTable(int taps) : k(taps), w(static_cast<size_t>(kTabEntries + 1) * taps * taps, 0) {
        std::vector<float> oneD(static_cast<size_t>(kTabSize) * k);
        const float scale = 1.f / kTabSize;
        for (int i = 0; i < kTabSize; ++i) {
            float* c = oneD.data() + static_cast<size_t>(i) * k;
            const float x = i * scale;
            if (k == 2) {
                c[0] = 1.f - x;
                c[1] = x;
            } else {
                cubicCoeffs(x, c);
            }
        }
        const int kk = k * k;
        for (int i = 0; i < kTabSize; ++i)
            for (int j = 0; j < kTabSize; ++j) {
                int16_t* t = w.data() + static_cast<size_t>(i * kTabSize + j) * kk;
                int sum = 0;
                for (int a = 0; a < k; ++a) {
                    const float vy = oneD[static_cast<size_t>(i * k + a)];
                    for (int b = 0; b < k; ++b) {
                        const float v = vy * oneD[static_cast<size_t>(j * k + b)];
                        t[a * k + b] = toShort(roundToInt(v * kCoefScale));
                        sum += t[a * k + b];
                    }
                }
                if (sum == kCoefScale) continue;
                const int diff = sum - kCoefScale;
                const int h = k / 2;
                int maxA = h, maxB = h, minA = h, minB = h;
                for (int a = h; a < h + 2; ++a)
                    for (int b = h; b < h + 2; ++b) {
                        if (t[a * k + b] < t[minA * k + minB]) {
                            minA = a;
                            minB = b;
                        } else if (t[a * k + b] > t[maxA * k + maxB]) {
                            maxA = a;
                            maxB = b;
                        }
                    }
                if (diff < 0) t[maxA * k + maxB] = static_cast<int16_t>(t[maxA * k + maxB] - diff);
                else t[minA * k + minB] = static_cast<int16_t>(t[minA * k + minB] - diff);
            }
    }
};

const KernelTable& linearTable() {
    static const KernelTable t(2);
    return t;
}

const KernelTable& cubicTable() {
    static const KernelTable t(4);
    return t;
}

// The inverse map in OpenCV's fixed point: source position of output column x in row y is
// (row(y).x + col[x].x) >> 5 in 1/32 pixels.
struct FixedMap {
    std::vector<int> adx, ady;  // per output column
    double m[6];

    FixedMap(const cv::Matx23d& t, int width) : adx(static_cast<size_t>(width)), ady(static_cast<size_t>(width)) {
        for (int i = 0; i < 6; ++i) m[i] = t.val[i];
        double d = m[0] * m[4] - m[1] * m[3];
        d = d != 0 ? 1. / d : 0;
        const double a11 = m[4] * d, a22 = m[0] * d;
        m[0] = a11;
        m[1] *= -d;
        m[3] *= -d;
        m[4] = a22;
        const double b1 = -m[0] * m[2] - m[1] * m[5];
        const double b2 = -m[3] * m[2] - m[4] * m[5];
        m[2] = b1;
        m[5] = b2;
        for (int x = 0; x < width; ++x) {
            adx[static_cast<size_t>(x)] = roundToInt(m[0] * x * kMapScale);
            ady[static_cast<size_t>(x)] = roundToInt(m[3] * x * kMapScale);
        }
    }

    // Row start of the map, rounding offset included.
    void row(int y, int& x0, int& y0) const {
        x0 = roundToInt((m[1] * y + m[2]) * kMapScale) + kMapRound;
        y0 = roundToInt((m[4] * y + m[5]) * kMapScale) + kMapRound;
    }

    // Integer source pixel and kernel index of output (x, y), from the row start.
    void at(int x0, int y0, int x, int& sx, int& sy, int& tab) const {
        // Two's complement wrap, as OpenCV's vector adds give it.
        const int X = static_cast<int>(static_cast<uint32_t>(x0) + static_cast<uint32_t>(adx[static_cast<size_t>(x)])) >>
                      (kMapBits - kTabBits);
        const int Y = static_cast<int>(static_cast<uint32_t>(y0) + static_cast<uint32_t>(ady[static_cast<size_t>(x)])) >>
                      (kMapBits - kTabBits);
        sx = toShort(X >> kTabBits);
        sy = toShort(Y >> kTabBits);
        tab = (Y & (kTabSize - 1)) * kTabSize + (X & (kTabSize - 1));
    }
};

// One output pixel, any channel count, any position: the border replicated tap by tap.
template <int K>
void pixelScalar(const cv::Mat& src, int cn, int sx, int sy, const int16_t* w, uint8_t* out) {
    const int lo = K == 4 ? -1 : 0;
    int xs[K], ys[K];
    for (int i = 0; i < K; ++i) {
        xs[i] = std::clamp(sx + lo + i, 0, src.cols - 1) * cn;
        ys[i] = std::clamp(sy + lo + i, 0, src.rows - 1);
    }
    for (int c = 0; c < cn; ++c) {
        int sum = 0;
        for (int a = 0; a < K; ++a) {
            const uint8_t* row = src.ptr<uint8_t>(ys[a]) + c;
            for (int b = 0; b < K; ++b) sum += row[xs[b]] * w[a * K + b];
        }
        out[c] = toByte((sum + kCoefRound) >> kCoefBits);
    }
}

#ifdef TARVEL_WARP_X86
bool haveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Three-channel pixels whose taps lie inside the image, one tap row per pair of multiply-adds:
// bytes B0 G0 R0 B1 G1 R1 ... rearranged to (B0 B1)(G0 G1)(R0 R1)(0 0) against (w0 w1) x 4.
__attribute__((target("ssse3"))) inline void store3(uint8_t* out, __m128i acc) {
    acc = _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(kCoefRound)), kCoefBits);
    const __m128i words = _mm_packs_epi32(acc, acc);
    const __m128i b = _mm_packus_epi16(words, words);
    const uint32_t v = static_cast<uint32_t>(_mm_cvtsi128_si32(b));
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
}

__attribute__((target("ssse3"))) inline __m128i pairs01() {
    return _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
}

__attribute__((target("ssse3"))) inline __m128i pairs23() {
    return _mm_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
}

// The source and the map as plain values: the byte stores of a row may alias anything, and the
// compiler would otherwise reload every member after each of them.
struct RowArgs {
    const uint8_t* data;
    size_t step;
    int cols, rows;
    const int* adx;
    const int* ady;
    const int16_t* tab;
};

RowArgs rowArgs(const cv::Mat& src, const FixedMap& map, const KernelTable& tab) {
    return {src.data, src.step, src.cols, src.rows, map.adx.data(), map.ady.data(), tab.w.data()};
}

inline void mapAt(int x0, int y0, int adx, int ady, int& sx, int& sy, int& t) {
    // Two's complement wrap, as OpenCV's vector adds give it.
    const int X = static_cast<int>(static_cast<uint32_t>(x0) + static_cast<uint32_t>(adx)) >> (kMapBits - kTabBits);
    const int Y = static_cast<int>(static_cast<uint32_t>(y0) + static_cast<uint32_t>(ady)) >> (kMapBits - kTabBits);
    sx = toShort(X >> kTabBits);
    sy = toShort(Y >> kTabBits);
    t = (Y & (kTabSize - 1)) * kTabSize + (X & (kTabSize - 1));
}

__attribute__((target("ssse3"))) void rowCubic3(const cv::Mat& src, const FixedMap& map, const KernelTable& tab, int y,
                                                 int width, uint8_t* out) {
    int x0, y0;
    map.row(y, x0, y0);
    const RowArgs r = rowArgs(src, map, tab);
    const __m128i m01 = pairs01(), m23 = pairs23();
    for (int x = 0; x < width; ++x, out += 3) {
        int sx, sy, t;
        mapAt(x0, y0, r.adx[x], r.ady[x], sx, sy, t);
        const int16_t* w = r.tab + static_cast<size_t>(t) * 16;
        // Taps sx-1 .. sx+2, read as 16 bytes: two more pixels must exist to the right.
        if (sx < 1 || sx > r.cols - 5 || sy < 1 || sy > r.rows - 3) {
            pixelScalar<4>(src, 3, sx, sy, w, out);
            continue;
        }
        const uint8_t* p = r.data + static_cast<size_t>(sy - 1) * r.step + static_cast<size_t>(sx - 1) * 3;
        const __m128i wa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
        const __m128i wb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8));
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i acc = _mm_madd_epi16(_mm_shuffle_epi8(v, m01), _mm_shuffle_epi32(wa, 0x00));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m23), _mm_shuffle_epi32(wa, 0x55)));
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + r.step));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m01), _mm_shuffle_epi32(wa, 0xAA)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m23), _mm_shuffle_epi32(wa, 0xFF)));
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * r.step));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m01), _mm_shuffle_epi32(wb, 0x00)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m23), _mm_shuffle_epi32(wb, 0x55)));
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * r.step));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m01), _mm_shuffle_epi32(wb, 0xAA)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(v, m23), _mm_shuffle_epi32(wb, 0xFF)));
        store3(out, acc);
    }
}

__attribute__((target("ssse3"))) void rowLinear3(const cv::Mat& src, const FixedMap& map, const KernelTable& tab, int y,
                                                  int width, uint8_t* out) {
    int x0, y0;
    map.row(y, x0, y0);
    const RowArgs r = rowArgs(src, map, tab);
    const __m128i m01 = pairs01();
    for (int x = 0; x < width; ++x, out += 3) {
        int sx, sy, t;
        mapAt(x0, y0, r.adx[x], r.ady[x], sx, sy, t);
        const int16_t* w = r.tab + static_cast<size_t>(t) * 4;
        // Taps sx, sx+1, read as 8 bytes: one more pixel must exist to the right.
        if (sx < 0 || sx > r.cols - 3 || sy < 0 || sy > r.rows - 2) {
            pixelScalar<2>(src, 3, sx, sy, w, out);
            continue;
        }
        const uint8_t* p = r.data + static_cast<size_t>(sy) * r.step + static_cast<size_t>(sx) * 3;
        const __m128i wv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
        __m128i acc = _mm_madd_epi16(_mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), m01),
                                     _mm_shuffle_epi32(wv, 0x00));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r.step)), m01),
                                                _mm_shuffle_epi32(wv, 0x55)));
        store3(out, acc);
    }
}
#endif

template <int K>
void rowScalar(const cv::Mat& src, const FixedMap& map, const KernelTable& tab, int y, int width, uint8_t* out) {
    int x0, y0;
    map.row(y, x0, y0);
    const int cn = src.channels();
    for (int x = 0; x < width; ++x, out += cn) {
        int sx, sy, t;
        map.at(x0, y0, x, sx, sy, t);
        pixelScalar<K>(src, cn, sx, sy, tab.w.data() + static_cast<size_t>(t) * K * K, out);
    }
}

void warpOwn(const cv::Mat& src, cv::Mat& dst, const cv::Matx23d& transform, cv::Size size, int interpolation,
             bool simd) {
    const bool cubic = interpolation == cv::INTER_CUBIC;
    const KernelTable& tab = cubic ? cubicTable() : linearTable();
    const FixedMap map(transform, size.width);
    dst.create(size, src.type());
    const bool three = src.channels() == 3;
    for (int y = 0; y < size.height; ++y) {
        uint8_t* out = dst.ptr<uint8_t>(y);
#ifdef TARVEL_WARP_X86
        if (simd && three) {
            if (cubic) rowCubic3(src, map, tab, y, size.width, out);
            else rowLinear3(src, map, tab, y, size.width, out);
            continue;
        }
#else
        (void)simd;
        (void)three;
#endif
        if (cubic) rowScalar<4>(src, map, tab, y, size.width, out);
        else rowScalar<2>(src, map, tab, y, size.width, out);
    }
}

bool handled(const cv::Mat& src, cv::Size size, int interpolation) {
    return src.depth() == CV_8U && (src.channels() == 1 || src.channels() == 3) && !src.empty() &&
           size.width > 0 && size.height > 0 && (interpolation == cv::INTER_LINEAR || interpolation == cv::INTER_CUBIC) &&
           src.cols < std::numeric_limits<int16_t>::max() && src.rows < std::numeric_limits<int16_t>::max();
}

// Whether our pixels are OpenCV's on a textured image, under turns, shrinks and enlargements that
// cover every sub-pixel offset and every border, for both kernels, one and three channels.
bool agreesWithOpenCv(bool simd) {
    cv::Mat img(61, 67, CV_8UC3);
    cv::RNG rng(20261217);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::Mat grey;
    cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY);
    const double turns[] = {0.37, -2.6};
    const double scales[] = {0.61, 1.0, 2.9};
    for (double a : turns)
        for (double s : scales)
            for (int interpolation : {cv::INTER_LINEAR, cv::INTER_CUBIC})
                for (const cv::Mat* m : {&img, &grey}) {
                    const cv::Matx23d t(s * std::cos(a), s * std::sin(a), 13.3 - 7 * s, -s * std::sin(a),
                                        s * std::cos(a), -5.7 + 3 * s);
                    const cv::Size size(83, 77);
                    cv::Mat ours, theirs;
                    warpOwn(*m, ours, t, size, interpolation, simd);
                    cv::warpAffine(*m, theirs, cv::Mat(t), size, interpolation, cv::BORDER_REPLICATE);
                    if (cv::norm(ours, theirs, cv::NORM_INF) != 0.0) return false;
                }
    return true;
}

bool ownWarpAgrees() {
    static const bool agrees = [] {
        bool simd = false;
#ifdef TARVEL_WARP_X86
        simd = haveSsse3();
#endif
        const bool ok = agreesWithOpenCv(simd);
        if (!ok) logf("[aligned] this OpenCV warps otherwise than expected: the crop uses cv::warpAffine\n");
        return ok;
    }();
    return agrees;
}

}  // namespace

void warpAffineReplicate(const cv::Mat& src, cv::Mat& dst, const cv::Matx23d& transform, cv::Size size,
                         int interpolation) {
    if (!handled(src, size, interpolation) || !ownWarpAgrees()) {
        cv::warpAffine(src, dst, cv::Mat(transform), size, interpolation, cv::BORDER_REPLICATE);
        return;
    }
    bool simd = false;
#ifdef TARVEL_WARP_X86
    simd = haveSsse3();
#endif
    if (dst.data == src.data) dst = cv::Mat();  // never write over the source
    warpOwn(src, dst, transform, size, interpolation, simd);
}

bool affineWarpIsOwn() { return ownWarpAgrees(); }

cv::Rect affineWarpFootprint(cv::Size srcSize, const cv::Matx23d& transform, cv::Size size, int interpolation) {
    if (srcSize.width <= 0 || srcSize.height <= 0 || size.width <= 0 || size.height <= 0) return {};
    const cv::Rect whole(0, 0, srcSize.width, srcSize.height);
    // Far outside any image the fixed-point map wraps; then the whole source is the answer.
    for (double v : transform.val)
        if (!std::isfinite(v)) return whole;
    cv::Matx23d inv;
    cv::invertAffineTransform(transform, inv);
    for (int cy : {0, size.height - 1})
        for (int cx : {0, size.width - 1}) {
            const double sx = inv(0, 0) * cx + inv(0, 1) * cy + inv(0, 2), sy = inv(1, 0) * cx + inv(1, 1) * cy + inv(1, 2);
            if (!(std::fabs(sx) < kFarAway) || !(std::fabs(sy) < kFarAway)) return whole;
        }
    const FixedMap map(transform, size.width);
    // The map is monotonic along a row, so a row's extremes sit at its two ends.
    int minX = std::numeric_limits<int>::max(), maxX = std::numeric_limits<int>::min();
    int minY = minX, maxY = maxX;
    for (int y = 0; y < size.height; ++y) {
        int x0, y0;
        map.row(y, x0, y0);
        for (int x : {0, size.width - 1}) {
            int sx, sy, t;
            map.at(x0, y0, x, sx, sy, t);
            minX = std::min(minX, sx);
            maxX = std::max(maxX, sx);
            minY = std::min(minY, sy);
            maxY = std::max(maxY, sy);
        }
    }
    const int lo = interpolation == cv::INTER_CUBIC ? -1 : 0;
    const int hi = interpolation == cv::INTER_CUBIC ? 2 : 1;
    // A tap outside the image reads its nearest edge pixel.
    const int x0 = std::clamp(minX + lo, 0, srcSize.width - 1), x1 = std::clamp(maxX + hi, 0, srcSize.width - 1);
    const int y0 = std::clamp(minY + lo, 0, srcSize.height - 1), y1 = std::clamp(maxY + hi, 0, srcSize.height - 1);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

}  // namespace tarvel::localizer
