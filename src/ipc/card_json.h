#pragma once
// The register card as the JSON object carried under "giis" in scan replies and in the console
// client's output.

#include <nlohmann/json.hpp>

#include "giis/lookup_result.h"

namespace tarvel {
namespace ipc {

// Always all 17 keys; texts unchanged, lists as arrays in the record's order. rateLimited and
// retryAfterSec are not carried.
nlohmann::json lookupResultToJson(const giis::LookupResult& card);

// Overwrites every carried field (missing keys give their defaults) and leaves rateLimited and
// retryAfterSec alone. notInRegister, which has no key, is restored from "ok" and "error" by
// giis::errorSaysNotInRegister, so the card read back gets the verdict the sender's window showed.
// A value of the wrong type raises the JSON library's type error and may leave the card partly
// filled.
void lookupResultFromJson(const nlohmann::json& value, giis::LookupResult& card);

}  // namespace ipc
}  // namespace tarvel
