/*
 * Turns a 128x128 grey image into a 16x16 grid of raw network values. Each constructor allocates
 * fixed input and output buffers, opens the session and ends in checkShapes(), so infer() can rely
 * on the sizes. Both buffers are reused by every call, which is why infer() holds the mutex from
 * filling the input until the grid has been copied out. Runtime errors caught while loading or
 * running are rethrown as std::runtime_error with an "mu16" prefix.
 */
#include "engines/microunet16_engine.h"

#include <stdexcept>

#include "core/cancel.h"
#include "engines/ort_frame.h"

namespace tarvel::decoder {

namespace {

constexpr int kInputSide = 128;
constexpr int kGridSide = 16;
constexpr float kByteDivisor = 255.0f;
const std::vector<std::int64_t> kInputShape{1, 1, kInputSide, kInputSide};
const std::vector<std::int64_t> kOutputShape{1, kGridSide, kGridSide};

}  // namespace

MicroUNet16Engine::MicroUNet16Engine(std::vector<std::uint8_t> modelBytes)
    : inputBuffer_(kInputSide * kInputSide, 0.0f), outputBuffer_(kGridSide * kGridSide, 0.0f) {
    build(modelBytes.data(), modelBytes.size());
}

MicroUNet16Engine::MicroUNet16Engine(const SecureBytes& modelBytes)
    : inputBuffer_(kInputSide * kInputSide, 0.0f), outputBuffer_(kGridSide * kGridSide, 0.0f) {
    build(modelBytes.data(), modelBytes.size());
}

void MicroUNet16Engine::build(const std::uint8_t* data, std::size_t size) {
    if (size == 0) throw std::runtime_error("mu16 model bytes are empty");
    try {
        session_ = ort::sessionFromBytes(ort::EngineKind::MicroUNet16, data, size);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("mu16 ORT session creation failed: ") + e.what());
    }
    checkShapes();
}

MicroUNet16Engine::MicroUNet16Engine(const std::string& modelPath)
    : inputBuffer_(kInputSide * kInputSide, 0.0f), outputBuffer_(kGridSide * kGridSide, 0.0f) {
    if (modelPath.empty()) throw std::runtime_error("mu16 model path is empty");
    try {
        session_ = ort::sessionFromFile(ort::EngineKind::MicroUNet16, modelPath);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("mu16 ORT session creation failed: ") + e.what());
    }
    checkShapes();
}

void MicroUNet16Engine::checkShapes() {
    // The counts come first so that the short-circuit prevents asking for the shape of a tensor
    // that does not exist. Equality is exact, so a model with dynamic extents is refused too.
    const bool ok = session_.GetInputCount() > 0 && session_.GetOutputCount() > 0 &&
                    ort::inputShape(session_, 0) == kInputShape && ort::outputShape(session_, 0) == kOutputShape;
    if (!ok) throw std::runtime_error("mu16 model shape must be [1,1,128,128] -> [1,16,16]");
}

std::vector<std::vector<float>> MicroUNet16Engine::infer(const cv::Mat& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The loop below reads raw bytes, so type and size must be settled first.
    if (image.type() != CV_8UC1 || image.rows != kInputSide || image.cols != kInputSide)
        throw std::runtime_error("mu16 infer requires CV_8UC1 128x128 input");
    for (int r = 0; r < kInputSide; ++r) {
        // The row pointer is fetched per row because the rows of a view are not contiguous in
        // memory.
        const std::uint8_t* row = image.ptr<std::uint8_t>(r);
        float* dst = inputBuffer_.data() + static_cast<std::size_t>(r) * kInputSide;
        for (int c = 0; c < kInputSide; ++c) dst[c] = static_cast<float>(row[c]) / kByteDivisor;
    }
    const Ort::MemoryInfo memory = ort::cpuMemory();
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, inputBuffer_.data(), inputBuffer_.size(),
                                                       kInputShape.data(), kInputShape.size());
    // The output tensor wraps outputBuffer_, so the run writes straight into the member and the
    // next call overwrites it.
    Ort::Value output = Ort::Value::CreateTensor<float>(memory, outputBuffer_.data(), outputBuffer_.size(),
                                                        kOutputShape.data(), kOutputShape.size());
    const char* const inputNames[] = {"input"};
    const char* const outputNames[] = {"output"};
    try {
        ort::runCancellable(session_, cancelToken, inputNames, &input, 1, outputNames, &output, 1);
    } catch (const Ort::Exception& e) {
        throw std::runtime_error(std::string("mu16 ORT inference failed: ") + e.what());
    }
    std::vector<std::vector<float>> grid(kGridSide);
    // Values are stored row after row: row 2 is copied from elements 32 to 47.
    for (int r = 0; r < kGridSide; ++r)
        grid[r].assign(outputBuffer_.begin() + r * kGridSide, outputBuffer_.begin() + (r + 1) * kGridSide);
    return grid;
}

}  // namespace tarvel::decoder
