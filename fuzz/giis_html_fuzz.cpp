// The register's HTML card parser: any page, any nesting, within the size and element caps.
#include <cstddef>
#include <cstdint>
#include <string>

#include "giis/html_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string html(reinterpret_cast<const char*>(data), size);
    const tarvel::giis::LookupResult r = tarvel::giis::parseLookupHtml(html);
    if (r.ok && !r.error.empty()) __builtin_trap();
    return 0;
}
