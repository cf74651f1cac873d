// The proxy's JSON answer, through the real lookup with a client that returns the fuzzer's bytes;
// the first byte picks the HTTP status.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "giis/lookup.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int kStatuses[] = {200, 200, 200, 200, 401, 429, 500, 404};
    const int status = kStatuses[fuzz::takeByte(data, size) % 8];
    fuzz::CannedHttpClient http(status, std::string(reinterpret_cast<const char*>(data), size));
    giis::ProxyConfig proxy{"https://proxy.test", [](bool refresh) { return std::string(refresh ? "T2" : "T1"); }};
    (void)giis::lookupViaProxy("1234567890123456", proxy, &http);
    return 0;
}
