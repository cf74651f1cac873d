// Runs an ONNX model with ONNX Runtime (one intra-op thread, all graph optimisations, as
// the engines do) on raw float32 input files and writes every output as raw float32.
//
//   ort_run MODEL.onnx IN_SHAPE(comma list) OUT_PREFIX [REPEAT] < inputs.f32
//
// The input stream holds any number of consecutive input tensors; for tensor i the
// outputs are written to OUT_PREFIX.<i>.<k>.f32 (k = output index). With REPEAT > 1
// the first tensor is run REPEAT more times and the median run time is printed.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: ort_run MODEL IN_SHAPE OUT_PREFIX [REPEAT] < input.f32\n";
        return 2;
    }
    std::vector<int64_t> shape;
    {
        std::stringstream ss(argv[2]);
        std::string tok;
        while (std::getline(ss, tok, ',')) shape.push_back(std::stoll(tok));
    }
    int repeat = argc > 4 ? std::atoi(argv[4]) : 0;
    size_t count = 1;
    for (auto d : shape) count *= static_cast<size_t>(d);

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "ort_run");
    Ort::SessionOptions opts;
    opts.SetIntraOpNumThreads(1);
    opts.SetInterOpNumThreads(1);
    opts.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    Ort::Session session(env, argv[1], opts);
    Ort::AllocatorWithDefaultOptions alloc;
    std::string inName = session.GetInputNameAllocated(0, alloc).get();
    std::vector<std::string> outNames;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
        outNames.push_back(session.GetOutputNameAllocated(i, alloc).get());
    std::vector<const char*> outPtrs;
    for (auto& s : outNames) outPtrs.push_back(s.c_str());
    const char* inPtr = inName.c_str();
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::vector<float> buf(count);
    int index = 0;
    while (std::cin.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(count * 4))) {
        Ort::Value in = Ort::Value::CreateTensor<float>(mem, buf.data(), count, shape.data(), shape.size());
        auto outs = session.Run(Ort::RunOptions{nullptr}, &inPtr, &in, 1, outPtrs.data(), outPtrs.size());
        for (size_t k = 0; k < outs.size(); ++k) {
            auto info = outs[k].GetTensorTypeAndShapeInfo();
            size_t n = info.GetElementCount();
            std::string path = std::string(argv[3]) + "." + std::to_string(index) + "." + std::to_string(k) + ".f32";
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(outs[k].GetTensorData<float>()), static_cast<std::streamsize>(n * 4));
        }
        if (index == 0 && repeat > 0) {
            std::vector<double> ms;
            for (int r = 0; r < repeat; ++r) {
                auto t0 = std::chrono::steady_clock::now();
                auto o = session.Run(Ort::RunOptions{nullptr}, &inPtr, &in, 1, outPtrs.data(), outPtrs.size());
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::sort(ms.begin(), ms.end());
            std::printf("median_ms %.3f p95_ms %.3f\n", ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
        }
        ++index;
    }
    std::printf("ran %d\n", index);
    return 0;
}
