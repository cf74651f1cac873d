#pragma once

// What every ONNX Runtime engine shares: the API table (version 17), one environment per engine
// kind, session options, shape and name discovery, and one cancellable run.
//
// Lock order for a run: the engine's own mutex first, then (briefly, inside the token's
// setAbortCallback/clearAbortCallback) the cancel token's mutex. The abort callback only asks the
// runtime to terminate, so cancelling never waits for a run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace tarvel {
class CancelToken;
}

namespace tarvel::ort {

enum class EngineKind { MicroUNet, MicroUNet16, Detector, AngleDetector, Constellation };

// Throws std::runtime_error when the runtime offers no API table of version 17.
void requireApi();

// The engine kind's process-wide environment (warning level, the kind's log identifier), created on
// first use and kept until exit; a failed creation is tried again on the next call.
Ort::Env& environment(EngineKind kind);

// One intra-op thread, all graph optimisations.
Ort::SessionOptions sessionOptions();

Ort::Session sessionFromBytes(EngineKind kind, const void* data, std::size_t size);
Ort::Session sessionFromFile(EngineKind kind, const std::string& path);

std::vector<std::int64_t> inputShape(const Ort::Session& session, std::size_t index);
std::vector<std::int64_t> outputShape(const Ort::Session& session, std::size_t index);
ONNXTensorElementDataType inputElementType(const Ort::Session& session, std::size_t index);
std::string inputName(const Ort::Session& session, std::size_t index);
std::string outputName(const Ort::Session& session, std::size_t index);

// "[1,1,-1,-1]".
std::string formatExtents(const std::vector<std::int64_t>& extents);

// CPU memory description for tensors over engine buffers.
Ort::MemoryInfo cpuMemory();

// Runs the session with the abort callback installed in the token for the length of the run (null
// token: never cancelled). A failed run throws OperationCancelled when the token is cancelled and
// rethrows the runtime's Ort::Exception otherwise. Empty output slots are allocated by the runtime.
void runCancellable(Ort::Session& session, CancelToken* token, const char* const* inputNames,
                    const Ort::Value* inputs, std::size_t inputCount, const char* const* outputNames,
                    Ort::Value* outputs, std::size_t outputCount);

// Shape and element type of a runtime-allocated output.
struct OutputInfo {
    std::vector<std::int64_t> shape;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t elements = 0;
};
OutputInfo outputInfo(const Ort::Value& value);

}  // namespace tarvel::ort
