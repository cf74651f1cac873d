#pragma once
// The MicroUNet16 reader: a 16x16 network reads a 128x128 square crop (one module of margin);
// the inner 14x14 cells are decoded as ECC200 in one pass, with an optional soft fallback and
// limits on the corrections.

#include "dmdecode/profile.h"
#include "recognition/pipeline.h"

#include <memory>
#include <vector>

namespace tarvel::decoder {
class MicroUNet16Engine;
}

namespace tarvel::pipeline {

class MicroUNet16Pipeline {
public:
    // Throws std::invalid_argument "MicroUNet16Pipeline: engine must not be null".
    explicit MicroUNet16Pipeline(std::shared_ptr<decoder::MicroUNet16Engine> engine);

    // Never returns null. Throws std::runtime_error "mu16 engine returned a non-16x16 grid" when
    // the engine's grid is not 16 rows of 16; engine errors and OperationCancelled propagate.
    std::unique_ptr<Result> decode(const PipelineInput& input, const nlohmann::json& options);

    // The network behind the reader: the detector pipeline hands it the worker's cancel token, so a
    // stop ends a running inference instead of waiting it out.
    decoder::MicroUNet16Engine& network() const { return *engine; }

private:
    std::shared_ptr<decoder::MicroUNet16Engine> engine;
};

// The 14 x 14 symbol cells inside the network's 16 x 16 grid (its outer ring dropped). Throws
// std::runtime_error "mu16 engine returned a non-16x16 grid" unless every one of 16 rows holds 16 values.
dmdecode::ProbGrid innerSymbolCells(const std::vector<std::vector<float>>& grid);

}  // namespace tarvel::pipeline
