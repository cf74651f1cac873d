// config.json as the program reads it (a file a user can edit) and the lenient readers beneath;
// whatever was read saves as JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "fuzz_support.h"

using namespace tarvel;

namespace {

// The three number readers agree where they overlap: an exact fit is also the truncated value, and
// a truncated value needs no clamping.
template <typename T>
void readNumberAs(const nlohmann::json& value) {
    const auto exact = jsonNumberAs<T>(value);
    const auto truncated = jsonNumberTruncatedAs<T>(value);
    const auto clamped = jsonNumberClampedAs<T>(value);
    if (exact && exact != truncated) __builtin_trap();
    if (truncated && truncated != clamped) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemoryFile file(data, size);
    const Config loaded = Config::loadFrom(file.path());
    const nlohmann::json saved = loaded;
    Config again;
    from_json(nlohmann::json::parse(saved.dump()), again);
    if (!(again == loaded)) __builtin_trap();
    (void)loaded.mergedPipelineParams();

    // The readers meet values as outside text gives them: through the depth-bounded parser.
    nlohmann::json value;
    if (parseJson(std::string_view(reinterpret_cast<const char*>(data), size), value)) {
        (void)jsonString(value, "k", "");
        (void)jsonBool(value, "k", false);
        (void)jsonDouble(value, "k", 0.0);
        (void)jsonInt(value, "k", 0);
        (void)jsonObject(value, "k");
        for (const auto& member : value.is_structured() ? value : nlohmann::json::array({value})) {
            readNumberAs<std::int32_t>(member);
            readNumberAs<std::uint32_t>(member);
            readNumberAs<std::int64_t>(member);
            readNumberAs<std::uint64_t>(member);
            readNumberAs<float>(member);
        }
    }
    return 0;
}
