#include "giis/register_answer.h"

#include <algorithm>
#include <cstring>

#include "giis/html_parser.h"

namespace tarvel {
namespace giis {
namespace {

// The register's "no such item" as its result fragment words it.
constexpr const char* kNotFoundWords[] = {"не найден", "Не найден"};
// Tags that only a whole document carries; the search form's result is a fragment of one.
constexpr const char* kWholePageTags[] = {"<!doctype", "<html", "<head", "<title", "<body"};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringAsciiCase(const std::string& text, const char* lowerNeedle) {
    const char* end = lowerNeedle + std::strlen(lowerNeedle);
    return std::search(text.begin(), text.end(), lowerNeedle, end,
                       [](char a, char b) { return lowerAscii(a) == b; }) != text.end();
}

// Seen as the parser sees it: anything after a first NUL byte is not part of the answer.
bool isNotFoundFragment(const std::string& answer) {
    const std::string text(answer.c_str());
    for (const char* tag : kWholePageTags) {
        if (containsIgnoringAsciiCase(text, tag)) return false;
    }
    return std::any_of(std::begin(kNotFoundWords), std::end(kNotFoundWords),
                       [&](const char* words) { return text.find(words) != std::string::npos; });
}

}  // namespace

LookupResult readRegisterAnswer(const std::string& answer) {
    LookupResult r = parseLookupHtml(answer);
    if (!r.ok && r.error == kNoCardError) r.notInRegister = isNotFoundFragment(answer);
    return r;
}

}  // namespace giis
}  // namespace tarvel
