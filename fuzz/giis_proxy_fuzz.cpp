// The proxy's JSON answer, through the real lookup with a client that returns the fuzzer's bytes;
// the first byte picks the HTTP status and whether the answer's end was shown by its framing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "giis/lookup.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int kStatuses[] = {200, 200, 200, 200, 401, 429, 500, 404};
    const std::uint8_t pick = fuzz::takeByte(data, size);
    const int status = kStatuses[pick % 8];
    const bool endShown = (pick & 0x08) == 0;
    fuzz::CannedHttpClient http(status, std::string(reinterpret_cast<const char*>(data), size), endShown);
    giis::ProxyConfig proxy{"https://proxy.test", [](bool refresh) { return std::string(refresh ? "T2" : "T1"); }};
    (void)giis::lookupViaProxy("1234567890123456", proxy, &http);
    return 0;
}
