/*
 * Synthetic grey frames with a known sinusoidal row gain go through the destripe filter, and a
 * single-frequency DFT of the row means shows how much of the ripple is left. The filter keeps
 * state between calls: a strong measurement in Auto mode sets a lock, weak frames count towards
 * dropping it, and a change of mode or a reset clears it, so the order of process and setMode
 * calls inside a test matters. Comparing data pointers tells a frame handed straight back from a
 * newly written one. The later tests feed the measuring, gain and profile functions directly to
 * pin their length limits, clamps and rejected inputs.
 */
#include "imgproc/destripe/destripe.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace tarvel::imgproc {
namespace {

// A textured grey frame whose rows are multiplied by 1 + amp sin(2 pi j / period).
cv::Mat bandedFrame(int rows, int cols, double period, double amp, uint32_t seed = 1) {
    // Uniform noise from 90 to 149, then blurred, keeps the texture far from 0 and 255, so a gain
    // of one percent cannot saturate and flatten the ripple.
    cv::Mat base(rows, cols, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(base, cv::RNG::UNIFORM, 90, 150);
    cv::GaussianBlur(base, base, cv::Size(0, 0), 3.0);
    cv::Mat out(rows, cols, CV_8UC1);
    for (int j = 0; j < rows; ++j) {
        // With period 8 and amp 0.01, row 2 gets gain 1.01 and row 6 gets 0.99, while rows 0 and 4
        // stay at 1.
        const double g = 1.0 + amp * std::sin(2.0 * CV_PI * j / period);
        // The row header already has the right size and type, so convertTo writes into out's own
        // buffer; a different target type would make it allocate a separate one.
        base.row(j).convertTo(out.row(j), CV_8U, g);
    }
    return out;
}

// Relative periodic swing of the row means at the given period (DFT amplitude / mean).
double bandAmplitude(const cv::Mat& frame, double period) {
    cv::Mat means;
    cv::reduce(frame, means, 1, cv::REDUCE_AVG, CV_64F);
    double re = 0, im = 0, sum = 0;
    for (int j = 0; j < means.rows; ++j) {
        const double v = means.at<double>(j);
        re += v * std::cos(2 * CV_PI * j / period);
        im += v * std::sin(2 * CV_PI * j / period);
        sum += v;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

Destripe makeFilter(DestripeMode mode) {
    Destripe f;
    f.configure(DestripeConfig{});
    f.setMode(mode);
    return f;
}

// The fallback form returns its second argument for text it does not know, while the pointer form
// returns false and leaves the target alone, which is why m is still On after "OFF".
TEST(DestripeTest, ModeNames) {
    EXPECT_EQ(parseDestripeMode("Auto", DestripeMode::Auto), DestripeMode::Auto);
    EXPECT_EQ(parseDestripeMode("on", DestripeMode::Auto), DestripeMode::On);
    EXPECT_EQ(parseDestripeMode("", DestripeMode::Off), DestripeMode::Off);
    DestripeMode m = DestripeMode::On;
    EXPECT_FALSE(parseDestripeMode("OFF", &m));
    EXPECT_EQ(m, DestripeMode::On);
    EXPECT_TRUE(parseDestripeMode("off", &m));
    EXPECT_EQ(m, DestripeMode::Off);
    EXPECT_STREQ(destripeModeName(static_cast<DestripeMode>(7)), "off");
    EXPECT_STREQ(destripeModeName(DestripeMode::Auto), "auto");
}

TEST(DestripeTest, FramesItCannotHandleComeBackUntouched) {
    Destripe f = makeFilter(DestripeMode::Auto);
    // 63 rows is one short of the 64-sample minimum, and the others fail on depth, channel count
    // and emptiness. The empty frame compares null with null.
    const cv::Mat frames[] = {cv::Mat(63, 100, CV_8UC1, cv::Scalar(5)), cv::Mat(100, 100, CV_16UC1, cv::Scalar(5)),
                              cv::Mat(100, 100, CV_8UC4, cv::Scalar(5)), cv::Mat()};
    for (const cv::Mat& fr : frames) EXPECT_EQ(f.process(fr).data, fr.data);
    Destripe off = makeFilter(DestripeMode::Off);
    // This is the banding that Auto mode locks on elsewhere, so the untouched result comes from
    // the Off mode and not from a weak signal.
    const cv::Mat banded = bandedFrame(480, 320, 8, 0.01);
    EXPECT_EQ(off.process(banded).data, banded.data);
}

TEST(DestripeTest, AutoLocksOnPeriodEightBandingAndRemovesIt) {
    Destripe f = makeFilter(DestripeMode::Auto);
    const cv::Mat banded = bandedFrame(480, 320, 8, 0.01);
    // Rounding to 8 bits could swallow a one percent ripple, so the input is checked before the
    // result is judged.
    ASSERT_GT(bandAmplitude(banded, 8), 0.008);
    const cv::Mat out = f.process(banded);
    ASSERT_TRUE(f.locked);
    // Period 8 falls exactly on bin 512 of the 4096-point transform, which is why the tolerance
    // can be this tight.
    EXPECT_NEAR(f.lockedPeriod, 8.0, 1e-9);
    EXPECT_NEAR(f.measurement.period, 8.0, 1e-9);
    EXPECT_GT(f.measurement.snr, 15.0);
    EXPECT_NEAR(f.measurement.amp, 0.01, 0.002);
    EXPECT_NE(out.data, banded.data);
    EXPECT_LT(bandAmplitude(out, 8), 0.001);

    // Colour frames are measured and corrected the same way.
    Destripe colour = makeFilter(DestripeMode::Auto);
    cv::Mat bgr;
    cv::cvtColor(banded, bgr, cv::COLOR_GRAY2BGR);
    const cv::Mat outBgr = colour.process(bgr);
    EXPECT_TRUE(colour.locked);
    cv::Mat grey;
    // Three equal channels convert back to the same grey, so the one-channel measure applies
    // unchanged.
    cv::cvtColor(outBgr, grey, cv::COLOR_BGR2GRAY);
    EXPECT_LT(bandAmplitude(grey, 8), 0.001);
}

// Twice the true period, 10, also lies inside the searched band, so the filter has to prefer the
// shorter one. 4096 / 5 is 819.2, and the nearest whole bin gives the expected value.
TEST(DestripeTest, PeriodFiveIsNotDoubled) {
    Destripe f = makeFilter(DestripeMode::Auto);
    f.process(bandedFrame(480, 320, 5, 0.01));
    ASSERT_TRUE(f.locked);
    EXPECT_NEAR(f.lockedPeriod, 4096.0 / 819.0, 1e-9);  // bin 819, period 5.0012
}

// A pattern that repeats across the columns as well as down the rows is taken as scene content,
// not banding. The measurement is still stored when the lock is refused.
TEST(DestripeTest, GridLinesInBothDirectionsDoNotLock) {
    cv::Mat frame(480, 320, CV_8UC1, cv::Scalar(100));
    for (int j = 0; j < frame.rows; j += 8) frame.row(j).setTo(160);
    for (int i = 0; i < frame.cols; i += 8) frame.col(i).setTo(160);
    Destripe f = makeFilter(DestripeMode::Auto);
    EXPECT_EQ(f.process(frame).data, frame.data);
    EXPECT_FALSE(f.locked);
    EXPECT_GT(f.measurement.snr, 15.0);  // the rows alone would have locked
}

TEST(DestripeTest, NarrowFramesPassTheColumnCheck) {
    // A column profile of 63 or 8 entries is below the 64 that measureStripes needs, so no column
    // period is found and nothing blocks the lock.
    for (int cols : {63, 8}) {
        Destripe f = makeFilter(DestripeMode::Auto);
        f.process(bandedFrame(480, cols, 8, 0.01));
        EXPECT_TRUE(f.locked) << cols;
    }
    // One column: no sampled column at all, so nothing to measure and nothing to lock on.
    Destripe f = makeFilter(DestripeMode::Auto);
    const cv::Mat thin = bandedFrame(480, 1, 8, 0.01);
    EXPECT_EQ(f.process(thin).data, thin.data);
    EXPECT_FALSE(f.locked);
}

// Mode On corrects without needing a lock, so even a flat frame is written to a new buffer.
TEST(DestripeTest, UniformFrameInModeOnComesBackAsAnEqualCopy) {
    Destripe f = makeFilter(DestripeMode::On);
    const cv::Mat flat(200, 100, CV_8UC1, cv::Scalar(120));
    const cv::Mat out = f.process(flat);
    EXPECT_NE(out.data, flat.data);
    EXPECT_EQ(cv::norm(out, flat, cv::NORM_INF), 0.0);
    // Rounding in the trend leaves only noise-level magnitudes: some period in the band is
    // reported, and the fitted gains are 1 to the last grey level.
    EXPECT_GE(f.measurement.period, 2.5);
    EXPECT_LE(f.measurement.period, 11.0);
    EXPECT_FALSE(f.locked);
}

TEST(DestripeTest, LockDropsAfterThirtyWeakFrames) {
    Destripe f = makeFilter(DestripeMode::Auto);
    f.process(bandedFrame(480, 320, 8, 0.01));
    ASSERT_TRUE(f.locked);
    // Amplitude 0 makes the row gain 1 throughout, and the other seed changes the texture, leaving
    // no stripe to measure.
    const cv::Mat clean = bandedFrame(480, 320, 8, 0.0, 5);
    for (int i = 0; i < 29; ++i) {
        const cv::Mat out = f.process(clean);
        ASSERT_TRUE(f.locked) << i;
        EXPECT_NE(out.data, clean.data);  // still corrected with the locked period
    }
    EXPECT_EQ(f.missCount, 29);
    // The thirtieth miss in a row drops the lock within the same call, so this frame already comes
    // back uncorrected and the stored measurement is zeroed.
    const cv::Mat last = f.process(clean);
    EXPECT_FALSE(f.locked);
    EXPECT_EQ(last.data, clean.data);
    EXPECT_EQ(f.measurement.period, 0.0);
    EXPECT_EQ(f.measurement.snr, 0.0);
}

TEST(DestripeTest, ModeChangesClearTheLock) {
    Destripe f = makeFilter(DestripeMode::Auto);
    f.process(bandedFrame(480, 320, 8, 0.01));
    ASSERT_TRUE(f.locked);
    // Setting the mode that is already active keeps the lock; a round trip through On loses it. A
    // reset also clears the lock but leaves the mode as it was.
    f.setMode(DestripeMode::Auto);
    EXPECT_TRUE(f.locked);
    f.setMode(DestripeMode::On);
    f.setMode(DestripeMode::Auto);
    EXPECT_FALSE(f.locked);
    EXPECT_EQ(f.lockedPeriod, 0.0);
    f.process(bandedFrame(480, 320, 8, 0.01));
    f.reset();
    EXPECT_FALSE(f.locked);
    EXPECT_EQ(f.mode, DestripeMode::Auto);
}

// Profiles longer than the 4096-point transform are clipped to it instead of written past it.
TEST(DestripeTest, LongProfilesAndTallFramesAreClipped) {
    const DestripeConfig cfg;
    std::vector<float> shortProfile(63, 0.01f);
    EXPECT_EQ(measureStripes(shortProfile, cfg, 0.0).period, 0.0);
    std::vector<float> minimal(64);
    for (size_t j = 0; j < minimal.size(); ++j) minimal[j] = 0.01f * static_cast<float>(std::sin(2 * CV_PI * j / 8.0));
    // With just 64 samples the spectral peak is broad, and 0.2 allows about 13 bins either side of
    // bin 512.
    EXPECT_NEAR(measureStripes(minimal, cfg, 0.0).period, 8.0, 0.2);

    std::vector<float> longProfile(9000);
    for (size_t j = 0; j < longProfile.size(); ++j) longProfile[j] = 0.01f * static_cast<float>(std::sin(2 * CV_PI * j / 8.0));
    const StripeMeasurement m = measureStripes(longProfile, cfg, 0.0);
    EXPECT_NEAR(m.period, 8.0, 1e-9);
    EXPECT_NEAR(m.amp, 0.01, 0.001);

    Destripe f = makeFilter(DestripeMode::Auto);
    const cv::Mat tall = bandedFrame(5000, 64, 8, 0.01);
    const cv::Mat out = f.process(tall);
    EXPECT_TRUE(f.locked);
    // The correction has to reach past row 4096 too: if the last 904 of 5000 rows kept their
    // ripple, about 0.01 · 904 / 5000 = 0.0018 would remain and fail this limit.
    EXPECT_LT(bandAmplitude(out, 8), 0.001);
}

TEST(DestripeTest, BuildingBlocksGuardTheirInputs) {
    std::vector<float> out;
    EXPECT_THROW(rowProfile(cv::Mat(10, 10, CV_16UC1), 4, out), cv::Exception);
    EXPECT_THROW(colProfile(cv::Mat(10, 10, CV_8UC4), 4, out), cv::Exception);
    const cv::Mat img(4, 4, CV_8UC1, cv::Scalar(10));
    cv::Mat dst;
    EXPECT_THROW(applyRowGain(img, {1.f, 1.f}, dst), cv::Exception);
    // Copying a Mat header shares the pixels, so this destination is the source buffer, which
    // applyRowGain refuses.
    cv::Mat alias = img;
    EXPECT_THROW(applyRowGain(img, {1.f, 1.f, 1.f, 1.f}, alias), cv::Exception);
    // Rows are divided by their gain: 10 / 2 gives 5 and 10 / 0.5 gives 20.
    applyRowGain(img, {1.f, 2.f, 0.5f, 1.02f}, dst);
    EXPECT_EQ(dst.at<uint8_t>(1, 0), 5);
    EXPECT_EQ(dst.at<uint8_t>(2, 0), 20);
    const uint16_t samples[] = {100, 4, 8, 12, 16, 20, 24, 0};
    // Sorted, the samples are 0, 4, 8, 12, 16, 20, 24, 100. Two drop off at either end, the middle
    // four average 14, and a further division by 4 gives 3.5.
    EXPECT_FLOAT_EQ(trimmedMean4(samples, 8), (8 + 12 + 16 + 20) / 4.0f / 4.0f);
    rowProfile(cv::Mat(3, 1, CV_8UC1, cv::Scalar(9)), 4, out);  // s/2 past the width: zeros
    EXPECT_EQ(out, std::vector<float>(3, 0.f));
    colProfile(cv::Mat(3, 5, CV_8UC1, cv::Scalar(9)), 4, out);
    EXPECT_EQ(out, std::vector<float>(5, 9.f));
    std::vector<float> gains;
    // The gain is 1 plus the profile value, clamped to 0.5..2: 0.1 rises to 0.5 and 6 falls to 2,
    // while 1.01 passes through.
    profileGain({-0.9f, 0.01f, 5.f}, gains);
    EXPECT_EQ(gains, (std::vector<float>{0.5f, 1.01f, 2.0f}));
}

}  // namespace
}  // namespace tarvel::imgproc
