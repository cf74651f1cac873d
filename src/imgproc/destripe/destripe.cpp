#include "imgproc/destripe/destripe.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvel::imgproc {
namespace {

constexpr int kDftSize = 4096;     // transform length; longer profiles are clipped to it
constexpr int kMinProfile = 64;    // shorter profiles carry no usable spectrum
constexpr int kMinFrameRows = 64;
constexpr double kSnrEps = 1e-12;
constexpr double kTrendFloor = 1.0;  // grey level below which a trend is too dark to divide by
constexpr float kGainMin = 0.5f;
constexpr float kGainMax = 2.0f;
constexpr double kMinFreq = 0.015625;  // harmonics slower than 1/64 cycles per row are trend
constexpr double kMaxFreq = 0.49;      // and faster than this alias with the row sampling

bool frameUsable(const cv::Mat& img) {
    return img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3);
}

// One 16-bit sample per pixel, 4 x grey for one channel and B + 2G + R for three, so that
// both scale alike.
inline uint16_t pixelSample(const uint8_t* p, int channels) {
    if (channels == 1) return static_cast<uint16_t>(4 * p[0]);
    return static_cast<uint16_t>(p[0] + 2 * p[1] + p[2]);
}

int effectiveStep(int step) { return std::max(step, 1); }

// A spectrum bin index from a double, clamped to the transform before the conversion.
int binIndex(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(kDftSize)));
}

}  // namespace

DestripeMode parseDestripeMode(const std::string& text, DestripeMode fallback) {
    DestripeMode m = fallback;
    parseDestripeMode(text, &m);
    return m;
}

bool parseDestripeMode(const std::string& text, DestripeMode* mode) {
    DestripeMode m = DestripeMode::Off;
    if (text == "off") m = DestripeMode::Off;
    else if (text == "auto") m = DestripeMode::Auto;
    else if (text == "on") m = DestripeMode::On;
    else return false;
    if (mode != nullptr) *mode = m;
    return true;
}

const char* destripeModeName(DestripeMode mode) {
    switch (mode) {
        case DestripeMode::Auto: return "auto";
        case DestripeMode::On: return "on";
        default: return "off";
    }
}

// The band magnitudes of one profile's spectrum; every measurement of that profile (hinted or
// not) is read from it, so a locked frame pays one transform instead of three.
struct BandSpectrum {
    bool valid = false;  // false: every measurement is zero
    int kMin = 0;
    int kMax = 0;
    double windowSum = 0.0;
    double median = 0.0;
    std::vector<double> mag;
};

namespace {

// Samples of 8-bit frames are below 1024 (at most 4 x 255 or 255 + 2 x 255 + 255), so the
// trimmed mean is found from a histogram instead of a sort. The sums are integers either way,
// so the result is the same to the last bit.
constexpr int kHistBins = 1024;

// Four interleaved count tables: neighbouring samples of a smooth row often share a value, and
// one table would make each increment wait for the previous one.
constexpr int kTables = 4;

// Padded so that the tables do not lie a multiple of 4 KiB apart: a load from one would otherwise
// wait on a store to the same value in another (4K aliasing).
constexpr int kTableStride = kHistBins + 48;

struct RankHistogram {
    uint16_t t[kTables][kTableStride] = {};
    int lo = kHistBins;  // range of the counted values
    int hi = -1;
    uint32_t count(int v) const {
        return static_cast<uint32_t>(t[0][v]) + t[1][v] + static_cast<uint32_t>(t[2][v]) + t[3][v];
    }
};

// Counts n samples (n < 65536, each below kHistBins) into h and returns their total. The range
// and the total come from a separate loop that the compiler vectorises (the values fit in
// signed 16 bits); the counting loop is then nothing but the four table increments.
uint64_t countSamples(const uint16_t* s, int n, RankHistogram& h) {
    const int16_t* v = reinterpret_cast<const int16_t*>(s);
    int16_t lo = static_cast<int16_t>(kHistBins), hi = -1;
    uint32_t total = 0;  // n < 65536 samples below 1024
    for (int i = 0; i < n; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
        total += static_cast<uint32_t>(v[i]);
    }
    int i = 0;
    for (; i + kTables <= n; i += kTables) {
        ++h.t[0][s[i]];
        ++h.t[1][s[i + 1]];
        ++h.t[2][s[i + 2]];
        ++h.t[3][s[i + 3]];
    }
    for (; i < n; ++i) ++h.t[0][s[i]];
    h.lo = lo;
    h.hi = hi;
    return total;
}

// The trimmed mean of the samples counted into h (n >= 1); clears h again.
float trimmedMeanFromHistogram(const uint16_t* s, int n, uint64_t total, RankHistogram& h) {
    const int q = n / 4;
    uint64_t kept = total;
    if (q > 0) {
        const uint32_t uq = static_cast<uint32_t>(q);
        // The largest dropped low sample and how many lie below it; the smallest dropped high
        // sample and how many lie above it. Both walks end after about a quarter of the range.
        uint32_t below = 0;
        int lowCut = h.lo;
        while (below + h.count(lowCut) < uq) below += h.count(lowCut++);
        uint32_t above = 0;
        int highCut = h.hi;
        while (above + h.count(highCut) < uq) above += h.count(highCut--);
        uint32_t sumBelow = 0, sumAbove = 0;
        const uint32_t lc = static_cast<uint32_t>(lowCut), hc = static_cast<uint32_t>(highCut);
        for (int i = 0; i < n; ++i) {
            const uint32_t v = s[i];
            sumBelow += v < lc ? v : 0u;
            sumAbove += v > hc ? v : 0u;
        }
        const uint64_t dropLow = sumBelow + static_cast<uint64_t>(uq - below) * lc;
        const uint64_t dropHigh = sumAbove + static_cast<uint64_t>(uq - above) * hc;
        kept = total - dropLow - dropHigh;
    }
    const size_t span = static_cast<size_t>(h.hi - h.lo + 1) * sizeof(uint16_t);
    for (auto& table : h.t) std::memset(table + h.lo, 0, span);
    return static_cast<float>(static_cast<double>(kept) / (n - 2 * q) / 4.0);
}

// One sample every `step` pixels from `first` on, `n` of them.
void gatherRow(const uint8_t* row, int ch, int first, int step, int n, uint16_t* out) {
    if (ch == 1) {
        const uint8_t* p = row + first;
        for (int i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(4 * p[static_cast<size_t>(i) * static_cast<size_t>(step)]);
    } else {
        const uint8_t* p = row + 3 * first;
        const size_t stride = 3 * static_cast<size_t>(step);
        for (int i = 0; i < n; ++i, p += stride) out[i] = static_cast<uint16_t>(p[0] + 2 * p[1] + p[2]);
    }
}

// OpenCV's scaled 8-bit conversion (convertTo with a scale and no offset), done in one pass
// over the row instead of one library call per row: the product in single precision, rounded
// to nearest with ties to even, saturated to 0..255.
void scaleRow8u(const uint8_t* src, uint8_t* dst, int len, float a) {
    int i = 0;
#if defined(__SSE2__)
    const __m128 va = _mm_set1_ps(a);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i w0 = _mm_unpacklo_epi8(v, zero);
        const __m128i w1 = _mm_unpackhi_epi8(v, zero);
        const __m128i r0 = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(w0, zero)), va));
        const __m128i r1 = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(w0, zero)), va));
        const __m128i r2 = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(w1, zero)), va));
        const __m128i r3 = _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(w1, zero)), va));
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), packed);
    }
#endif
    for (; i < len; ++i) dst[i] = cv::saturate_cast<uint8_t>(static_cast<float>(src[i]) * a);
}

// Hann window of length n and its sum, kept between calls: the profile length rarely changes.
struct HannWindow {
    int n = 0;
    std::vector<double> w;
    double sum = 0.0;

    void prepare(int len) {
        if (len == n) return;
        w.resize(static_cast<size_t>(len));
        sum = 0.0;
        for (int i = 0; i < len; ++i) {
            const double v = 0.5 - 0.5 * std::cos(2.0 * CV_PI * i / (len - 1));
            sum += v;
            w[static_cast<size_t>(i)] = v;
        }
        n = len;
    }
};

void computeSpectrum(const std::vector<float>& high, const DestripeConfig& cfg, BandSpectrum& sp) {
    sp.valid = false;
    const int n = static_cast<int>(std::min<size_t>(high.size(), kDftSize));
    if (n < kMinProfile) return;
    static thread_local HannWindow window;
    static thread_local cv::Mat buf, spectrum;
    window.prepare(n);
    buf.create(1, kDftSize, CV_32F);
    float* b = buf.ptr<float>();
    for (int i = 0; i < n; ++i) b[i] = static_cast<float>(window.w[static_cast<size_t>(i)] * high[static_cast<size_t>(i)]);
    std::fill(b + n, b + kDftSize, 0.0f);
    cv::dft(buf, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS);

    if (!(cfg.maxPeriod > 0) || !(cfg.minPeriod > 0)) return;
    const int kMin = binIndex(std::ceil(kDftSize / cfg.maxPeriod));
    const int kMax = std::min(binIndex(std::floor(kDftSize / cfg.minPeriod)), kDftSize / 2);
    if (kMin >= kMax || kMin < 0) return;
    sp.kMin = kMin;
    sp.kMax = kMax;
    sp.windowSum = window.sum;
    sp.mag.resize(static_cast<size_t>(kMax - kMin + 1));
    const cv::Vec2f* X = spectrum.ptr<cv::Vec2f>();
    for (int k = kMin; k <= kMax; ++k) sp.mag[static_cast<size_t>(k - kMin)] = std::hypot(X[k][0], X[k][1]);
    static thread_local std::vector<double> order;
    order = sp.mag;
    const auto mid = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
    std::nth_element(order.begin(), mid, order.end());
    sp.median = *mid;
    sp.valid = true;
}

StripeMeasurement measureSpectrum(const BandSpectrum& sp, const DestripeConfig& cfg, double hintPeriod) {
    StripeMeasurement m;
    if (!sp.valid) return m;
    const int kMin = sp.kMin, kMax = sp.kMax;
    auto M = [&](int k) { return sp.mag[static_cast<size_t>(k - kMin)]; };
    int peak = -1;
    if (hintPeriod > 0) {
        const int lo = std::max(kMin, binIndex(std::ceil(kDftSize / (hintPeriod * (1 + cfg.bandTolerance)))));
        const int hi = std::min(kMax, binIndex(std::floor(kDftSize / (hintPeriod * (1 - cfg.bandTolerance)))));
        if (hi < lo) return m;
        peak = lo;
        for (int k = lo + 1; k <= hi; ++k)
            if (M(k) > M(peak)) peak = k;
    } else {
        for (int k = kMin + 1; k <= kMax - 1; ++k) {
            if (M(k) >= M(k - 1) && M(k) >= M(k + 1) && (peak < 0 || M(k) > M(peak))) peak = k;
        }
        if (peak < 0) return m;
    }
    m.period = static_cast<double>(kDftSize) / peak;
    m.snr = M(peak) / (sp.median + kSnrEps);
    m.amp = 2.0 * M(peak) / sp.windowSum;
    return m;
}

// Frequencies of the periodic gain model for a profile of n rows; empty when none is usable.
void gainFrequencies(double period, int harmonics, size_t n, std::vector<double>& freqs) {
    freqs.clear();
    // More harmonics than transform bins cannot be told apart; the clamp also keeps the
    // conversion to int defined for absurd periods.
    const int K = harmonics > 0 ? std::min(harmonics, kDftSize / 2)
                                : std::max(1, static_cast<int>(std::min(std::floor(period / 2), kDftSize / 2.0)));
    for (int h = 1; h <= K; ++h) {
        const double d = h / period;
        const double frac = d - std::floor(d);
        const double f = frac > 0.5 ? 1.0 - frac : frac;
        if (f < kMinFreq || f > kMaxFreq) continue;
        bool near = false;
        for (double t : freqs) near = near || std::fabs(t - f) < 0.5 / static_cast<double>(n);
        if (!near) freqs.push_back(f);
    }
}

}  // namespace

namespace {

// Fills the cosine and sine of every model frequency at every row, unless the cache already
// holds them for these frequencies and this many rows.
void prepareBasis(GainBasisCache& c, const std::vector<double>& f, size_t n) {
    if (c.rows == n && c.freqs == f && !c.table.empty()) return;
    c.freqs = f;
    c.rows = n;
    const size_t dim = 2 * f.size();
    c.table.resize(n * dim);
    for (size_t j = 0; j < n; ++j) {
        double* row = c.table.data() + j * dim;
        for (size_t k = 0; k < f.size(); ++k) {
            const double ph = 2.0 * CV_PI * f[k] * static_cast<double>(j);
            row[2 * k] = std::cos(ph);
            row[2 * k + 1] = std::sin(ph);
        }
    }
}

void fitGainWithBasis(const std::vector<float>& high, double period, int harmonics, std::vector<float>& gains,
                      GainBasisCache& basis) {
    const size_t n = high.size();
    gains.assign(n, 1.0f);
    if (!(period > 0) || n == 0) return;
    static thread_local std::vector<double> freqs;
    gainFrequencies(period, harmonics, n, freqs);
    if (freqs.empty()) return;
    prepareBasis(basis, freqs, n);
    const int dim = 2 * static_cast<int>(freqs.size());
    const size_t ud = static_cast<size_t>(dim);
    // Every entry is summed over the rows in row order, as a plain accumulation would; the
    // matrix is symmetric, so only its upper half is summed and then mirrored.
    cv::Mat A = cv::Mat::zeros(dim, dim, CV_64F);
    cv::Mat rhs = cv::Mat::zeros(dim, 1, CV_64F);
    double* a = A.ptr<double>();
    double* r = rhs.ptr<double>();
    for (size_t j = 0; j < n; ++j) {
        const double* b = basis.table.data() + j * ud;
        const float hj = high[j];
        for (size_t p = 0; p < ud; ++p) {
            r[p] += b[p] * hj;
            double* ap = a + p * ud;
            for (size_t c = p; c < ud; ++c) ap[c] += b[p] * b[c];
        }
    }
    for (size_t p = 0; p < ud; ++p)
        for (size_t c = 0; c < p; ++c) a[p * ud + c] = a[c * ud + p];
    cv::Mat coef;
    if (!cv::solve(A, rhs, coef, cv::DECOMP_CHOLESKY)) return;
    const double* co = coef.ptr<double>();
    for (size_t j = 0; j < n; ++j) {
        const double* b = basis.table.data() + j * ud;
        double g = 1.0;
        for (size_t k = 0; k < freqs.size(); ++k) g += co[2 * k] * b[2 * k] + co[2 * k + 1] * b[2 * k + 1];
        gains[j] = std::clamp(static_cast<float>(g), kGainMin, kGainMax);
    }
}

}  // namespace

namespace {

float sortedTrimmedMean(const uint16_t* samples, int count) {
    std::vector<uint16_t> v(samples, samples + count);
    std::sort(v.begin(), v.end());
    const int q = count / 4;
    double sum = 0.0;
    for (int i = q; i < count - q; ++i) sum += v[static_cast<size_t>(i)];
    return static_cast<float>(sum / (count - 2 * q) / 4.0);
}

constexpr int kMaxHistSamples = 65535;  // the count tables are 16-bit

// Samples of an 8-bit frame (all below kHistBins), n >= 1.
float frameTrimmedMean(const uint16_t* s, int n, RankHistogram& h) {
    if (n > kMaxHistSamples) return sortedTrimmedMean(s, n);
    const uint64_t total = countSamples(s, n, h);
    return trimmedMeanFromHistogram(s, n, total, h);
}

}  // namespace

float trimmedMean4(const uint16_t* samples, int count) {
    if (count <= 0) return 0.0f;
    if (*std::max_element(samples, samples + count) < kHistBins) {
        RankHistogram h;
        return frameTrimmedMean(samples, count, h);
    }
    return sortedTrimmedMean(samples, count);
}

void rowProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    CV_Assert(img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3));
    const int s = effectiveStep(step);
    const int ch = img.channels();
    out.assign(static_cast<size_t>(img.rows), 0.0f);
    if (s / 2 >= img.cols) return;
    const int n = (img.cols - s / 2 + s - 1) / s;
    static thread_local std::vector<uint16_t> samples;
    static thread_local RankHistogram hist;
    samples.resize(static_cast<size_t>(n));
    for (int y = 0; y < img.rows; ++y) {
        gatherRow(img.ptr<uint8_t>(y), ch, s / 2, s, n, samples.data());
        out[static_cast<size_t>(y)] = frameTrimmedMean(samples.data(), n, hist);
    }
}

void colProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    CV_Assert(img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3));
    const int s = effectiveStep(step);
    const int ch = img.channels();
    out.assign(static_cast<size_t>(img.cols), 0.0f);
    if (s / 2 >= img.rows) return;
    const int nRows = (img.rows + s - s / 2 - 1) / s;
    const size_t cols = static_cast<size_t>(img.cols);
    // Sampled rows as they lie (row-major), then one column after another through the histogram.
    static thread_local std::vector<uint16_t> grid, column;
    static thread_local RankHistogram hist;
    grid.resize(static_cast<size_t>(nRows) * cols);
    column.resize(static_cast<size_t>(nRows));
    for (int k = 0; k < nRows; ++k) gatherRow(img.ptr<uint8_t>(s / 2 + k * s), ch, 0, 1, img.cols, grid.data() + static_cast<size_t>(k) * cols);
    for (size_t x = 0; x < cols; ++x) {
        for (int k = 0; k < nRows; ++k) column[static_cast<size_t>(k)] = grid[static_cast<size_t>(k) * cols + x];
        out[x] = frameTrimmedMean(column.data(), nRows, hist);
    }
}

void highPassProfile(const std::vector<float>& profile, double sigma, std::vector<float>& out) {
    out.assign(profile.size(), 0.0f);
    if (profile.empty()) return;
    const cv::Mat src(static_cast<int>(profile.size()), 1, CV_32F, const_cast<float*>(profile.data()));
    static thread_local cv::Mat trend;
    cv::GaussianBlur(src, trend, cv::Size(1, 0), 0.0, sigma, cv::BORDER_REFLECT_101);
    const float* t = trend.ptr<float>();
    for (size_t i = 0; i < profile.size(); ++i) out[i] = t[i] > kTrendFloor ? profile[i] / t[i] - 1.0f : 0.0f;
}

StripeMeasurement measureStripes(const std::vector<float>& high, const DestripeConfig& cfg, double hintPeriod) {
    BandSpectrum sp;
    computeSpectrum(high, cfg, sp);
    return measureSpectrum(sp, cfg, hintPeriod);
}

void fitPeriodicGain(const std::vector<float>& high, double period, int harmonics, std::vector<float>& gains) {
    GainBasisCache basis;
    fitGainWithBasis(high, period, harmonics, gains, basis);
}

void profileGain(const std::vector<float>& high, std::vector<float>& gains) {
    gains.resize(high.size());
    for (size_t j = 0; j < high.size(); ++j) gains[j] = std::clamp(1.0f + high[j], kGainMin, kGainMax);
}

void applyRowGain(const cv::Mat& in, const std::vector<float>& gain, cv::Mat& out) {
    CV_Assert(static_cast<int>(gain.size()) == in.rows && out.data != in.data);
    out.create(in.size(), in.type());
    if (in.depth() != CV_8U) {
        for (int j = 0; j < in.rows; ++j) in.row(j).convertTo(out.row(j), in.type(), 1.0 / gain[static_cast<size_t>(j)], 0.0);
        return;
    }
    const int len = in.cols * in.channels();
    for (int j = 0; j < in.rows; ++j)
        scaleRow8u(in.ptr<uint8_t>(j), out.ptr<uint8_t>(j), len, static_cast<float>(1.0 / gain[static_cast<size_t>(j)]));
}

void Destripe::configure(DestripeConfig cfg) {
    config = cfg;
    mode = DestripeMode::Off;
    locked = false;
    lockedPeriod = 0.0;
    missCount = 0;
    measurement = StripeMeasurement{};
    rowProf_.clear();
    rowHigh_.clear();
    rowGain_.clear();
    colProf_.clear();
    colHigh_.clear();
    basis_ = GainBasisCache{};
    outputs_.clear();
}

void Destripe::setMode(DestripeMode m) {
    if (m == mode) return;
    reset();
    mode = m;
}

void Destripe::reset() {
    locked = false;
    lockedPeriod = 0.0;
    missCount = 0;
    measurement = StripeMeasurement{};
    outputs_.clear();
}

double Destripe::lockedSnr(const BandSpectrum& rowSpectrum, double snrAtPeriod) const {
    if (lockedPeriod / 2 >= config.minPeriod)
        return std::max(snrAtPeriod, measureSpectrum(rowSpectrum, config, lockedPeriod / 2).snr);
    return snrAtPeriod;
}

bool Destripe::columnCheck(const cv::Mat& frame, const BandSpectrum& rowSpectrum, StripeMeasurement& m) {
    if (config.maxPeriod >= 2 * m.period && measureSpectrum(rowSpectrum, config, 2 * m.period).snr >= config.snrHold)
        m.period *= 2;
    colProfile(frame, config.sampleStep, colProf_);
    highPassProfile(colProf_, config.trendSigma, colHigh_);
    return measureStripes(colHigh_, config, m.period).snr < config.snrHold;
}

cv::Mat Destripe::process(const cv::Mat& frame) {
    if (mode == DestripeMode::Off || frame.empty() || frame.rows < kMinFrameRows || !frameUsable(frame)) return frame;

    rowProfile(frame, config.sampleStep, rowProf_);
    highPassProfile(rowProf_, config.trendSigma, rowHigh_);
    // Every measurement of this frame's rows reads the same spectrum.
    BandSpectrum sp;
    computeSpectrum(rowHigh_, config, sp);

    double P = 0.0;
    if (mode == DestripeMode::On) {
        measurement = measureSpectrum(sp, config, 0.0);
        P = measurement.period;
    } else if (locked) {
        measurement = measureSpectrum(sp, config, lockedPeriod);
        measurement.snr = lockedSnr(sp, measurement.snr);
        if (measurement.snr < config.snrHold) {
            if (++missCount >= config.missLimit) {
                reset();
                return frame;
            }
        } else {
            missCount = 0;
        }
        P = lockedPeriod;
    } else {
        measurement = measureSpectrum(sp, config, 0.0);
        if (!(measurement.snr >= config.snrLock && measurement.amp >= config.ampLock && columnCheck(frame, sp, measurement)))
            return frame;
        locked = true;
        missCount = 0;
        lockedPeriod = measurement.period;
        P = lockedPeriod;
    }
    if (!(P > 0)) return frame;

    if (config.useProfileGain != 0) profileGain(rowHigh_, rowGain_);
    else fitGainWithBasis(rowHigh_, P, config.harmonics, rowGain_, basis_);
    cv::Mat& out = freeOutput(frame);
    applyRowGain(frame, rowGain_, out);
    return out;
}

cv::Mat& Destripe::freeOutput(const cv::Mat& like) {
    constexpr size_t kOutputs = 3;  // the caller's preview, a recognition job, and one to write
    for (cv::Mat& m : outputs_) {
        // Held by nobody but this list: the acquire load orders the other holders' last reads
        // (their release of the reference) before the writes that follow.
        if (m.u != nullptr && m.size() == like.size() && m.type() == like.type() && m.data != like.data &&
            __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) == 1)
            return m;
    }
    if (outputs_.size() >= kOutputs) outputs_.erase(outputs_.begin());  // still held elsewhere: let it go
    outputs_.emplace_back(like.size(), like.type());
    return outputs_.back();
}

}  // namespace tarvel::imgproc
