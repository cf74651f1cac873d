#pragma once
// Turns the register's HTML item card (the form endpoint's answer or the proxy's "html" member)
// into a LookupResult.

#include <cstddef>
#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// Answers longer than this are refused before parsing; a card is a few tens of kilobytes.
constexpr std::size_t kMaxAnswerBytes = 2u * 1024u * 1024u;

// Parses one answer. Never logs, keeps no state, safe on any thread. Anything after a NUL byte is
// ignored. ok is false with "Could not parse response (item not found?)" when the answer holds
// neither an item name nor a status text; oversized or overly nested answers are refused with an
// error text and no card. Never sets rateLimited or retryAfterSec.
LookupResult parseLookupHtml(const std::string& html);

}  // namespace giis
}  // namespace tarvel
