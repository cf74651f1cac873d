// Renders the splash and a gallery of every text style (Russian and Latin, signs, icons, every baked
// size, both UI scales) through the real renderer, saves the pictures into the build folder for a
// person to look at, and checks the facts a person would see: grey background, accent where the
// accent is, text drawn, and no glyph that the fonts lack.

#include <filesystem>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gl_frame.h"
#include "gui/assets.h"
#include "gui/fonts.h"
#include "gui/splash.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

using testing::GlWindow;

// Both sample lines also feed expectAllGlyphs, so a character added here must exist in the font of
// every style that is checked with it.
const char* const kRussian = "Съешь же ещё этих мягких французских булок, да выпей чаю — 1 234,56 ₽, № 7, «ёлка»";
const char* const kLatin = "The quick brown fox jumps over the lazy dog 0123456789 ✓ ← ↑ → ↓ … ‰ © ß é";
const std::uint16_t kIcons[] = {
    icons::camera, icons::check, icons::chevronDown, icons::circle, icons::columns, icons::copy,
    icons::file, icons::info, icons::loader, icons::minus, icons::plus, icons::refresh,
    icons::alertTriangle, icons::volumeOn, icons::close, icons::chevronLeftSquare, icons::chevronRightSquare,
    icons::folder, icons::volumeOff, icons::stop, icons::sortAscending, icons::sortDescending,
};

struct Style {
    const char* name;
    FontFace face;
    float size;
};
// Each size must be one that is baked for its face: the lookup falls back to the nearest size, and
// the test compares FontSize with this figure exactly.
const Style kStyles[] = {
    {"Medium 14", FontFace::Medium, 14}, {"Medium 16", FontFace::Medium, 16}, {"Medium 24", FontFace::Medium, 24},
    {"SemiBold 14", FontFace::SemiBold, 14}, {"SemiBold 22", FontFace::SemiBold, 22},
    {"SemiBold 24", FontFace::SemiBold, 24},
};

// The folder sits beside the binary folder, so build/bin gives build/gui_pictures. It is created
// here because imwrite does not make folders; one that already exists is no error.
std::filesystem::path pictureDir() {
    std::filesystem::path dir = std::filesystem::path(TARVEL_BIN_DIR).parent_path() / "gui_pictures";
    std::filesystem::create_directories(dir);
    return dir;
}

// Every character of the text has its own glyph in the font (no fallback "?" box).
void expectAllGlyphs(ImFont* font, const char* text, const char* what) {
    const char* p = text;
    while (*p) {
        unsigned int c = 0;
        // Returns the number of bytes read, so the loop steps by whole characters: one byte for
        // "A", two for "ё", three for "₽". The null end means the text is zero-terminated.
        p += ImTextCharFromUtf8(&c, p, nullptr);
        EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << what << ": U+" << std::hex << c;
    }
}

// The position is in pixels, already scaled by the caller, while the size stays in unscaled units.
void drawStyledLine(ImDrawList* list, float x, float y, const Style& st, const char* text, ImU32 colour) {
    if (st.face == FontFace::SemiBold)
        drawTextBold(list, x, y, colour, text, st.size);
    else
        drawText(list, x, y, colour, text, st.size);
}

// The gallery in unscaled units; returns the bottom edge.
float drawGallery(ImDrawList* list) {
    // Positions and box sizes are multiplied by s by hand, while the text and icon helpers get
    // their font size unscaled. y runs down the page as a pen, and each block moves it past what
    // it drew.
    const float s = uiScale();
    float y = 24 * s;
    const float x = 24 * s;
    drawLogo(list, x, y);
    drawTextBold(list, x + logoSize(1).x + 16 * s, y + 2 * s, colours::accent, "Галерея текста и значков", 14);
    y += 40 * s;
    for (const Style& st : kStyles) {
        drawText(list, x, y, colours::halfWhite, st.name, 14);
        const float lx = x + 100 * s;
        drawStyledLine(list, lx, y, st, kRussian, colours::white);
        // For a size of 24 at scale 1.5 the Latin line starts 48 pixels lower and the next style
        // another 57.
        y += (st.size + 8) * s;
        drawStyledLine(list, lx, y, st, kLatin, colours::white);
        y += (st.size + 14) * s;
    }
    drawHairline(list, x, y, 1000, colours::hairline);
    y += 12 * s;
    for (float size : {14.0f, 16.0f, 24.0f}) {
        drawText(list, x, y, colours::halfWhite, size == 14 ? "Значки 14" : size == 16 ? "Значки 16" : "Значки 24", 14);
        float ix = x + 100 * s;
        for (std::uint16_t cp : kIcons) {
            list->AddRectFilled(ImVec2(ix, y - 4 * s), ImVec2(ix + (size + 12) * s, y + (size + 8) * s), colours::surface, 2 * s);
            // The icon is centred in its cell, which reaches from y - 4 to y + size + 8 and so has
            // its middle at y + (size + 4) / 2. Cells are size + 12 wide and size + 18 apart,
            // which leaves a gap of 6.
            drawIcon(list, ix + (size + 12) * s / 2, y + (size + 4) * s / 2, cp, colours::white, size);
            ix += (size + 18) * s;
        }
        y += (size + 20) * s;
    }
    // Icons beside text lines, as the screens place them.
    const char* rows[] = {"Сначала новые", "Папка с фото и записями", "Обновить список камер"};
    const std::uint16_t rowIcons[] = {icons::sortDescending, icons::folder, icons::refresh};
    for (int i = 0; i < 3; ++i) {
        // The icon and the status dot both take their centre from textIconCenterY, so they line up
        // with the text whose top is at y.
        drawIcon(list, x + 8 * s, textIconCenterY(y, 14), rowIcons[i], colours::accent, 16);
        drawText(list, x + 22 * s, y, colours::white, rows[i], 14);
        list->AddCircleFilled(ImVec2(x + 300 * s, textIconCenterY(y, 14)), 4 * s, colours::green, 16);
        drawText(list, x + 312 * s, y, colours::white, "Подключена", 14);
        y += 22 * s;
    }
    y += 8 * s;
    // Fitting into a width, and wrapping.
    const std::string longName = "Микроскоп USB «Норбаск» модель 2000 с подсветкой и кнопкой снимка";
    const float box = 260 * s;
    list->AddRectFilled(ImVec2(x, y - 4 * s), ImVec2(x + box + 20 * s, y + 40 * s), colours::surface, 2 * s);
    // A long and a short text go through the same width, to show the cut one beside the one left
    // whole.
    drawText(list, x + 10 * s, y + 8 * s, colours::white, ellipsize(longName, box, 14), 14);
    drawText(list, x + box + 40 * s, y + 8 * s, colours::white, ellipsize("Короткое", box, 14), 14);
    y += 52 * s;
    const char* wrapped =
        "Темнее — меньше бликов на блестящем металле. Светлее — лучше видно бледную маркировку.";
    drawText(list, x, y, colours::halfWhite, wrapped, 14, 420 * s);
    // Measured with the same size and wrap width as it was drawn with; otherwise the swatches
    // would overlap the paragraph or leave a hole.
    y += measureText(wrapped, 14, 420 * s).y + 12 * s;
    // The theme's greys and accent.
    const ImU32 swatches[] = {colours::windowBg, colours::surface, colours::hover, colours::accent};
    const char* names[] = {"44", "56", "66", "акцент"};
    for (int i = 0; i < 4; ++i) {
        const float sx = x + i * 110 * s;
        list->AddRectFilled(ImVec2(sx, y), ImVec2(sx + 100 * s, y + 40 * s), swatches[i], 2 * s);
        list->AddRect(ImVec2(sx, y), ImVec2(sx + 100 * s, y + 40 * s), colours::hairline, 2 * s);
        drawText(list, sx + 8 * s, y + 12 * s, i == 3 ? colours::ink : colours::white, names[i], 14);
    }
    y += 56 * s;
    // A card in the ink-on-yellow style of the notices.
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + 480 * s, y + 80 * s), IM_COL32(250, 204, 21, 255), 2 * s);
    drawTextBold(list, x + 16 * s, y + 16 * s, colours::ink, "Не удалось ввести номер", 14);
    {
        ImFont* big = fontFor(FontFace::SemiBold, 22);
        // AddText takes its size in pixels, so 22 is scaled by hand: 33 at scale 1.5.
        list->AddText(big, 22 * s, ImVec2(x + 16 * s, y + 42 * s), colours::ink, "0123 4567 8901 2345");
    }
    // In pixels, so the test can compare it with the picture's row count.
    return y + 80 * s;
}

// GoogleTest builds a new fixture for each test, so each one has its own window, fonts and logo
// texture.
class Gallery : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT here skips the test body, but TearDown still runs. The renderer may be
        // missing then, so it must not be touched before this check.
        ASSERT_TRUE(win_.ok());
        ASSERT_TRUE(win_.fontsLoaded());
        cv::Mat logo = decodePng(logoPng());
        ASSERT_EQ(logo.channels(), 4);
        ASSERT_EQ(logo.cols, 553);
        ASSERT_EQ(logo.rows, 97);
        win_.renderer().uploadTexture(logoTex_, logo, 0);
        setLogoTexture(logoTex_.id, logoTex_.width, logoTex_.height);
    }
    void TearDown() override {
        // The shared logo entry is cleared first, so that it never names a texture already
        // released. The release needs the renderer, which lives until the fixture's members are
        // destroyed after TearDown.
        setLogoTexture(0, 0, 0);
        if (win_.ok()) win_.renderer().releaseTexture(logoTex_);
        applyUiScale(1.0f);
    }
    // Call it between frames: the atlas cannot be rebuilt while a frame is using it. The scale has
    // to be set first, as the sync bakes the fonts for the current one.
    void setScale(float s) {
        applyUiScale(s);
        syncFontsToUiScale(&win_.renderer());
    }

    // The height must hold the gallery at the larger scale. Its fixed steps add up to 824 units,
    // or 1236 pixels at 1.5, and the wrapped paragraph comes on top of that.
    GlWindow win_{1900, 1400};
    TextureHandle logoTex_;
};

TEST_F(Gallery, EveryTextStyleAtBothScales) {
    for (const Style& st : kStyles) {
        ImFont* font = fontFor(st.face, st.size);
        ASSERT_NE(font, nullptr) << st.name;
        // Runs before any setScale call, while baked sizes still equal the unscaled ones.
        EXPECT_FLOAT_EQ(font->FontSize, st.size) << st.name;
        expectAllGlyphs(font, kRussian, st.name);
        expectAllGlyphs(font, kLatin, st.name);
    }
    for (float scale : {1.0f, 1.5f}) {
        setScale(scale);
        EXPECT_FLOAT_EQ(fontFor(FontFace::Medium, 14)->FontSize, 14 * scale);
        float bottom = 0;
        // GlWindow::frame opens no ImGui window, so the gallery goes to the background draw list.
        // The bottom edge comes out through the capture, since frame returns only the picture.
        cv::Mat shot = win_.frame([&] { bottom = drawGallery(ImGui::GetBackgroundDrawList()); });
        ASSERT_FALSE(shot.empty());
        const std::string name = scale == 1.0f ? "gallery_scale_1.png" : "gallery_scale_1.5.png";
        // Saved before the checks below, so that a failing run still leaves its picture to look
        // at.
        ASSERT_TRUE(cv::imwrite((pictureDir() / name).string(), shot));
        EXPECT_LT(bottom, static_cast<float>(shot.rows)) << "the gallery fits the window at scale " << scale;

        // Background grey in the free corner, the accent in the title, white text on each style row.
        EXPECT_EQ(shot.at<cv::Vec3b>(shot.rows - 5, shot.cols - 5), cv::Vec3b(44, 44, 44));
        cv::Mat accent;
        // The bounds are in BGR order: little blue, medium green, nearly full red.
        cv::inRange(shot, cv::Scalar(0, 100, 240), cv::Scalar(30, 125, 255), accent);
        EXPECT_GT(cv::countNonZero(accent), 100);
        cv::Mat whiteText;
        // All three channels must reach 230, which leaves out the background at 44 and the fainter
        // edges of letters.
        cv::inRange(shot, cv::Scalar(230, 230, 230), cv::Scalar(255, 255, 255), whiteText);
        EXPECT_GT(cv::countNonZero(whiteText), 5000);
    }
}

TEST_F(Gallery, SplashWithLogoAndMessage) {
    for (float scale : {1.0f, 1.5f}) {
        setScale(scale);
        SplashScreen splash;
        splash.startTime = 0.0;
        splash.visible = true;
        splash.message = "Загрузка моделей…";
        // Time is passed in, so the picture shows the splash one second after its start however
        // slow the machine is.
        cv::Mat shot = win_.frame([&] { splash.draw(1.0); });
        ASSERT_FALSE(shot.empty());
        const std::string name = scale == 1.0f ? "splash_scale_1.png" : "splash_scale_1.5.png";
        ASSERT_TRUE(cv::imwrite((pictureDir() / name).string(), shot));
        EXPECT_TRUE(splash.shown);
        // The orange tile left of the centre, grey all around, the message below.
        const int cx = shot.cols / 2, cy = shot.rows / 2;
        cv::Mat orange;
        // Searches the full width from 120 rows above the centre to 79 below it, rows 580 to 779
        // in a picture 1400 high.
        cv::inRange(shot(cv::Rect(0, cy - 120, shot.cols, 200)), cv::Scalar(0, 90, 230), cv::Scalar(40, 130, 255), orange);
        EXPECT_GT(cv::countNonZero(orange), 500);
        EXPECT_EQ(shot.at<cv::Vec3b>(10, 10), cv::Vec3b(44, 44, 44));
        EXPECT_EQ(shot.at<cv::Vec3b>(cy - 200, cx), cv::Vec3b(44, 44, 44));
        // A strip 300 wide around the centre, starting 20 rows below it and 60 or 90 rows high
        // depending on the scale. It is a view into the picture, and OpenCV throws if it reaches
        // outside.
        cv::Mat below = shot(cv::Rect(cx - 150, cy + 20, 300, static_cast<int>(60 * scale)));
        cv::Mat text;
        cv::inRange(below, cv::Scalar(100, 100, 100), cv::Scalar(255, 255, 255), text);
        EXPECT_GT(cv::countNonZero(text), 50) << "the message under the logo";
    }
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

// The stb_truetype rasteriser (TARVEL_FONT_STB, or FreeType failing) must read the same fonts.
TEST(GalleryStb, TextStylesWithTheOtherRasteriser) {
    // Set before the window is built, because its constructor loads the fonts. The Gallery fixture
    // cannot serve here: its window already exists when a test body starts.
    setenv("TARVEL_FONT_STB", "1", 1);
    {
        testing::GlWindow win(1900, 1400);
        // The choice is made by now, and clearing the variable before the first ASSERT keeps an
        // early return from leaving it set for later tests.
        unsetenv("TARVEL_FONT_STB");
        ASSERT_TRUE(win.ok());
        ASSERT_TRUE(win.fontsLoaded());
        EXPECT_STREQ(fontRasteriserLabel(), "stb_truetype (TARVEL_FONT_STB)");
        for (const Style& st : kStyles) expectAllGlyphs(fontFor(st.face, st.size), kRussian, st.name);
        cv::Mat shot = win.frame([] { drawGallery(ImGui::GetBackgroundDrawList()); });
        ASSERT_FALSE(shot.empty());
        ASSERT_TRUE(cv::imwrite((pictureDir() / "gallery_stb_scale_1.png").string(), shot));
        cv::Mat whiteText;
        cv::inRange(shot, cv::Scalar(230, 230, 230), cv::Scalar(255, 255, 255), whiteText);
        EXPECT_GT(cv::countNonZero(whiteText), 5000);
    }
    unsetenv("TARVEL_FONT_STB");
}

}  // namespace
}  // namespace tarvel::gui
