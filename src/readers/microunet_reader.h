#pragma once
// The MicroUNet reader: the decoder network of the symbol's class reads the warped crop into
// module logits, which are decoded as ECC200, optionally in several quarter turns, with a
// presence gate, a soft (erasure) fallback and limits on the corrections.

#include "recognition/pipeline.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>

namespace tarvel::decoder {
class MicroUNetEngine;
struct DecoderProfile;
}  // namespace tarvel::decoder

namespace tarvel::pipeline {

class MicroUNetPipeline : public Pipeline {
public:
    // Throws std::invalid_argument "MicroUNetPipeline: engine must not be null".
    explicit MicroUNetPipeline(std::shared_ptr<decoder::MicroUNetEngine> engine);

    std::string name() const override;  // "microunet"
    // Label "dm_rect" reads an 8x32 symbol, any other label a 14x14 one. Engine errors and
    // OperationCancelled propagate; options never fail.
    std::unique_ptr<Result> process(const PipelineInput& input, const nlohmann::json& options) override;
    void reset() override;
    // Also hands the token to the engine so that a running inference can be aborted.
    void setCancelToken(CancelToken* token) override;

private:
    std::shared_ptr<decoder::MicroUNetEngine> engine;
    CancelToken* cancelToken = nullptr;
};

// Grey, resized to the decoder's input size, background-normalised for the square decoder only.
cv::Mat preprocessForDecoder(const cv::Mat& image, const decoder::DecoderProfile& profile, double sigma);

}  // namespace tarvel::pipeline
