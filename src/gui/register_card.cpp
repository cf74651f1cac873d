/*
 * Turns a lookup into card rows in two stages. A lookup that is disabled, pending, failed or
 * without a match ends early with a single status row; any other verdict gives a coloured status
 * row followed by the details in a fixed order. The rows are built afresh on each call, and the
 * only thing kept between calls is the last failure logged.
 */
#include "gui/register_card.h"
#include "gui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tarvel::gui {
namespace {

constexpr ImU32 kMuted = colours::halfWhite;
constexpr ImU32 kPlain = colours::white;
const ImU32 kGreen = IM_COL32(0, 205, 56, 255);
constexpr ImU32 kOrange = colours::accent;
const ImU32 kRed = IM_COL32(255, 0, 0, 255);

constexpr int kDotSteps = 4;       // "", ".", "..", "..."
constexpr double kDotsPerSecond = 3.0;

const char kStatus[] = "Статус";
const char kInnPrefix[] = "ИНН";

// A failure shown every frame is logged once; a different failure again.
void logFailureOnce(const std::string& error) {
    // Only the latest text is remembered, so two failures that alternate are logged each time. The
    // separate flag lets a first failure with an empty text through, which would otherwise equal
    // the initial value.
    static std::string lastLogged;
    static bool any = false;
    if (any && error == lastLogged) return;
    any = true;
    lastLogged = error;
    std::fprintf(stderr, "[ui] GIIS check failed: %s\n", error.c_str());
}

// The main metal and fineness make the first line, and further metals follow on lines of their
// own. The list may repeat the main pair, so its first match is skipped, but only that one: main
// "Au 585" with the list Au 585, Au 585, Ag 925 gives "Au 585", "+ Au 585", "+ Ag 925".
std::string metalAndProbe(const giis::LookupResult& c) {
    std::string v = c.metal;
    if (!c.probe.empty()) {
        if (!c.metal.empty()) v += ' ';
        v += c.probe;
    }
    bool mainSkipped = false;
    for (const auto& [metal, fineness] : c.metals) {
        if (!mainSkipped && metal == c.metal && fineness == c.probe) {
            mainSkipped = true;
            continue;
        }
        v += "\n+ " + metal;
        if (!fineness.empty()) v += " " + fineness;
    }
    return v;
}

// The row has its own label, so a label inside the value is cut off: "ИНН: 123" becomes "123". The
// prefix is compared and skipped by its length in bytes, which keeps the cut on a UTF-8 character
// boundary. A value without the prefix comes back unchanged; a bare prefix gives an empty string,
// and the row is then dropped.
std::string innDigits(const std::string& inn) {
    const std::string prefix(kInnPrefix);
    if (inn.compare(0, prefix.size(), prefix) != 0) return inn;
    std::size_t i = prefix.size();
    while (i < inn.size() && (inn[i] == ':' || inn[i] == ' ' || inn[i] == '\t')) ++i;
    return inn.substr(i);
}

}  // namespace

std::vector<CardRow> buildCardRows(const giis::LookupResult& card, bool ready, bool lookupDisabled, bool pawnshopMode) {
    // ImGui's clock needs a context; without one the time is 0 and the pending row has no dots.
    return buildCardRows(card, ready, lookupDisabled, pawnshopMode, ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0);
}

std::vector<CardRow> buildCardRows(const giis::LookupResult& card, bool ready, bool lookupDisabled, bool pawnshopMode,
                                   double now) {
    std::vector<CardRow> rows;
    // Tested before ready, so a code whose lookup was off never shows the pending dots.
    if (lookupDisabled) {
        rows.push_back({kStatus, "Не проверялся: номер сразу ушёл в другую программу", kMuted});
        return rows;
    }
    if (!ready) {
        // At 2.0 s the step is 6, and 6 % 4 gives two dots; at 1.5 s it is 4, which gives none.
        // Negative times are clamped because a negative remainder would turn into a huge string
        // length.
        const int dots = static_cast<int>(static_cast<long long>(std::floor(std::max(0.0, now) * kDotsPerSecond)) % kDotSteps);
        rows.push_back({kStatus, "Проверка в ГИИС" + std::string(static_cast<std::size_t>(dots), '.'), kMuted});
        return rows;
    }
    const int verdict = giis::classifyStatus(card, pawnshopMode ? 1 : 0);
    if (verdict == giis::kVerdictFailed) logFailureOnce(card.error);
    switch (verdict) {
    case giis::kVerdictNotInRegister:
        rows.push_back({kStatus, "Такого номера нет в реестре ГИИС", kRed});
        return rows;
    case giis::kVerdictFailed:
        // A wait below one second would read as "0 с", so it gets a text without a number.
        if (card.rateLimited && card.retryAfterSec < 1) {
            rows.push_back({kStatus, "ГИИС временно занята, повторите через несколько секунд.", kOrange});
        } else if (card.rateLimited) {
            rows.push_back({kStatus, "ГИИС временно занята, повторите через " + std::to_string(card.retryAfterSec) + " с.",
                            kOrange});
        } else if (giis::errorSaysAnswerUnread(card.error)) {
            // The register answered: blaming the connection would send the operator to a cable that works.
            rows.push_back({kStatus, "Не удалось проверить: ГИИС ответил непонятно. Отсканируйте ещё раз позже.", kMuted});
        } else {
            rows.push_back({kStatus,
                            "Не удалось проверить: нет связи с ГИИС. Проверьте интернет и отсканируйте ещё раз.",
                            kMuted});
        }
        return rows;
    default:
        break;
    }
    // Failed and unregistered numbers have already returned, so red covers whatever verdict is
    // neither good nor bad.
    const ImU32 statusColour = verdict == giis::kVerdictGood ? kGreen : verdict == giis::kVerdictBad ? kOrange : kRed;
    rows.push_back({kStatus, card.statusText.empty() ? "—" : card.statusText, statusColour});

    auto add = [&](const char* label, const std::string& value) {
        if (!value.empty()) rows.push_back({label, value, kPlain});
    };
    add("Наименование", card.itemName);
    // With both fields empty the value would start with a line break and a plus, so the whole row
    // is left out.
    if (!card.metal.empty() || !card.probe.empty()) add("Металл / Проба", metalAndProbe(card));
    add("Масса", card.mass);
    if (!card.alloy.empty()) {
        std::string v;
        for (const auto& [metal, pure] : card.alloy) {
            if (!v.empty()) v += '\n';
            v += metal + " (ХЧМ " + pure + " г)";
        }
        add("Состав сплава", v);
    }
    add("Продавец", card.sellerName);
    add("ИНН", card.sellerInn.empty() ? std::string() : innDigits(card.sellerInn));
    add("Производитель", card.manufacturer);
    add("Страна", card.country);
    // Pushed directly, not through add, so an insert keeps its row even when it has no title or
    // properties.
    for (const auto& insert : card.inserts) {
        std::string v = insert.title;
        for (const auto& [name, value] : insert.props) v += "\n" + name + ": " + value;
        rows.push_back({"Вставка", v, kPlain});
    }
    return rows;
}

}  // namespace tarvel::gui
