#pragma once
// The recognition pipeline interface: one image record and a JSON options object in, one Result
// out. The detector pipeline and the grid readers implement it.

#include "recognition/result.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tarvel {

class CancelToken;

namespace pipeline {

// The image record handed to process. Copies share the images.
struct PipelineInput {
    std::shared_ptr<cv::Mat> image;  // frame after the stripe filter, or a reader's crop; may be null
    int64_t timestampMs = 0;         // steady-clock capture time
    int32_t frameIndex = 0;
    std::string label = "unknown";   // "dm_square" or "dm_rect" for the readers
    std::shared_ptr<cv::Mat> rawImage;  // unfiltered frame when the stripe filter changed it
};

}  // namespace pipeline

class Pipeline {
public:
    virtual ~Pipeline() = default;
    virtual std::string name() const = 0;
    // Never returns null. May throw OperationCancelled, engine errors and JSON type errors.
    virtual std::unique_ptr<Result> process(const pipeline::PipelineInput& input, const nlohmann::json& options) = 0;
    // Clears what the pipeline keeps from frame to frame.
    virtual void reset() = 0;
    // Token that aborts a running process; null removes it. Not owned.
    virtual void setCancelToken(CancelToken* token) = 0;
};

namespace pipeline {

// A new, empty Result named after the pipeline.
std::unique_ptr<Result> makeResult(const Pipeline& pipeline);

}  // namespace pipeline
}  // namespace tarvel
