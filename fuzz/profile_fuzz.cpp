// A profile file as the program reads it: parse errors and type errors are the only ways out.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pipeline_profile.h"
#include "fuzz_support.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(data, size);
    try {
        const PipelineProfile p = PipelineProfile::loadFrom(file.path());
        const nlohmann::json saved = p;
        PipelineProfile again;
        from_json(nlohmann::json::parse(saved.dump()), again);
        if (again.name != p.name || again.pipeline != p.pipeline) __builtin_trap();
        (void)PipelineProfile::fileStem(p.name);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
