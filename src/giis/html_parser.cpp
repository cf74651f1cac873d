#include "giis/html_parser.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kErrGumbo = "gumbo_parse failed";
constexpr const char* kErrNotFound = "Could not parse response (item not found?)";
constexpr const char* kErrTooLarge = "Response too large";
constexpr const char* kErrTooManyElements = "Response has too many elements";

// gumbo's tree building slows down with the square of the nesting depth and frees the tree
// recursively, so the number of start tags (an upper bound of the depth, give or take a few implied
// elements per tag) is capped before parsing. A card has a few hundred elements.
constexpr std::size_t kMaxStartTags = 5000;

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

struct OutputDeleter {
    void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using OutputPtr = std::unique_ptr<GumboOutput, OutputDeleter>;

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
            out += c->v.text.text;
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

// Counts '<' followed by an ASCII letter: every element the tokenizer can open starts that way.
std::size_t countStartTags(const char* s) {
    std::size_t n = 0;
    for (const char* p = s; (p = std::strchr(p, '<')) != nullptr; ++p) {
        const unsigned char c = static_cast<unsigned char>(p[1]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++n;
    }
    return n;
}

LookupResult failure(const char* error) {
    LookupResult r;
    r.error = error;
    return r;
}

}  // namespace

LookupResult parseLookupHtml(const std::string& html) {
    const char* text = html.c_str();
    if (std::strlen(text) > kMaxAnswerBytes) return failure(kErrTooLarge);
    if (countStartTags(text) > kMaxStartTags) return failure(kErrTooManyElements);

    OutputPtr out(gumbo_parse(text));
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
    out.reset();

    if (r.itemName.empty() && r.statusText.empty()) {
        r.ok = false;
        r.error = kErrNotFound;
    }
    return r;
}

}  // namespace giis
}  // namespace tarvel
