// The stripe filter against a plain, unoptimised copy of its algorithm kept here: the fast
// profiles, the cached window and basis, the shared spectrum of a locked frame and the
// table-driven correction must give the same decisions, measurements and pixels, bit for bit.

#include "imgproc/destripe/destripe.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tarvel::imgproc {
namespace {

// ---- Reference: the straightforward form (sort per row, one DFT per call, per-row convertTo).

constexpr int kRefDft = 4096;

// Both layouts land on one scale, four times the grey level, so green can weigh double without
// fractions. A colour pixel (1, 2, 3) gives 1 + 4 + 3 = 8 and a grey 9 gives 36; the largest
// result is 1020.
uint16_t refSample(const uint8_t* p, int ch) {
    return ch == 1 ? static_cast<uint16_t>(4 * p[0]) : static_cast<uint16_t>(p[0] + 2 * p[1] + p[2]);
}

// Sorts a copy, drops a quarter of the samples from each end and averages the rest; the last
// division by 4 undoes the scale of refSample. With 5 samples q is 1 and three are kept; below 4
// samples nothing is trimmed. An empty input returns 0 before it could divide by zero.
float refTrimmedMean4(const uint16_t* samples, int count) {
    if (count <= 0) return 0.0f;
    std::vector<uint16_t> v(samples, samples + count);
    std::sort(v.begin(), v.end());
    const int q = count / 4;
    double sum = 0.0;
    for (int i = q; i < count - q; ++i) sum += v[static_cast<size_t>(i)];
    return static_cast<float>(sum / (count - 2 * q) / 4.0);
}

// Samples every s-th column starting at s / 2, so 131 columns at step 4 are read at 2, 6, ... 130,
// which is 33 samples per row. Steps below 1 count as 1. When the first sample would already lie
// outside the row, the profile stays all zero.
std::vector<float> refRowProfile(const cv::Mat& img, int step) {
    const int s = std::max(step, 1);
    const int ch = img.channels();
    std::vector<float> out(static_cast<size_t>(img.rows), 0.0f);
    if (s / 2 >= img.cols) return out;
    for (int y = 0; y < img.rows; ++y) {
        std::vector<uint16_t> samples;
        // The row pointer comes from ptr(y), which honours the row stride, so views into a larger
        // image work. The offset is in bytes, hence the factor ch.
        for (int x = s / 2; x < img.cols; x += s) samples.push_back(refSample(img.ptr<uint8_t>(y) + x * ch, ch));
        out[static_cast<size_t>(y)] = refTrimmedMean4(samples.data(), static_cast<int>(samples.size()));
    }
    return out;
}

// Same sampling with the axes swapped: one value per column, taken from every s-th row. RefFilter
// uses it to see whether a pattern also runs in the other direction.
std::vector<float> refColProfile(const cv::Mat& img, int step) {
    const int s = std::max(step, 1);
    const int ch = img.channels();
    std::vector<float> out(static_cast<size_t>(img.cols), 0.0f);
    if (s / 2 >= img.rows) return out;
    for (int x = 0; x < img.cols; ++x) {
        std::vector<uint16_t> samples;
        for (int y = s / 2; y < img.rows; y += s) samples.push_back(refSample(img.ptr<uint8_t>(y) + x * ch, ch));
        out[static_cast<size_t>(x)] = refTrimmedMean4(samples.data(), static_cast<int>(samples.size()));
    }
    return out;
}

// Turns brightness into relative deviation from a smooth trend: a row at 102 over a trend of 100
// becomes 0.02. That makes the values independent of exposure and directly usable as gain minus
// one.
std::vector<float> refHighPass(const std::vector<float>& profile, double sigma) {
    std::vector<float> out(profile.size(), 0.0f);
    if (profile.empty()) return out;
    // Wraps the vector's memory without copying; the const_cast is acceptable because the blur
    // reads src and writes to trend.
    const cv::Mat src(static_cast<int>(profile.size()), 1, CV_32F, const_cast<float*>(profile.data()));
    cv::Mat trend;
    // The profile is a single column, so the kernel is 1 wide and its height, given as 0, is
    // derived from sigma.
    cv::GaussianBlur(src, trend, cv::Size(1, 0), 0.0, sigma, cv::BORDER_REFLECT_101);
    for (size_t i = 0; i < profile.size(); ++i) {
        const float t = trend.at<float>(static_cast<int>(i), 0);
        // Nearly black rows, with a trend of 1 or less, get 0 because dividing by them would blow
        // up small differences.
        out[i] = t > 1.0f ? profile[i] / t - 1.0f : 0.0f;
    }
    return out;
}

// Finds the strongest period in a high-passed profile. A positive hint limits the search to
// periods near it; otherwise the whole configured band is searched. Returns a default measurement
// when the profile is too short or no bin qualifies.
StripeMeasurement refMeasure(const std::vector<float>& high, const DestripeConfig& cfg, double hint) {
    StripeMeasurement m;
    // Profiles longer than the transform are cut to their first 4096 values; shorter ones are
    // padded with zeros by buf.
    const int n = static_cast<int>(std::min<size_t>(high.size(), kRefDft));
    if (n < 64) return m;
    cv::Mat buf = cv::Mat::zeros(1, kRefDft, CV_32F);
    double windowSum = 0.0;
    for (int i = 0; i < n; ++i) {
        // A Hann window, zero at both ends, which limits leakage from the cut edges into other
        // bins. Its sum is kept to scale the amplitude below.
        const double w = 0.5 - 0.5 * std::cos(2.0 * CV_PI * i / (n - 1));
        windowSum += w;
        buf.at<float>(i) = static_cast<float>(w * high[static_cast<size_t>(i)]);
    }
    cv::Mat spectrum;
    cv::dft(buf, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_ROWS);
    // Bin k stands for a period of 4096 / k, so period 8 is bin 512 and the longest period gives
    // the lowest bin. Rounding inwards keeps the bins inside the configured band, and the upper
    // end stops at bin 2048, the Nyquist limit.
    const int kMin = static_cast<int>(std::ceil(kRefDft / cfg.maxPeriod));
    const int kMax = std::min(static_cast<int>(std::floor(kRefDft / cfg.minPeriod)), kRefDft / 2);
    if (kMin >= kMax) return m;
    std::vector<double> mag;
    for (int k = kMin; k <= kMax; ++k) {
        const cv::Vec2f X = spectrum.at<cv::Vec2f>(k);
        mag.push_back(std::hypot(X[0], X[1]));
    }
    auto M = [&](int k) { return mag[static_cast<size_t>(k - kMin)]; };
    int peak = -1;
    if (hint > 0) {
        // Dividing swaps the limits: the longer period sets the lower bin. With a hint of 8 and a
        // tolerance of 0.1, for example, the bins run from ceil(465.5) = 466 to floor(568.9) =
        // 568. If clipping to the band leaves no bins, nothing is measured.
        const int lo = std::max(kMin, static_cast<int>(std::ceil(kRefDft / (hint * (1 + cfg.bandTolerance)))));
        const int hi = std::min(kMax, static_cast<int>(std::floor(kRefDft / (hint * (1 - cfg.bandTolerance)))));
        if (hi < lo) return m;
        peak = lo;
        // Takes the largest bin even at the edge of the range, unlike the free search, and keeps
        // the lowest bin on a tie.
        for (int k = lo + 1; k <= hi; ++k)
            if (M(k) > M(peak)) peak = k;
    } else {
        // A peak must be at least as high as both neighbours, so a slope running out of the band
        // is not mistaken for one. The strict comparison with the best so far keeps the longest
        // period on a tie. An all-zero spectrum still yields bin kMin + 1, with an SNR of 0.
        for (int k = kMin + 1; k <= kMax - 1; ++k)
            if (M(k) >= M(k - 1) && M(k) >= M(k + 1) && (peak < 0 || M(k) > M(peak))) peak = k;
        if (peak < 0) return m;
    }
    std::vector<double> sorted = mag;
    std::sort(sorted.begin(), sorted.end());
    // The period is quantised to whole bins: a true period of 5 peaks at bin 819 and reads as
    // about 5.0012.
    m.period = static_cast<double>(kRefDft) / peak;
    // The noise level is the median magnitude of the searched band, the upper one for an even
    // count. The tiny addend avoids dividing by zero on a flat profile.
    m.snr = M(peak) / (sorted[sorted.size() / 2] + 1e-12);
    // A sine of amplitude a peaks at about a * windowSum / 2, so this recovers a in the relative
    // units of the profile.
    m.amp = 2.0 * M(peak) / windowSum;
    return m;
}

// Least-squares fit of a cosine and sine pair per harmonic of the period, evaluated as one gain
// per row around 1. Gains stay at 1 when there is no usable period, frequency or solution.
std::vector<float> refFitGain(const std::vector<float>& high, double period, int harmonics) {
    const size_t n = high.size();
    std::vector<float> gains(n, 1.0f);
    // The negated comparison also catches a NaN period.
    if (!(period > 0) || n == 0) return gains;
    const int K = harmonics > 0 ? harmonics : std::max(1, static_cast<int>(std::floor(period / 2)));
    std::vector<double> freqs;
    for (int h = 1; h <= K; ++h) {
        const double d = h / period;
        const double frac = d - std::floor(d);
        // Harmonics beyond half the sampling rate are folded to the frequency at which they appear
        // in the rows. For period 2.6 the second harmonic, 0.769, becomes 0.231.
        const double f = frac > 0.5 ? 1.0 - frac : frac;
        // Near 0.5 the sine term almost vanishes at whole rows, which would make the system
        // singular; near 0 the term would follow slow shading instead of stripes. Period 8 with
        // automatic harmonics tries 0.125, 0.25, 0.375 and 0.5 and keeps three.
        if (f < 0.015625 || f > 0.49) continue;
        bool near = false;
        // Folding can produce the same frequency twice, which would also make the matrix singular.
        // For period 5 the third harmonic, 0.6, folds onto the second at 0.4 and is dropped.
        for (double t : freqs) near = near || std::fabs(t - f) < 0.5 / static_cast<double>(n);
        if (!near) freqs.push_back(f);
    }
    if (freqs.empty()) return gains;
    const int dim = 2 * static_cast<int>(freqs.size());
    cv::Mat A = cv::Mat::zeros(dim, dim, CV_64F);
    cv::Mat rhs = cv::Mat::zeros(dim, 1, CV_64F);
    std::vector<double> basis(static_cast<size_t>(dim));
    // Accumulates the normal equations row by row: A sums the products of basis pairs and rhs sums
    // basis times profile. The order of summation affects the last bits of the result.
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
    // Cholesky fails if A is not positive definite; the unit gains then leave the frame unchanged.
    if (!cv::solve(A, rhs, coef, cv::DECOMP_CHOLESKY)) return gains;
    for (size_t j = 0; j < n; ++j) {
        double g = 1.0;
        for (size_t k = 0; k < freqs.size(); ++k) {
            const double ph = 2.0 * CV_PI * freqs[k] * static_cast<double>(j);
            g += coef.at<double>(static_cast<int>(2 * k)) * std::cos(ph) + coef.at<double>(static_cast<int>(2 * k + 1)) * std::sin(ph);
        }
        // The clamp keeps gains away from zero, since refApplyGain divides by them, and limits any
        // correction to a factor of two.
        gains[j] = std::clamp(static_cast<float>(g), 0.5f, 2.0f);
    }
    return gains;
}

// Divides each row by its gain with rounding and saturation, so 100 under a gain of 1.25 becomes
// 80. It needs at least one nonzero gain per row, and writes a new image so the input stays
// intact.
cv::Mat refApplyGain(const cv::Mat& in, const std::vector<float>& gain) {
    cv::Mat out(in.size(), in.type());
    for (int j = 0; j < in.rows; ++j) in.row(j).convertTo(out.row(j), in.type(), 1.0 / gain[static_cast<size_t>(j)], 0.0);
    return out;
}

struct RefFilter {
    DestripeConfig config;
    DestripeMode mode = DestripeMode::Off;
    bool locked = false;
    // Holds a period only while locked; reset sets it back to 0.
    double lockedPeriod = 0.0;
    // Counts misses in a row: a good frame sets it back to 0.
    int missCount = 0;
    StripeMeasurement measurement;
    std::vector<float> high;

    // Drops the lock and the last measurement but keeps config, mode and the last profile.
    void reset() {
        locked = false;
        lockedPeriod = 0.0;
        missCount = 0;
        measurement = StripeMeasurement{};
    }

    // Returns the input itself, sharing its pixels, when no correction is made; expectSameRun
    // checks this by comparing data pointers. Unsupported frames return before any state changes,
    // so a lock and its miss count survive them.
    cv::Mat process(const cv::Mat& frame) {
        if (mode == DestripeMode::Off || frame.empty() || frame.rows < 64 || frame.depth() != CV_8U ||
            (frame.channels() != 1 && frame.channels() != 3))
            return frame;
        high = refHighPass(refRowProfile(frame, config.sampleStep), config.trendSigma);
        double P = 0.0;
        // On mode measures every frame afresh, with no thresholds and no lock.
        if (mode == DestripeMode::On) {
            measurement = refMeasure(high, config, 0.0);
            P = measurement.period;
        } else if (locked) {
            measurement = refMeasure(high, config, lockedPeriod);
            double snr = refMeasure(high, config, lockedPeriod).snr;
            // A lock may sit on twice the strongest period, so stripes locked at 16 can have most
            // of their energy at 8. The better SNR of the two decides whether the lock holds,
            // while period and amplitude stay those measured near the locked period.
            if (lockedPeriod / 2 >= config.minPeriod) snr = std::max(snr, refMeasure(high, config, lockedPeriod / 2).snr);
            measurement.snr = snr;
            if (measurement.snr < config.snrHold) {
                // Misses below the limit are still corrected with the locked period, which bridges
                // short weak spells. With a limit of 3, the third miss in a row releases the lock
                // and passes that frame through.
                if (++missCount >= config.missLimit) {
                    reset();
                    return frame;
                }
            } else {
                missCount = 0;
            }
            P = lockedPeriod;
        } else {
            measurement = refMeasure(high, config, 0.0);
            if (!(measurement.snr >= config.snrLock && measurement.amp >= config.ampLock)) return frame;
            // If twice the period also stands out, the peak was probably a second harmonic and the
            // longer period is the real one, for example 4 becomes 8. SNR and amplitude keep the
            // values of the original peak.
            if (config.maxPeriod >= 2 * measurement.period &&
                refMeasure(high, config, 2 * measurement.period).snr >= config.snrHold)
                measurement.period *= 2;
            // A pattern that repeats at the same period across the columns is taken for scene
            // content, such as a grid, and not for row stripes. This must be decided before the
            // lock is set.
            const std::vector<float> colHigh = refHighPass(refColProfile(frame, config.sampleStep), config.trendSigma);
            if (!(refMeasure(colHigh, config, measurement.period).snr < config.snrHold)) return frame;
            locked = true;
            missCount = 0;
            lockedPeriod = measurement.period;
            P = lockedPeriod;
        }
        // No peak leaves the period at 0, and the frame goes out unchanged.
        if (!(P > 0)) return frame;
        std::vector<float> gains;
        if (config.useProfileGain != 0) {
            // Uses the profile itself as the gain: a row 2 percent too bright has h = 0.02 and is
            // divided by 1.02.
            for (float h : high) gains.push_back(std::clamp(1.0f + h, 0.5f, 2.0f));
        } else {
            gains = refFitGain(high, P, config.harmonics);
        }
        return refApplyGain(frame, gains);
    }
};

// ---- Generated frames.

// A textured plane (different per channel) with its rows multiplied by 1 + amp sin(2 pi j / period).
cv::Mat texturedFrame(int rows, int cols, int channels, double period, double amp, uint32_t seed, double blur = 3.0) {
    std::vector<cv::Mat> planes;
    // A fixed seed makes the frame reproducible, so both filters see the same pixels on each run.
    cv::RNG rng(seed);
    for (int c = 0; c < channels; ++c) {
        cv::Mat p(rows, cols, CV_8UC1);
        // The upper bound is exclusive: the first channel spans 40 to 199 and the third 80 to 179.
        // This leaves headroom for the stripe gain.
        rng.fill(p, cv::RNG::UNIFORM, 40 + 20 * c, 200 - 10 * c);
        if (blur > 0) cv::GaussianBlur(p, p, cv::Size(0, 0), blur);
        planes.push_back(p);
    }
    cv::Mat frame;
    cv::merge(planes, frame);
    // Callers pass period 0 together with amplitude 0; this guard keeps that from dividing by
    // zero.
    if (amp != 0.0) {
        for (int j = 0; j < rows; ++j)
            frame.row(j).convertTo(frame.row(j), -1, 1.0 + amp * std::sin(2.0 * CV_PI * j / period));
    }
    return frame;
}

// Bright lines at the same spacing in both directions, so row and column profiles share a period
// and the column check has something to reject.
cv::Mat gridFrame(int rows, int cols, int channels, int spacing) {
    cv::Mat frame(rows, cols, CV_8UC(channels), cv::Scalar::all(100));
    for (int j = 0; j < rows; j += spacing) frame.row(j).setTo(cv::Scalar::all(160));
    for (int i = 0; i < cols; i += spacing) frame.col(i).setTo(cv::Scalar::all(160));
    return frame;
}

::testing::AssertionResult sameMeasurement(const StripeMeasurement& a, const StripeMeasurement& b) {
    // Exact comparison on purpose, without tolerance; a NaN on either side counts as a difference.
    if (a.period == b.period && a.snr == b.snr && a.amp == b.amp) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "period " << a.period << " vs " << b.period << ", snr " << a.snr << " vs "
                                         << b.snr << ", amp " << a.amp << " vs " << b.amp;
}

// ---- Building blocks.

TEST(DestripeReferenceTest, TrimmedMeanMatchesSortingWithTiesAndWideValues) {
    cv::RNG rng(11);
    // Counts next to multiples of 4 exercise the rounding of the trimmed quarter, and counts of 1
    // to 3 the untrimmed case.
    for (int count : {1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 179, 180, 320, 321, 1000}) {
        // A range of 1 makes all samples equal and 3 gives many ties, while 65536 goes far beyond
        // the 1020 that pixels can produce.
        for (int range : {1, 3, 17, 1021, 65536}) {
            std::vector<uint16_t> v(static_cast<size_t>(count));
            for (auto& x : v) x = static_cast<uint16_t>(rng.uniform(0, range));
            EXPECT_EQ(trimmedMean4(v.data(), count), refTrimmedMean4(v.data(), count)) << count << " " << range;
        }
    }
    EXPECT_EQ(trimmedMean4(nullptr, 0), 0.0f);
}

TEST(DestripeReferenceTest, ProfilesMatchForEveryStepAndLayout) {
    const cv::Mat frames[] = {texturedFrame(97, 131, 1, 8, 0.02, 1), texturedFrame(97, 131, 3, 5, 0.02, 2),
                              texturedFrame(64, 70, 3, 0, 0, 3, 0.0),  // raw noise over the whole 0..255 range
                              cv::Mat(80, 90, CV_8UC3, cv::Scalar(255, 255, 255)), cv::Mat(80, 90, CV_8UC1, cv::Scalar(0)),
                              cv::Mat(3, 5, CV_8UC1, cv::Scalar(9)), cv::Mat(5, 1, CV_8UC3, cv::Scalar(1, 2, 3))};
    // Views into a larger frame: rows that are not contiguous.
    const cv::Mat big = texturedFrame(200, 300, 3, 7, 0.03, 4);
    std::vector<cv::Mat> all(std::begin(frames), std::end(frames));
    // The view has rows of 750 bytes inside a stride of 900, which breaks code that assumes
    // contiguous rows.
    all.push_back(big(cv::Rect(13, 7, 250, 150)));
    // Reused across frames of different sizes, so leftover length or values from the previous call
    // would show up as a mismatch.
    std::vector<float> out;
    for (size_t f = 0; f < all.size(); ++f) {
        // -3 and 0 must behave as 1. Step 200 starts at index 100: a single sample in a row of 131
        // pixels, and none in a column of 97, which gives zeros.
        for (int step : {-3, 0, 1, 2, 3, 4, 7, 200}) {
            rowProfile(all[f], step, out);
            EXPECT_EQ(out, refRowProfile(all[f], step)) << "frame " << f << " step " << step;
            colProfile(all[f], step, out);
            EXPECT_EQ(out, refColProfile(all[f], step)) << "frame " << f << " step " << step;
        }
    }
}

TEST(DestripeReferenceTest, MeasurementsAndGainsMatch) {
    const DestripeConfig cfg;
    for (double period : {2.6, 3.3, 5.0, 8.0, 10.7}) {
        // 63 and 64 sit on either side of the minimum length, and 5000 exceeds the transform size
        // and must be cut to 4096.
        for (int n : {63, 64, 200, 720, 5000}) {
            std::vector<float> high(static_cast<size_t>(n));
            cv::RNG rng(static_cast<uint64_t>(n * 31 + period * 10));
            for (int j = 0; j < n; ++j)
                high[static_cast<size_t>(j)] = static_cast<float>(0.01 * std::sin(2 * CV_PI * j / period) + rng.gaussian(0.003));
            const std::string where = std::to_string(period) + "/" + std::to_string(n);
            // Covers the free search, the right period, and the half and double periods that the
            // locking logic asks about.
            for (double hint : {0.0, period, period / 2, period * 2})
                EXPECT_TRUE(sameMeasurement(measureStripes(high, cfg, hint), refMeasure(high, cfg, hint))) << where << " hint " << hint;
            if (n > 4096) continue;  // the gain model has no length limit, but the reference is slow on long profiles
            std::vector<float> gains;
            for (int harmonics : {0, 1, 3}) {
                fitPeriodicGain(high, period, harmonics, gains);
                EXPECT_EQ(gains, refFitGain(high, period, harmonics)) << where << " harmonics " << harmonics;
            }
        }
    }
    const cv::Mat img = texturedFrame(90, 77, 3, 6, 0.02, 9);
    std::vector<float> gain(90);
    // Ramps the gain from 0.5 to 2.0, the full clamped range; rows 3 and 4 are then set close to
    // 1, as in a typical mild correction.
    for (size_t j = 0; j < gain.size(); ++j) gain[j] = 0.5f + 1.5f * static_cast<float>(j) / 89.0f;
    gain[3] = 1.02f;
    gain[4] = 0.98f;
    cv::Mat out;
    applyRowGain(img, gain, out);
    // A maximum difference of 0 means that every byte agrees.
    EXPECT_EQ(cv::norm(out, refApplyGain(img, gain), cv::NORM_INF), 0.0);
    // Every grey level through gains that put products on exact halves (ties) and past 255.
    cv::Mat ramp(16, 256 * 3 + 5, CV_8UC1);
    for (int j = 0; j < ramp.rows; ++j)
        for (int i = 0; i < ramp.cols; ++i) ramp.at<uint8_t>(j, i) = static_cast<uint8_t>(i % 256);
    // One gain per ramp row. Level 5 over 2.0 is 2.5, a tie, and level 100 over 0.25 is 400, which
    // saturates to 255.
    const std::vector<float> edgeGains = {2.0f, 0.5f, 1.0f, 0.8f, 1.25f, 4.0f, 0.25f, 1.02f,
                                          0.98f, 0.6f, 1.6f, 0.3f, 3.0f, 1.0001f, 0.9999f, 1.5f};
    cv::Mat rampOut;
    applyRowGain(ramp, edgeGains, rampOut);
    EXPECT_EQ(cv::norm(rampOut, refApplyGain(ramp, edgeGains), cv::NORM_INF), 0.0);
    // A stale output of another size or type is replaced.
    cv::Mat stale(5, 5, CV_16UC1);
    applyRowGain(img, gain, stale);
    EXPECT_EQ(cv::norm(stale, refApplyGain(img, gain), cv::NORM_INF), 0.0);
}

// ---- Whole frame sequences, as the application feeds them.

struct Step {
    // Names the step in failure traces. The pointer is not owned, so the text must outlive the
    // step, as the string literals used here do.
    const char* what;
    cv::Mat frame;
};

// Feeds the same frames in the same order to both filters and compares state and pixels after each
// one. Both carry their lock from frame to frame, so an early difference can cause later failures
// too.
void expectSameRun(DestripeMode mode, const std::vector<Step>& steps, DestripeConfig cfg = DestripeConfig{}) {
    Destripe fast;
    fast.configure(cfg);
    fast.setMode(mode);
    RefFilter ref;
    ref.config = cfg;
    ref.mode = mode;
    int lockedFrames = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const cv::Mat& in = steps[i].frame;
        const cv::Mat a = fast.process(in);
        const cv::Mat b = ref.process(in);
        SCOPED_TRACE(std::string(steps[i].what) + ", frame " + std::to_string(i));
        EXPECT_EQ(fast.locked, ref.locked);
        EXPECT_EQ(fast.lockedPeriod, ref.lockedPeriod);
        EXPECT_EQ(fast.missCount, ref.missCount);
        EXPECT_TRUE(sameMeasurement(fast.measurement, ref.measurement));
        // Both must agree on passing the frame through or writing a new one; equal pixels alone
        // would not show a needless copy.
        EXPECT_EQ(a.data == in.data, b.data == in.data);
        // Size and type must match before cv::norm, which throws on mismatched images.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.type(), b.type());
        EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
        lockedFrames += fast.locked ? 1 : 0;
    }
    // Without a lock in Auto mode the run would compare nothing but untouched input frames. On
    // mode does not lock, so it is exempt.
    if (mode == DestripeMode::Auto) {
        EXPECT_GT(lockedFrames, 0) << "the sequence never locked";
    }
}

// The order matters because state carries over: frames that should not lock come first, then
// stripes to lock on, a weak spell, a long clean run and finally a different period.
std::vector<Step> sequence(int rows, int cols, int channels) {
    std::vector<Step> s;
    s.push_back({"clean", texturedFrame(rows, cols, channels, 0, 0, 21)});
    s.push_back({"grid", gridFrame(rows, cols, channels, 8)});
    s.push_back({"period 8", texturedFrame(rows, cols, channels, 8, 0.01, 22)});
    s.push_back({"period 8 again", texturedFrame(rows, cols, channels, 8, 0.012, 23)});
    s.push_back({"weak period 8", texturedFrame(rows, cols, channels, 8, 0.002, 24)});
    // Misses count only when consecutive, so a long unbroken run exercises holding and releasing
    // the lock. Three seeds take turns, so neighbouring frames differ.
    for (int i = 0; i < 31; ++i) s.push_back({"clean while locked", texturedFrame(rows, cols, channels, 0, 0, 30 + i % 3)});
    s.push_back({"period 5", texturedFrame(rows, cols, channels, 5, 0.01, 25)});
    s.push_back({"period 5 again", texturedFrame(rows, cols, channels, 5, 0.01, 26)});
    return s;
}

TEST(DestripeReferenceTest, AutoModeColourHd) { expectSameRun(DestripeMode::Auto, sequence(720, 1280, 3)); }

TEST(DestripeReferenceTest, AutoModeGreySmall) { expectSameRun(DestripeMode::Auto, sequence(480, 320, 1)); }

TEST(DestripeReferenceTest, OtherPeriodsAndModes) {
    std::vector<Step> s;
    for (double period : {2.6, 3.3, 6.5, 10.7}) {
        s.clear();
        s.push_back({"banded", texturedFrame(480, 640, 3, period, 0.015, 40)});
        s.push_back({"banded, other texture", texturedFrame(480, 640, 3, period, 0.015, 41)});
        s.push_back({"clean", texturedFrame(480, 640, 3, 0, 0, 42)});
        // Each call builds fresh filters, so no lock carries over between periods or modes.
        expectSameRun(DestripeMode::Auto, s);
        expectSameRun(DestripeMode::On, s);
    }
    DestripeConfig cfg;
    cfg.useProfileGain = 1;
    cfg.harmonics = 2;
    s.clear();
    s.push_back({"banded", texturedFrame(300, 200, 1, 8, 0.02, 43)});
    s.push_back({"flat", cv::Mat(300, 200, CV_8UC1, cv::Scalar(120))});
    // Switches from one channel to three at the same size, so buffers kept from the grey frames
    // must not be reused blindly.
    s.push_back({"banded colour", texturedFrame(300, 200, 3, 8, 0.02, 44)});
    expectSameRun(DestripeMode::Auto, s, cfg);
    expectSameRun(DestripeMode::On, s, cfg);
}

}  // namespace
}  // namespace tarvel::imgproc

namespace tarvel::imgproc {
namespace {

// Corrected frames are written into buffers the filter hands out again, but never into one that
// a caller (the preview, a recognition job) still holds.
TEST(DestripeReferenceTest, HeldOutputsAreNeverOverwritten) {
    Destripe f;
    f.configure(DestripeConfig{});
    f.setMode(DestripeMode::Auto);
    std::vector<cv::Mat> held, copies;
    for (uint32_t i = 0; i < 6; ++i) {
        const cv::Mat out = f.process(texturedFrame(480, 640, 3, 8, 0.015, 70 + i));
        // An unlocked filter would return its input, and the test would then say nothing about
        // output buffers.
        ASSERT_TRUE(f.locked);
        held.push_back(out);
        // The held Mat shares its pixels with the filter's output, while the clone is a deep copy
        // that shows any later overwrite.
        copies.push_back(out.clone());
    }
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(cv::norm(held[i], copies[i], cv::NORM_INF), 0.0) << i;

    // Released outputs come back, still with the right pixels.
    held.clear();
    std::vector<const uint8_t*> buffers;
    RefFilter ref;
    ref.config = DestripeConfig{};
    ref.mode = DestripeMode::Auto;
    Destripe g;
    g.configure(DestripeConfig{});
    g.setMode(DestripeMode::Auto);
    for (uint32_t i = 0; i < 6; ++i) {
        const cv::Mat in = texturedFrame(480, 640, 3, 8, 0.015, 80 + i);
        // Goes out of scope at the end of each pass, which lets the filter take the buffer back
        // for a later frame.
        const cv::Mat out = g.process(in);
        ASSERT_TRUE(g.locked);
        EXPECT_EQ(cv::norm(out, ref.process(in), cv::NORM_INF), 0.0) << i;
        if (std::find(buffers.begin(), buffers.end(), out.data) == buffers.end()) buffers.push_back(out.data);
    }
    // Six frames may use at most three distinct addresses, so released buffers have to be
    // recycled.
    EXPECT_LE(buffers.size(), 3u);
}

}  // namespace
}  // namespace tarvel::imgproc
