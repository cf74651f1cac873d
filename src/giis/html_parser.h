#pragma once
// Turns the register's HTML item card (the form endpoint's answer or the proxy's "html" member)
// into a LookupResult.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// The error text of an answer that holds neither an item name nor a status text.
constexpr const char* kNoCardError = "Could not parse response (item not found?)";

// Answers longer than this are refused before parsing; a card is a few tens of kilobytes.
constexpr std::size_t kMaxAnswerBytes = 2u * 1024u * 1024u;

// What one parse may cost. gumbo's tree builder re-creates every formatting element (b, i, a, ...)
// left open for each later block it meets and scans its element stack for tags and characters, so a
// page well under the size cap can still cost gigabytes and minutes; an answer that would is refused
// before or while gumbo runs. A register card stays far inside every bound.
struct ParseLimits {
    std::size_t maxAnswerBytes = kMaxAnswerBytes;
    // gumbo frees its tree recursively; start tags bound the nesting depth, give or take a few
    // implied elements per tag.
    std::size_t maxStartTags = 5000;
    // Upper bound, counted before parsing, of the formatting elements the tree builder may re-create.
    std::uint64_t maxRebuiltElements = 250000;
    // Upper bound, counted before parsing, of the element-stack entries the tree builder may scan
    // for tags, and for text while formatting elements are open.
    std::uint64_t maxStackScans = 200000000;
    // gumbo's live memory and the CPU time of the parsing thread while gumbo runs.
    std::size_t maxTreeBytes = 64u * 1024u * 1024u;
    std::chrono::milliseconds maxTreeCpu{3000};
};

// What a parse used: the peak of gumbo's live memory (0 when the answer was refused before gumbo ran).
struct ParseStats {
    std::size_t peakTreeBytes = 0;
};

// What an answer says beside its card fields, read from the same tree.
struct AnswerText {
    // In: the number that was looked up, which names the item in a message as "УИН" does.
    std::string searched;
    // Out, for an answer without a card: what it shows says that the item was not found or is not
    // registered (not a page, a user or a server; nothing in hidden or script text).
    bool itemNotFound = false;
    // Out, for a card: a sentence it shows states that the item is not found; it shows a
    // sixteen-digit number other than the searched one.
    bool cardStatesItemNotFound = false;
    bool cardShowsAnotherNumber = false;
    // Out, for every answer parsed: it is a whole page (a doctype, or an html, head or body tag of its
    // own), not a fragment of one; it holds a <meta http-equiv="refresh"> element, which sends a
    // browser elsewhere.
    bool wholePage = false;
    bool leavesAtOnce = false;
};

// Parses one answer. Never logs, keeps no state, safe on any thread. Anything after a NUL byte is
// ignored. ok is false with kNoCardError when the answer holds neither an item name nor a status
// text (whether that means the item is unknown is readRegisterAnswer's call); an answer beyond the
// default limits is refused with an error text and no card. Never sets rateLimited or retryAfterSec.
LookupResult parseLookupHtml(const std::string& html);
// `said`, when given, is filled for an answer that was parsed.
LookupResult parseLookupHtml(const std::string& html, const ParseLimits& limits, ParseStats* stats = nullptr,
                             AnswerText* said = nullptr);

}  // namespace giis
}  // namespace tarvel
