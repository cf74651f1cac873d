#pragma once
// The little CSS that decides what a page shows: declarations ("display: none !important") and media
// query lists ("only screen and (max-width: 575.98px)"), read as a browser at a screen reads them.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel {
namespace giis {

// CSS's and HTML's ASCII white space; an ASCII digit; an ASCII letter in small letters; the text
// without the white space at its ends.
bool isAsciiSpace(unsigned char c);
bool isAsciiDigit(unsigned char c);
char lowerAscii(char c);
std::string_view trimmed(std::string_view s);

// The text with its ASCII letters in small letters (CSS names, keywords and HTML names are ASCII
// case-insensitive); the same without its ASCII white space.
std::string lowered(std::string_view s);
std::string lowerWithoutSpaces(std::string_view s);

// A style sheet's or a style attribute's text without its comments (strings kept as they are).
std::string withoutCssComments(std::string_view css);

// The first of `stops` from `at` that stands outside strings, or the text's end.
std::size_t cssScanTo(std::string_view css, std::size_t at, const char* stops);

// Declarations (split at ";", and at the braces of rules nested among them, outside strings) that
// hide the element: display "none", visibility "hidden" or "collapse", or content-visibility
// "hidden", each named whole ("backface-visibility" is another property), as the cascade within the
// block leaves them (a later declaration wins unless an earlier one is "!important"; one a browser
// drops counts for nothing).
bool declarationsHide(std::string_view block);

// Whether a media query list applies to the window of a person at a screen: always, only while the
// window is of some widths, never (print), or under a condition we cannot tell (a colour scheme, an
// orientation, "not", "or", a width no window takes).
enum class OnScreen { always, atSomeWidths, no, unsure };

// Rules under two conditions apply where both do.
OnScreen within(OnScreen outer, OnScreen inner);

// A media query list ("screen", "print", "(min-width: 768px)", "only screen and (max-width:
// 575.98px)", "(40em <= width < 80em)"), as its query that applies most widely; one we cannot tell
// makes the list unsure unless another always applies. An empty list applies always.
OnScreen mediaOnScreen(std::string_view list);

}  // namespace giis
}  // namespace tarvel
