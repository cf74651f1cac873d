#pragma once
// The built-in default options of the recognition pipeline: the base of the application's live
// options, which every frame carries to the detector pipeline.

#include <nlohmann/json.hpp>

namespace tarvel::pipeline {

// A new object of 44 members; no side effects.
nlohmann::json defaultPipelineParams();

}  // namespace tarvel::pipeline
