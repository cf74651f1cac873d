#include "giis/register_answer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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

// Where each start tag of that name begins, after its name; npos past the last one.
std::size_t nextTag(const std::string& text, const char* lowerName, std::size_t from) {
    const std::size_t n = std::strlen(lowerName);
    for (std::size_t at = text.find('<', from); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.size() - at - 1 < n) return std::string::npos;
        bool same = true;
        for (std::size_t i = 0; i < n && same; ++i) same = lowerAscii(text[at + 1 + i]) == lowerName[i];
        if (same && endsTagName(at + 1 + n < text.size() ? text[at + 1 + n] : '\0')) return at + 1 + n;
    }
    return std::string::npos;
}

bool hasTag(const std::string& text, const char* lowerName) { return nextTag(text, lowerName, 0) != std::string::npos; }

bool equalsAsciiCaseless(const std::string& text, const char* lower) {
    if (text.size() != std::strlen(lower)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lowerAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

bool isTagBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attributes of the tag whose name ends at `at`, as an HTML tokenizer reads them, up to its ">".
std::vector<std::pair<std::string, std::string>> attributesAt(const std::string& text, std::size_t at) {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::size_t i = at;
    auto skipBlanks = [&] {
        while (i < text.size() && (isTagBlank(text[i]) || text[i] == '/')) ++i;
    };
    for (;;) {
        skipBlanks();
        if (i >= text.size() || text[i] == '>') return attributes;
        const std::size_t nameStart = i;
        // A name ends at a blank, "/", ">" or "="; a leading "=" belongs to it.
        ++i;
        while (i < text.size() && !isTagBlank(text[i]) && text[i] != '/' && text[i] != '>' && text[i] != '=') ++i;
        std::string name = text.substr(nameStart, i - nameStart);
        std::size_t j = i;
        while (j < text.size() && isTagBlank(text[j])) ++j;
        std::string value;
        if (j < text.size() && text[j] == '=') {
            i = j + 1;
            while (i < text.size() && isTagBlank(text[i])) ++i;
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                const char quote = text[i];
                const std::size_t end = text.find(quote, i + 1);
                const std::size_t stop = end == std::string::npos ? text.size() : end;
                value = text.substr(i + 1, stop - i - 1);
                i = end == std::string::npos ? text.size() : end + 1;
            } else {
                const std::size_t start = i;
                while (i < text.size() && !isTagBlank(text[i]) && text[i] != '>') ++i;
                value = text.substr(start, i - start);
            }
        }
        attributes.emplace_back(std::move(name), std::move(value));
    }
}

// A <meta http-equiv="refresh"> anywhere in the answer (its first http-equiv counts, as in a browser).
bool hasRefreshMeta(const std::string& answer) {
    for (std::size_t at = nextTag(answer, "meta", 0); at != std::string::npos; at = nextTag(answer, "meta", at)) {
        for (const auto& [name, value] : attributesAt(answer, at)) {
            if (!equalsAsciiCaseless(name, "http-equiv")) continue;
            if (equalsAsciiCaseless(value, "refresh")) return true;
            break;
        }
    }
    return false;
}

// The search form answers with a fragment of its page, as text: a whole page is some other site's (a
// login wall, an error page), and a NUL byte is no HTML at all (whatever follows it would be unseen
// by the parser, which reads up to the first one).
bool isFormFragment(const std::string& answer) {
    if (answer.find('\0') != std::string::npos) return false;
    return std::none_of(std::begin(kWholePageTags), std::end(kWholePageTags),
                        [&](const char* tag) { return hasTag(answer, tag); });
}

// Fields that only the card of a registered item carries. A stray metal name is no such field: the
// register's own "not found" fragment has one.
bool describesAnItem(const LookupResult& r) {
    return !r.sellerName.empty() || !r.sellerInn.empty() || !r.sellerAddress.empty() || !r.mass.empty() ||
           !r.inserts.empty() || !r.alloy.empty() || !r.manufacturer.empty() || !r.country.empty();
}

LookupResult failure(std::string error) {
    LookupResult failed;
    failed.error = std::move(error);
    return failed;
}

}  // namespace

LookupResult readRegisterAnswer(const std::string& answer, const std::string& searched, const std::string& from) {
    // A page that leaves at once is never what the operator would read, whatever it holds.
    if (hasRefreshMeta(answer)) return failure("Unrecognised answer from " + from + " (a page that leaves at once)");
    AnswerText said;
    said.searched = searched;
    LookupResult r = parseLookupHtml(answer, ParseLimits{}, nullptr, &said);
    if (r.ok || r.error != kNoCardError) return r;
    // A card whose name and badge we could not find is still some item's card: reading it as "not in
    // the register" would accuse a registered item.
    if (describesAnItem(r)) return failure("Unrecognised item card from " + from + " (no item name or status)");
    if (said.itemNotFound && isFormFragment(answer)) {
        r.notInRegister = true;
        return r;
    }
    // Anything else without a card (a maintenance notice, a gateway's error, a site's own "page not
    // found") says nothing about the item, and its text must not read as the register's "not found".
    return failure("Unrecognised answer from " + from + " (no item card)");
}

std::optional<LookupResult> refusedDelivery(const AnswerDelivery& delivery, const std::string& from) {
    if (!delivery.bodyEndShown) return failure("Unrecognised answer from " + from + " (not shown to be whole)");
    for (const auto& header : delivery.headers) {
        if (equalsAsciiCaseless(header.first, "refresh"))
            return failure("Unrecognised answer from " + from + " (a page that leaves at once)");
    }
    return std::nullopt;
}

}  // namespace giis
}  // namespace tarvel
