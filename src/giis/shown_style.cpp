#include "giis/shown_style.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {

using std::string_view;

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

string_view trimmed(string_view s) {
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

namespace {

// One property a block of declarations sets, as the cascade within the block leaves it: a later
// declaration wins, unless an earlier one is "!important" and it is not.
struct DeclaredValue {
    std::string value;  // lower-cased, blanks dropped; empty: not declared
    bool important = false;

    void take(std::string v, bool imp) {
        if (important && !imp) return;
        value = std::move(v);
        important = imp;
    }
};

// The widths, in CSS pixels, that a browser window may take, with its zoom: from a narrow window
// zoomed in to a wide one zoomed out. An em or a rem counts as 16 pixels, as a query reads them.
constexpr double kNarrowestWindow = 1;
constexpr double kWidestWindow = 10000;
constexpr double kPixelsPerEm = 16;

// "768px", "48em", "0": a length in pixels, or a negative number when it is none we read.
double cssLengthPixels(string_view text) {
    std::size_t at = 0;
    bool dot = false;
    while (at < text.size() && (isAsciiDigit(static_cast<unsigned char>(text[at])) || (text[at] == '.' && !dot))) {
        dot = dot || text[at] == '.';
        ++at;
    }
    if (at == 0 || (at == 1 && dot)) return -1;
    const double number = std::strtod(std::string(text.substr(0, at)).c_str(), nullptr);
    const string_view unit = text.substr(at);
    if (unit == "px" || (unit.empty() && number == 0)) return number;
    if (unit == "em" || unit == "rem") return number * kPixelsPerEm;
    return -1;
}

// One media feature in its parentheses, without them, narrowing the widths [lo, hi] it allows;
// false when it is no width feature we read.
bool narrowByWidthFeature(string_view feature, double& lo, double& hi) {
    const std::string f = lowerWithoutSpaces(feature);
    const std::size_t colon = f.find(':');
    if (colon != std::string::npos) {
        const std::string name = f.substr(0, colon);
        const double px = cssLengthPixels(string_view(f).substr(colon + 1));
        if (px < 0) return false;
        if (name == "min-width") {
            lo = std::max(lo, px);
        } else if (name == "max-width") {
            hi = std::min(hi, px);
        } else if (name == "width") {
            lo = std::max(lo, px);
            hi = std::min(hi, px);
        } else {
            return false;
        }
        return true;
    }
    // The range forms: "width >= 600px", "600px < width", "400px <= width < 700px".
    const std::size_t name = f.find("width");
    if (name == std::string::npos) return false;
    const string_view left = string_view(f).substr(0, name), right = string_view(f).substr(name + 5);
    auto isComparison = [](string_view op) { return op == "<" || op == "<=" || op == ">" || op == ">=" || op == "="; };
    // A bound read left to right: "width < L" and "L > width" bound it from above.
    auto bound = [&](string_view op, string_view length, bool widthFirst) {
        const double px = cssLengthPixels(length);
        if (!isComparison(op) || px < 0) return false;
        if (op == "=") {
            lo = std::max(lo, px);
            hi = std::min(hi, px);
        } else if ((op[0] == '<') == widthFirst) {
            hi = std::min(hi, px);
        } else {
            lo = std::max(lo, px);
        }
        return true;
    };
    if (left.empty() && right.empty()) return true;  // "(width)": any window has one
    if (!left.empty()) {
        const std::size_t op = left.find_first_of("<>=");
        if (op == string_view::npos || !bound(left.substr(op), left.substr(0, op), false)) return false;
    }
    if (!right.empty()) {
        const std::size_t length = right.find_first_not_of("<>=");
        if (length == string_view::npos || !bound(right.substr(0, length), right.substr(length), true)) return false;
    }
    return true;
}

// One media query of a list.
OnScreen queryOnScreen(string_view query) {
    // Words and parenthesised features, in order.
    std::vector<string_view> parts;
    for (std::size_t at = 0; at < query.size();) {
        const unsigned char c = static_cast<unsigned char>(query[at]);
        if (isAsciiSpace(c)) {
            ++at;
        } else if (c == '(') {
            std::size_t depth = 0, end = at;
            for (; end < query.size(); ++end) {
                if (query[end] == '(') ++depth;
                if (query[end] == ')' && --depth == 0) break;
            }
            if (end >= query.size()) return OnScreen::unsure;
            parts.push_back(query.substr(at, end + 1 - at));
            at = end + 1;
        } else {
            std::size_t end = at;
            while (end < query.size() && !isAsciiSpace(static_cast<unsigned char>(query[end])) && query[end] != '(') ++end;
            parts.push_back(query.substr(at, end - at));
            at = end;
        }
    }
    if (parts.empty()) return OnScreen::always;
    std::size_t i = 0;
    if (lowered(parts[0]) == "only") ++i;
    if (i < parts.size() && parts[i].front() != '(') {
        const std::string type = lowered(parts[i++]);
        if (type == "print") return OnScreen::no;
        if (type != "screen" && type != "all") return OnScreen::unsure;  // "not …", "speech", "tv", …
        if (i < parts.size() && lowered(parts[i++]) != "and") return OnScreen::unsure;
        if (i == parts.size() && lowered(parts[i - 1]) == "and") return OnScreen::unsure;
    }
    double lo = kNarrowestWindow, hi = kWidestWindow;
    for (bool feature = true; i < parts.size(); ++i, feature = !feature) {
        if (!feature) {
            if (lowered(parts[i]) != "and" || i + 1 == parts.size()) return OnScreen::unsure;
            continue;
        }
        const string_view part = parts[i];
        if (part.front() != '(' || !narrowByWidthFeature(part.substr(1, part.size() - 2), lo, hi)) return OnScreen::unsure;
    }
    // A width no window takes is no width a person meets either: the query is no plain screen's.
    if (lo > hi) return OnScreen::unsure;
    return lo <= kNarrowestWindow && hi >= kWidestWindow ? OnScreen::always : OnScreen::atSomeWidths;
}

}  // namespace

std::string lowered(string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string lowerWithoutSpaces(string_view s) {
    std::string out;
    for (char c : s) {
        if (!isAsciiSpace(static_cast<unsigned char>(c))) out += lowerAscii(c);
    }
    return out;
}

std::string withoutCssComments(string_view css) {
    std::string out;
    out.reserve(css.size());
    char quote = 0;
    for (std::size_t at = 0; at < css.size(); ++at) {
        const char c = css[at];
        if (quote) {
            out += c;
            if (c == '\\' && at + 1 < css.size()) {
                out += css[++at];
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '/' && at + 1 < css.size() && css[at + 1] == '*') {
            const std::size_t end = css.find("*/", at + 2);
            if (end == string_view::npos) break;
            out += ' ';
            at = end + 1;
        } else {
            if (c == '"' || c == '\'') quote = c;
            out += c;
        }
    }
    return out;
}

std::size_t cssScanTo(string_view css, std::size_t at, const char* stops) {
    char quote = 0;
    for (; at < css.size(); ++at) {
        const char c = css[at];
        if (quote) {
            if (c == '\\') {
                ++at;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\\') {
            ++at;
        } else if (std::strchr(stops, c)) {
            return at;
        }
    }
    return css.size();
}

bool declarationsHide(string_view block) {
    DeclaredValue display, visibility, contentVisibility;
    std::size_t at = 0;
    while (at <= block.size()) {
        const std::size_t end = cssScanTo(block, at, ";{}");
        const string_view decl = block.substr(at, end - at);
        const std::size_t colon = decl.find(':');
        if (colon != string_view::npos) {
            const std::string name = lowered(trimmed(decl.substr(0, colon)));
            std::string value = lowerWithoutSpaces(decl.substr(colon + 1));
            bool important = false;
            const std::size_t bang = value.find('!');
            if (bang != std::string::npos) {
                important = value.compare(bang, std::string::npos, "!important") == 0;
                // Anything else after a "!" makes the declaration invalid, and a browser drops it.
                value.resize(important ? bang : 0);
            }
            if (!value.empty()) {
                if (name == "display") display.take(value, important);
                if (name == "visibility") visibility.take(value, important);
                if (name == "content-visibility") contentVisibility.take(value, important);
            }
        }
        at = end + 1;
    }
    return display.value == "none" || visibility.value == "hidden" || visibility.value == "collapse" ||
           contentVisibility.value == "hidden";
}

OnScreen within(OnScreen outer, OnScreen inner) {
    if (outer == OnScreen::unsure || inner == OnScreen::unsure) return OnScreen::unsure;
    if (outer == OnScreen::atSomeWidths || inner == OnScreen::atSomeWidths) return OnScreen::atSomeWidths;
    return OnScreen::always;
}

OnScreen mediaOnScreen(string_view list) {
    OnScreen result = OnScreen::no;
    if (trimmed(list).empty()) return OnScreen::always;
    std::size_t depth = 0, start = 0;
    for (std::size_t at = 0; at <= list.size(); ++at) {
        if (at < list.size() && list[at] == '(') ++depth;
        if (at < list.size() && list[at] == ')' && depth > 0) --depth;
        if (at < list.size() && (list[at] != ',' || depth > 0)) continue;
        const OnScreen one = queryOnScreen(trimmed(list.substr(start, at - start)));
        if (one == OnScreen::always) return OnScreen::always;
        if (one == OnScreen::unsure || (one == OnScreen::atSomeWidths && result == OnScreen::no)) result = one;
        start = at + 1;
    }
    return result;
}

}  // namespace giis
}  // namespace tarvel
