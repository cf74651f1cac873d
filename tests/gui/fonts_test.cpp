/*
 * Runs the font, text, icon, logo and PNG functions against headless ImGui contexts and checks
 * what they bake, pick, measure and emit. HeadlessImGui loads the fonts and builds the atlas in
 * its constructor, so anything that steers font loading must be set before it is built. Font
 * lookups work outside a frame, while drawing is done inside frame() and judged by how many
 * vertices the draw list gains. The environment variable, the logo texture and the UI scale are
 * not owned by the context object, so tests that change them put them back.
 */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "gui/assets.h"
#include "gui/fonts.h"
#include "gui/theme.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

using testing::HeadlessImGui;

// Restores the variable when the scope ends, also when a failed ASSERT returns early. Only the
// name's pointer is kept, so the name must outlive the guard; the callers pass literals.
struct EnvGuard {
    explicit EnvGuard(const char* name) : name_(name) {
        // The value is copied because a later setenv may invalidate getenv's pointer. had_ tells
        // an unset variable from an empty one.
        if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    }
    ~EnvGuard() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(Fonts, EveryFaceAndSizeLoadsWithCyrillicSignsAndIcons) {
    EnvGuard guard("TARVEL_FONT_STB");
    // Must come before the context, whose constructor loads the fonts. The guard, declared first,
    // restores the variable after the context is gone.
    unsetenv("TARVEL_FONT_STB");
    HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    EXPECT_STREQ(fontRasteriserLabel(), "FreeType light hinting");
    const FontSet& set = ui.fonts();
    ASSERT_NE(set.regular, nullptr);
    ASSERT_NE(set.large, nullptr);
    ASSERT_NE(set.semibold, nullptr);
    EXPECT_NE(set.semibold, set.regular);
    EXPECT_EQ(ImGui::GetIO().FontDefault, set.regular);
    EXPECT_FLOAT_EQ(set.regular->FontSize, 14.0f);
    EXPECT_FLOAT_EQ(set.large->FontSize, 24.0f);

    const ImWchar needed[] = {u'Ж', u'ё', u'Ґ', 0x20BD /*₽*/, 0x2116 /*№*/, 0x2026 /*…*/, 0x2713 /*✓*/, u'«', u'A'};
    for (ImFont* font : {set.regular, set.large, set.semibold, fontFor(FontFace::SemiBold, 22), fontFor(FontFace::Medium, 16)}) {
        ASSERT_NE(font, nullptr);
        // The plain FindGlyph would hand back the fallback glyph for a missing character, and the
        // check could not fail.
        for (ImWchar c : needed) EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << c;
        for (ImWchar c : {icons::camera, icons::check, icons::info, icons::sortDescending, icons::folder})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "icon U+" << std::hex << c;
    }
}

TEST(Fonts, FontLookupPicksTheBakedFaceAndSize) {
    HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    EXPECT_EQ(fontFor(FontFace::Medium, 14), ui.fonts().regular);
    EXPECT_EQ(fontFor(FontFace::Medium, 24), ui.fonts().large);
    EXPECT_EQ(fontFor(FontFace::SemiBold, 14), ui.fonts().semibold);
    EXPECT_FLOAT_EQ(fontFor(FontFace::SemiBold, 22)->FontSize, 22.0f);
    EXPECT_FLOAT_EQ(fontFor(FontFace::Medium, 16)->FontSize, 16.0f);
    // 15 is one away from both 14 and 16, so this also fixes the tie: the smaller size wins.
    EXPECT_FLOAT_EQ(fontFor(FontFace::Medium, 15)->FontSize, 14.0f);  // nearest baked
}

TEST(Fonts, StbSwitchFollowsItsOwnRule) {
    EnvGuard guard("TARVEL_FONT_STB");
    // The value is not read as a boolean word: "false" turns stb_truetype on, while "0x" leaves it
    // off just as "0" does.
    const struct {
        const char* value;
        bool stb;
    } cases[] = {{"0", false}, {"0x", false}, {"", false}, {"false", true}, {"1", true}};
    for (const auto& c : cases) {
        setenv("TARVEL_FONT_STB", c.value, 1);
        // A new context for each value, because the rasteriser is chosen while the fonts load.
        HeadlessImGui ui;
        ASSERT_TRUE(ui.fontsLoaded()) << c.value;
        EXPECT_EQ(std::string(fontRasteriserLabel()) == "stb_truetype (TARVEL_FONT_STB)", c.stb) << c.value;
        EXPECT_NE(ui.fonts().regular->FindGlyphNoFallback(u'Я'), nullptr) << c.value;
    }
}

TEST(Fonts, EllipsizeCutsWholeCharacters) {
    HeadlessImGui ui;
    ui.frame([] {
        const std::string word = "ABCDEFGHIJ";
        const float five = measureText("ABCDE…", 14).x;
        // The 0.01 covers rounding at the exact fit; a sixth letter would need far more room.
        EXPECT_EQ(ellipsize(word, five + 0.01f, 14), "ABCDE…");
        EXPECT_EQ(ellipsize(word, 1e6f, 14), word);
        // One pixel is narrower than the ellipsis itself, which is still returned.
        EXPECT_EQ(ellipsize(word, 1.0f, 14), "…");
        const std::string ru = "Сканирование";
        for (float w = 5; w < measureText(ru, 14).x; w += 3) {
            const std::string cut = ellipsize(ru, w, 14);
            ASSERT_GE(cut.size(), 3u);
            // The ellipsis takes three bytes in UTF-8 and each Russian letter two, so "Ск…" has 7
            // bytes and a head of 4. An odd head would mean a split letter.
            const std::string head = cut.substr(0, cut.size() - 3);
            EXPECT_EQ(head.size() % 2, 0u) << "cut inside a two-byte letter at width " << w;
            EXPECT_EQ(ru.compare(0, head.size(), head), 0);
        }
    });
}

TEST(Fonts, IconOutsideTheSetDrawsNothing) {
    HeadlessImGui ui;
    ui.frame([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        drawIcon(list, 100, 100, 0xE000, IM_COL32_WHITE, 16);
        EXPECT_EQ(list->VtxBuffer.Size, before);
        // The same call with a known icon shows that the vertex count does react to drawing.
        drawIcon(list, 100, 100, icons::copy, IM_COL32_WHITE, 16);
        EXPECT_GT(list->VtxBuffer.Size, before);
    });
}

TEST(Fonts, LogoSizeFollowsTheTextureAndScale) {
    HeadlessImGui ui;
    setLogoTexture(0, 553, 97);
    // Texture id 0 means no logo, whatever the dimensions say.
    EXPECT_EQ(logoSize(2).x, 0.0f);
    setLogoTexture(7, 553, 97);
    const ImVec2 s = logoSize(2);
    EXPECT_NEAR(s.y, 48.12f, 1e-3);
    // The width follows the picture's proportions: 48.12 * 553 / 97 is about 274.33.
    EXPECT_NEAR(s.x, 48.12f * 553 / 97, 1e-2);
    setLogoTexture(0, 0, 0);
    EXPECT_EQ(logoPngSize(), logoPng().size);
    // Checked before indexing; a PNG signature is eight bytes long with 'P' second.
    ASSERT_GT(logoPngSize(), 8u);
    EXPECT_EQ(logoPngData()[1], 'P');
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

TEST(Fonts, PushUiFontPicksTheFaceAndSize) {
    testing::HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    ui.frame([&] {
        // The handle passed is the 14 one: it selects the face, and the size argument selects the
        // 22 font.
        pushUiFont(22, ui.fonts().semibold);
        EXPECT_EQ(ImGui::GetFont(), fontFor(FontFace::SemiBold, 22));
        popUiFont();
        pushUiFont(24);
        EXPECT_EQ(ImGui::GetFont(), ui.fonts().large);
        popUiFont();
        pushUiFont(14, ui.fonts().regular);
        EXPECT_EQ(ImGui::GetFont(), ui.fonts().regular);
        popUiFont();
    });
}

TEST(Fonts, OutsideTextIsDrawnAsItStands) {
    testing::HeadlessImGui ui;
    ui.frame([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const std::string outside = "%s%n%d 100% «%x»";
        const int before = list->VtxBuffer.Size;
        drawText(list, 10, 10, IM_COL32_WHITE, outside, 14);
        // One quad per visible character: the percent signs and letters are all there.
        int visible = 0;
        // Counts 12 visible ASCII characters. The two guillemets are added apart because each
        // takes two bytes and a loop over bytes would count them twice; 14 quads make 56 vertices.
        for (char c : std::string("%s%n%d100%%x")) visible += c != ' ';
        EXPECT_EQ((list->VtxBuffer.Size - before) / 4, visible + 2 /* « » */);
        EXPECT_GT(measureText(outside, 14).x, measureText("%s", 14).x);
    });
}

TEST(Fonts, AtlasRebuildsAtTheLargestScale) {
    testing::HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    ImFont* regular = ui.fonts().regular;
    applyUiScale(4.0f);
    ASSERT_TRUE(syncFontsToUiScale(nullptr));
    EXPECT_EQ(fontSet().regular, regular);  // the handles survive a rebuild
    EXPECT_FLOAT_EQ(regular->FontSize, 56.0f);
    EXPECT_NE(regular->FindGlyphNoFallback(u'Ж'), nullptr);
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    EXPECT_LE(atlas->TexWidth, 8192);
    EXPECT_LE(atlas->TexHeight, 8192);
    std::printf("atlas at scale 4: %dx%d\n", atlas->TexWidth, atlas->TexHeight);
    // Going back also shows that the same handle shrinks again, from 56 to 14.
    applyUiScale(1.0f);
    ASSERT_TRUE(syncFontsToUiScale(nullptr));
    EXPECT_FLOAT_EQ(regular->FontSize, 14.0f);
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

TEST(Assets, PicturesDecodeWithTheirAlpha) {
    const cv::Mat logo = decodePng(logoPng());
    ASSERT_EQ(logo.type(), CV_8UC4);
    EXPECT_EQ(logo.cols, 553);
    EXPECT_EQ(logo.rows, 97);
    // Indexed by row, then column; the channels are BGRA, so 3 is alpha and 2 is red.
    EXPECT_EQ(logo.at<cv::Vec4b>(1, 300)[3], 0);     // transparent above the wordmark
    EXPECT_EQ(logo.at<cv::Vec4b>(2, 48)[3], 255);    // the orange tile
    EXPECT_EQ(logo.at<cv::Vec4b>(2, 48)[2], 255);
    int previous = 0;
    for (const WindowIconPng& icon : windowIconPngs()) {
        const cv::Mat img = decodePng(icon.png);
        ASSERT_EQ(img.type(), CV_8UC4) << icon.side;
        EXPECT_EQ(img.cols, icon.side);
        EXPECT_EQ(img.rows, icon.side);
        // Sides must strictly ascend, so a duplicate size fails too.
        EXPECT_GT(icon.side, previous);
        previous = icon.side;
    }
    EXPECT_TRUE(decodePng(EmbeddedFile{}).empty());
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

TEST(Fonts, AnotherContextNeverSeesTheFontsOfTheFirst) {
    // On the heap, so that it can be destroyed before the second context exists.
    auto* first = new testing::HeadlessImGui();
    ASSERT_TRUE(first->fontsLoaded());
    delete first;  // its atlas and fonts are gone
    testing::HeadlessImGui second(1.0f / 60, false);
    // Null rather than a stale pointer into the destroyed atlas.
    EXPECT_EQ(fontFor(FontFace::Medium, 14), nullptr);
    EXPECT_FALSE(fontsNeedRebuild());
    second.frame([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        drawText(list, 0, 0, IM_COL32_WHITE, "Ж", 14);  // drawn with the context's own font
        drawIcon(list, 10, 10, icons::copy, IM_COL32_WHITE, 16);  // not in the built-in font: nothing
        EXPECT_GT(measureText("abc", 14).x, 0.0f);
    });
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

TEST(Fonts, RebuildWaitsUntilBetweenFrames) {
    testing::HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    ui.frame([] {
        applyUiScale(1.25f);
        EXPECT_FALSE(syncFontsToUiScale(nullptr));  // the atlas is in use inside the frame
        EXPECT_TRUE(fontsNeedRebuild());
    });
    // The same call succeeds once the frame has ended; 14 becomes 17.5.
    EXPECT_TRUE(syncFontsToUiScale(nullptr));
    EXPECT_FLOAT_EQ(fontSet().regular->FontSize, 14.0f * 1.25f);
    applyUiScale(1.0f);
    EXPECT_TRUE(syncFontsToUiScale(nullptr));
}

}  // namespace
}  // namespace tarvel::gui
