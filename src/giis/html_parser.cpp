#include "giis/html_parser.h"

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "giis/shown_message.h"
#include "giis/shown_style.h"

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kErrGumbo = "gumbo_parse failed";
constexpr const char* kErrTooLarge = "Response too large";
constexpr const char* kErrTooManyElements = "Response has too many elements";
constexpr const char* kErrTooComplex = "Response too complex to parse";
constexpr const char* kErrTooMuchMemory = "Response needs too much memory to parse";

constexpr const char* kGoodColor = "#1F8E42";
constexpr const char* kBackgroundColor = "background-color";
constexpr std::size_t kSellerContainerLevels = 4;

constexpr const char* kLabelItem = "Ювелирное изделие";
constexpr const char* kLabelMass = "Масса";
constexpr const char* kLabelSeller = "Продавец";
constexpr const char* kLabelManufacturer = "Производитель";
constexpr const char* kLabelCountry = "Страна производства";
constexpr const char* kMassUnitLabel = "(г)";
constexpr const char* kGramLetter = "г";
constexpr const char* kNbsp = "\xC2\xA0";
constexpr const char* kNarrowNbsp = "\xE2\x80\xAF";

using Node = const GumboNode*;

// ---- text helpers ----

bool isTrimChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isTrimChar(s[b])) ++b;
    while (e > b && isTrimChar(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool contains(const char* hay, const char* needle) { return hay && std::strstr(hay, needle) != nullptr; }

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string dropFinalColon(std::string s) {
    if (!s.empty() && s.back() == ':') s.pop_back();
    return s;
}

// ---- node helpers ----

bool isElement(Node n) { return n && n->type == GUMBO_NODE_ELEMENT; }
bool isText(Node n) { return n && (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE); }
bool isSpan(Node n) { return isElement(n) && n->v.element.tag == GUMBO_TAG_SPAN; }

const char* attribute(Node n, const char* name) {
    if (!isElement(n)) return nullptr;
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : nullptr;
}

const char* classOf(Node n) { return attribute(n, "class"); }

bool classContains(Node n, const char* s) { return contains(classOf(n), s); }

// Tokens are separated by blanks only, the way the register's markup writes them.
bool hasToken(Node n, const char* token) {
    const char* cls = classOf(n);
    if (!cls) return false;
    const std::size_t len = std::strlen(token);
    for (const char* p = cls; (p = std::strstr(p, token)) != nullptr; ++p) {
        const bool startsToken = p == cls || p[-1] == ' ';
        const bool endsToken = p[len] == '\0' || p[len] == ' ';
        if (startsToken && endsToken) return true;
    }
    return false;
}

const GumboVector* childrenOf(Node n) { return isElement(n) ? &n->v.element.children : nullptr; }

Node childAt(const GumboVector* v, unsigned i) { return static_cast<Node>(v->data[i]); }

// Concatenated descendant text, walked with an explicit stack so that nesting depth costs heap, not
// call stack. The walk stops once the text is longer than maxBytes.
std::string textOf(Node n, std::size_t maxBytes = std::string::npos) {
    if (isText(n)) return n->v.text.text;
    std::string out;
    if (!isElement(n)) return out;
    std::vector<std::pair<Node, unsigned>> stack{{n, 0}};
    while (!stack.empty() && out.size() <= maxBytes) {
        auto& top = stack.back();
        const GumboVector* kids = childrenOf(top.first);
        if (top.second >= kids->length) {
            stack.pop_back();
            continue;
        }
        Node c = childAt(kids, top.second++);
        if (isText(c)) {
            // Never more than one byte past the bound, however long one text node is.
            const std::size_t room = maxBytes == std::string::npos ? maxBytes : maxBytes + 1 - out.size();
            out.append(c->v.text.text, std::min(std::strlen(c->v.text.text), room));
        } else if (isElement(c)) {
            stack.push_back({c, 0});
        }
    }
    return out;
}

std::string trimmedText(Node n) { return trim(textOf(n)); }

bool never(Node) { return false; }

// Document pre-order over elements, starting with `start` itself; nothing below a non-element is
// visited, nor any element below `start` for which skip is true, nor anything below it. Stops when
// pred returns true and returns that node.
template <typename Pred, typename Skip = bool (*)(Node)>
Node findFirst(Node start, Pred pred, Skip skip = never) {
    if (!isElement(start)) return nullptr;
    std::vector<Node> stack{start};
    while (!stack.empty()) {
        Node n = stack.back();
        stack.pop_back();
        if (pred(n)) return n;
        const GumboVector* kids = childrenOf(n);
        for (unsigned i = kids->length; i > 0; --i) {
            Node c = childAt(kids, i - 1);
            if (isElement(c) && !skip(c)) stack.push_back(c);
        }
    }
    return nullptr;
}

template <typename Pred, typename Skip = bool (*)(Node)>
std::vector<Node> collect(Node start, Pred pred, Skip skip = never) {
    std::vector<Node> hits;
    findFirst(
        start,
        [&](Node n) {
            if (pred(n)) hits.push_back(n);
            return false;
        },
        skip);
    return hits;
}

std::vector<Node> elementChildren(Node n) {
    std::vector<Node> out;
    const GumboVector* kids = childrenOf(n);
    if (!kids) return out;
    for (unsigned i = 0; i < kids->length; ++i) {
        if (isElement(childAt(kids, i))) out.push_back(childAt(kids, i));
    }
    return out;
}

// Index of n among its parent's children; the parent must be an element.
unsigned indexInParent(Node n) { return static_cast<unsigned>(n->index_within_parent); }

bool hasDirectTextContaining(Node n, const char* phrase) {
    const GumboVector* kids = childrenOf(n);
    for (unsigned i = 0; i < kids->length; ++i) {
        Node c = childAt(kids, i);
        if (isText(c) && contains(c->v.text.text, phrase)) return true;
    }
    return false;
}

Node labelFor(Node root, const char* phrase) {
    return findFirst(root, [&](Node n) { return hasDirectTextContaining(n, phrase); });
}

// Searches the elements after `from` among its siblings, then those after its parent.
template <typename Pred, typename Skip = bool (*)(Node)>
Node siblingSearch(Node from, Pred pred, Skip skip = never) {
    Node cur = from;
    for (int pass = 0; pass < 2 && cur; ++pass) {
        Node p = cur->parent;
        if (!isElement(p)) return nullptr;
        const GumboVector* kids = childrenOf(p);
        for (unsigned i = indexInParent(cur) + 1; i < kids->length; ++i) {
            Node c = childAt(kids, i);
            if (!isElement(c) || skip(c)) continue;
            if (Node hit = findFirst(c, pred, skip)) return hit;
        }
        cur = p;
    }
    return nullptr;
}

bool isInsertBlock(Node n) {
    return classContains(n, "insert-item-block") && !classContains(n, "insert-item-block__");
}

std::string backgroundColor(Node n) {
    const char* style = attribute(n, "style");
    if (!style) return {};
    const std::string s = style;
    std::size_t pos = s.find(kBackgroundColor);
    if (pos == std::string::npos) return {};
    pos += std::strlen(kBackgroundColor);
    while (pos < s.size() && (s[pos] == ':' || s[pos] == ' ')) ++pos;
    if (pos >= s.size() || s[pos] == ';') return {};
    const std::size_t end = s.find_first_of("\"';", pos);
    return trim(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
}

// ---- mass numbers of metal inserts ----

bool isMassSpace(const std::string& s, std::size_t& pos) {
    const char c = s[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos;
        return true;
    }
    for (const char* seq : {kNbsp, kNarrowNbsp}) {
        const std::size_t len = std::strlen(seq);
        if (s.compare(pos, len, seq) == 0) {
            pos += len;
            return true;
        }
    }
    return false;
}

// The leading number when the text is a plain gram value ("12", "1,25 г"), else empty.
std::string massNumber(const std::string& text) {
    const std::size_t runEnd = text.find_first_not_of("0123456789.,");
    const std::string number = text.substr(0, runEnd);
    if (number.empty()) return {};
    const std::size_t seps = std::count(number.begin(), number.end(), '.') +
                             std::count(number.begin(), number.end(), ',');
    if (seps > 1) return {};
    if (seps == 1 && (number.front() == '.' || number.front() == ',' || number.back() == '.' ||
                      number.back() == ',')) {
        return {};
    }
    std::string rest = runEnd == std::string::npos ? std::string() : text.substr(runEnd);
    if (endsWith(rest, kGramLetter)) rest.resize(rest.size() - std::strlen(kGramLetter));
    for (std::size_t pos = 0; pos < rest.size();) {
        if (!isMassSpace(rest, pos)) return {};
    }
    return number;
}

// A label is a few words; a longer text is not one, and reading it whole for every candidate of a
// deep chain would copy the same text once per level.
constexpr std::size_t kMaxLabelBytes = 256;

bool readsAsMassLabel(Node n) {
    const std::string whole = textOf(n, kMaxLabelBytes);
    if (whole.size() > kMaxLabelBytes) return false;
    const std::string t = dropFinalColon(trim(whole));
    if (!startsWith(t, kLabelMass)) return false;
    return trim(t.substr(std::strlen(kLabelMass))) == kMassUnitLabel;
}

// ---- card sections ----

void readStatus(Node root, LookupResult& r) {
    Node button = findFirst(root, [](Node n) {
        return classContains(n, "status-button") && !classContains(n, "status-button__text");
    });
    if (!button) return;
    r.statusColor = backgroundColor(button);
    if (r.statusColor.empty()) {
        for (Node c : elementChildren(button)) {
            r.statusColor = backgroundColor(c);
            if (!r.statusColor.empty()) break;
        }
    }
    r.statusGood = r.statusColor == kGoodColor;
    if (Node text = findFirst(button, [](Node n) { return classContains(n, "status-button__text"); })) {
        r.statusText = trimmedText(text);
    }
}

void readItemName(Node root, LookupResult& r) {
    Node label = labelFor(root, kLabelItem);
    if (!label) return;
    if (Node v = siblingSearch(label, [](Node n) { return isSpan(n) && hasToken(n, "fs3"); })) {
        r.itemName = trimmedText(v);
    }
}

bool isFinenessSpan(Node n) { return isSpan(n) && hasToken(n, "fs1") && hasToken(n, "fw-bold"); }
bool isMetalName(Node n) { return classContains(n, "metal-color_DM_"); }

void readMetals(Node root, LookupResult& r) {
    if (Node block = findFirst(root, [](Node n) { return hasToken(n, "metals"); })) {
        for (Node c : elementChildren(block)) {
            Node nameEl = findFirst(c, isMetalName);
            if (!nameEl) continue;
            std::string name = trimmedText(nameEl);
            Node fineEl = findFirst(c, isFinenessSpan);
            std::string fineness = fineEl ? trimmedText(fineEl) : std::string();
            if (!name.empty()) r.metals.emplace_back(std::move(name), std::move(fineness));
        }
    }
    if (!r.metals.empty()) {
        const auto* main = &r.metals.front();
        for (const auto& m : r.metals) {
            if (!m.second.empty()) {
                main = &m;
                break;
            }
        }
        r.metal = main->first;
        r.probe = main->second;
        return;
    }
    if (Node m = findFirst(root, isMetalName)) r.metal = trimmedText(m);
    if (Node p = findFirst(root, isFinenessSpan)) r.probe = trimmedText(p);
}

void readMass(Node root, LookupResult& r) {
    Node label = findFirst(root, [](Node n) { return hasDirectTextContaining(n, kLabelMass); }, isInsertBlock);
    if (!label) return;
    // The label is outside every insert block, so leaving the blocks out of the search is the same
    // as refusing values inside them, without a walk up from every candidate.
    Node v = siblingSearch(label, [](Node n) { return hasToken(n, "flex-shrink-0"); }, isInsertBlock);
    if (v) r.mass = trimmedText(v);
}

void readSeller(Node root, LookupResult& r) {
    Node label = labelFor(root, kLabelSeller);
    if (!label) return;
    Node container = label;
    for (std::size_t i = 0; i < kSellerContainerLevels && container->parent; ++i) container = container->parent;
    const auto blocks = collect(container, [](Node n) {
        return hasToken(n, "fs3") && hasToken(n, "mb-2") && hasToken(n, "mt-2");
    });
    if (blocks.empty()) return;
    const auto first = elementChildren(blocks[0]);
    if (first.size() > 0) r.sellerName = trimmedText(first[0]);
    if (first.size() > 1) r.sellerInn = trimmedText(first[1]);
    if (blocks.size() > 1) {
        for (Node part : elementChildren(blocks[1])) {
            const std::string t = trimmedText(part);
            if (t.empty()) continue;
            if (!r.sellerAddress.empty()) r.sellerAddress += ' ';
            r.sellerAddress += t;
        }
    }
}

std::string spanAfterLabel(Node root, const char* phrase) {
    Node label = labelFor(root, phrase);
    if (!label) return {};
    Node v = siblingSearch(label, isSpan);
    return v ? trimmedText(v) : std::string();
}

// Each insert block is read from its own rows only: a block nested in it is read on its own, and
// searching it again from every outer block made the walk cubic in the nesting depth.
void readStoneBlock(Node block, LookupResult& r) {
    Node titleEl =
        findFirst(block, [](Node n) { return classContains(n, "insert-item-block__title"); }, isInsertBlock);
    InsertBlock ins;
    ins.title = titleEl ? trimmedText(titleEl) : std::string();
    if (ins.title.empty()) return;
    const auto labels = collect(
        block, [](Node n) { return hasToken(n, "me-1") && hasToken(n, "flex-shrink-0"); }, isInsertBlock);
    for (Node label : labels) {
        Node v = siblingSearch(
            label, [](Node n) { return hasToken(n, "ms-1") && hasToken(n, "flex-shrink-0"); }, isInsertBlock);
        if (!v) continue;
        std::string name = trim(dropFinalColon(trimmedText(label)));
        std::string value = trimmedText(v);
        if (!name.empty() && !value.empty()) ins.props.emplace_back(std::move(name), std::move(value));
    }
    r.inserts.push_back(std::move(ins));
}

// Only the label's own following siblings: the value sits next to it in the same row.
Node massValueAfter(Node label) {
    Node p = label->parent;
    if (!isElement(p)) return nullptr;
    const GumboVector* kids = childrenOf(p);
    for (unsigned i = indexInParent(label) + 1; i < kids->length; ++i) {
        Node c = childAt(kids, i);
        if (isInsertBlock(c)) continue;
        if (Node hit = findFirst(c, [](Node n) { return hasToken(n, "ms-1"); }, isInsertBlock)) return hit;
    }
    return nullptr;
}

void readMetalBlock(Node block, LookupResult& r) {
    const auto items = collect(
        block, [](Node n) { return isMetalName(n) || (hasToken(n, "me-1") && readsAsMassLabel(n)); },
        isInsertBlock);
    std::string pending;
    for (Node n : items) {
        if (isMetalName(n)) {
            pending = trimmedText(n);
            continue;
        }
        if (pending.empty()) continue;
        Node v = massValueAfter(n);
        std::string number = massNumber(v ? trimmedText(v) : std::string());
        if (number.empty()) continue;
        r.alloy.emplace_back(std::move(pending), std::move(number));
        pending.clear();
    }
}

void readInserts(Node root, LookupResult& r) {
    auto isGem = [](Node n) { return classContains(n, "gemstone-color_"); };
    for (Node block : collect(root, isInsertBlock)) {
        if (findFirst(block, isGem, isInsertBlock)) {
            readStoneBlock(block, r);
        } else {
            readMetalBlock(block, r);
        }
    }
}

// ---- the page around the card ----

// gumbo makes the html, head and body elements for a fragment too, marked as implied; a tag of the
// answer's own that comes later merges its attributes into them.
bool writtenByTheAnswer(Node n) {
    return !(n->parse_flags & GUMBO_INSERTION_IMPLIED) || n->v.element.attributes.length > 0;
}

bool isWholePage(const GumboOutput& out) {
    if (out.document->v.document.has_doctype) return true;
    if (writtenByTheAnswer(out.root)) return true;
    const auto parts = elementChildren(out.root);
    return std::any_of(parts.begin(), parts.end(), [](Node n) {
        const GumboTag tag = n->v.element.tag;
        return (tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_BODY) && writtenByTheAnswer(n);
    });
}

// A meta element of the page (not one in a comment, a script, a text or a template, which are no
// elements; not one in a noscript, which a browser that runs scripts reads as text) whose first
// http-equiv is "refresh".
bool isRefreshMeta(Node n) {
    if (n->v.element.tag != GUMBO_TAG_META || n->v.element.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    const char* equiv = attribute(n, "http-equiv");
    return equiv && lowered(equiv) == "refresh";
}
bool isNoscript(Node n) { return n->v.element.tag == GUMBO_TAG_NOSCRIPT; }

// ---- what a page may cost gumbo ----

// The elements gumbo keeps in its list of active formatting elements.
constexpr const char* kFormattingTags[] = {"a",    "b", "big",   "code",   "em",     "font", "i",
                                           "nobr", "s", "small", "strike", "strong", "tt",   "u"};
constexpr std::size_t kFormattingTagCount = sizeof(kFormattingTags) / sizeof(kFormattingTags[0]);
// Phrasing elements that are neither special nor a scope boundary: gumbo's walks pass over them.
constexpr const char* kPhrasingTags[] = {"span", "sub", "sup", "abbr", "cite", "q", "time", "label", "mark"};
// Elements gumbo pops as soon as it inserts them.
constexpr const char* kVoidTags[] = {"area", "base", "basefont", "bgsound", "br",  "embed", "hr",   "img",
                                     "input", "keygen", "link", "meta",    "param", "source", "track", "wbr"};
// Elements whose content gumbo does not read as tags, or reads by other rules (templates, foreign
// content): after one of them this scan no longer knows which elements gumbo holds open.
constexpr const char* kOpaqueTags[] = {"script",  "style",    "textarea", "title",    "xmp",  "iframe", "noembed",
                                       "noframes", "noscript", "plaintext", "template", "svg", "math"};
// Tag names compared here are short; a longer one is none of them.
constexpr std::size_t kLongestComparedTag = 10;
constexpr const char* kUnknownTag = "?";
// Elements a start tag may leave on gumbo's stack: the element and the ones a table cell implies.
constexpr std::uint64_t kElementsPerStartTag = 3;
constexpr std::uint64_t kDocumentElements = 3;  // html, head, body
// The adoption agency run for a formatting end tag: at most eight rounds, each keeping at most three
// of the elements it walks past and dropping the others from the stack.
constexpr std::uint64_t kAdoptionRounds = 8;
constexpr std::uint64_t kAdoptionKeptPerRound = 3;

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool endsTagName(char c) {
    return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// The tag name at `name`, lower-cased, or kUnknownTag when it is longer than any name compared here.
std::string shortTagName(const char* name) {
    std::string lower;
    for (std::size_t len = 0; !endsTagName(name[len]); ++len) {
        if (len == kLongestComparedTag) return kUnknownTag;
        const char c = name[len];
        lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

template <std::size_t N>
bool isOneOf(const std::string& name, const char* const (&tags)[N]) {
    return std::any_of(std::begin(tags), std::end(tags), [&](const char* t) { return name == t; });
}

// Index in kFormattingTags, or kFormattingTagCount.
std::size_t formattingIndex(const std::string& name) {
    std::size_t i = 0;
    while (i < kFormattingTagCount && name != kFormattingTags[i]) ++i;
    return i;
}

struct TreeCost {
    std::size_t startTags = 0;
    std::uint64_t rebuilt = 0;     // formatting elements the tree builder may re-create
    std::uint64_t stackScans = 0;  // entries of its stacks it may look at
};

// Formatting elements gumbo's list may still hold. The scan follows the other elements gumbo keeps
// open (not the phrasing ones its walks pass over) as a plain stack that an end tag pops only when it
// names the top. An entry leaves the list model with its end tag only when, since it was opened, that
// stack came back to where it was and nothing happened that the scan cannot follow (a mismatched end
// tag, a comment or other markup declaration, script-like or foreign content): then gumbo has either
// dropped the element already or finds it in scope with no special element above it and pops it.
// Anything else keeps the entry, which only raises the bound.
class FormattingModel {
public:
    void startTag(const std::string& name) {
        const std::size_t f = formattingIndex(name);
        if (f < kFormattingTagCount) {
            listed_[f].push_back(Opened{epoch_, open_.size()});
            most_ = std::max(most_, ++count_);
            return;
        }
        if (isOneOf(name, kPhrasingTags) || isOneOf(name, kVoidTags)) return;
        if (isOneOf(name, kOpaqueTags)) ++epoch_;
        open_.push_back(name);
    }
    // True for a formatting end tag.
    bool endTag(const std::string& name) {
        const std::size_t f = formattingIndex(name);
        if (f < kFormattingTagCount) {
            auto& entries = listed_[f];
            if (!entries.empty() && entries.back().epoch == epoch_ && entries.back().depth == open_.size()) {
                entries.pop_back();
                --count_;
            }
            return true;
        }
        if (isOneOf(name, kPhrasingTags)) return false;
        if (!open_.empty() && open_.back() == name && name != kUnknownTag) {
            open_.pop_back();
        } else {
            ++epoch_;
        }
        return false;
    }
    void unfollowable() { ++epoch_; }

    std::uint64_t count() const { return count_; }
    std::uint64_t most() const { return most_; }

private:
    struct Opened {
        std::uint64_t epoch;
        std::size_t depth;
    };
    std::vector<Opened> listed_[kFormattingTagCount];
    std::vector<std::string> open_;
    std::uint64_t epoch_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t most_ = 0;
};

// An upper bound of the tree builder's work, from one pass over the bytes.
// - Every tag begins with '<' and a letter (or "</" and a letter) wherever it stands; one inside a
//   comment or a script counts too, which only raises the bound.
// - The stack holds the elements of start tags, one stand-in per listed formatting element, and
//   elements the list forgot while they stayed open (at most one per formatting start tag). A tag
//   may scan all of it (scope checks, the walk of an unmatched end tag); a formatting end tag may
//   scan it and the list in each round, and each element the rounds walk past costs a list look-up.
// - A listed element is re-created only after a tag (or the end of the page) popped it, and then
//   once, so each tag leads to at most as many re-creations as the list may hold.
// - While the list is not empty, every character makes gumbo look its newest entry up in the stack.
// Stops counting once a limit is passed.
TreeCost boundTreeCost(const char* text, const ParseLimits& limits) {
    TreeCost cost;
    FormattingModel listed;
    std::uint64_t formattingStartTags = 0;
    std::uint64_t formattingEndTags = 0;
    auto pastLimits = [&] {
        return cost.startTags > limits.maxStartTags || cost.rebuilt > limits.maxRebuiltElements ||
               cost.stackScans > limits.maxStackScans;
    };
    for (const char* p = text; *p; ++p) {
        const std::uint64_t depth =
            kDocumentElements + kElementsPerStartTag * cost.startTags + formattingStartTags + listed.most();
        const bool startTag = p[0] == '<' && isAsciiAlpha(p[1]);
        const bool endTag = p[0] == '<' && p[1] == '/' && isAsciiAlpha(p[2]);
        if (startTag) {
            ++cost.startTags;
            const std::string name = shortTagName(p + 1);
            if (formattingIndex(name) < kFormattingTagCount) ++formattingStartTags;
            listed.startTag(name);
        } else if (endTag) {
            if (listed.endTag(shortTagName(p + 2))) {
                ++formattingEndTags;
                cost.stackScans += kAdoptionRounds * (depth + listed.count());
            }
        } else if (p[0] == '<' && (p[1] == '!' || p[1] == '?' || p[1] == '/')) {
            listed.unfollowable();
        }
        if (startTag || endTag) {
            cost.rebuilt += listed.count();
            cost.stackScans += depth;
        } else if (listed.count() > 0) {
            cost.stackScans += depth;
        }
        if (pastLimits()) return cost;
    }
    cost.rebuilt += listed.count();
    const std::uint64_t pushed = kElementsPerStartTag * cost.startTags + cost.rebuilt;
    cost.stackScans += (pushed + kAdoptionRounds * kAdoptionKeptPerRound * formattingEndTags) * listed.most();
    return cost;
}

// gumbo's memory for one parse, counted and linked block by block. gumbo does not expect an
// allocation to fail, so a parse past its memory or CPU budget is abandoned from inside the
// allocator (a jump out of gumbo's C frames, which own nothing) and every block it held is freed here.
class TreeArena {
public:
    enum class Stop { None, Memory, Cpu };

    TreeArena(std::size_t budget, std::chrono::milliseconds cpuBudget) : budget_(budget), cpuBudget_(cpuBudget) {
        options_ = kGumboDefaultOptions;
        options_.allocator = &TreeArena::allocate;
        options_.deallocator = &TreeArena::release;
        options_.userdata = this;
        // The card never reads gumbo's errors, and each one holds a copy of the whole element stack.
        options_.max_errors = 0;
    }
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;
    ~TreeArena() {
        while (head_) {
            Block* next = head_->next;
            std::free(head_);
            head_ = next;
        }
    }

    // The tree, or null when the parse was abandoned (stop() says why).
    GumboOutput* parse(const char* text) {
        cpuStart_ = threadCpu();
        if (setjmp(abandoned_) != 0) return nullptr;
        return gumbo_parse_with_options(&options_, text, std::strlen(text));
    }
    void destroy(GumboOutput* out) { gumbo_destroy_output(&options_, out); }

    Stop stop() const { return stop_; }
    std::size_t peak() const { return peak_; }

private:
    struct alignas(std::max_align_t) Block {
        Block* prev;
        Block* next;
        std::size_t size;
    };
    // Reading the thread's CPU clock costs a system call; gumbo allocates at least once per tag.
    static constexpr unsigned kAllocationsPerClockRead = 64;

    static std::chrono::nanoseconds threadCpu() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    [[noreturn]] void abandon(Stop why) {
        stop_ = why;
        std::longjmp(abandoned_, 1);
    }

    static void* allocate(void* self, std::size_t size) {
        auto* arena = static_cast<TreeArena*>(self);
        if (size > arena->budget_ - arena->live_) arena->abandon(Stop::Memory);
        if (++arena->allocations_ % kAllocationsPerClockRead == 0 &&
            threadCpu() - arena->cpuStart_ > arena->cpuBudget_) {
            arena->abandon(Stop::Cpu);
        }
        auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
        if (!block) arena->abandon(Stop::Memory);
        block->prev = nullptr;
        block->next = arena->head_;
        block->size = size;
        if (arena->head_) arena->head_->prev = block;
        arena->head_ = block;
        arena->live_ += size;
        arena->peak_ = std::max(arena->peak_, arena->live_);
        return block + 1;
    }

    static void release(void* self, void* ptr) {
        if (!ptr) return;
        auto* arena = static_cast<TreeArena*>(self);
        Block* block = static_cast<Block*>(ptr) - 1;
        if (block->prev) block->prev->next = block->next;
        else arena->head_ = block->next;
        if (block->next) block->next->prev = block->prev;
        arena->live_ -= block->size;
        std::free(block);
    }

    GumboOptions options_;
    std::jmp_buf abandoned_;
    Block* head_ = nullptr;
    std::size_t budget_;
    std::size_t live_ = 0;
    std::size_t peak_ = 0;
    std::chrono::nanoseconds cpuBudget_;
    std::chrono::nanoseconds cpuStart_{0};
    unsigned allocations_ = 0;
    Stop stop_ = Stop::None;
};

LookupResult failure(const char* error) {
    LookupResult r;
    r.error = error;
    return r;
}

}  // namespace

LookupResult parseLookupHtml(const std::string& html) { return parseLookupHtml(html, ParseLimits{}); }

LookupResult parseLookupHtml(const std::string& html, const ParseLimits& limits, ParseStats* stats,
                             AnswerText* said) {
    if (stats) *stats = ParseStats{};
    if (said) {
        std::string searched = std::move(said->searched);
        *said = AnswerText{};
        said->searched = std::move(searched);
    }
    const char* text = html.c_str();
    if (std::strlen(text) > limits.maxAnswerBytes) return failure(kErrTooLarge);
    const TreeCost cost = boundTreeCost(text, limits);
    if (cost.startTags > limits.maxStartTags || cost.rebuilt > limits.maxRebuiltElements) {
        return failure(kErrTooManyElements);
    }
    if (cost.stackScans > limits.maxStackScans) return failure(kErrTooComplex);

    TreeArena arena(limits.maxTreeBytes, limits.maxTreeCpu);
    auto destroy = [&arena](GumboOutput* out) { arena.destroy(out); };
    std::unique_ptr<GumboOutput, decltype(destroy)> out(arena.parse(text), destroy);
    if (stats) stats->peakTreeBytes = arena.peak();
    if (arena.stop() == TreeArena::Stop::Memory) return failure(kErrTooMuchMemory);
    if (arena.stop() == TreeArena::Stop::Cpu) return failure(kErrTooComplex);
    if (!out) return failure(kErrGumbo);

    LookupResult r;
    r.ok = true;
    Node root = out->root;
    readStatus(root, r);
    readItemName(root, r);
    readMetals(root, r);
    readMass(root, r);
    readSeller(root, r);
    r.manufacturer = spanAfterLabel(root, kLabelManufacturer);
    r.country = spanAfterLabel(root, kLabelCountry);
    readInserts(root, r);

    if (said) {
        said->wholePage = isWholePage(*out);
        said->leavesAtOnce = findFirst(root, isRefreshMeta, isNoscript) != nullptr;
    }
    if (r.itemName.empty() && r.statusText.empty()) {
        r.ok = false;
        r.error = kNoCardError;
        if (said) said->itemNotFound = saysItemNotFound(root, said->searched);
    } else if (said) {
        const CardText beside = readCardText(root, said->searched);
        said->cardStatesItemNotFound = beside.statesItemNotFound;
        said->cardShowsAnotherNumber = beside.showsAnotherNumber;
    }
    out.reset();
    return r;
}

}  // namespace giis
}  // namespace tarvel
