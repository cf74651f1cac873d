#include "giis/register_answer.h"

#include <algorithm>
#include <cstring>

#include "giis/html_parser.h"

namespace tarvel {
namespace giis {
namespace {

// Tags that only a whole document carries; the search form's result is a fragment of one. A title
// is left out: an inline SVG icon has one too.
constexpr const char* kWholePageTags[] = {"!doctype", "html", "head", "body"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A tag name ends where the mark-up's name ends: "<head>" and "<head lang=..." are the head,
// "<header>" is not.
bool endsTagName(char c) {
    return c == '\0' || c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool hasTag(const std::string& text, const char* lowerName) {
    const std::size_t n = std::strlen(lowerName);
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.size() - at - 1 < n) return false;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) same = lowerAscii(text[at + 1 + i]) == lowerName[i];
        if (same && endsTagName(at + 1 + n < text.size() ? text[at + 1 + n] : '\0')) return true;
    }
    return false;
}

// Seen as the parser sees it: anything after a first NUL byte is not part of the answer.
bool isWholePage(const std::string& answer) {
    const std::string text(answer.c_str());
    return std::any_of(std::begin(kWholePageTags), std::end(kWholePageTags),
                       [&](const char* tag) { return hasTag(text, tag); });
}

}  // namespace

LookupResult readRegisterAnswer(const std::string& answer, const std::string& from) {
    AnswerText said;
    LookupResult r = parseLookupHtml(answer, ParseLimits{}, nullptr, &said);
    if (r.ok || r.error != kNoCardError) return r;
    if (said.itemNotFound && !isWholePage(answer)) {
        r.notInRegister = true;
        return r;
    }
    // Anything else without a card (a maintenance notice, a gateway's error, a site's own "page not
    // found") says nothing about the item, and its text must not read as the register's "not found".
    LookupResult failed;
    failed.error = "Unrecognised answer from " + from + " (no item card)";
    return failed;
}

}  // namespace giis
}  // namespace tarvel
