// The ingest service's replies (upload ticket, completion, telemetry), through the real client
// with an HTTP client that answers with the fuzzer's bytes; the first byte picks the reply and the
// HTTP status.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "upload/ingest_client.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int kStatuses[] = {200, 201, 204, 400, 401, 409, 422, 500};
    const std::uint8_t steer = fuzz::takeByte(data, size);
    auto http = std::make_shared<fuzz::CannedHttpClient>(kStatuses[steer % 8],
                                                         std::string(reinterpret_cast<const char*>(data), size));
    upload::IngestClient client("https://ingest.test", "token", http);
    switch ((steer / 8) % 3) {
        case 0: {
            upload::TicketRequest request;
            request.device_id = "d-12345678";
            request.content_type = "image/jpeg";
            request.size_bytes = 10;
            const upload::UploadTicket t = client.requestTicket(request);
            if (t.ok && t.upload_url.empty()) __builtin_trap();
            break;
        }
        case 1:
            (void)client.complete("key/1", "");
            break;
        default: {
            std::string error;
            (void)client.sendTelemetry("d-12345678", "", "1.0.0", nlohmann::json{{"kind", "k"}}, &error);
            break;
        }
    }
    return 0;
}
