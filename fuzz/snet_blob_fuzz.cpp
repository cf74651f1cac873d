// The snet model blob: the parser, then a run of the parsed graph on a small input of the declared
// shape. Malformed blobs must throw, never read outside their bytes or tensors.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "engines/snet_engine.h"

using namespace tarvel::snet;

namespace {
// A run is only tried on inputs this small, so one input costs milliseconds, not seconds.
constexpr std::int64_t kMaxRunElements = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const SnetEngine engine(data, size);
        SnetTensor input;
        input.dims = engine.inputDims();
        std::int64_t count = 1;
        for (const std::int64_t d : input.dims) {
            if (d <= 0 || d > kMaxRunElements) return 0;
            count *= d;
            if (count > kMaxRunElements) return 0;
        }
        if (input.dims.empty()) return 0;
        input.data.assign(static_cast<std::size_t>(count), 0.5f);
        (void)engine.run(input, ConvKernel::Portable);
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}
