#pragma once
// The detector pipeline as the application builds it, for the benchmarks that drive it themselves.
//
//   std::string models;
//   auto p = buildApplicationPipeline(TARVEL_MODELS_DIR, models);
//   nlohmann::json options = applicationOptions();

#include "pipeline/detector_pipeline.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tarvel::bench {

// From the models in `dir` (decoders from the snet blobs when present, else ONNX): decoder engine,
// detector, constellation model, MicroUNet16 engine, the three readers and the pipeline over them.
// Appends one line per model file used, with the start of its SHA-256, to `used`. Throws
// std::runtime_error when a model is missing or cannot be loaded.
std::unique_ptr<pipeline::DetectorPipeline> buildApplicationPipeline(const std::string& dir, std::string& used);

// The application's default options with the MicroUNet16 reader on and its detector region on both
// axes.
nlohmann::json applicationOptions();

}  // namespace tarvel::bench
