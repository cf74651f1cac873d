#pragma once
// The grid sampler: the classic reader. Mean grey level of every module cell of the warped crop,
// orientation and dark/light levels from the fixed pattern, threshold, ECC200 decode.

#include "recognition/pipeline.h"

namespace tarvel::pipeline {

class GridSamplerPipeline : public Pipeline {
public:
    std::string name() const override;  // "gridsampler"
    // Label "dm_rect" reads an 8x32 symbol, any other label a 14x14 one. An option of the wrong
    // JSON type, or options that are not an object, raise nlohmann::json::type_error.
    std::unique_ptr<Result> process(const PipelineInput& input, const nlohmann::json& options) override;
    void reset() override;
    void setCancelToken(CancelToken* token) override;
};

}  // namespace tarvel::pipeline
