#pragma once
// JSON text of protocol messages: one compact object per frame, keys in ascending byte order,
// non-ASCII text as UTF-8 bytes.

#include <string>

#include <nlohmann/json.hpp>

#include "ipc/protocol.h"

namespace tarvel {
namespace ipc {

struct DecodeResult {
    bool ok = false;
    std::string error;  // empty when ok
};

// Encoders raise the JSON library's type error for text that is not valid UTF-8.
std::string encodeRequest(const Request& request);
std::string encodeResponse(const Response& response);

// Decoders return a result for every rejection they name; a wrongly typed value raises the JSON
// library's type error. out is changed only as the rejection texts allow (see codec.cpp).
DecodeResult decodeRequest(const std::string& text, Request& out);
DecodeResult decodeResponse(const std::string& text, Response& out);

// Accepts a message without "v" or with v == kProtocolVersion.
DecodeResult checkVersion(const nlohmann::json& message);

}  // namespace ipc
}  // namespace tarvel
