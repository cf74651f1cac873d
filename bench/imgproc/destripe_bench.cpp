// The frame stripe filter's cost per frame at 1280x720 (BGR and grey), as the application's tick
// pays it in "auto" mode:
//   - clean frames: the filter measures and stays unlocked (the usual case);
//   - banded frames: locked, every frame measured and corrected;
//   - a grid of lines in both directions: the rows alone would lock, so every frame also pays
//     the column check, which refuses the lock;
// and, for the parts, the row profile alone and the correction alone.
//
//   bench_imgproc [frames per case, default 300]

#include "imgproc/destripe/destripe.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace tarvel::imgproc;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

cv::Mat texture(int channels, double period, double amp, uint32_t seed) {
    cv::Mat grey(kHeight, kWidth, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(grey, cv::RNG::NORMAL, 150, 12);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 2.0);
    if (amp != 0.0) {
        for (int j = 0; j < kHeight; ++j)
            grey.row(j).convertTo(grey.row(j), -1, 1.0 + amp * std::sin(2.0 * CV_PI * j / period));
    }
    if (channels == 1) return grey;
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

cv::Mat grid(int channels) {
    cv::Mat frame(kHeight, kWidth, CV_8UC(channels), cv::Scalar::all(100));
    for (int j = 0; j < kHeight; j += 8) frame.row(j).setTo(cv::Scalar::all(160));
    for (int i = 0; i < kWidth; i += 8) frame.col(i).setTo(cv::Scalar::all(160));
    return frame;
}

void report(const char* what, const std::vector<double>& ms, const char* state) {
    std::printf("  %-34s min %6.3f  median %6.3f  p95 %6.3f  max %6.3f ms  (%s)\n", what, percentile(ms, 0.0),
                percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), state);
}

std::vector<double> timeRuns(int n, const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
}

void filterCase(const char* what, const cv::Mat& frame, int frames) {
    Destripe f;
    f.configure(DestripeConfig{});
    f.setMode(DestripeMode::Auto);
    cv::Mat out;
    f.process(frame);  // first frame: locks where it will
    const auto ms = timeRuns(frames, [&] { out = f.process(frame); });
    char state[96];
    std::snprintf(state, sizeof state, "%s, period %.2f, snr %.1f, %s", f.locked ? "locked" : "unlocked",
                  f.measurement.period, f.measurement.snr, out.data == frame.data ? "frame passed through" : "corrected");
    report(what, ms, state);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    for (int channels : {3, 1}) {
        std::printf("stripe filter, auto mode, %dx%d %s, %d frames per case\n", kWidth, kHeight,
                    channels == 3 ? "BGR" : "grey", frames);
        const cv::Mat clean = texture(channels, 0, 0, 1);
        const cv::Mat banded = texture(channels, 8, 0.01, 2);
        filterCase("clean frame (unlocked)", clean, frames);
        filterCase("banded, period 8 (locked)", banded, frames);
        filterCase("banded, period 5 (locked)", texture(channels, 5, 0.01, 3), frames);
        filterCase("grid lines (column check)", grid(channels), frames);

        std::vector<float> prof;
        report("  row profile alone", timeRuns(frames, [&] { rowProfile(clean, 4, prof); }), "building block");
        report("  column profile alone", timeRuns(frames, [&] { colProfile(clean, 4, prof); }), "building block");
        std::vector<float> gains(kHeight);
        for (int j = 0; j < kHeight; ++j) gains[static_cast<size_t>(j)] = 1.0f + 0.01f * std::sin(2.0f * 3.14159f * j / 8);
        cv::Mat out;
        report("  row gain correction alone", timeRuns(frames, [&] { applyRowGain(banded, gains, out); }), "building block");
    }
    return 0;
}
