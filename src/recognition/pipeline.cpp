/*
 * Allocates the Result and stamps it with name(); other fields keep their defaults.
 */
#include "recognition/pipeline.h"

namespace tarvel::pipeline {

std::unique_ptr<Result> makeResult(const Pipeline& pipeline) {
    auto result = std::make_unique<Result>();
    result->pipelineName = pipeline.name();
    return result;
}

}  // namespace tarvel::pipeline
