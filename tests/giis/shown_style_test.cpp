// The CSS that decides what is shown, read directly: media query lists and declaration blocks.
#include "giis/shown_style.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace giis {
namespace {

// Checks how CSS text is turned into a verdict on whether content shows, using literal strings and
// no browser or page. A media query list maps to an OnScreen value, and within joins the value of
// an outer condition with that of one nested inside it. A declaration block maps to a plain yes or
// no on hiding, with comments stripped by a separate call beforehand. The tests share no state, so
// they can run in any order.
TEST(ShownStyle, MediaQueryListsAsAWindowAtAScreenMeetsThem) {
    struct Case {
        const char* list;
        OnScreen applies;
    };
    // A comma means "or", so one branch that holds settles the list: "print, screen" is always,
    // while "print, speech" stays unsure because speech itself is unsure. The value no is expected
    // only where print rules the whole list out. Widths that are contradictory or extreme, such as
    // min 900px with max 600px, give unsure rather than no, as do malformed lists like "screen
    // and".
    const Case cases[] = {
        {"", OnScreen::always},
        {"  ", OnScreen::always},
        {"screen", OnScreen::always},
        {"ALL", OnScreen::always},
        {"only screen", OnScreen::always},
        {"print", OnScreen::no},
        {"print and (min-width: 600px)", OnScreen::no},
        {"print, speech", OnScreen::unsure},
        {"print, screen", OnScreen::always},
        {"(min-width: 768px)", OnScreen::atSomeWidths},
        {"screen and (max-width:575.98px)", OnScreen::atSomeWidths},
        {"only screen and (min-width: 48em) and (max-width: 62rem)", OnScreen::atSomeWidths},
        {"(width >= 600px)", OnScreen::atSomeWidths},
        {"(600px < width)", OnScreen::atSomeWidths},
        {"(400px <= width < 700px)", OnScreen::atSomeWidths},
        {"(width: 1024px)", OnScreen::atSomeWidths},
        {"(min-width: 0)", OnScreen::always},
        {"(width)", OnScreen::always},
        {"(max-width: 600px), screen", OnScreen::always},
        {"(max-width: 600px), (hover: hover)", OnScreen::unsure},
        {"(max-width: 600px), print", OnScreen::atSomeWidths},
        {"(min-width: 100000px)", OnScreen::unsure},
        {"(max-width: 0)", OnScreen::unsure},
        {"(min-width: 900px) and (max-width: 600px)", OnScreen::unsure},
        {"(min-width: 10vw)", OnScreen::unsure},
        {"(min-height: 600px)", OnScreen::unsure},
        {"(min-device-width: 600px)", OnScreen::unsure},
        {"(orientation: landscape)", OnScreen::unsure},
        {"(prefers-color-scheme: dark)", OnScreen::unsure},
        {"not print", OnScreen::unsure},
        {"speech", OnScreen::unsure},
        {"tv and (min-width: 600px)", OnScreen::unsure},
        {"screen and", OnScreen::unsure},
        {"screen (min-width: 600px)", OnScreen::unsure},
        {"(min-width: 600px) or (max-width: 300px)", OnScreen::unsure},
        {"(min-width: 600px", OnScreen::unsure},
    };
    // The quotes around the streamed list make the empty and the blank row distinguishable in a
    // failure message.
    for (const Case& c : cases) EXPECT_EQ(mediaOnScreen(c.list), c.applies) << '"' << c.list << '"';
}

TEST(ShownStyle, ConditionsInsideConditions) {
    // The less certain side wins: unsure beats atSomeWidths, which beats always. Pairs that
    // include no are not covered here.
    EXPECT_EQ(within(OnScreen::always, OnScreen::always), OnScreen::always);
    EXPECT_EQ(within(OnScreen::always, OnScreen::atSomeWidths), OnScreen::atSomeWidths);
    EXPECT_EQ(within(OnScreen::atSomeWidths, OnScreen::always), OnScreen::atSomeWidths);
    EXPECT_EQ(within(OnScreen::atSomeWidths, OnScreen::unsure), OnScreen::unsure);
    EXPECT_EQ(within(OnScreen::unsure, OnScreen::always), OnScreen::unsure);
}

TEST(ShownStyle, DeclarationsHideAsTheCascadeInTheirBlockLeavesThem) {
    struct Case {
        const char* block;
        bool hides;
    };
    // The last valid display wins unless an earlier one is !important, so "display: none; display:
    // block" does not hide, but marking the none important does. An unknown flag such as !ie voids
    // its declaration. Property names must match whole, and text inside quotes is never read as a
    // declaration.
    const Case cases[] = {
        {"display:none", true},
        {" DISPLAY : NONE ; color: red", true},
        {"display: none !important", true},
        {"display: none ! important", true},
        {"visibility: hidden", true},
        {"visibility: collapse", true},
        {"content-visibility: hidden", true},
        {"display: none; display: block", false},
        {"display: block; display: none", true},
        {"display: none !important; display: block", true},
        {"display: block !important; display: none", false},
        {"display: none !ie", false},
        {"backface-visibility: hidden", false},
        {"--display: none", false},
        {"-webkit-display: none", false},
        {"font-family: 'a;display:none'", false},
        {"content: \"}display:none\"", false},
        {"visibility: visible", false},
        {"display: flex", false},
        {"", false},
        {";;;", false},
        {"display", false},
    };
    for (const Case& c : cases) EXPECT_EQ(declarationsHide(c.block), c.hides) << '"' << c.block << '"';
    EXPECT_FALSE(declarationsHide(withoutCssComments("/* display:none; */ color: red")));
    // The comment sits between the colon and the value, so the extra spaces left there must not
    // stop none from matching.
    EXPECT_TRUE(declarationsHide(withoutCssComments("color: red /* x */; display: /* y */ none")));
    // A comment becomes one space, which keeps a and c from fusing into a single token; comment
    // marks inside a string stay as they are.
    EXPECT_EQ(withoutCssComments("a/* b */c'/* d */'"), "a c'/* d */'");
    // The brace at index 2 is quoted and skipped, so the scan stops at index 4.
    EXPECT_EQ(cssScanTo("a'{'{", 0, "{"), 4u);
    // With no match the result is the text's length, 3, and not a special marker.
    EXPECT_EQ(cssScanTo("abc", 0, "{"), 3u);
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
