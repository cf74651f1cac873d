// Decoder-sized networks (112x112 -> 14x14 and 64x256 -> 8x32) on the snet engine with the AVX2 kernel,
// with the portable kernel, and on ONNX Runtime with one intra-op thread, all in the same run. The same
// weights are in both formats (tests/fixtures/engines/net_*.snet and .onnx). Counters give the mean time
// of one inference of each and the ratios against the AVX2 kernel.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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

void BM_Decoder112x112(benchmark::State& state) { decoderNetwork(state, "net_square", 112, 112, "dm_square"); }
void BM_Decoder64x256(benchmark::State& state) { decoderNetwork(state, "net_rect", 64, 256, "dm_rect"); }

BENCHMARK(BM_Decoder112x112)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder64x256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
