// Decoder-sized networks (112x112 -> 14x14 and 64x256 -> 8x32) on the snet engine with the AVX2 kernel,
// with the portable kernel, and on ONNX Runtime with one intra-op thread, all in the same run. The same
// weights are in both formats (tests/fixtures/engines/net_*.snet and .onnx). Counters give the mean time
// of one inference of each and the ratios against the AVX2 kernel.
//
// The shipped decoders (models/square.* and models/rect.*) run the same way, both formats through the
// decoder engine as the application runs them, on the same crops; "ort/snet" is how many times faster
// the snet engine is (medians of single calls, so that a call preempted on a shared machine does not
// count; the fastest calls are shown as well), and "max_diff" the largest difference between the
// two formats' outputs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engines/microunet_engine.h"
#include "engines/snet_conv.h"
#include "engines/snet_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> readFixture(const std::string& name) {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/engines/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void decoderNetwork(benchmark::State& state, const char* net, int height, int width, const char* symbolClass) {
    using namespace tarvel;
    const auto blob = readFixture(std::string(net) + ".snet");
    const snet::SnetEngine engine(blob.data(), blob.size());
    // The ONNX twins go through the decoder engine, as the application runs them.
    decoder::MicroUNetEngine ort(readFixture("net_square.onnx"), readFixture("net_rect.onnx"));
    cv::Mat crop(height, width, CV_8UC1);
    cv::randu(crop, 0, 256);
    snet::SnetTensor input{{1, 1, height, width}, std::vector<float>(static_cast<std::size_t>(height) * width)};
    for (int i = 0; i < height * width; ++i) input.data[i] = crop.data[i] * (1.0f / 255.0f);

    const bool avx2 = snet::avx2Available();
    double avx2Us = 0, portableUs = 0, ortUs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (avx2) benchmark::DoNotOptimize(engine.run(input, snet::ConvKernel::Avx2));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(engine.run(input, snet::ConvKernel::Portable));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(ort.infer(crop, symbolClass));
        auto t3 = Clock::now();
        avx2Us += microseconds(t1 - t0);
        portableUs += microseconds(t2 - t1);
        ortUs += microseconds(t3 - t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["snet_avx2_us"] = avx2 ? avx2Us / n : 0.0;
    state.counters["snet_portable_us"] = portableUs / n;
    state.counters["ort_us"] = ortUs / n;
    if (avx2) {
        state.counters["portable/avx2"] = portableUs / avx2Us;
        state.counters["ort/avx2"] = ortUs / avx2Us;
    } else {
        state.SetLabel("no AVX2 on this processor");
    }
}

// Random crops and smooth ones (a blurred random field, closer to a symbol's warp) alternate.
std::vector<cv::Mat> shippedCrops(int height, int width) {
    std::vector<cv::Mat> crops;
    cv::RNG rng(20261217);
    for (int i = 0; i < 4; ++i) {
        cv::Mat crop(height, width, CV_8UC1);
        rng.fill(crop, cv::RNG::UNIFORM, 0, 256);
        if (i % 2 == 1) {
            cv::Mat f;
            crop.convertTo(f, CV_32F);
            cv::GaussianBlur(f, f, cv::Size(0, 0), 3.0);
            cv::normalize(f, f, 0, 255, cv::NORM_MINMAX);
            f.convertTo(crop, CV_8U);
        }
        crops.push_back(crop);
    }
    return crops;
}

void shippedDecoder(benchmark::State& state, const char* symbolClass, int height, int width) {
    using namespace tarvel;
    const std::string dir = TARVEL_MODELS_DIR;
    decoder::MicroUNetEngine snetEngine(dir + "/square.snet", dir + "/rect.snet");
    decoder::MicroUNetEngine ortEngine(dir + "/square.onnx", dir + "/rect.onnx");
    const std::vector<cv::Mat> crops = shippedCrops(height, width);
    double maxDiff = 0.0;
    for (const cv::Mat& crop : crops) {
        const auto a = snetEngine.infer(crop, symbolClass);
        const auto b = ortEngine.infer(crop, symbolClass);
        for (std::size_t r = 0; r < a.size(); ++r)
            for (std::size_t c = 0; c < a[r].size(); ++c)
                maxDiff = std::max(maxDiff, static_cast<double>(std::abs(a[r][c] - b[r][c])));
    }
    // Medians of single calls: on a shared machine a preempted call spoils a mean, not a median.
    std::vector<double> snetUs, ortUs;
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& crop = crops[i++ % crops.size()];
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(snetEngine.infer(crop, symbolClass));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(ortEngine.infer(crop, symbolClass));
        auto t2 = Clock::now();
        snetUs.push_back(microseconds(t1 - t0));
        ortUs.push_back(microseconds(t2 - t1));
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double snetMedian = median(snetUs), ortMedian = median(ortUs);
    state.counters["snet_us"] = snetMedian;
    state.counters["ort_us"] = ortMedian;
    state.counters["ort/snet"] = snetMedian > 0.0 ? ortMedian / snetMedian : 0.0;
    state.counters["snet_min_us"] = snetUs.empty() ? 0.0 : *std::min_element(snetUs.begin(), snetUs.end());
    state.counters["ort_min_us"] = ortUs.empty() ? 0.0 : *std::min_element(ortUs.begin(), ortUs.end());
    state.counters["max_diff"] = maxDiff;
}

void BM_ShippedSquare(benchmark::State& state) { shippedDecoder(state, "dm_square", 112, 112); }
void BM_ShippedRect(benchmark::State& state) { shippedDecoder(state, "dm_rect", 64, 256); }

BENCHMARK(BM_ShippedSquare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ShippedRect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Decoder112x112(benchmark::State& state) { decoderNetwork(state, "net_square", 112, 112, "dm_square"); }
void BM_Decoder64x256(benchmark::State& state) { decoderNetwork(state, "net_rect", 64, 256, "dm_rect"); }

BENCHMARK(BM_Decoder112x112)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder64x256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
