#pragma once

// The 16x16 module-grid network: a 128x128 grey image of an aligned square symbol (one module of
// margin, 8 px per module) in, 16x16 raw values out. The 16x16 reader keeps rows and columns 1..14.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "core/secure_bytes.h"

namespace tarvel {
class CancelToken;
}

namespace tarvel::decoder {

class MicroUNet16Engine {
public:
    // Throws "mu16 ..." texts for empty input, a session the runtime refuses, or model shapes other
    // than [1,1,128,128] -> [1,16,16].
    explicit MicroUNet16Engine(std::vector<std::uint8_t> modelBytes);
    explicit MicroUNet16Engine(const SecureBytes& modelBytes);
    explicit MicroUNet16Engine(const std::string& modelPath);
    MicroUNet16Engine(const MicroUNet16Engine&) = delete;
    MicroUNet16Engine& operator=(const MicroUNet16Engine&) = delete;

    // 16 rows of 16 values for a CV_8UC1 128x128 image (a view into a larger image is fine).
    std::vector<std::vector<float>> infer(const cv::Mat& image);

    CancelToken* cancelToken = nullptr;  // set by the owning pipeline before the first call

private:
    void build(const std::uint8_t* data, std::size_t size);
    void checkShapes();

    Ort::Session session_{nullptr};
    std::vector<float> inputBuffer_;
    std::vector<float> outputBuffer_;
    std::mutex mutex_;  // one inference at a time; taken before the token's mutex
};

}  // namespace tarvel::decoder
