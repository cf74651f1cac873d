// Runs an snet blob with the system's own SnetEngine on raw float32 inputs, for checking
// exported decoders against ONNX Runtime.
//
//   snet_run MODEL.snet OUT_PREFIX [REPEAT] < inputs.f32
//
// Input tensors of the blob's declared input extents follow each other on standard input;
// output i goes to OUT_PREFIX.<i>.f32. With REPEAT > 0 the first input is run REPEAT more
// times and the median time is printed.
#include "engines/snet_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: snet_run MODEL.snet OUT_PREFIX [REPEAT] < inputs.f32\n";
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    tarvel::snet::SnetEngine engine(bytes.data(), bytes.size());
    int repeat = argc > 3 ? std::atoi(argv[3]) : 0;
    tarvel::snet::SnetTensor in;
    in.dims = engine.inputDims();
    size_t count = 1;
    for (auto d : in.dims) count *= static_cast<size_t>(d);
    in.data.resize(count);
    int index = 0;
    while (std::cin.read(reinterpret_cast<char*>(in.data.data()), static_cast<std::streamsize>(count * 4))) {
        auto out = engine.run(in);
        std::ofstream o(std::string(argv[2]) + "." + std::to_string(index) + ".f32", std::ios::binary);
        o.write(reinterpret_cast<const char*>(out.data.data()), static_cast<std::streamsize>(out.data.size() * 4));
        if (index == 0 && repeat > 0) {
            std::vector<double> ms;
            for (int r = 0; r < repeat; ++r) {
                auto t0 = std::chrono::steady_clock::now();
                auto y = engine.run(in);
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
