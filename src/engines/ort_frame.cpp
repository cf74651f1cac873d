/*
 * Takes an ONNX Runtime session through its life: creation, shape and name queries, and a run that
 * a cancel token can stop. The API table comes first, since environments and session options are
 * refused without it. A session is then opened on the environment of its engine kind and handed to
 * the caller, who passes it back for the queries and the run. The table and the environments are
 * shared by the whole process.
 */
#include "engines/ort_frame.h"

#include <stdexcept>

#include "core/cancel.h"

namespace tarvel::ort {

namespace {

// The table version the engines are written against; newer runtimes still serve it.
constexpr std::uint32_t kOrtApiVersion = 17;
constexpr int kIntraOpThreads = 1;

// The static is initialised once, even when threads race to it, and it keeps a null result too, so
// a missing version is not asked for again. InitApi hands the table to the C++ wrappers.
const OrtApi* fetchApi() {
    static const OrtApi* const api = [] {
        const OrtApi* table = OrtGetApiBase()->GetApi(kOrtApiVersion);
        if (table) Ort::InitApi(table);
        return table;
    }();
    return api;
}

// Fetched during static initialisation, before any engine exists.
[[maybe_unused]] const OrtApi* const gApiAtStartup = fetchApi();

template <EngineKind Kind>
Ort::Env& environmentOf(const char* logId) {
    // Kind is unused in the body, but it gives each instantiation its own static, so the kinds do
    // not share one Env object. logId matters only on the call that creates it.
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, logId);
    return env;
}

// Releases the abort callback on every way out of a run, before the run options go.
class AbortCallbackScope {
public:
    AbortCallbackScope(CancelToken* token, Ort::RunOptions& options) : token_(token) {
        if (!token_) return;
        OrtRunOptions* raw = options;
        // The C call returns a status instead of throwing into the thread that cancels. A non-null
        // status is owned here and must be released, or it leaks.
        token_->setAbortCallback([raw] {
            if (OrtStatus* status = Ort::GetApi().RunOptionsSetTerminate(raw)) Ort::GetApi().ReleaseStatus(status);
        });
    }
    ~AbortCallbackScope() {
        if (token_) token_->clearAbortCallback();
    }
    AbortCallbackScope(const AbortCallbackScope&) = delete;
    AbortCallbackScope& operator=(const AbortCallbackScope&) = delete;

private:
    CancelToken* token_;
};

std::vector<std::int64_t> shapeOf(const Ort::TypeInfo& info) {
    return info.GetTensorTypeAndShapeInfo().GetShape();
}

}  // namespace

void requireApi() {
    if (!fetchApi())
        throw std::runtime_error("ONNX Runtime: API version " + std::to_string(kOrtApiVersion) + " is not available");
}

Ort::Env& environment(EngineKind kind) {
    requireApi();
    switch (kind) {
        case EngineKind::MicroUNet:
            return environmentOf<EngineKind::MicroUNet>("tarvel_microunet");
        case EngineKind::MicroUNet16:
            return environmentOf<EngineKind::MicroUNet16>("tarvel_microunet16_spike");
        case EngineKind::Detector:
            return environmentOf<EngineKind::Detector>("tarvel_detector");
        case EngineKind::AngleDetector:
            return environmentOf<EngineKind::AngleDetector>("tarvel_angle_detector");
        case EngineKind::Constellation:
            break;
    }
    // Constellation breaks out to this return, which also covers a value outside the enum, so
    // every path has a result.
    return environmentOf<EngineKind::Constellation>("tarvel_field_constellation");
}

Ort::SessionOptions sessionOptions() {
    requireApi();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(kIntraOpThreads);
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    return options;
}

Ort::Session sessionFromBytes(EngineKind kind, const void* data, std::size_t size) {
    Ort::SessionOptions options = sessionOptions();
    return Ort::Session(environment(kind), data, size, options);
}

Ort::Session sessionFromFile(EngineKind kind, const std::string& path) {
    Ort::SessionOptions options = sessionOptions();
    // On this platform the runtime takes narrow paths, so the same bytes name the same file.
    return Ort::Session(environment(kind), path.c_str(), options);
}

std::vector<std::int64_t> inputShape(const Ort::Session& session, std::size_t index) {
    return shapeOf(session.GetInputTypeInfo(index));
}

std::vector<std::int64_t> outputShape(const Ort::Session& session, std::size_t index) {
    return shapeOf(session.GetOutputTypeInfo(index));
}

ONNXTensorElementDataType inputElementType(const Ort::Session& session, std::size_t index) {
    return session.GetInputTypeInfo(index).GetTensorTypeAndShapeInfo().GetElementType();
}

std::string inputName(const Ort::Session& session, std::size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    // The allocated name is freed at the end of this statement, after the returned string has
    // copied its characters.
    return session.GetInputNameAllocated(index, allocator).get();
}

std::string outputName(const Ort::Session& session, std::size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetOutputNameAllocated(index, allocator).get();
}

std::string formatExtents(const std::vector<std::int64_t>& extents) {
    std::string text = "[";
    for (std::size_t i = 0; i < extents.size(); ++i) {
        // The comma goes before each element but the first, so an empty list gives "[]".
        if (i) text += ",";
        text += std::to_string(extents[i]);
    }
    return text + "]";
}

Ort::MemoryInfo cpuMemory() { return Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault); }

void runCancellable(Ort::Session& session, CancelToken* token, const char* const* inputNames,
                    const Ort::Value* inputs, std::size_t inputCount, const char* const* outputNames,
                    Ort::Value* outputs, std::size_t outputCount) {
    Ort::RunOptions options;
    // Declared after the options so that it is destroyed before them; the callback holds a raw
    // pointer to the options.
    AbortCallbackScope scope(token, options);
    try {
        session.Run(options, inputNames, inputs, inputCount, outputNames, outputs, outputCount);
    } catch (const Ort::Exception&) {
        // A terminated run surfaces as an ordinary runtime exception, so the token decides what it
        // means. A runtime failure after cancellation counts as cancelled, while a run that
        // finishes before it notices the request returns normally.
        if (token && token->isCancelled()) throwOperationCancelled();
        throw;
    }
}

OutputInfo outputInfo(const Ort::Value& value) {
    OutputInfo info;
    // A null value or a non-tensor gives the default info: no shape, undefined type, zero
    // elements.
    if (!value || !value.IsTensor()) return info;
    const auto shapeInfo = value.GetTensorTypeAndShapeInfo();
    info.shape = shapeInfo.GetShape();
    info.type = shapeInfo.GetElementType();
    info.elements = shapeInfo.GetElementCount();
    return info;
}

}  // namespace tarvel::ort

#if defined(__SANITIZE_ADDRESS__)
// The runtime keeps a few bytes of its own until after the leak check runs at exit; they are not ours
// to free, so sanitizer builds of every program that links the engines leave them out of the report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif
