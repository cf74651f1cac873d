/*
 * Pins the wording, order and colours of the rows that the card and update-note builders return.
 * Card tests fill a LookupResult and vary the flags and the time; note tests pass in raw text.
 * Strings are compared exactly, so a change of wording in the interface has to be made here too.
 * The logging test also depends on state that the card builder keeps between calls, so its steps
 * must stay in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/register_card.h"
#include "gui/update_notes.h"

namespace {

using tarvel::giis::LookupResult;
using tarvel::gui::buildCardRows;
using tarvel::gui::buildUpdateNoteRows;
using tarvel::gui::CardRow;

// Compared as packed values, so a different alpha fails as well as a different hue.
const ImU32 kGreen = IM_COL32(0, 205, 56, 255);
const ImU32 kOrange = IM_COL32(255, 113, 0, 255);
const ImU32 kRed = IM_COL32(255, 0, 0, 255);
const ImU32 kMuted = IM_COL32(255, 255, 255, 128);

// Base card for the tests below: a successful lookup with a good status and no item details, which
// yields the status row alone.
LookupResult goodCard() {
    LookupResult r;
    r.ok = true;
    r.statusText = "Продано";
    r.statusColor = "#1F8E42";
    r.statusGood = true;
    return r;
}

TEST(RegisterCard, StatusRowByCase) {
    LookupResult failed;
    failed.error = "HttpSendRequest failed: 12029";
    // Keeps the error text of the failed lookup, so the case shows that the rate limit takes
    // precedence over the error message.
    LookupResult limited = failed;
    limited.rateLimited = true;
    limited.retryAfterSec = 30;
    // With zero seconds to wait, the text must say "a few seconds" instead of naming a number.
    LookupResult limitedNow = limited;
    limitedNow.retryAfterSec = 0;
    LookupResult unread;
    unread.error = "Unrecognised answer from 127.0.0.1 (no item card)";
    LookupResult proxyUnread;
    proxyUnread.error = "GIIS proxy invalid JSON";
    LookupResult refused;
    refused.error = "POST failed: HTTP status 503";

    // The first two cases use a good card to show that its contents are ignored when lookups are
    // disabled or the result is not ready.
    struct Case {
        LookupResult card;
        bool ready;
        bool disabled;
        std::string value;
        ImU32 colour;
    } cases[] = {
        {goodCard(), true, true, "Не проверялся: номер сразу ушёл в другую программу", kMuted},
        {goodCard(), false, false, "Проверка в ГИИС", kMuted},
        {limited, true, false, "ГИИС временно занята, повторите через 30 с.", kOrange},
        {limitedNow, true, false, "ГИИС временно занята, повторите через несколько секунд.", kOrange},
        {failed, true, false, "Не удалось проверить: нет связи с ГИИС. Проверьте интернет и отсканируйте ещё раз.",
         kMuted},
        {refused, true, false, "Не удалось проверить: нет связи с ГИИС. Проверьте интернет и отсканируйте ещё раз.",
         kMuted},
        // The register answered, but with nothing that reads as a card or its "not found".
        {unread, true, false, "Не удалось проверить: ГИИС ответил непонятно. Отсканируйте ещё раз позже.", kMuted},
        {proxyUnread, true, false, "Не удалось проверить: ГИИС ответил непонятно. Отсканируйте ещё раз позже.", kMuted},
    };
    for (const Case& c : cases) {
        // The last two arguments are pawnshop mode and the time in seconds that drives the pending
        // dots.
        const std::vector<CardRow> rows = buildCardRows(c.card, c.ready, c.disabled, false, 0.0);
        ASSERT_EQ(rows.size(), 1u) << c.value;
        EXPECT_EQ(rows[0].label, "Статус");
        EXPECT_EQ(rows[0].value, c.value);
        EXPECT_EQ(rows[0].color, c.colour) << c.value;
    }
}

// Each step lasts a third of a second and there are four texts, so the fifth step, at 4/3 s, is
// back to no dots.
TEST(RegisterCard, PendingDotsCycleThreeTimesASecond) {
    const char* expected[] = {"Проверка в ГИИС", "Проверка в ГИИС.", "Проверка в ГИИС..", "Проверка в ГИИС...",
                              "Проверка в ГИИС"};
    for (int step = 0; step < 5; ++step) {
        // The extra 0.01 s lands inside the step and not on its edge, where rounding could give
        // the previous one: step 2 is at about 0.677 s, and three times that is 2.03, so two dots.
        const auto rows = buildCardRows(LookupResult{}, false, false, false, step / 3.0 + 0.01);
        EXPECT_EQ(rows.at(0).value, expected[step]);
    }
}

TEST(RegisterCard, FullCardRowsInOrder) {
    LookupResult r = goodCard();
    // An empty status must still give a row, shown as a dash.
    r.statusText = "";
    r.itemName = "Кольцо";
    r.metal = "Золото";
    r.probe = "585";
    // The first pair repeats metal and probe, yet the row must show it once, with the second metal
    // on a line of its own.
    r.metals = {{"Золото", "585"}, {"Серебро", "925"}};
    r.mass = "2.35 г";
    // The mass comes without a unit and the row adds it, while the prefix in sellerInn below is
    // dropped because the label already says it.
    r.alloy = {{"Золото", "1.37"}};
    // Quotes and a percent sign must come through unchanged.
    r.sellerName = "ООО \"Ромашка\" 100%";
    r.sellerInn = "ИНН: 7701234567";
    r.manufacturer = "Завод";
    r.country = "Россия";
    r.inserts = {{"Бриллиант", {{"Количество", "3"}, {"Масса", "0.1 ct"}}}};
    const auto rows = buildCardRows(r, true, false, false, 0.0);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Статус", "—"},
        {"Наименование", "Кольцо"},
        {"Металл / Проба", "Золото 585\n+ Серебро 925"},
        {"Масса", "2.35 г"},
        {"Состав сплава", "Золото (ХЧМ 1.37 г)"},
        {"Продавец", "ООО \"Ромашка\" 100%"},
        {"ИНН", "7701234567"},
        {"Производитель", "Завод"},
        {"Страна", "Россия"},
        {"Вставка", "Бриллиант\nКоличество: 3\nМасса: 0.1 ct"},
    };
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].label, expected[i].first);
        EXPECT_EQ(rows[i].value, expected[i].second);
    }
    // Green goes with the empty status text here; the same good card with "Продано" is orange
    // outside pawnshop mode.
    EXPECT_EQ(rows[0].color, kGreen);
}

TEST(RegisterCard, PartialCardLeavesEmptyFieldsOut) {
    LookupResult r = goodCard();
    r.itemName = "Серьги";
    // Without the prefix the number must pass as it is; the other test covers the prefixed form.
    r.sellerInn = "7701234567";
    const auto rows = buildCardRows(r, true, false, false, 0.0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].label, "Наименование");
    EXPECT_EQ(rows[2].value, "7701234567");
}

// The same sold card keeps its text in both modes, and only the colour moves from orange to green.
TEST(RegisterCard, PawnshopModeChangesOnlyTheVerdict) {
    LookupResult sold = goodCard();
    const auto shop = buildCardRows(sold, true, false, false, 0.0);
    const auto pawn = buildCardRows(sold, true, false, true, 0.0);
    ASSERT_EQ(shop.size(), pawn.size());
    EXPECT_EQ(shop.at(0).value, "Продано");
    EXPECT_EQ(pawn.at(0).value, "Продано");
    EXPECT_EQ(shop.at(0).color, kOrange);
    EXPECT_EQ(pawn.at(0).color, kGreen);
    (void)kRed;
}

TEST(RegisterCard, AFailureShownEveryFrameIsLoggedOnce) {
    LookupResult failed;
    // The %s%n must be printed literally, which would fail if the error were ever used as a format
    // string.
    failed.error = "HttpSendRequest failed: 12029 %s%n";
    // Builds the same card once per frame and returns what reached stderr during those calls.
    auto logged = [](const LookupResult& card, int frames) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < frames; ++i) buildCardRows(card, true, false, false, 0.0);
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(logged(failed, 30), "[ui] GIIS check failed: HttpSendRequest failed: 12029 %s%n\n");
    // Still silent in a second batch: the builder remembers the error across calls, so this line
    // depends on the one before it.
    EXPECT_EQ(logged(failed, 5), "");
    LookupResult other = failed;
    other.error = "InternetConnect failed: 12007";
    EXPECT_EQ(logged(other, 3), "[ui] GIIS check failed: InternetConnect failed: 12007\n");
}

TEST(UpdateNotes, SectionsItemsAndMarkers) {
    // The heading becomes the label of its first item only. Indentation, either marker, trailing
    // spaces and the carriage return are all stripped.
    const auto rows = buildUpdateNoteRows("Исправлено:\n- быстрее чтение\n  * второй пункт  \r\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "Исправлено");
    EXPECT_EQ(rows[0].value, "быстрее чтение");
    EXPECT_EQ(rows[1].label, "");
    EXPECT_EQ(rows[1].value, "второй пункт");
}

TEST(UpdateNotes, PlainLineBulletsAndFallback) {
    auto rows = buildUpdateNoteRows("Одна строка");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Что нового");
    EXPECT_EQ(rows[0].value, "Одна строка");

    // A bullet counts as a marker only when a space follows; otherwise it stays part of the text.
    rows = buildUpdateNoteRows("•слитно\n• отдельно");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value, "•слитно");
    EXPECT_EQ(rows[1].value, "отдельно");

    // None of these inputs holds an item, so each must give the single fallback row, even the one
    // with a heading.
    for (const char* notes : {"", "Только заголовок:", "\n\n  \n"}) {
        rows = buildUpdateNoteRows(notes);
        ASSERT_EQ(rows.size(), 1u) << notes;
        EXPECT_EQ(rows[0].label, "Что нового");
        EXPECT_EQ(rows[0].value, "Исправления и улучшения");
    }
}

TEST(UpdateNotes, TitleLengthLimitAndEmptySections) {
    // 38 characters before the colon still make a title; with 39 the line becomes an ordinary item
    // and keeps its colon.
    const std::string title38(38, 'a');
    auto rows = buildUpdateNoteRows(title38 + ":\nitem");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, title38);
    const std::string long39(39, 'b');
    rows = buildUpdateNoteRows(long39 + ":");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Что нового");
    EXPECT_EQ(rows[0].value, long39 + ":");
    // A heading with no items leaves no row, and its title must not carry over to the next
    // section.
    rows = buildUpdateNoteRows("Первый:\nВторой:\n- пункт");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "Второй");
}

}  // namespace
