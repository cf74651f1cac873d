#include "giis/shown_message.h"

#include "giis/shown_style.h"
#include "giis/utf8.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {
namespace {

using Node = const GumboNode*;
using std::string_view;

// A message is a sentence or two; a run of text longer than this is a page's prose, not one.
constexpr std::size_t kMaxSentenceChars = 300;
// The register's numbers have sixteen digits.
constexpr std::size_t kUinDigits = 16;

// ---------------------------------------------------------------------------------------------
// Characters

bool isAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <typename T, std::size_t N>
bool isOneOf(T value, const T (&set)[N]) {
    return std::find(std::begin(set), std::end(set), value) != std::end(set);
}
template <std::size_t N>
bool isOneOf(string_view value, const char* const (&set)[N]) {
    return std::any_of(std::begin(set), std::end(set), [&](const char* s) { return value == s; });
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
// The hyphen and the no-break hyphen join as "-" does.
bool isHyphenCharacter(unsigned cp) { return cp == 0x2010 || cp == 0x2011; }
constexpr unsigned kEllipsis = 0x2026;
constexpr unsigned kNumeroSign = 0x2116;
// Marks the sentence holds beside its text: where a line break stood, before a small letter or a
// capital (ASCII white space is never copied into a sentence), and how a sentence that trailed off
// with an ellipsis ended.
constexpr char kLineBreakMark = '\n';
constexpr char kCapitalLineMark = '\r';
constexpr char kTrailedOff = '~';
// Quotation marks beyond ASCII: « » ‘ ’ ‚ “ ” „
bool isQuoteCharacter(unsigned cp) {
    return cp == 0x00AB || cp == 0x00BB || (cp >= 0x2018 && cp <= 0x201E);
}
// Letters beyond ASCII: Latin, Greek and Cyrillic ones and their combining marks. Every other
// character (dashes, quotes, ellipses, symbols, icons) stands between words as ASCII punctuation does.
bool isLetterCharacter(unsigned cp) {
    if (cp == 0x00D7 || cp == 0x00F7) return false;  // × ÷
    return (cp >= 0x00C0 && cp <= 0x024F) || (cp >= 0x0300 && cp <= 0x03FF) || (cp >= 0x0400 && cp <= 0x052F) ||
           (cp >= 0x1E00 && cp <= 0x1EFF);
}
// Cyrillic capitals (Ѐ-Џ, А-Я) to their small letters, and ё to е, as a reader takes them to be the
// same; the rest is left as it is.
unsigned foldCyrillic(unsigned cp) {
    if (cp >= 0x0400 && cp <= 0x040F) cp += 0x50;
    if (cp >= 0x0410 && cp <= 0x042F) cp += 0x20;
    return cp == 0x0451 ? 0x0435 : cp;
}

// ---------------------------------------------------------------------------------------------
// What the answer's own style sheets hide

const char* attribute(Node n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : nullptr;
}

// The name of an element, as the style sheet names it.
std::string tagName(Node n) {
    if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
    GumboStringPiece piece = n->v.element.original_tag;
    if (!piece.data || piece.length == 0) return {};
    gumbo_tag_from_original_text(&piece);
    return lowered(string_view(piece.data, piece.length));
}

// The class attribute's tokens, split at ASCII white space as a browser splits them.
std::vector<string_view> classTokens(const char* cls) {
    std::vector<string_view> tokens;
    if (!cls) return tokens;
    const string_view value = cls;
    std::size_t at = 0;
    while (at < value.size()) {
        while (at < value.size() && isAsciiSpace(static_cast<unsigned char>(value[at]))) ++at;
        std::size_t end = at;
        while (end < value.size() && !isAsciiSpace(static_cast<unsigned char>(value[end]))) ++end;
        if (end > at) tokens.push_back(value.substr(at, end - at));
        at = end;
    }
    return tokens;
}

// Whether an element is shown: yes, no, or only while the window is of some widths (hidden by a
// rule that applies at the others).
enum class Shown { yes, no, atSomeWidths };

// A fragment of a page has no doctype, so a browser shows it in quirks mode, where classes and ids
// match their selectors in any letter case.
struct Compound {
    std::string tag;  // empty: any element
    std::string id;   // empty: any id
    std::vector<std::string> classes;
    bool atSomeWidths = false;  // the rule applies only while the window is of some widths
};

// A register fragment's style hides a few templates; more hiding rules than this are no such
// fragment, and matching them would cost each element that much.
constexpr std::size_t kMaxHidingSelectors = 256;
constexpr std::size_t kMaxSelectorClasses = 16;

// At-rules that hold no rules for elements: nothing in them hides what is shown.
constexpr const char* kNonHidingAtRules[] = {"keyframes",     "-webkit-keyframes", "-moz-keyframes",      "font-face",
                                             "page",          "counter-style",     "property",            "font-feature-values",
                                             "font-palette-values", "viewport",    "-ms-viewport"};
// At-rules whose rules apply as if they stood outside them. Any other block (a container query, a
// scope) applies under a condition we cannot tell.
constexpr const char* kPlainAtRules[] = {"supports", "layer"};
constexpr const char* kMediaAtRule = "media";

bool isIdentByte(unsigned char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_' || c >= 0x80; }

// "div", "#tpl", ".alert.d-none", "div.x#y": the simple selectors whose match we can tell for certain.
bool readCompound(string_view s, Compound& out) {
    std::size_t at = 0;
    while (at < s.size() && (isAsciiLetter(static_cast<unsigned char>(s[at])) || isAsciiDigit(static_cast<unsigned char>(s[at])) ||
                             s[at] == '-')) {
        ++at;
    }
    if (at > 0 && !isAsciiLetter(static_cast<unsigned char>(s[0]))) return false;
    out.tag = lowered(s.substr(0, at));
    while (at < s.size()) {
        const char kind = s[at++];
        if (kind != '#' && kind != '.') return false;
        const std::size_t start = at;
        while (at < s.size() && isIdentByte(static_cast<unsigned char>(s[at]))) ++at;
        if (at == start) return false;
        const std::string name = lowered(s.substr(start, at - start));
        if (kind == '#') {
            if (!out.id.empty() && out.id != name) return false;  // two ids: matches nothing we can name
            out.id = name;
        } else {
            out.classes.push_back(name);
        }
    }
    return !s.empty() && out.classes.size() <= kMaxSelectorClasses;
}

// Rules that hide elements, read from the answer's own <style> elements.
class HidingRules {
public:
    // `sheet` applies as its media attribute says (always, at some widths, or we cannot tell).
    void read(const std::string& sheet, OnScreen sheetApplies) {
        const std::string css = withoutCssComments(sheet);
        // How each open block's rules apply: as they stand (@supports, a screen's @media), at some
        // widths (a width's @media), or under a condition we cannot tell (a container query, @scope).
        std::vector<OnScreen> open;
        auto applies = [&] { return open.empty() ? sheetApplies : open.back(); };
        std::size_t at = 0;
        while (at < css.size()) {
            const unsigned char c = static_cast<unsigned char>(css[at]);
            if (isAsciiSpace(c)) {
                ++at;
            } else if (c == '}') {
                if (!open.empty()) open.pop_back();
                ++at;
            } else if (c == '@') {
                std::size_t nameEnd = at + 1;
                while (nameEnd < css.size() && isIdentByte(static_cast<unsigned char>(css[nameEnd]))) ++nameEnd;
                const std::string name = lowered(string_view(css).substr(at + 1, nameEnd - at - 1));
                const std::size_t stop = cssScanTo(css, nameEnd, ";{}");
                if (stop >= css.size()) return;
                const OnScreen media = name == kMediaAtRule
                                           ? mediaOnScreen(string_view(css).substr(nameEnd, stop - nameEnd))
                                           : OnScreen::unsure;
                if (css[stop] != '{') {
                    at = css[stop] == ';' ? stop + 1 : stop;
                } else if (isOneOf(string_view(name), kNonHidingAtRules) || (name == kMediaAtRule && media == OnScreen::no)) {
                    at = blockEnd(css, stop);
                } else {
                    const OnScreen own = name == kMediaAtRule                         ? media
                                         : isOneOf(string_view(name), kPlainAtRules) ? OnScreen::always
                                                                                       : OnScreen::unsure;
                    open.push_back(within(applies(), own));
                    at = stop + 1;
                }
            } else {
                const std::size_t brace = cssScanTo(css, at, "{}");
                if (brace >= css.size()) return;
                if (css[brace] == '}') {  // a stray prelude: dropped with the block it ends
                    at = brace;
                    continue;
                }
                const std::size_t end = blockEnd(css, brace);
                const std::size_t contentEnd = css[end - 1] == '}' && end - 1 > brace ? end - 1 : end;
                readRule(string_view(css).substr(at, brace - at), string_view(css).substr(brace + 1, contentEnd - brace - 1),
                         applies());
                at = end;
            }
        }
    }

    // A hiding rule whose match we cannot tell for certain was met.
    bool unsure() const { return unsure_; }

    // Whether a rule hides the element, always or only at some widths.
    Shown hides(Node n) const {
        if (compounds_.empty()) return Shown::yes;
        const std::string tag = tagName(n);
        const char* idValue = attribute(n, "id");
        const std::string id = idValue ? lowered(idValue) : std::string();
        std::vector<std::string> classes;
        for (string_view token : classTokens(attribute(n, "class"))) classes.push_back(lowered(token));
        // A compound with an id is found by its id only.
        auto matches = [&](const Compound& c) {
            if (!c.tag.empty() && c.tag != tag) return false;
            return std::all_of(c.classes.begin(), c.classes.end(), [&](const std::string& cls) {
                return std::find(classes.begin(), classes.end(), cls) != classes.end();
            });
        };
        Shown shown = Shown::yes;
        auto lookIn = [&](const Index& index, const std::string& key) {
            const auto found = index.find(key);
            if (found == index.end()) return;
            for (std::size_t i : found->second) {
                if (!matches(compounds_[i])) continue;
                shown = compounds_[i].atSomeWidths ? Shown::atSomeWidths : Shown::no;
                if (shown == Shown::no) return;
            }
        };
        if (!id.empty()) lookIn(byId_, id);
        for (std::size_t i = 0; i < classes.size() && shown != Shown::no; ++i) lookIn(byClass_, classes[i]);
        if (shown != Shown::no) lookIn(byTag_, tag);
        return shown;
    }

private:
    using Index = std::unordered_map<std::string, std::vector<std::size_t>>;

    // Just past the "}" that closes the block opened at `open`.
    static std::size_t blockEnd(string_view css, std::size_t open) {
        std::size_t depth = 0;
        for (std::size_t at = open;;) {
            at = cssScanTo(css, at, "{}");
            if (at >= css.size()) return css.size();
            depth += css[at] == '{' ? 1 : -1;
            ++at;
            if (depth == 0) return at;
        }
    }

    void readRule(string_view prelude, string_view block, OnScreen applies) {
        const std::size_t nested = cssScanTo(block, 0, "{");
        const string_view own = block.substr(0, nested);
        // Rules nested in the block hide what selectors relative to this one match.
        if (nested < block.size() && declarationsHide(block.substr(nested))) unsure_ = true;
        if (!declarationsHide(own)) return;
        if (applies == OnScreen::unsure) {
            unsure_ = true;
            return;
        }
        std::size_t at = 0;
        while (at <= prelude.size()) {
            std::size_t end = prelude.find(',', at);
            if (end == string_view::npos) end = prelude.size();
            Compound c;
            if (!readCompound(trimmed(prelude.substr(at, end - at)), c) || compounds_.size() >= kMaxHidingSelectors) {
                unsure_ = true;
                return;
            }
            c.atSomeWidths = applies == OnScreen::atSomeWidths;
            add(std::move(c));
            at = end + 1;
        }
    }

    void add(Compound c) {
        const std::size_t i = compounds_.size();
        if (!c.id.empty()) {
            byId_[c.id].push_back(i);
        } else if (!c.classes.empty()) {
            byClass_[c.classes.front()].push_back(i);
        } else {
            byTag_[c.tag].push_back(i);
        }
        compounds_.push_back(std::move(c));
    }

    std::vector<Compound> compounds_;
    Index byId_, byClass_, byTag_;
    bool unsure_ = false;
};

// ---------------------------------------------------------------------------------------------
// What a browser shows

// Elements whose text a browser does not show as such.
constexpr GumboTag kUnshownTags[] = {GUMBO_TAG_SCRIPT,  GUMBO_TAG_STYLE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_NOSCRIPT,
                                     GUMBO_TAG_TITLE,   GUMBO_TAG_HEAD,    GUMBO_TAG_IFRAME,   GUMBO_TAG_NOEMBED,
                                     GUMBO_TAG_NOFRAMES};
// Form controls: their text is what the user may choose or type, not what the page says.
constexpr GumboTag kControlTags[] = {GUMBO_TAG_SELECT,   GUMBO_TAG_OPTION, GUMBO_TAG_OPTGROUP,
                                     GUMBO_TAG_DATALIST, GUMBO_TAG_TEXTAREA, GUMBO_TAG_BUTTON};
// Elements that sit inside a line of text; every other element starts and ends a block, and with
// it a sentence. A line break (<br>) or a break opportunity (<wbr>) stays inside its sentence.
constexpr GumboTag kInlineTags[] = {
    GUMBO_TAG_A,    GUMBO_TAG_ABBR,   GUMBO_TAG_B,     GUMBO_TAG_BDI,  GUMBO_TAG_BDO,   GUMBO_TAG_BIG,
    GUMBO_TAG_CITE, GUMBO_TAG_CODE,   GUMBO_TAG_DATA,  GUMBO_TAG_DFN,  GUMBO_TAG_EM,    GUMBO_TAG_FONT,
    GUMBO_TAG_I,    GUMBO_TAG_IMG,    GUMBO_TAG_KBD,   GUMBO_TAG_LABEL, GUMBO_TAG_MARK, GUMBO_TAG_NOBR,
    GUMBO_TAG_Q,    GUMBO_TAG_S,      GUMBO_TAG_SAMP,  GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRIKE,
    GUMBO_TAG_STRONG, GUMBO_TAG_SUB,  GUMBO_TAG_SUP,   GUMBO_TAG_TIME, GUMBO_TAG_TT,    GUMBO_TAG_U,
    GUMBO_TAG_VAR,  GUMBO_TAG_WBR,    GUMBO_TAG_BR};
// Class tokens with which the usual style sheets hide an element.
constexpr const char* kHidingClasses[] = {"d-none",          "hidden",  "hide",
                                          "invisible",       "is-hidden", "visually-hidden",
                                          "visually-hidden-focusable", "sr-only"};
// Bootstrap's "d-none" hides an element only below the width from which a responsive display class
// ("d-md-block") shows it again; a person at a desktop sees it.
constexpr const char* kDisplayNoneClass = "d-none";
constexpr const char* kBreakpoints[] = {"sm", "md", "lg", "xl", "xxl"};
constexpr const char* kShownDisplays[] = {"block",      "inline", "inline-block", "flex",      "inline-flex", "grid",
                                          "inline-grid", "table", "table-row",    "table-cell", "contents"};
// Bootstrap's parts that stay folded until a script opens them: each hidden without a class that
// shows it (Bootstrap 3 opened some with "in").
struct FoldedPart {
    const char* folded;
    const char* open;
    const char* openBefore;
};
constexpr FoldedPart kFoldedParts[] = {
    {"collapse", "show", "in"}, {"modal", "show", "in"},   {"offcanvas", "show", nullptr},      {"toast", "show", nullptr},
    {"fade", "show", "in"},     {"tab-pane", "active", nullptr}, {"dropdown-menu", "show", nullptr}};

bool isResponsiveDisplay(string_view token) {
    if (token.substr(0, 2) != "d-") return false;
    const std::size_t dash = token.find('-', 2);
    if (dash == string_view::npos) return false;
    return isOneOf(token.substr(2, dash - 2), kBreakpoints) && isOneOf(token.substr(dash + 1), kShownDisplays);
}

bool hasHidingClass(const char* cls) {
    const std::vector<string_view> tokens = classTokens(cls);
    auto has = [&](string_view name) { return std::find(tokens.begin(), tokens.end(), name) != tokens.end(); };
    const bool shownFromAWidth = std::any_of(tokens.begin(), tokens.end(), isResponsiveDisplay);
    if (std::any_of(std::begin(kFoldedParts), std::end(kFoldedParts),
                    [&](const FoldedPart& part) {
                        return has(part.folded) && !has(part.open) && !(part.openBefore && has(part.openBefore));
                    })) {
        return true;
    }
    return std::any_of(tokens.begin(), tokens.end(), [&](string_view token) {
        if (shownFromAWidth && token == kDisplayNoneClass) return false;
        return isOneOf(token, kHidingClasses);
    });
}

Shown shownAs(Node n, const HidingRules& rules) {
    if (attribute(n, "hidden")) return Shown::no;
    if (const char* aria = attribute(n, "aria-hidden")) {
        if (lowerWithoutSpaces(aria) == "true") return Shown::no;
    }
    if (const char* style = attribute(n, "style")) {
        if (declarationsHide(withoutCssComments(style))) return Shown::no;
    }
    if (hasHidingClass(attribute(n, "class"))) return Shown::no;
    return rules.hides(n);
}

// What a browser keeps folded away until the user opens it: a dialog that is not open, and of a
// closed <details> all but its <summary>.
bool isClosedDialog(Node n) {
    return n->v.element.tag == GUMBO_TAG_UNKNOWN && !attribute(n, "open") && tagName(n) == "dialog";
}
bool isClosedDetails(Node n) { return n->v.element.tag == GUMBO_TAG_DETAILS && !attribute(n, "open"); }


// The answer's own style sheets. Those in a template or a noscript (which a browser that runs scripts
// shows as text) do not apply.
HidingRules readStyleSheets(Node root) {
    HidingRules rules;
    std::vector<Node> stack;
    if (root) stack.push_back(root);
    while (!stack.empty()) {
        const Node n = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT) continue;
        const GumboTag tag = n->v.element.tag;
        // (A template's contents hang below gumbo's template node, which is no element.)
        if (tag == GUMBO_TAG_NOSCRIPT) continue;
        const GumboVector& kids = n->v.element.children;
        if (tag == GUMBO_TAG_STYLE) {
            // A sheet applies to the screen unless its media says otherwise.
            const char* media = attribute(n, "media");
            const OnScreen onScreen = media ? mediaOnScreen(media) : OnScreen::always;
            if (onScreen == OnScreen::no) continue;
            std::string sheet;
            for (unsigned i = 0; i < kids.length; ++i) {
                const Node kid = static_cast<Node>(kids.data[i]);
                if (kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE) sheet += kid->v.text.text;
            }
            rules.read(sheet, onScreen);
            continue;
        }
        for (unsigned i = kids.length; i > 0; --i) stack.push_back(static_cast<Node>(kids.data[i - 1]));
    }
    return rules;
}

// ---------------------------------------------------------------------------------------------
// Numbers as a person reads them

// Digit runs joined by single spaces or hyphens are one number ("0905 2087 7699 4666"); digits joined
// by a dot, a colon or a comma are a date, a time or a fraction, and no part of such a number. Of a
// longer chain of runs, every stretch of whole runs with sixteen digits is a number of the register's
// kind. Fed the characters of the shown text one by one, with their places in the current sentence.
class NumberWatch {
public:
    explicit NumberWatch(const std::string& searched) : searched_(searched) {}

    void digit(char d, std::size_t at) {
        if (after_ == After::dot) {
            // The run before the dot belongs to a date or a fraction, and so does this one.
            reset();
            startRun(at, true);
        } else if (after_ != After::run) {
            startRun(at, false);  // the chain goes on after a joiner; it was reset after anything else
        }
        if (run_.digits.size() <= kUinDigits) run_.digits += d;
        ++run_.length;
        run_.end = at + 1;
        after_ = After::run;
    }
    void joiner() {
        if (after_ == After::run) {
            closeRun();
            after_ = After::joiner;
            return;
        }
        if (after_ == After::dot) closeRun();
        reset();
    }
    void dotLike() {
        if (after_ == After::run) {
            after_ = After::dot;
            return;
        }
        if (after_ == After::dot) closeRun();
        reset();
    }
    void other() {
        if (after_ == After::run || after_ == After::dot) closeRun();
        reset();
    }

    // A sixteen-digit number other than the searched one was shown.
    bool sawAnother() const { return another_; }
    // Where the searched number stands in the current sentence (begin, end), in the order shown.
    const std::vector<std::pair<std::size_t, std::size_t>>& ours() const { return ours_; }
    void forgetOurs() { ours_.clear(); }

private:
    enum class After { nothing, run, joiner, dot };
    struct Run {
        std::string digits;  // the first seventeen at most: a longer run is no number of ours
        std::size_t length = 0, start = 0, end = 0;
        bool dotted = false;
    };

    void startRun(std::size_t at, bool dotted) {
        run_ = Run{};
        run_.start = at;
        run_.dotted = dotted;
    }
    void reset() {
        chain_.clear();
        chainDigits_ = 0;
        after_ = After::nothing;
    }
    void closeRun() {
        if (run_.dotted) {
            reset();
            return;
        }
        chain_.push_back(run_);
        chainDigits_ += run_.length;
        while (chainDigits_ > kUinDigits) {
            chainDigits_ -= chain_.front().length;
            chain_.pop_front();
        }
        if (chainDigits_ != kUinDigits) return;
        std::string number;
        for (const Run& r : chain_) number += r.digits;
        if (number == searched_) {
            ours_.emplace_back(chain_.front().start, chain_.back().end);
        } else {
            another_ = true;
        }
    }

    const std::string& searched_;
    After after_ = After::nothing;
    Run run_;
    std::deque<Run> chain_;
    std::size_t chainDigits_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ours_;
    bool another_ = false;
};

// ---------------------------------------------------------------------------------------------
// One sentence, read as a person reads it

enum class Kind { word, ours, number, numberSign, boundary, quote, lineBreak };
struct Token {
    Kind kind;
    string_view text;
};
using Tokens = std::vector<Token>;

// Words as the sentence holds them: lower-cased, with е for ё.
constexpr const char* kNot = "не";
constexpr const char* kPastAuxiliaries[] = {"был", "была", "было", "были"};

// The grammatical forms a subject may take, each agreeing with one form of the negated participle:
// "изделие не найдено", "номер не найден", "информация не найдена", "сведения не найдены", and the
// genitive of a negation, "изделий не найдено", "ничего не найдено".
enum Form : unsigned { kMasculine = 1, kFeminine = 2, kNeuter = 4, kPlural = 8, kGenitive = 16 };

struct Participle {
    const char* word;
    unsigned agreesWith;
};
constexpr Participle kParticiples[] = {
    {"найден", kMasculine},           {"найдена", kFeminine},           {"найдено", kNeuter | kGenitive},
    {"найдены", kPlural},             {"зарегистрирован", kMasculine},  {"зарегистрирована", kFeminine},
    {"зарегистрировано", kNeuter | kGenitive}, {"зарегистрированы", kPlural},
    {"обнаружен", kMasculine},        {"обнаружена", kFeminine},        {"обнаружено", kNeuter | kGenitive},
    {"обнаружены", kPlural}};
// The same statement by a verb of absence, without "не": "Изделие в реестре отсутствует", "Изделия с
// УИН N в ГИИС нет". "Нет" says it with the same certainty only where the register is named: "Изделия
// нет" alone may be "нет в наличии".
constexpr unsigned kNeedsRegister = 32;
constexpr Participle kAbsences[] = {{"отсутствует", kMasculine | kFeminine | kNeuter},
                                    {"отсутствуют", kPlural},
                                    {"нет", kGenitive | kNeedsRegister}};

// What a subject names: the item, its identifier (УИН, номер, код, or the number itself), nothing at
// all, or the register's record of the item (which must say whose record it is).
enum class Names { item, identifier, nothing, record };
struct Head {
    const char* word;
    unsigned forms;
    Names names;
};
constexpr Head kHeads[] = {
    {"изделие", kNeuter, Names::item},          {"изделия", kPlural | kGenitive, Names::item},
    {"изделий", kGenitive, Names::item},        {"уин", kMasculine, Names::identifier},
    {"номер", kMasculine, Names::identifier},   {"код", kMasculine, Names::identifier},
    {"ничего", kGenitive, Names::nothing},      {"информация", kFeminine, Names::record},
    {"информации", kGenitive, Names::record},   {"запись", kFeminine, Names::record},
    {"записи", kPlural | kGenitive, Names::record}, {"записей", kGenitive, Names::record},
    {"сведения", kPlural, Names::record},       {"сведений", kGenitive, Names::record},
    {"данные", kPlural, Names::record},         {"данных", kGenitive, Names::record},
    {"результаты", kPlural, Names::record},     {"результатов", kGenitive, Names::record}};

// Words that point at the searched item without making it another one ("указанный УИН", "такое
// изделие", "ваш запрос"): the stems of adjectives, with their endings, and whole pronouns.
constexpr const char* kReferringStems[] = {"указанн", "введенн",   "данн",      "запрошенн",        "иском",
                                           "проверяем", "ювелирн", "уникальн", "идентификационн"};
constexpr const char* kAdjectiveEndings[] = {"ый", "ий", "ое", "ая", "ые", "ого", "ому", "ом", "ым", "ой", "ых", "ую", "ыми"};
constexpr const char* kReferringPronouns[] = {
    "ваш",  "ваше",  "ваша",  "ваши",  "вашего", "вашему", "вашем", "вашим", "вашей", "ваших",
    "этот", "это",   "эта",   "эти",   "этого",  "этому",  "этом",  "этим",  "этой",  "этих",
    "такой", "такое", "такая", "такие", "такого", "такому", "таком", "таким", "таких"};
// "Ни одного изделия", "никаких сведений".
constexpr const char* kNone = "ни";
constexpr const char* kNoneOf[] = {"одного", "одной"};
constexpr const char* kNoKind[] = {"никаких", "никакой", "никакого"};

// How a sentence names the item's number beside the item: "с УИН N", "по номеру N", "под номером
// N", "№ N", "УИН N".
constexpr const char* kWith[] = {"с", "со"};
constexpr const char* kIdentifiersAfterWith[] = {"уин", "номером", "кодом"};
constexpr const char* kIdentifiersAfterBy[] = {"уин", "номеру", "коду"};
constexpr const char* kBy = "по";
constexpr const char* kUnder = "под";
constexpr const char* kNumberAfterUnder = "номером";
constexpr const char* kIdentifiers[] = {"уин", "номер", "код"};
constexpr const char* kOfItem = "изделия";  // "номер изделия": the item's own number

// What a record is about: "по УИН N", "об изделии", "по вашему запросу", "для номера N".
constexpr const char* kAboutPrepositions[] = {"по", "о", "об", "обо", "для", "на"};
constexpr const char* kAboutNouns[] = {"запросу", "запросе", "запроса", "изделию", "изделии", "изделия",
                                       "уин",     "номеру",  "номере",  "номера",  "коду",    "коде",
                                       "кода"};

// Words and phrases that place the statement in time or soften it, and change nothing of it.
constexpr const char* kAdverbs[] = {"пока", "еще", "уже", "также", "тоже", "нигде", "сейчас", "ранее", "увы", "однако"};
constexpr const char* kAdverbPhrases[] = {"к сожалению", "до сих пор", "в настоящее время", "в данный момент",
                                          "в настоящий момент", "на данный момент", "на текущий момент", "на сегодня",
                                          "на сегодняшний день", "на текущую дату"};
constexpr const char* kAsOf = "по состоянию на";
constexpr const char* kAsOfWhen[] = {"сегодня", "текущую дату", "текущий момент", "данный момент",
                                     "сегодняшний день"};
constexpr const char* kOn = "на";  // "на 01.12.2026"
constexpr const char* kConjunctions[] = {"и", "а", "но", "или"};

// The register as a place: "в реестре", "в ГИИС", "в системе", "в базе данных". Any other place ("в
// списке отозванных", "в каталоге магазина", "в архиве") is another list.
constexpr const char* kIn[] = {"в", "во"};
constexpr const char* kRegisterAttributes[] = {"государственном", "государственной", "едином", "единой",
                                               "информационной",  "нашем",           "нашей"};
constexpr const char* kRegisterNouns[] = {"реестре", "гиис", "системе", "базе", "дмдк"};
constexpr const char* kRegisterNames[] = {"гиис",        "дмдк",    "данных",          "ювелирных",      "изделий",
                                          "драгоценных", "металлов", "государственной", "информационной", "системы",
                                          "реестра"};

// A statement made under a condition says nothing for certain: "Если изделие не найдено, …".
constexpr const char* kConditions[] = {"если", "когда"};
constexpr const char* kInCase[] = {"в", "случае"};
// A remark set off by commas inside a clause: "Изделие, к сожалению, не найдено".
// ("Видимо", "по-видимому", like "возможно" and "вероятно", make it a supposition, no statement: they
// are no remark, and a word the reader does not know.)
constexpr const char* kRemarks[] = {"к сожалению", "увы", "однако"};

// The words of what a register's answer shows beside its verdict and that say nothing of the item:
// the search form's labels and headings ("Введите УИН", "Поиск", "Результат поиска", "Проверка
// ювелирного изделия"), the hint to check the number ("Проверьте правильность ввода УИН"), the date
// of the check, the metals block, the register's own name, a phone to call. No negation, no failure,
// no wait, no request to try again and no found item can be said with them alone, so a sentence of
// these words (and the circumstances a not-found may carry) says nothing against a not-found beside
// it. Any other shown sentence may: the answer is then no certain not-found.
constexpr const char* kHarmlessWords[] = {
    // the item and its number
    "изделие", "изделия", "изделию", "изделием", "изделии", "изделий", "уин", "номер", "номера", "номеру", "номером",
    "номере", "вы", "искали",
    // the search and its form
    "поиск", "поиска", "поиску", "найти", "искать", "проверить", "проверка", "проверки", "проверку", "проверке",
    "проверьте", "результат", "результаты", "результата", "запрос", "запроса", "запросу", "введите", "ввести", "ввод",
    "ввода", "введен", "введено", "введенного", "введенный", "правильность", "правильно", "корректность", "верно",
    "убедитесь", "что", "нажмите", "кнопку", "внимание", "подробности", "подробнее", "сведения", "информация",
    "новый", "назад", "вернуться", "закрыть", "очистить", "главная", "главную", "страница", "страницу",
    // the date of the check
    "дата", "даты", "время", "проверено", "проверен", "состоянию", "г", "года", "мск", "января", "февраля", "марта",
    "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря",
    // the register's name
    "гиис", "дмдк", "реестр", "реестра", "реестре", "государственная", "государственный", "интегрированная",
    "информационная", "система", "системы", "системе", "сфере", "контроля", "за", "оборотом", "драгоценных",
    "металлов", "камней", "из", "них", "ювелирных",
    // the metals block
    "металл", "металлы", "проба", "пробы", "золото", "серебро", "платина", "палладий",
    // a phone to call
    "телефон", "телефона", "тел", "горячей", "линии", "поддержки",
    // the words between them
    "в", "во", "на", "по", "с", "со", "для", "и", "или", "к", "о", "об"};
// The item or its number named as a subject (or the searched number itself): beside the register as
// a place, they say it is there.
constexpr const char* kNamedInRegister[] = {"изделие", "уин", "номер"};
// Beside these a number with no dot or colon is a date's, a fineness or a phone's.
constexpr const char* kPlainNumberWords[] = {
    "телефон", "телефона", "тел",   "золото", "серебро", "платина", "палладий", "проба",  "пробы",   "дата",
    "года",    "января",   "февраля", "марта", "апреля",  "мая",     "июня",     "июля",   "августа", "сентября",
    "октября", "ноября",   "декабря"};
// A clause that "пока" opens, with another after it, is that one's condition: "Пока изделие не
// найдено, проверьте номер".
constexpr const char* kWhile = "пока";
// A line of its own that a label opens ("УИН: N", "Дата проверки: …", "Сертификат изделия: не
// найден") says what it says of the label's thing, not of the sentence before it.
constexpr std::size_t kMaxLabelWords = 3;

bool isWord(const Token& t, string_view w) { return t.kind == Kind::word && t.text == w; }
template <std::size_t N>
bool isWordIn(const Token& t, const char* const (&set)[N]) {
    return t.kind == Kind::word && isOneOf(t.text, set);
}

// Past the words of `words` (blank-separated) when they stand at `at`; `at` when they do not.
std::size_t phraseEnd(const Token* t, std::size_t at, std::size_t end, string_view words) {
    std::size_t p = at;
    while (!words.empty()) {
        const std::size_t space = words.find(' ');
        if (p >= end || !isWord(t[p], words.substr(0, space))) return at;
        ++p;
        words = space == string_view::npos ? string_view() : words.substr(space + 1);
    }
    return p;
}

bool isReferring(const Token& t) {
    if (t.kind != Kind::word) return false;
    if (isOneOf(t.text, kReferringPronouns)) return true;
    return std::any_of(std::begin(kReferringStems), std::end(kReferringStems), [&](const char* stem) {
        const string_view s = stem;
        return t.text.size() > s.size() && t.text.substr(0, s.size()) == s && isOneOf(t.text.substr(s.size()), kAdjectiveEndings);
    });
}

const Head* headOf(const Token& t) {
    if (t.kind != Kind::word) return nullptr;
    for (const Head& h : kHeads) {
        if (t.text == h.word) return &h;
    }
    return nullptr;
}

// The clause's tokens [0, n) and the phrases a person recognises in them. Each reader takes the
// position where a phrase would start and returns the position after it, or the same position when
// the phrase is not there.
class Clause {
public:
    Clause(const Token* t, std::size_t n) : t_(t), n_(n) {}

    std::size_t size() const { return n_; }

    // The negation "не [был] найден…" (or a verb of absence) at `at`: its length, and the forms of
    // subject it agrees with.
    std::size_t negation(std::size_t at, std::size_t end, unsigned& agrees) const {
        if (at < end && t_[at].kind == Kind::word) {
            for (const Participle& absence : kAbsences) {
                if (t_[at].text == absence.word) {
                    agrees = absence.agreesWith;
                    return at + 1;
                }
            }
        }
        if (at >= end || !isWord(t_[at], kNot)) return at;
        std::size_t p = at + 1;
        if (p < end && isWordIn(t_[p], kPastAuxiliaries)) ++p;
        if (p >= end || t_[p].kind != Kind::word) return at;
        for (const Participle& part : kParticiples) {
            if (t_[p].text == part.word) {
                agrees = part.agreesWith;
                return p + 1;
            }
        }
        return at;
    }

    // The whole clause says that the item is not found or not registered, by the negation that spans
    // [neg, negEnd) agreeing with `agrees`.
    bool statesNotFound(std::size_t neg, std::size_t negEnd, unsigned agrees) const {
        const Head* head = nullptr;
        bool ours = false;
        bool about = false;
        bool place = false;
        auto noSubject = [&] { return !head && !ours; };
        auto inRegister = [&](std::size_t at, std::size_t end) {
            const std::size_t q = registerPlace(at, end);
            if (q > at) place = true;
            return q;
        };
        // Before the negation: a conjunction and circumstances, the subject, more circumstances.
        for (std::size_t p = 0; p < neg;) {
            std::size_t q = noSubject() ? conjunction(p, neg) : p;
            if (q == p) q = inRegister(p, neg);
            if (q == p) q = circumstance(p, neg, about);
            if (q == p && noSubject()) q = subject(p, neg, head, ours, about);
            if (q == p) return false;
            p = q;
        }
        // After it: circumstances, a negation joined to it ("и не зарегистрировано"), and the subject
        // when none came before ("Не найдено ни одного изделия").
        for (std::size_t p = negEnd; p < n_;) {
            unsigned joined = 0;
            std::size_t q = inRegister(p, n_);
            if (q == p) q = circumstance(p, n_, about);
            if (q == p && isWordIn(t_[p], kConjunctions)) {
                q = negation(p + 1, n_, joined);
                if (q == p + 1) q = p;
            }
            if (q == p && noSubject()) q = subject(p, n_, head, ours, about);
            if (q == p) return false;
            p = q;
        }
        if ((agrees & kNeedsRegister) && !place) return false;
        if (ours) return (agrees & kMasculine) != 0;
        if (!head || !(head->forms & agrees)) return false;
        // "Информация не найдена" alone may be about anything; "Информация по УИН N не найдена" is ours.
        return head->names != Names::record || about;
    }

    // The clause says nothing of the item's state: each of its words is a harmless one, or a
    // circumstance a not-found may carry; each number is the searched one, a date or a time, or, with
    // `plainNumbers`, any number.
    bool harmless(bool plainNumbers) const {
        bool about = false;
        bool place = false;
        bool named = false;
        for (std::size_t p = 0; p < n_;) {
            const std::size_t inRegister = registerPlace(p, n_);
            const std::size_t q = std::max(inRegister, circumstance(p, n_, about));
            if (q > p) {
                place = place || inRegister > p;
                p = q;
                continue;
            }
            const Token& t = t_[p];
            named = named || isWordIn(t, kNamedInRegister) || t.kind == Kind::ours;
            if (t.kind == Kind::word && !isWordIn(t, kHarmlessWords) && !isReferring(t)) return false;
            if (t.kind == Kind::number && !plainNumbers && t.text.find_first_of(".:") == string_view::npos) return false;
            if (t.kind == Kind::boundary) return false;
            ++p;
        }
        // Without a verb, "Изделие в реестре" still says where the item is.
        return !(named && place);
    }

private:
    bool word(std::size_t at, std::size_t end, string_view w) const { return at < end && isWord(t_[at], w); }
    bool isOurs(std::size_t at, std::size_t end) const { return at < end && t_[at].kind == Kind::ours; }

    std::size_t phrase(std::size_t at, std::size_t end, string_view words) const { return phraseEnd(t_, at, end, words); }
    template <std::size_t N>
    std::size_t anyPhrase(std::size_t at, std::size_t end, const char* const (&set)[N]) const {
        for (const char* words : set) {
            const std::size_t p = phrase(at, end, words);
            if (p > at) return p;
        }
        return at;
    }

    std::size_t conjunction(std::size_t at, std::size_t end) const {
        return at < end && isWordIn(t_[at], kConjunctions) ? at + 1 : at;
    }

    // Time, a softening word, the register as the place, or what a record is about.
    std::size_t circumstance(std::size_t at, std::size_t end, bool& about) const {
        std::size_t p;
        if (at < end && isWordIn(t_[at], kAdverbs)) return at + 1;
        if ((p = anyPhrase(at, end, kAdverbPhrases)) > at) return p;
        if ((p = phrase(at, end, kAsOf)) > at) {
            if ((p = dateAndTime(p, end)) > at + 3) return p;
            const std::size_t q = anyPhrase(p, end, kAsOfWhen);
            return q > p ? q : at;
        }
        if (word(at, end, kOn) && (p = dateAndTime(at + 1, end)) > at + 1) return p;
        if ((p = registerPlace(at, end)) > at) return p;
        if ((p = aboutItem(at, end)) > at) {
            about = true;
            return p;
        }
        return at;
    }

    // "01.12.2026", "01.12.2026 12:30".
    std::size_t dateAndTime(std::size_t at, std::size_t end) const {
        std::size_t p = at;
        while (p < end && p < at + 2 && t_[p].kind == Kind::number) ++p;
        return p;
    }

    std::size_t registerPlace(std::size_t at, std::size_t end) const {
        if (at >= end || !isWordIn(t_[at], kIn)) return at;
        std::size_t p = at + 1;
        while (p < end && isWordIn(t_[p], kRegisterAttributes)) ++p;
        if (p >= end || !isWordIn(t_[p], kRegisterNouns)) return at;
        ++p;
        while (p < end && isWordIn(t_[p], kRegisterNames)) ++p;
        return p;
    }

    std::size_t referring(std::size_t at, std::size_t end) const {
        while (at < end && isReferring(t_[at])) ++at;
        return at;
    }

    // "по вашему запросу", "об изделии с УИН N", "по номеру N", "по N".
    std::size_t aboutItem(std::size_t at, std::size_t end) const {
        if (at >= end || !isWordIn(t_[at], kAboutPrepositions)) return at;
        std::size_t p = at + 1;
        if (isOurs(p, end)) return p + 1;
        p = referring(p, end);
        if (p >= end || !isWordIn(t_[p], kAboutNouns)) return at;
        ++p;
        if (word(p, end, kOfItem)) ++p;
        return identification(p, end);
    }

    // The item's number beside the item: any number of "с УИН N", "по номеру N", "под номером N",
    // "№ N", "УИН N", "N".
    std::size_t identification(std::size_t at, std::size_t end) const {
        for (;;) {
            std::size_t p = at;
            if (isOurs(p, end)) {
                p = at + 1;
            } else if (p < end && t_[p].kind == Kind::numberSign && isOurs(p + 1, end)) {
                p = at + 2;
            } else if (word(p, end, kUnder) && word(p + 1, end, kNumberAfterUnder) && isOurs(p + 2, end)) {
                p = at + 3;
            } else if (p < end && (isWordIn(t_[p], kWith) || isWord(t_[p], kBy))) {
                const bool with = isWordIn(t_[p], kWith);
                const std::size_t q = referring(p + 1, end);
                if (q >= end || !(with ? isWordIn(t_[q], kIdentifiersAfterWith) : isWordIn(t_[q], kIdentifiersAfterBy)))
                    return at;
                p = isOurs(q + 1, end) ? q + 2 : q + 1;
            } else if (p < end && isWordIn(t_[p], kIdentifiers) && isOurs(p + 1, end)) {
                p = at + 2;
            } else {
                return at;
            }
            at = p;
        }
    }

    // The subject: the item, its identifier, the searched number, nothing at all, or a record, with
    // the words that may go with it. Another noun beside it (a "номер сессии", a "талон изделия")
    // is no phrase here, and leaves the clause unread.
    std::size_t subject(std::size_t at, std::size_t end, const Head*& head, bool& ours, bool& about) const {
        std::size_t p = at;
        if (word(p, end, kNone) && p + 1 < end && isWordIn(t_[p + 1], kNoneOf)) {
            p += 2;
        } else if (p < end && isWordIn(t_[p], kNoKind)) {
            ++p;
        }
        // A referring word that is itself a head ("данные") is the head when no head follows it.
        while (p < end && isReferring(t_[p]) && !(headOf(t_[p]) && !(p + 1 < end && headOf(t_[p + 1])))) ++p;
        if (isOurs(p, end)) {
            ours = true;
            return p + 1;
        }
        if (p >= end) return at;
        const Head* h = headOf(t_[p]);
        if (!h) return at;
        ++p;
        switch (h->names) {
        case Names::item: p = identification(p, end); break;
        case Names::identifier:
            if (word(p, end, kOfItem)) ++p;
            p = identification(p, end);
            break;
        case Names::record:
            for (std::size_t q; (q = aboutItem(p, end)) > p; p = q) about = true;
            break;
        case Names::nothing: break;
        }
        head = h;
        return p;
    }

    const Token* t_;
    std::size_t n_;
};

// The sentence's words, numbers and punctuation. `ours` holds where the searched number stands.
Tokens tokenize(const std::string& s, const std::vector<std::pair<std::size_t, std::size_t>>& ours) {
    Tokens tokens;
    std::size_t nextOurs = 0;
    std::size_t at = 0;
    auto letterAt = [&](std::size_t i, std::size_t& len) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        len = 1;
        if (c < 0x80) return isAsciiLetter(c);
        len = utf8CharacterLength(s.c_str() + i);
        if (len == 0) {  // not UTF-8: the byte stands alone, as a part of a word
            len = 1;
            return true;
        }
        return isLetterCharacter(codePoint(reinterpret_cast<const unsigned char*>(s.c_str() + i), len));
    };
    while (at < s.size()) {
        while (nextOurs < ours.size() && ours[nextOurs].first < at) ++nextOurs;
        if (nextOurs < ours.size() && ours[nextOurs].first == at) {
            tokens.push_back({Kind::ours, string_view(s).substr(at, ours[nextOurs].second - at)});
            at = ours[nextOurs].second;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[at]);
        std::size_t len = 1;
        if (c == ' ') {
            ++at;
        } else if (c == kLineBreakMark || c == kCapitalLineMark) {
            tokens.push_back({Kind::lineBreak, string_view(s).substr(at, 1)});
            ++at;
        } else if (isAsciiDigit(c)) {
            std::size_t end = at;
            while (end < s.size() && (isAsciiDigit(static_cast<unsigned char>(s[end])) ||
                                      (s[end] != '\0' && std::strchr(".:,-", s[end]) && end + 1 < s.size() &&
                                       isAsciiDigit(static_cast<unsigned char>(s[end + 1]))))) {
                ++end;
            }
            tokens.push_back({Kind::number, string_view(s).substr(at, end - at)});
            at = end;
        } else if (letterAt(at, len)) {
            std::size_t end = at + len;
            for (;;) {
                std::size_t next = 0;
                if (end < s.size() && letterAt(end, next)) {
                    end += next;
                } else if (end + 1 < s.size() && s[end] == '-' && letterAt(end + 1, next)) {
                    end += 1 + next;  // "по-видимому", "d-none": one word
                } else {
                    break;
                }
            }
            tokens.push_back({Kind::word, string_view(s).substr(at, end - at)});
            at = end;
        } else {
            len = c < 0x80 ? 1 : std::max<std::size_t>(1, utf8CharacterLength(s.c_str() + at));
            const unsigned cp = codePoint(reinterpret_cast<const unsigned char*>(s.c_str() + at), len);
            if (c == '"' || c == '\'' || c == '`' || isQuoteCharacter(cp)) {
                // Quotation marks set words off without parting them from the sentence; whether the
                // sentence quotes is read apart from its words.
                tokens.push_back({Kind::quote, string_view(s).substr(at, len)});
            } else if (c == '#' || cp == kNumeroSign) {
                tokens.push_back({Kind::numberSign, string_view(s).substr(at, len)});
            } else {
                tokens.push_back({Kind::boundary, string_view(s).substr(at, len)});
            }
            at += len;
        }
    }
    return tokens;
}

bool isComma(const Token& t) { return t.kind == Kind::boundary && t.text == ","; }

// Drops a remark set off by commas ("изделие, к сожалению, не найдено"), which leaves the clause
// around it whole.
Tokens withoutRemarks(Tokens tokens) {
    Tokens out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (isComma(tokens[i])) {
            std::size_t after = i;
            for (const char* remark : kRemarks) {
                const std::size_t p = phraseEnd(tokens.data(), i + 1, tokens.size(), remark);
                if (p > i + 1 && p < tokens.size() && isComma(tokens[p])) {
                    after = p;
                    break;
                }
            }
            if (after > i) {
                i = after;
                continue;
            }
        }
        out.push_back(tokens[i]);
    }
    return out;
}

bool isCondition(const Tokens& t, std::size_t i) {
    if (isWordIn(t[i], kConditions)) return true;
    return i + 1 < t.size() && isWord(t[i], kInCase[0]) && isWord(t[i + 1], kInCase[1]);
}

// What one sentence (or one line of it) tells of the item: nothing, its not-found, or something the
// reader cannot place, which may speak against a not-found beside it.
enum class Says { nothing, notFound, unknown };

// Past the words at `at` that open a condition: "если", "когда", "в случае [если]".
std::size_t conditionEnd(const Tokens& t, std::size_t at, std::size_t end) {
    while (at < end && isCondition(t, at)) at += isWordIn(t[at], kConditions) ? 1 : 2;
    return at;
}

bool hasWords(const Tokens& t, std::size_t from) {
    return std::any_of(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end(),
                       [](const Token& token) { return token.kind != Kind::boundary; });
}

bool isNegationWord(const Token& t) {
    return isWord(t, kNot) ||
           std::any_of(std::begin(kAbsences), std::end(kAbsences), [&](const Participle& a) { return isWord(t, a.word); });
}

// A negation stands inside quotation marks: what is quoted is a statement, not a word or the number
// ("по запросу «N» ничего не найдено").
bool quotesNegation(const Tokens& t) {
    bool inside = false;
    for (const Token& token : t) {
        if (token.kind == Kind::quote) {
            // « opens and » closes; a mark that is both opens and closes in turn.
            inside = token.text == "\u00AB" ? true : token.text == "\u00BB" ? false : !inside;
        } else if (inside && isNegationWord(token)) {
            return true;
        }
    }
    return false;
}

// Where the text of links stands in a sentence. A negation wholly inside one is a link's title (a
// help topic, a menu entry): where the link leads, not the page's own statement.
class LinkText {
public:
    LinkText(const std::string& sentence, const std::vector<std::pair<std::size_t, std::size_t>>& ranges)
        : sentence_(sentence), ranges_(ranges) {}

    bool holds(const Token& t) const {
        const std::size_t at = static_cast<std::size_t>(t.text.data() - sentence_.data());
        return std::any_of(ranges_.begin(), ranges_.end(), [&](const std::pair<std::size_t, std::size_t>& range) {
            return range.first <= at && at + t.text.size() <= range.second;
        });
    }

private:
    const std::string& sentence_;
    const std::vector<std::pair<std::size_t, std::size_t>>& ranges_;
};

// One line, lower-cased, its spaces single, ended by `mark`. Every clause must be read: the statement
// of the not-found, or a clause that says nothing of the item (a hint, a date, the register's name, a
// not-found under a condition: what to do then). A clause the reader does not know ("…, а запрос
// передан оператору", "…, поскольку сведения не загружены") makes the whole line unknown.
Says readLine(Tokens line, char mark, const LinkText& linked) {
    const bool quoted = quotesNegation(line);
    line.erase(std::remove_if(line.begin(), line.end(),
                              [](const Token& t) { return t.kind == Kind::quote || t.kind == Kind::lineBreak; }),
               line.end());
    const Tokens tokens = withoutRemarks(std::move(line));
    const bool plainNumbers =
        std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return isWordIn(t, kPlainNumberWords); });
    bool conditional = false;
    bool statement = false;
    bool beside = false;  // a clause with words other than the statement's
    std::size_t start = 0;
    while (start <= tokens.size()) {
        std::size_t end = start;
        while (end < tokens.size() && tokens[end].kind != Kind::boundary) ++end;
        // The clause that follows a negation with a comma may make it a condition too: "Изделие не
        // найдено, если номер введён с ошибкой".
        const bool conditionAfter = end + 1 < tokens.size() && isComma(tokens[end]) && isCondition(tokens, end + 1);
        // "Пока …, …" is a condition; "Пока изделие не найдено" alone only says "so far".
        if (start < end && isWord(tokens[start], kWhile) && hasWords(tokens, end + 1)) conditional = true;
        // A condition once opened holds to the sentence's end: "Когда …, а изделие не найдено, …".
        for (std::size_t i = start; i < end; ++i) {
            if (isCondition(tokens, i)) conditional = true;
        }
        const std::size_t from = conditionEnd(tokens, start, end);
        const Clause clause(tokens.data() + from, end - from);
        bool shape = false;
        for (std::size_t i = 0; i < clause.size() && !shape; ++i) {
            unsigned agrees = 0;
            const std::size_t negEnd = clause.negation(i, clause.size(), agrees);
            if (negEnd == i) continue;
            const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(from + i);
            const auto last = tokens.begin() + static_cast<std::ptrdiff_t>(from + negEnd);
            if (std::all_of(first, last, [&](const Token& t) { return linked.holds(t); })) continue;
            shape = clause.statesNotFound(i, negEnd, agrees);
        }
        if (shape && !conditional && !conditionAfter) {
            statement = true;
        } else if (shape || clause.harmless(plainNumbers)) {
            beside = beside || end > start;
        } else {
            return Says::unknown;
        }
        start = end + 1;
    }
    // "Поиск…", "Проверка…": a search that trailed off may still be running.
    if (mark == kTrailedOff && !statement && beside) return Says::unknown;
    // A question asks; it states nothing.
    if (!statement || mark == '?') return Says::nothing;
    // A quotation that the line introduces or explains ("Например: «Изделие не найдено»") is not the
    // register's statement; a message in quotation marks alone is.
    if (quoted && beside) return Says::unknown;
    return Says::notFound;
}

// A line break followed by "Label:" (a few words, none a negation, and a colon).
bool opensLabelLine(const Tokens& t, std::size_t at) {
    std::size_t words = 0;
    for (; at < t.size() && t[at].kind == Kind::word; ++at, ++words) {
        if (isNegationWord(t[at])) return false;
    }
    return words > 0 && words <= kMaxLabelWords && at < t.size() && t[at].kind == Kind::boundary && t[at].text == ":";
}

bool isCapitalLine(const Token& t) { return t.kind == Kind::lineBreak && t.text[0] == kCapitalLineMark; }

Says either(Says a, Says b) {
    if (a == Says::unknown || b == Says::unknown) return Says::unknown;
    return a == Says::notFound || b == Says::notFound ? Says::notFound : Says::nothing;
}

// Lines between line breaks that no label opens. A break before a capital may end a sentence written
// without its full stop ("Изделие не найдено<br>Проверьте номер"): where the lines read together say
// what the reader cannot place, each is read on its own.
Says readLines(const Tokens& lines, char mark, const LinkText& linked) {
    const Says together = readLine(lines, mark, linked);
    if (together != Says::unknown || std::none_of(lines.begin(), lines.end(), isCapitalLine)) return together;
    Says says = Says::nothing;
    Tokens line;
    for (const Token& t : lines) {
        if (isCapitalLine(t)) {
            says = either(says, readLine(std::move(line), mark, linked));
            line.clear();
        } else {
            line.push_back(t);
        }
    }
    return either(says, readLine(std::move(line), mark, linked));
}

// One sentence: the lines that a label opens read apart; the rest of its line breaks are spaces.
Says readSentence(const std::string& sentence, const std::vector<std::pair<std::size_t, std::size_t>>& ours,
                  char mark, const LinkText& linked) {
    const Tokens tokens = tokenize(sentence, ours);
    Says says = Says::nothing;
    Tokens lines;
    // A labelled line ends at the next break too: "УИН: N<br>Изделие не найдено".
    bool labelled = opensLabelLine(tokens, 0);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].kind == Kind::lineBreak) {
            const bool labelNext = opensLabelLine(tokens, i + 1);
            if (labelled || labelNext) {
                says = either(says, readLines(lines, mark, linked));
                lines.clear();
                labelled = labelNext;
                continue;
            }
        }
        lines.push_back(tokens[i]);
    }
    return either(says, readLines(lines, mark, linked));
}

// ---------------------------------------------------------------------------------------------
// The shown text, sentence by sentence

// Text comes in as the tree holds it; a sentence is read, normalised, at each end of one.
class SentenceReader {
public:
    SentenceReader(const std::string& searched, bool atSomeWidthsStates)
        : numbers_(searched), atSomeWidthsStates_(atSomeWidthsStates) {}

    void feed(const char* text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text);
        while (*p) {
            if (isAsciiSpace(*p)) {
                space();
                ++p;
                continue;
            }
            std::size_t len = utf8CharacterLength(reinterpret_cast<const char*>(p));
            if (len == 0) len = 1;  // not UTF-8: the byte stands alone
            const unsigned cp = codePoint(p, len);
            // A dot between digits is a date's or a number's ("01.12.2026"), not a sentence's end.
            if (heldDot_) {
                heldDot_ = false;
                if (isAsciiDigit(*p)) {  // (a space between would have ended the sentence already)
                    appendByte('.');
                } else {
                    end('.');
                }
            }
            if (*p == '.' && p[1] == '.') {  // "...", as "…"
                while (*p == '.') ++p;
                end(kTrailedOff);
                continue;
            }
            if (*p == '.') {
                if (lastWasDigit_ && !spaced_) {
                    heldDot_ = true;
                } else {
                    end('.');
                }
            } else if (*p == '!' || *p == '?') {
                end(static_cast<char>(*p));
            } else if (len == 1) {
                appendByte(static_cast<char>(*p));
            } else if (cp == kEllipsis) {
                end(kTrailedOff);
            } else if (isSpaceCharacter(cp)) {
                space();
            } else if (isHyphenCharacter(cp)) {
                appendByte('-');
            } else if (!isInvisibleCharacter(cp)) {
                append(p, len, cp);
            }
            p += len;
        }
    }

    // A line break inside a block is seen as a space between words, not as a sentence's end; only a
    // line that a label opens is read apart.
    void lineBreak() {
        space();
        lineBreak_ = true;
    }

    // The text between is a link's.
    void linkStarts() { ++linkDepth_; }
    void linkEnds() { --linkDepth_; }
    // The text between is shown only while the window is of some widths. It counts as shown, but a
    // statement of the item's not-found in it counts only where `atSomeWidthsStates` says so: the
    // operator's window may be of a width that hides it.
    void shownAtSomeWidthsStarts() { ++atSomeWidthsDepth_; }
    void shownAtSomeWidthsEnds() { --atSomeWidthsDepth_; }

    // A block's edge or a sentence's last mark ('.', '!', '?'): the sentence is read.
    void end(char mark = 0) {
        if (heldDot_) {
            heldDot_ = false;
            mark = '.';
        }
        numbers_.other();
        if (tooLong_) {
            unknown_ = true;  // a page's prose, which may say anything
        } else if (!sentence_.empty()) {
            const Says says = readSentence(sentence_, numbers_.ours(), mark, LinkText(sentence_, linked_));
            // Text shown only at some widths counts as shown, but states the not-found only for a
            // reader that asks what a window of some width shows.
            if (says == Says::notFound && (atSomeWidthsStates_ || !atSomeWidths_)) found_ = true;
            if (says == Says::unknown) unknown_ = true;
        }
        numbers_.forgetOurs();
        linked_.clear();
        atSomeWidths_ = false;
        lineBreak_ = false;
        sentence_.clear();
        chars_ = 0;
        tooLong_ = false;
        spaced_ = false;
        lastWasDigit_ = false;
    }

    bool found() const { return found_; }
    // A shown sentence the reader could not place.
    bool unsure() const { return unknown_; }
    bool sawAnotherNumber() const { return numbers_.sawAnother(); }

private:
    void space() {
        if (heldDot_) {
            heldDot_ = false;
            end('.');
        }
        spaced_ = true;
    }

    void appendByte(char c) {
        const unsigned char lower = static_cast<unsigned char>(lowerAscii(c));
        startCharacter(c >= 'A' && c <= 'Z');
        if (isAsciiDigit(lower)) {
            numbers_.digit(static_cast<char>(lower), sentence_.size());
        } else if (lower == '-') {
            numbers_.joiner();
        } else if (lower == '.' || lower == ':' || lower == ',') {
            numbers_.dotLike();
        } else {
            numbers_.other();
        }
        lastWasDigit_ = isAsciiDigit(lower);
        copy(reinterpret_cast<const unsigned char*>(&lower), 1, 0);
    }

    void append(const unsigned char* p, std::size_t len, unsigned cp) {
        startCharacter(cp >= 0x0400 && cp <= 0x042F);
        numbers_.other();
        lastWasDigit_ = false;
        copy(p, len, cp);
    }

    // The space before a character, when words were apart.
    void startCharacter(bool capital) {
        if (spaced_ && chars_ > 0) {
            numbers_.joiner();
            if (!tooLong_) sentence_ += !lineBreak_ ? ' ' : capital ? kCapitalLineMark : kLineBreakMark;
            count();
        }
        spaced_ = false;
        lineBreak_ = false;
    }

    void copy(const unsigned char* p, std::size_t len, unsigned cp) {
        if (atSomeWidthsDepth_ > 0) atSomeWidths_ = true;
        if (!tooLong_ && linkDepth_ > 0) {
            const std::size_t at = sentence_.size();
            if (linked_.empty() || linked_.back().second != at) linked_.emplace_back(at, at);
            linked_.back().second = at + len;
        }
        if (!tooLong_) {
            if (len == 2) {
                // Every two-byte character, folded or not, stays two bytes.
                const unsigned folded = foldCyrillic(cp);
                sentence_ += static_cast<char>(0xC0 | (folded >> 6));
                sentence_ += static_cast<char>(0x80 | (folded & 0x3F));
            } else {
                sentence_.append(reinterpret_cast<const char*>(p), len);
            }
        }
        count();
    }

    // Past the bound the sentence is no message whatever follows, and is no longer copied.
    void count() {
        if (++chars_ > kMaxSentenceChars && !tooLong_) {
            tooLong_ = true;
            sentence_.clear();
        }
    }

    NumberWatch numbers_;
    std::string sentence_;
    std::size_t chars_ = 0;
    bool tooLong_ = false;
    bool spaced_ = false;
    bool heldDot_ = false;
    bool lastWasDigit_ = false;
    bool lineBreak_ = false;
    bool found_ = false;
    bool unknown_ = false;
    unsigned linkDepth_ = 0;
    unsigned atSomeWidthsDepth_ = 0;
    bool atSomeWidths_ = false;  // the sentence holds text shown only at some widths
    bool atSomeWidthsStates_;
    std::vector<std::pair<std::size_t, std::size_t>> linked_;  // where link text stands in sentence_
};

// Feeds what a browser shows of the tree to the reader, in the order shown.
void readShownText(const GumboNode* root, const HidingRules& rules, SentenceReader& reader) {
    struct Frame {
        Node node;
        unsigned next;
        bool block;
        bool summaryOnly;
        bool link;
        bool atSomeWidths;
    };
    std::vector<Frame> stack;
    auto enter = [&](Node n, bool summaryOnly) {
        if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
            if (!summaryOnly) reader.feed(n->v.text.text);
            return;
        }
        // Comments, CDATA and template contents show nothing.
        if (n->type != GUMBO_NODE_ELEMENT) return;
        const GumboTag tag = n->v.element.tag;
        if (isOneOf(tag, kUnshownTags)) return;
        if (summaryOnly && tag != GUMBO_TAG_SUMMARY) return;
        const bool block = !isOneOf(tag, kInlineTags);
        if (block) reader.end();
        // A hidden element shows nothing, but a hidden block still stands between the sentences
        // around it; so do a form control and a folded dialog.
        const Shown shown = isOneOf(tag, kControlTags) || isClosedDialog(n) ? Shown::no : shownAs(n, rules);
        if (shown == Shown::no) return;
        if (tag == GUMBO_TAG_BR) reader.lineBreak();
        const bool link = tag == GUMBO_TAG_A && attribute(n, "href");
        if (link) reader.linkStarts();
        const bool atSomeWidths = shown == Shown::atSomeWidths;
        if (atSomeWidths) reader.shownAtSomeWidthsStarts();
        stack.push_back(Frame{n, 0, block, isClosedDetails(n), link, atSomeWidths});
    };
    if (root) enter(root, false);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const GumboVector& kids = top.node->v.element.children;
        if (top.next >= kids.length) {
            if (top.link) reader.linkEnds();
            if (top.atSomeWidths) reader.shownAtSomeWidthsEnds();
            if (top.block) reader.end();
            stack.pop_back();
            continue;
        }
        const bool summaryOnly = top.summaryOnly;
        enter(static_cast<Node>(kids.data[top.next++]), summaryOnly);
    }
    reader.end();
}

}  // namespace

bool saysItemNotFound(const GumboNode* root, const std::string& searched) {
    const HidingRules rules = readStyleSheets(root);
    // A hiding rule we cannot place may hide the very sentence read, or show it.
    if (rules.unsure()) return false;
    SentenceReader reader(searched, /*atSomeWidthsStates=*/false);
    readShownText(root, rules, reader);
    // A sentence about our number counts only when the answer shows no other: a page that names
    // another item says nothing certain of ours.
    // Every other sentence it shows must be one that says nothing against it.
    return reader.found() && !reader.unsure() && !reader.sawAnotherNumber();
}

CardText readCardText(const GumboNode* root, const std::string& searched) {
    HidingRules rules = readStyleSheets(root);
    // Whatever a rule we cannot place might hide counts as shown: more text can only speak against
    // the card.
    if (rules.unsure()) rules = HidingRules{};
    // A not-found that a window of some width shows speaks against the card there.
    SentenceReader reader(searched, /*atSomeWidthsStates=*/true);
    readShownText(root, rules, reader);
    return CardText{reader.found(), reader.sawAnotherNumber()};
}

}  // namespace giis
}  // namespace tarvel
