#pragma once

// The two module-grid decoders of the MicroUNet reader ("square" 112x112 -> 14x14, "rect" 64x256
// -> 8x32). Each one is an snet blob (bytes starting with "SNET") run by the built-in engine, or an
// ONNX model run by ONNX Runtime. Outputs are the network's raw values (logits): the reader applies
// the logistic function; a higher value means a darker module.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "core/secure_bytes.h"

namespace tarvel {
class CancelToken;
}
namespace tarvel::snet {
class SnetEngine;
}

namespace tarvel::decoder {

struct DecoderProfile {
    std::string name;
    std::int32_t inputHeight;
    std::int32_t inputWidth;
    std::int32_t outputRows;
    std::int32_t outputCols;
};

extern const DecoderProfile kSquareDecoderProfile;  // "square": 112x112 -> 14x14, class "dm_square"
extern const DecoderProfile kRectDecoderProfile;    // "rect": 64x256 -> 8x32, class "dm_rect"

// One loaded decoder: an ONNX session or an snet engine, with its reused buffers.
struct DecoderSession {
    Ort::Session session{nullptr};
    std::shared_ptr<snet::SnetEngine> snetEngine;
    std::vector<float> inputBuffer;
    std::vector<float> outputBuffer;
    std::vector<std::int64_t> inputShape;
    std::vector<std::int64_t> outputShape;
    std::string name;
    std::int32_t inputHeight = 0;
    std::int32_t inputWidth = 0;
    std::int32_t outputRows = 0;
    std::int32_t outputCols = 0;
    bool hasPresence = false;
    std::vector<float> presenceBuffer{0.0f};
    std::vector<std::int64_t> presenceShape{1, 1};

    DecoderSession() = default;
    DecoderSession(DecoderSession&&) noexcept = default;
    DecoderSession& operator=(DecoderSession&& other) noexcept;
    DecoderSession(const DecoderSession&) = delete;
    DecoderSession& operator=(const DecoderSession&) = delete;
};

class MicroUNetEngine {
public:
    // Builds both decoders (square first). The bytes are zero-filled and freed before the
    // constructor returns or throws.
    MicroUNetEngine(std::vector<std::uint8_t> squareModel, std::vector<std::uint8_t> rectModel);
    MicroUNetEngine(SecureBytes squareModel, SecureBytes rectModel);
    MicroUNetEngine(const std::string& squareModelPath, const std::string& rectModelPath);
    MicroUNetEngine(MicroUNetEngine&& other) noexcept;
    MicroUNetEngine& operator=(MicroUNetEngine&& other) noexcept;
    MicroUNetEngine(const MicroUNetEngine&) = delete;
    MicroUNetEngine& operator=(const MicroUNetEngine&) = delete;
    ~MicroUNetEngine();

    // One grid of outputRows x outputCols values for a CV_8UC1 crop of the decoder's input size.
    // Writes the presence score when asked and the decoder has one; otherwise leaves it alone.
    // Throws OperationCancelled when the token is cancelled before or during the run.
    std::vector<std::vector<float>> infer(const cv::Mat& crop, const std::string& symbolClass,
                                          float* presence = nullptr);
    // "dm_rect" answers for the rect decoder, every other text for the square one.
    bool hasPresence(const std::string& symbolClass) const;
    // "dm_square" or "dm_rect" exactly; anything else throws.
    DecoderSession& decoderFor(const std::string& symbolClass);
    // A new engine loaded again from the same files; refused for an engine built from bytes.
    std::unique_ptr<MicroUNetEngine> clone() const;

    static DecoderSession loadDecoder(const std::uint8_t* data, std::size_t size, const std::string& name,
                                      const DecoderProfile& profile);
    static DecoderSession loadDecoderFile(const std::string& path, const DecoderProfile& profile);
    static void checkModelShapes(DecoderSession& record, const DecoderProfile& profile, const std::string& name);

    std::int32_t squareModelKnown = 0;  // 1 when the square model's digest is a known one
    std::string squareModelSha256;
    CancelToken* cancelToken = nullptr;  // set by the owning pipeline before the first call

private:
    void buildFromBytes(SecureBytes square, SecureBytes rect);

    std::string squareModelPath_;
    std::string rectModelPath_;
    bool builtFromBytes_ = false;
    DecoderSession square_;
    DecoderSession rect_;
    std::mutex mutex_;  // one inference at a time; taken before the token's mutex
};

}  // namespace tarvel::decoder
