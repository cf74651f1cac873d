// The JSON codec of the local endpoint: requests as the daemon reads them, responses (with the
// register card) as ledractl reads them. A decoded message encodes again and decodes again; a
// wrongly typed value may raise the JSON library's type error (the decoders' contract, which both
// callers catch), nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "ipc/card_json.h"
#include "ipc/codec.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        ipc::Request request;
        if (ipc::decodeRequest(text, request).ok) {
            ipc::Request again;
            if (!ipc::decodeRequest(ipc::encodeRequest(request), again).ok) __builtin_trap();
        }
    } catch (const nlohmann::json::type_error&) {
    }
    try {
        ipc::Response response;
        if (ipc::decodeResponse(text, response).ok) {
            ipc::Response again;
            if (!ipc::decodeResponse(ipc::encodeResponse(response), again).ok) __builtin_trap();
        }
    } catch (const nlohmann::json::type_error&) {
    }

    // The card reader meets values as a frame gives them: through the depth-bounded parser.
    nlohmann::json value;
    if (parseJson(text, value)) {
        (void)ipc::checkVersion(value);
        giis::LookupResult card;
        try {
            ipc::lookupResultFromJson(value, card);
            (void)ipc::lookupResultToJson(card).dump();
        } catch (const nlohmann::json::type_error&) {
        }
    }
    return 0;
}
