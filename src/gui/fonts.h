#pragma once
// The interface fonts (Inter Medium and SemiBold with the Lucide icons merged in), the logo, and the
// text, icon and logo drawing primitives every screen uses. Sizes given to the primitives are unscaled
// pixels; they multiply them by uiScale(). Text is always drawn as it stands, never as a format string.
// GUI thread only.
//
// ImGui 1.86 cannot rasterise a font at any size on demand, so every (face, size) the screens use is
// baked into the atlas at size x uiScale(): Medium at 14, 16 and 24 px, SemiBold at 14, 22 and 24 px.
// Another size is drawn from the nearest baked one (scaled, slightly softer). When the UI scale
// changes, syncFontsToUiScale rebakes the atlas between frames.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

namespace tarvel::gui {

class IRenderer;

struct FontSet {
    ImFont* regular = nullptr;   // Inter Medium 14 px + icons
    ImFont* large = nullptr;     // Inter Medium 24 px + icons
    ImFont* semibold = nullptr;  // Inter SemiBold 14 px + icons; equals regular when SemiBold failed
};

enum class FontFace { Medium, SemiBold };

// Loads the fonts into the current ImGui context's atlas (FreeType with light hinting; stb_truetype
// when TARVEL_FONT_STB is set and does not begin with '0', or as fallback) at the current UI scale.
// True when Inter Medium loaded; else ImGui's built-in font stays and the set stays null.
bool loadFonts(FontSet& set);
// The process-wide set filled by loadFonts.
FontSet& fontSet();
// "FreeType light hinting", "stb_truetype (TARVEL_FONT_STB)" or "stb_truetype (fallback)".
const char* fontRasteriserLabel();

// The baked font of that face closest to size x uiScale() (null before loadFonts succeeded).
ImFont* fontFor(FontFace face, float size);
// True while the atlas was baked at a scale other than uiScale().
bool fontsNeedRebuild();
// Rebakes the atlas at uiScale() and, when a renderer is given, re-creates its font texture. Call
// between frames (before newFrame); inside a frame it does nothing. True when the atlas was rebuilt.
bool syncFontsToUiScale(IRenderer* renderer);
// Changes whenever the atlas is rebuilt (geometry snapshots compare it before replaying glyphs).
std::uint64_t fontAtlasGeneration();

// Pushes the font of that face at that unscaled size (font null = regular; the semibold handle picks
// SemiBold), so ImGui's own text calls draw crisp at size x uiScale().
void pushUiFont(float size, ImFont* font = nullptr);
void popUiFont();

// Width and height of the text in the regular face at size x uiScale(); wrapWidth is in scaled pixels,
// <= 0 for no wrapping.
ImVec2 measureText(std::string_view text, float size, float wrapWidth = 0.0f);
// Draws it with the top-left corner at (floor x, floor y).
void drawText(ImDrawList* list, float x, float y, ImU32 colour, std::string_view text, float size,
              float wrapWidth = 0.0f);
ImVec2 measureTextBold(std::string_view text, float size);
void drawTextBold(ImDrawList* list, float x, float y, ImU32 colour, std::string_view text, float size);
// The y on which to centre an icon beside a text line whose top is y.
float textIconCenterY(float y, float size);
// The text shortened with a trailing "…" to fit maxWidth (scaled pixels), cut at whole characters.
std::string ellipsize(const std::string& text, float maxWidth, float size);
// A 1-pixel line from (x, floor(y) + 0.5) over length x uiScale().
void drawHairline(ImDrawList* list, float x, float y, float length, ImU32 colour);
// One icon glyph centred on the point (horizontally on its advance, vertically on its ink). A code
// point the font lacks draws nothing.
void drawIcon(ImDrawList* list, float cx, float cy, std::uint16_t codepoint, ImU32 colour, float size);

// The icons, by their code points in the icon font.
namespace icons {
constexpr std::uint16_t camera = 0xE064;
constexpr std::uint16_t check = 0xE06C;
constexpr std::uint16_t chevronDown = 0xE06D;
constexpr std::uint16_t circle = 0xE076;
constexpr std::uint16_t columns = 0xE098;
constexpr std::uint16_t copy = 0xE09E;
constexpr std::uint16_t file = 0xE0C0;
constexpr std::uint16_t info = 0xE0F9;
constexpr std::uint16_t loader = 0xE10A;
constexpr std::uint16_t minus = 0xE11C;
constexpr std::uint16_t plus = 0xE13D;
constexpr std::uint16_t refresh = 0xE144;
constexpr std::uint16_t alertTriangle = 0xE193;
constexpr std::uint16_t volumeOn = 0xE1AB;
constexpr std::uint16_t close = 0xE1B2;
constexpr std::uint16_t chevronLeftSquare = 0xE3D0;
constexpr std::uint16_t chevronRightSquare = 0xE3D1;
constexpr std::uint16_t folder = 0xE5FB;
constexpr std::uint16_t volumeOff = 0xE626;
constexpr std::uint16_t stop = 0xE685;
constexpr std::uint16_t sortAscending = 0xE702;
constexpr std::uint16_t sortDescending = 0xE703;
}  // namespace icons

// The embedded logo PNG (553 x 97, RGBA).
const unsigned char* logoPngData();
std::size_t logoPngSize();
// The logo's texture, uploaded by the shell (id 0 = none).
void setLogoTexture(std::uint64_t id, int width, int height);
// (0, 0) without a texture, else height uiScale() x 24.06 x heightFactor at the logo's aspect.
ImVec2 logoSize(float heightFactor);
void drawLogo(ImDrawList* list, float x, float y);
// Tinted white with alpha clamp(alpha, 0, 1); nothing when alpha <= 0.
void drawLogoTinted(ImDrawList* list, float x, float y, float alpha, float heightFactor);

}  // namespace tarvel::gui
