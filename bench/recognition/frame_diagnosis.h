#pragma once
// Where the detector pipeline went wrong on one frame, measured against the frame's truth: the
// detector's class, box and angle against the symbol's virtual box, the constellation peaks against
// the dark module centres, the registered outline against the true corners in module units, and what
// the readers answered. One JSON object per frame for `bench_recognition --dump`.

#include "recognition/result.h"
#include "readers.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tarvel::bench {

// `stage` is the benchmark's stage name of the result. Distances are in modules of the true pitch.
nlohmann::json diagnoseFrame(const Result& result, const std::string& stage, const FrameTruth& truth);

}  // namespace tarvel::bench
