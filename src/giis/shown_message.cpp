#include "giis/shown_message.h"

#include "giis/utf8.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {
namespace {

using Node = const GumboNode*;

// A message is a sentence or two; a run of text longer than this is a page's prose, not one.
constexpr std::size_t kMaxSentenceChars = 300;

// Lower-cased, as sentences are compared. A negation counts only where a word starts.
constexpr const char* kNegations[] = {"не найден", "не зарегистрирован"};
// Words that name the item wherever the sentence has them.
constexpr const char* kItemStem = "издели";  // изделие, изделия, изделий ...
constexpr const char* kUinWord = "уин";      // a whole word: "руины" is not it
// "Номер" names the item only as the whole subject of the negation that follows it: a phone, session,
// error or check number is another thing ("Номер сессии не найден", "Проверочный номер не найден").
constexpr const char* kNumberSubject = "номер ";
// "Ничего не найдено": nothing at all, so not the item either.
constexpr const char* kNothing = "ничего ";

// Elements whose text a browser does not show as such.
constexpr GumboTag kUnshownTags[] = {GUMBO_TAG_SCRIPT,  GUMBO_TAG_STYLE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT,
                                     GUMBO_TAG_TITLE,   GUMBO_TAG_HEAD,    GUMBO_TAG_IFRAME,   GUMBO_TAG_NOEMBED,
                                     GUMBO_TAG_NOFRAMES};
// Elements that sit inside a line of text; every other element starts and ends a block, and with
// it a sentence.
constexpr GumboTag kInlineTags[] = {
    GUMBO_TAG_A,    GUMBO_TAG_ABBR,   GUMBO_TAG_B,     GUMBO_TAG_BDI,  GUMBO_TAG_BDO,   GUMBO_TAG_BIG,
    GUMBO_TAG_CITE, GUMBO_TAG_CODE,   GUMBO_TAG_DATA,  GUMBO_TAG_DFN,  GUMBO_TAG_EM,    GUMBO_TAG_FONT,
    GUMBO_TAG_I,    GUMBO_TAG_IMG,    GUMBO_TAG_KBD,   GUMBO_TAG_LABEL, GUMBO_TAG_MARK, GUMBO_TAG_NOBR,
    GUMBO_TAG_Q,    GUMBO_TAG_S,      GUMBO_TAG_SAMP,  GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRIKE,
    GUMBO_TAG_STRONG, GUMBO_TAG_SUB,  GUMBO_TAG_SUP,   GUMBO_TAG_TIME, GUMBO_TAG_TT,    GUMBO_TAG_U,
    GUMBO_TAG_VAR,  GUMBO_TAG_WBR};
// Class tokens with which the usual style sheets hide an element.
constexpr const char* kHidingClasses[] = {"d-none",    "hidden",          "hide",   "invisible",
                                          "is-hidden", "visually-hidden", "sr-only"};
// Inline styles that hide an element, compared lower-cased and without blanks.
constexpr const char* kHidingStyles[] = {"display:none", "visibility:hidden"};

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(unsigned char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <typename T, std::size_t N>
bool isOneOf(T value, const T (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

const char* attribute(Node n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : nullptr;
}

std::string lowerWithoutSpaces(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (!isAsciiSpace(static_cast<unsigned char>(*s))) out += lowerAscii(*s);
    }
    return out;
}

// A browser splits the class attribute at any ASCII white space.
bool hasHidingClass(const char* cls) {
    const std::string value = cls;
    std::size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && isAsciiSpace(static_cast<unsigned char>(value[at]))) ++at;
        std::size_t end = at;
        while (end < value.size() && !isAsciiSpace(static_cast<unsigned char>(value[end]))) ++end;
        const std::string token = value.substr(at, end - at);
        if (std::any_of(std::begin(kHidingClasses), std::end(kHidingClasses),
                        [&](const char* hiding) { return token == hiding; })) {
            return true;
        }
        at = end;
    }
    return false;
}

bool isHidden(Node n) {
    if (attribute(n, "hidden")) return true;
    if (const char* aria = attribute(n, "aria-hidden")) {
        if (lowerWithoutSpaces(aria) == "true") return true;
    }
    if (const char* style = attribute(n, "style")) {
        const std::string s = lowerWithoutSpaces(style);
        if (std::any_of(std::begin(kHidingStyles), std::end(kHidingStyles),
                        [&](const char* hiding) { return s.find(hiding) != std::string::npos; })) {
            return true;
        }
    }
    const char* cls = attribute(n, "class");
    return cls && hasHidingClass(cls);
}

// The code point of a well-formed character of `len` bytes.
unsigned codePoint(const unsigned char* p, std::size_t len) {
    switch (len) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    case 4: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    default: return p[0];
    }
}

// The spaces a page writes between words: the no-break ones, the typographic ones.
bool isSpaceCharacter(unsigned cp) {
    return cp == 0x00A0 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
// Characters that show nothing: a soft hyphen or a zero-width space inside a word leaves the word whole.
bool isInvisibleCharacter(unsigned cp) {
    return cp == 0x00AD || (cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || cp == 0xFEFF;
}
// Cyrillic capitals (Ѐ-Џ, А-Я) to their small letters; the rest is left as it is.
unsigned lowerCyrillic(unsigned cp) {
    if (cp >= 0x0400 && cp <= 0x040F) return cp + 0x50;
    if (cp >= 0x0410 && cp <= 0x042F) return cp + 0x20;
    return cp;
}

// A letter or digit stands at `at`: ASCII ones, and any character beyond ASCII (the Cyrillic letters).
bool isWordByte(const std::string& s, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    return c >= 0x80 || isAsciiAlnum(c);
}
bool startsWord(const std::string& s, std::size_t at) { return at == 0 || !isWordByte(s, at - 1); }
bool endsWord(const std::string& s, std::size_t end) { return end >= s.size() || !isWordByte(s, end); }

bool hasWordStarting(const std::string& s, const char* stem, bool whole) {
    const std::size_t len = std::strlen(stem);
    for (std::size_t at = s.find(stem); at != std::string::npos; at = s.find(stem, at + 1)) {
        if (startsWord(s, at) && (!whole || endsWord(s, at + len))) return true;
    }
    return false;
}

bool hasNumber(const std::string& s, const std::string& digits) {
    if (digits.empty()) return false;
    for (std::size_t at = s.find(digits); at != std::string::npos; at = s.find(digits, at + 1)) {
        const bool digitBefore = at > 0 && isAsciiDigit(static_cast<unsigned char>(s[at - 1]));
        const std::size_t end = at + digits.size();
        const bool digitAfter = end < s.size() && isAsciiDigit(static_cast<unsigned char>(s[end]));
        if (!digitBefore && !digitAfter) return true;
    }
    return false;
}

bool endsWith(const std::string& s, std::size_t end, const char* suffix) {
    const std::size_t len = std::strlen(suffix);
    return end >= len && s.compare(end - len, len, suffix) == 0 && startsWord(s, end - len);
}

// One sentence, lower-cased, its spaces single, says the item was not found or is not registered.
bool saysOfItem(const std::string& s, const std::string& searched) {
    const bool namesItem = hasWordStarting(s, kItemStem, false) || hasWordStarting(s, kUinWord, true) ||
                           hasNumber(s, searched);
    for (const char* negation : kNegations) {
        for (std::size_t at = s.find(negation); at != std::string::npos; at = s.find(negation, at + 1)) {
            if (!startsWord(s, at)) continue;
            if (namesItem) return true;
            if (at == std::strlen(kNumberSubject) && endsWith(s, at, kNumberSubject)) return true;
            if (endsWith(s, at, kNothing)) return true;
        }
    }
    return false;
}

// Text comes in as the tree holds it; a sentence goes out, normalised, at each end of one.
class SentenceReader {
public:
    explicit SentenceReader(std::string searched) : searched_(std::move(searched)) {}

    void feed(const char* text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        while (*p && !found_) {
            if (isAsciiSpace(*p)) {
                spaced_ = true;
                ++p;
                continue;
            }
            if (*p == '.' || *p == '!' || *p == '?') {
                end();
                ++p;
                continue;
            }
            std::size_t len = utf8CharacterLength(reinterpret_cast<const char*>(p));
            if (len == 0) len = 1;  // not UTF-8: the byte stands alone
            const unsigned cp = codePoint(p, len);
            if (len > 1 && isSpaceCharacter(cp)) {
                spaced_ = true;
            } else if (len == 1 || !isInvisibleCharacter(cp)) {
                append(p, len, cp);
            }
            p += len;
        }
    }

    void end() {
        if (!tooLong_ && !sentence_.empty() && saysOfItem(sentence_, searched_)) found_ = true;
        sentence_.clear();
        chars_ = 0;
        tooLong_ = false;
        spaced_ = false;
    }

    bool found() const { return found_; }

private:
    void append(const unsigned char* p, std::size_t len, unsigned cp) {
        if (tooLong_) return;
        if (spaced_ && !sentence_.empty()) {
            sentence_ += ' ';
            ++chars_;
        }
        spaced_ = false;
        if (len == 1) {
            sentence_ += lowerAscii(static_cast<char>(*p));
        } else if (len == 2) {
            // Every two-byte character, lower-cased or not, stays two bytes.
            const unsigned lower = lowerCyrillic(cp);
            sentence_ += static_cast<char>(0xC0 | (lower >> 6));
            sentence_ += static_cast<char>(0x80 | (lower & 0x3F));
        } else {
            sentence_.append(reinterpret_cast<const char*>(p), len);
        }
        // Past the bound the sentence is no message whatever follows, and is no longer copied.
        if (++chars_ > kMaxSentenceChars) {
            tooLong_ = true;
            sentence_.clear();
        }
    }

    std::string searched_;
    std::string sentence_;
    std::size_t chars_ = 0;
    bool tooLong_ = false;
    bool spaced_ = false;
    bool found_ = false;
};

}  // namespace

bool saysItemNotFound(const GumboNode* root, const std::string& searched) {
    SentenceReader reader(searched);
    struct Frame {
        Node node;
        unsigned next;
        bool block;
    };
    std::vector<Frame> stack;
    auto enter = [&](Node n) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
            reader.feed(n->v.text.text);
            return;
        }
        // Comments, CDATA and template contents show nothing.
        if (n->type != GUMBO_NODE_ELEMENT) return;
        const GumboTag tag = n->v.element.tag;
        if (isOneOf(tag, kUnshownTags)) return;
        const bool block = !isOneOf(tag, kInlineTags);
        if (block) reader.end();
        // A hidden element shows nothing, but a hidden block still stands between the sentences
        // around it.
        if (isHidden(n)) return;
        stack.push_back(Frame{n, 0, block});
    };
    if (root) enter(root);
    while (!stack.empty() && !reader.found()) {
        Frame& top = stack.back();
        const GumboVector& kids = top.node->v.element.children;
        if (top.next >= kids.length) {
            if (top.block) reader.end();
            stack.pop_back();
            continue;
        }
        enter(static_cast<Node>(kids.data[top.next++]));
    }
    reader.end();
    return reader.found();
}

}  // namespace giis
}  // namespace tarvel
