// The update manifest as the check reads it, and the version texts in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/manifest.h"

using namespace tarvel::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const UpdateManifest m = parseManifest(text);
    if (m.ok) {
        // A version that does not read as one is accepted here and makes the check say "up to date".
        Version v;
        if (parseVersion(m.version, v) && compareVersions(v, v) != 0) __builtin_trap();
        if (!isSha256Hex(m.sha256)) __builtin_trap();
        if (m.url.size() < 8) __builtin_trap();
    }
    Version a;
    Version b;
    if (parseVersion(text, a) && parseVersion("1.2.3", b)) (void)compareVersions(a, b);
    return 0;
}
