/*
 * Splits release notes on newlines, gathers the trimmed lines into titled sections, then flattens
 * the sections into card rows. Items met before a title fall under a default heading, and blank
 * lines are dropped without ending a section.
 */
#include "gui/update_notes.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

// A "Title:" line of at most 39 bytes (about 19 Cyrillic letters) starts a section.
constexpr std::size_t kMaxTitleBytes = 39;
const char kDefaultSection[] = "Что нового";
constexpr ImU32 kWhite = colours::white;

struct Section {
    std::string title;
    std::vector<std::string> items;
};

std::string trimmed(const std::string& line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ')) --end;
    std::size_t start = 0;
    while (start < end && line[start] == ' ') ++start;
    return line.substr(start, end - start);
}

std::string withoutMarker(const std::string& item) {
    // Trimming comes first, so a lone "- " arrives as "-", matches no marker and stays as an item.
    if (item.compare(0, 2, "- ") == 0 || item.compare(0, 2, "* ") == 0) return item.substr(2);
    if (item.compare(0, 4, "\xE2\x80\xA2 ") == 0) return item.substr(4);
    return item;
}

}  // namespace

std::vector<CardRow> buildUpdateNoteRows(const std::string& notes) {
    std::vector<Section> sections;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = notes.find('\n', start);
        const std::string line = trimmed(notes.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (!line.empty()) {
            // Runs before the marker is taken off, so "- Audio:" becomes the title "- Audio". The
            // colon counts toward the limit.
            if (line.back() == ':' && line.size() <= kMaxTitleBytes) {
                sections.push_back({line.substr(0, line.size() - 1), {}});
            } else {
                if (sections.empty()) sections.push_back({kDefaultSection, {}});
                sections.back().items.push_back(withoutMarker(line));
            }
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    std::vector<CardRow> rows;
    for (const Section& section : sections) {
        // A title without items adds no row, so notes made only of titles end in the fallback row.
        for (std::size_t i = 0; i < section.items.size(); ++i) {
            rows.push_back({i == 0 ? section.title : std::string(), section.items[i], kWhite});
        }
    }
    if (rows.empty()) rows.push_back({kDefaultSection, "Исправления и улучшения", kWhite});
    return rows;
}

}  // namespace tarvel::gui
