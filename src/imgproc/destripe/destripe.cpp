#include "imgproc/destripe/destripe.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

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

float trimmedMean4(const uint16_t* samples, int count) {
    if (count <= 0) return 0.0f;
    std::vector<uint16_t> v(samples, samples + count);
    std::sort(v.begin(), v.end());
    const int q = count / 4;
    double sum = 0.0;
    for (int i = q; i < count - q; ++i) sum += v[static_cast<size_t>(i)];
    return static_cast<float>(sum / (count - 2 * q) / 4.0);
}

void rowProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    CV_Assert(img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3));
    const int s = effectiveStep(step);
    const int ch = img.channels();
    out.assign(static_cast<size_t>(img.rows), 0.0f);
    if (s / 2 >= img.cols) return;
    std::vector<uint16_t> samples;
    for (int y = 0; y < img.rows; ++y) {
        const uint8_t* row = img.ptr<uint8_t>(y);
        samples.clear();
        for (int x = s / 2; x < img.cols; x += s) samples.push_back(pixelSample(row + x * ch, ch));
        out[static_cast<size_t>(y)] = trimmedMean4(samples.data(), static_cast<int>(samples.size()));
    }
}

void colProfile(const cv::Mat& img, int step, std::vector<float>& out) {
    CV_Assert(img.depth() == CV_8U && (img.channels() == 1 || img.channels() == 3));
    const int s = effectiveStep(step);
    const int ch = img.channels();
    out.assign(static_cast<size_t>(img.cols), 0.0f);
    if (s / 2 >= img.rows) return;
    const int nRows = (img.rows + s - s / 2 - 1) / s;
    std::vector<uint16_t> samples(static_cast<size_t>(nRows) * static_cast<size_t>(img.cols));
    for (int k = 0; k < nRows; ++k) {
        const uint8_t* row = img.ptr<uint8_t>(s / 2 + k * s);
        for (int x = 0; x < img.cols; ++x)
            samples[static_cast<size_t>(x) * static_cast<size_t>(nRows) + static_cast<size_t>(k)] = pixelSample(row + x * ch, ch);
    }
    for (int x = 0; x < img.cols; ++x)
        out[static_cast<size_t>(x)] = trimmedMean4(samples.data() + static_cast<size_t>(x) * static_cast<size_t>(nRows), nRows);
}

void highPassProfile(const std::vector<float>& profile, double sigma, std::vector<float>& out) {
    out.assign(profile.size(), 0.0f);
    if (profile.empty()) return;
    const cv::Mat src(static_cast<int>(profile.size()), 1, CV_32F, const_cast<float*>(profile.data()));
    cv::Mat trend;
    cv::GaussianBlur(src, trend, cv::Size(1, 0), 0.0, sigma, cv::BORDER_REFLECT_101);
    for (size_t i = 0; i < profile.size(); ++i) {
        const float t = trend.at<float>(static_cast<int>(i), 0);
        out[i] = t > kTrendFloor ? profile[i] / t - 1.0f : 0.0f;
    }
}

StripeMeasurement measureStripes(const std::vector<float>& high, const DestripeConfig& cfg, double hintPeriod) {
    StripeMeasurement m;
    // The transform has kDftSize points: a longer profile is clipped rather than written past it.
    const int n = static_cast<int>(std::min<size_t>(high.size(), kDftSize));
    if (n < kMinProfile) return m;

    cv::Mat buf = cv::Mat::zeros(1, kDftSize, CV_32F);
    float* b = buf.ptr<float>();
    double windowSum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * CV_PI * i / (n - 1));
        windowSum += w;
        b[i] = static_cast<float>(w * high[static_cast<size_t>(i)]);
    }
    cv::Mat spectrum;
    cv::dft(buf, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS);

    if (!(cfg.maxPeriod > 0) || !(cfg.minPeriod > 0)) return m;
    const int kMin = binIndex(std::ceil(kDftSize / cfg.maxPeriod));
    const int kMax = std::min(binIndex(std::floor(kDftSize / cfg.minPeriod)), kDftSize / 2);
    if (kMin >= kMax || kMin < 0) return m;
    std::vector<double> mag(static_cast<size_t>(kMax - kMin + 1));
    const cv::Vec2f* X = spectrum.ptr<cv::Vec2f>();
    for (int k = kMin; k <= kMax; ++k) mag[static_cast<size_t>(k - kMin)] = std::hypot(X[k][0], X[k][1]);
    auto M = [&](int k) { return mag[static_cast<size_t>(k - kMin)]; };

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

    std::vector<double> sorted = mag;
    std::sort(sorted.begin(), sorted.end());
    const double med = sorted[sorted.size() / 2];
    m.period = static_cast<double>(kDftSize) / peak;
    m.snr = M(peak) / (med + kSnrEps);
    m.amp = 2.0 * M(peak) / windowSum;
    return m;
}

void fitPeriodicGain(const std::vector<float>& high, double period, int harmonics, std::vector<float>& gains) {
    const size_t n = high.size();
    gains.assign(n, 1.0f);
    if (!(period > 0) || n == 0) return;
    // More harmonics than transform bins cannot be told apart; the clamp also keeps the
    // conversion to int defined for absurd periods.
    const int K = harmonics > 0 ? std::min(harmonics, kDftSize / 2)
                                : std::max(1, static_cast<int>(std::min(std::floor(period / 2), kDftSize / 2.0)));
    std::vector<double> freqs;
    for (int h = 1; h <= K; ++h) {
        const double d = h / period;
        const double frac = d - std::floor(d);
        const double f = frac > 0.5 ? 1.0 - frac : frac;
        if (f < kMinFreq || f > kMaxFreq) continue;
        bool near = false;
        for (double t : freqs) near = near || std::fabs(t - f) < 0.5 / static_cast<double>(n);
        if (!near) freqs.push_back(f);
    }
    if (freqs.empty()) return;
    const int dim = 2 * static_cast<int>(freqs.size());
    cv::Mat A = cv::Mat::zeros(dim, dim, CV_64F);
    cv::Mat rhs = cv::Mat::zeros(dim, 1, CV_64F);
    std::vector<double> basis(static_cast<size_t>(dim));
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k < freqs.size(); ++k) {
            const double ph = 2.0 * CV_PI * freqs[k] * static_cast<double>(j);
            basis[2 * k] = std::cos(ph);
            basis[2 * k + 1] = std::sin(ph);
        }
        for (int a = 0; a < dim; ++a) {
            rhs.at<double>(a) += basis[static_cast<size_t>(a)] * high[j];
            for (int c = 0; c < dim; ++c) A.at<double>(a, c) += basis[static_cast<size_t>(a)] * basis[static_cast<size_t>(c)];
        }
    }
    cv::Mat coef;
    if (!cv::solve(A, rhs, coef, cv::DECOMP_CHOLESKY)) return;
    for (size_t j = 0; j < n; ++j) {
        double g = 1.0;
        for (size_t k = 0; k < freqs.size(); ++k) {
            const double ph = 2.0 * CV_PI * freqs[k] * static_cast<double>(j);
            g += coef.at<double>(static_cast<int>(2 * k)) * std::cos(ph) + coef.at<double>(static_cast<int>(2 * k + 1)) * std::sin(ph);
        }
        gains[j] = std::clamp(static_cast<float>(g), kGainMin, kGainMax);
    }
}

void profileGain(const std::vector<float>& high, std::vector<float>& gains) {
    gains.resize(high.size());
    for (size_t j = 0; j < high.size(); ++j) gains[j] = std::clamp(1.0f + high[j], kGainMin, kGainMax);
}

void applyRowGain(const cv::Mat& in, const std::vector<float>& gain, cv::Mat& out) {
    CV_Assert(static_cast<int>(gain.size()) == in.rows && out.data != in.data);
    out.create(in.size(), in.type());
    for (int j = 0; j < in.rows; ++j) in.row(j).convertTo(out.row(j), in.type(), 1.0 / gain[static_cast<size_t>(j)], 0.0);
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
}

double Destripe::lockedSnr() const {
    const double s1 = measureStripes(rowHigh_, config, lockedPeriod).snr;
    if (lockedPeriod / 2 >= config.minPeriod) return std::max(s1, measureStripes(rowHigh_, config, lockedPeriod / 2).snr);
    return s1;
}

bool Destripe::columnCheck(const cv::Mat& frame, StripeMeasurement& m) {
    if (config.maxPeriod >= 2 * m.period && measureStripes(rowHigh_, config, 2 * m.period).snr >= config.snrHold)
        m.period *= 2;
    colProfile(frame, config.sampleStep, colProf_);
    highPassProfile(colProf_, config.trendSigma, colHigh_);
    return measureStripes(colHigh_, config, m.period).snr < config.snrHold;
}

cv::Mat Destripe::process(const cv::Mat& frame) {
    if (mode == DestripeMode::Off || frame.empty() || frame.rows < kMinFrameRows || !frameUsable(frame)) return frame;

    rowProfile(frame, config.sampleStep, rowProf_);
    highPassProfile(rowProf_, config.trendSigma, rowHigh_);

    double P = 0.0;
    if (mode == DestripeMode::On) {
        measurement = measureStripes(rowHigh_, config, 0.0);
        P = measurement.period;
    } else if (locked) {
        measurement = measureStripes(rowHigh_, config, lockedPeriod);
        measurement.snr = lockedSnr();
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
        measurement = measureStripes(rowHigh_, config, 0.0);
        if (!(measurement.snr >= config.snrLock && measurement.amp >= config.ampLock && columnCheck(frame, measurement)))
            return frame;
        locked = true;
        missCount = 0;
        lockedPeriod = measurement.period;
        P = lockedPeriod;
    }
    if (!(P > 0)) return frame;

    if (config.useProfileGain != 0) profileGain(rowHigh_, rowGain_);
    else fitPeriodicGain(rowHigh_, P, config.harmonics, rowGain_);
    cv::Mat out;
    applyRowGain(frame, rowGain_, out);
    return out;
}

}  // namespace tarvel::imgproc
