/*
 * Bakes the embedded Inter faces, with icons merged in, into ImGui's font atlas and offers text,
 * icon and logo drawing on top. loadFonts fills the atlas and the shared state g; after that the
 * helpers look up the nearest baked font by face and unscaled size, and fall back to ImGui's
 * current font when the atlas is not ours. syncFontsToUiScale rebuilds the same atlas between
 * frames when the UI scale changes. Text sizes are given unscaled, while positions, wrap widths
 * and measured results are pixels.
 */
#include "gui/fonts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include "core/env.h"
#include "gui/assets.h"
#include "gui/renderer.h"
#include "gui/theme.h"

namespace tarvel::gui {
namespace {

// Every character the Inter subsets hold (Latin-1 without the soft hyphen, Cyrillic, typographic
// punctuation, ₽, №, arrows, ✓). ImGui 1.86 rasterises only listed ranges, so the list is the subset's.
const ImWchar kTextRanges[] = {
    0x0020, 0x007E, 0x00A0, 0x00AC, 0x00AE, 0x00FF, 0x0400, 0x045F, 0x0490, 0x0491,
    0x2010, 0x2027, 0x2030, 0x203A, 0x20BD, 0x20BD, 0x2116, 0x2116, 0x2190, 0x2193,
    0x2713, 0x2713, 0,
};
// Pairs of first and last code point, ended by zero. drawIcon draws nothing for an icon missing
// here, so a new icon needs its pair added.
const ImWchar kIconRanges[] = {0xE064, 0xE064, 0xE06C, 0xE06D, 0xE076, 0xE076, 0xE098, 0xE098,
                               0xE09E, 0xE09E, 0xE0C0, 0xE0C0, 0xE0F9, 0xE0F9, 0xE10A, 0xE10A,
                               0xE11C, 0xE11C, 0xE13D, 0xE13D, 0xE144, 0xE144, 0xE193, 0xE193,
                               0xE1AB, 0xE1AB, 0xE1B2, 0xE1B2, 0xE3D0, 0xE3D1, 0xE5FB, 0xE5FB,
                               0xE626, 0xE626, 0xE685, 0xE685, 0xE702, 0xE703, 0};

struct BakeSpec {
    FontFace face;
    float size;  // unscaled pixels
};
// The (face, size) pairs the screens draw with. The first three become the FontSet's fields.
constexpr BakeSpec kBakes[] = {
    {FontFace::Medium, 14.0f},   {FontFace::Medium, 24.0f},   {FontFace::SemiBold, 14.0f},
    {FontFace::Medium, 16.0f},   {FontFace::SemiBold, 22.0f}, {FontFace::SemiBold, 24.0f},
};
constexpr float kDefaultFontSize = 13.0f;  // ImGui's built-in font
constexpr float kLogoBaseHeight = 24.06f;
constexpr float kIconLift = 0.32f;       // an icon's centre sits this share of the size above the ascent
constexpr float kNoAscentShare = 0.97f;  // the ascent assumed without font data
constexpr int kMaxFontName = 40;

// The font belongs to the atlas; clearing the atlas makes the pointer invalid, so this list is
// cleared along with it.
struct Baked {
    FontFace face;
    float size;
    ImFont* font;
};

struct FontState {
    FontSet set;
    // The atlas the baked fonts live in: another ImGui context (a test's, the message box's) has its
    // own atlas, and the handles below mean nothing there.
    const ImFontAtlas* atlas = nullptr;
    std::vector<Baked> baked;
    // Unscaled pixel size of every entry of the atlas's ConfigData, in order, for rebakes.
    std::vector<float> configBase;
    // The UI scale of the last successful build, compared with the current one to decide on a
    // rebuild.
    float bakedScale = 1.0f;
    bool loaded = false;
    const char* label = "";
    // Rises with each atlas rebuild, so a holder of measured sizes can notice that they are out of
    // date.
    std::uint64_t generation = 0;
};
FontState g;  // GUI thread only

struct LogoTexture {
    std::uint64_t id = 0;
    int width = 0;
    int height = 0;
};
// An id of 0 means that no logo is set, and then the logo functions draw nothing.
LogoTexture g_logo;

float scaledSize(float size) { return size * uiScale(); }

// Must run before Build. The flags belong to one builder, so they are reset when switching to stb.
void setBuilder(ImFontAtlas* atlas, bool freetype) {
    if (freetype) {
        atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
        atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    } else {
        atlas->FontBuilderIO = ImFontAtlasGetBuilderForStbTruetype();
        atlas->FontBuilderFlags = 0;
    }
}

// Adds two atlas entries for each font, text and then icons, and records the base size for each.
// configBase must keep the same order as ConfigData, since a rescale matches them by position.
ImFont* addEmbeddedFont(ImFontAtlas* atlas, std::vector<float>& configBase, float size, float scale,
                        const EmbeddedFile& file, const char* displayName) {
    ImFontConfig cfg;
    // For size 14 this gives "Inter Medium 14", the name by which bakedInCurrentAtlas recognises
    // the atlas; changing the format or the first bake breaks that test.
    std::snprintf(cfg.Name, std::min<size_t>(sizeof(cfg.Name), kMaxFontName), "%s %.0f", displayName, size);
    // The bytes are embedded in the program, so the atlas must not free them.
    cfg.FontDataOwnedByAtlas = false;
    cfg.PixelSnapH = false;
    cfg.OversampleH = 2;
    ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data),
                                               static_cast<int>(file.size), size * scale, &cfg, kTextRanges);
    if (font == nullptr) return nullptr;
    configBase.push_back(size);

    const EmbeddedFile icons = iconFont();
    ImFontConfig merge;
    // Merging adds the glyphs to the font added just before, so this must directly follow the text
    // font. Text and icons can then be drawn with one ImFont.
    merge.MergeMode = true;
    merge.PixelSnapH = true;
    merge.FontDataOwnedByAtlas = false;
    std::snprintf(merge.Name, sizeof(merge.Name), "lucide %.0f", size);
    atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(icons.data), static_cast<int>(icons.size),
                                size * scale, &merge, kIconRanges);
    configBase.push_back(size);
    return font;
}

// Whether the rasteriser can read this face at all, tried in a scratch atlas so that one bad face
// does not take the others with it.
bool faceLoads(const EmbeddedFile& file, bool freetype) {
    ImFontAtlas scratch;
    setBuilder(&scratch, freetype);
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    // Just "A" and "Ж": enough to try Latin and Cyrillic without rasterising the whole face.
    static const ImWchar probe[] = {0x0041, 0x0041, 0x0416, 0x0416, 0};
    if (scratch.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data), static_cast<int>(file.size), 8.0f,
                                     &cfg, probe) == nullptr)
        return false;
    // Adding a font only registers its data; the face is parsed in Build, so that result is the
    // real answer.
    return scratch.Build();
}

// Fills the atlas with the built-in font and every baked (face, size); true when it built.
bool populate(ImFontAtlas* atlas, bool freetype, float scale, bool withSemiBold) {
    // Destroys all earlier fonts, so pointers from a former load must not be used again.
    atlas->Clear();
    setBuilder(atlas, freetype);
    g.baked.clear();
    g.configBase.clear();
    ImFontConfig def;
    def.SizePixels = kDefaultFontSize;
    // The built-in font is entry 0 and keeps its fixed size. All six bakes make 1 + 6 * 2 = 13
    // entries; without SemiBold there are 1 + 3 * 2 = 7.
    atlas->AddFontDefault(&def);
    g.configBase.push_back(kDefaultFontSize);
    for (const BakeSpec& b : kBakes) {
        const bool semi = b.face == FontFace::SemiBold;
        if (semi && !withSemiBold) continue;
        const EmbeddedFile file = semi ? interSemiBoldFont() : interMediumFont();
        ImFont* font = addEmbeddedFont(atlas, g.configBase, b.size, scale, file,
                                       semi ? "Inter SemiBold" : "Inter Medium");
        // On this early exit g.atlas is still null from loadFonts, so the half-filled list is not
        // used.
        if (font == nullptr) return false;
        g.baked.push_back({b.face, b.size, font});
    }
    if (!atlas->Build()) return false;
    // Set only after a successful build, as this is what makes the baked fonts available to
    // lookups.
    g.atlas = atlas;
    g.bakedScale = scale;
    ++g.generation;
    return true;
}

bool bakedInCurrentAtlas() {
    // Without a context GetIO cannot be called, so this test comes first.
    if (g.atlas == nullptr || ImGui::GetCurrentContext() == nullptr) return false;
    const ImFontAtlas* a = ImGui::GetIO().Fonts;
    // The address alone could be a new atlas in the old one's memory: ours also holds our configs.
    return a == g.atlas && a->ConfigData.Size == static_cast<int>(g.configBase.size()) && a->ConfigData.Size > 1 &&
           std::strcmp(a->ConfigData[1].Name, "Inter Medium 14") == 0;
}

// Picks the nearest unscaled size of the face: Medium 18 gives the 16 bake. On a tie the earlier
// entry in kBakes stays, so Medium 20 gives 24, not 16. Null when the current atlas is not ours.
ImFont* findBaked(FontFace face, float size) {
    if (!bakedInCurrentAtlas()) return nullptr;
    const Baked* best = nullptr;
    for (const Baked& b : g.baked) {
        if (b.face != face) continue;
        if (best == nullptr || std::fabs(b.size - size) < std::fabs(best->size - size)) best = &b;
    }
    return best ? best->font : nullptr;
}

// A font that is not one of the baked ones counts as Medium.
FontFace faceOf(const ImFont* font) {
    if (!bakedInCurrentAtlas()) return FontFace::Medium;
    for (const Baked& b : g.baked)
        if (b.font == font) return b.face;
    return FontFace::Medium;
}

ImFont* regularFor(float size) {
    ImFont* f = findBaked(FontFace::Medium, size);
    return f ? f : ImGui::GetFont();
}

// Falls back in steps: SemiBold, then Medium, then ImGui's current font.
ImFont* boldFor(float size) {
    ImFont* f = findBaked(FontFace::SemiBold, size);
    return f ? f : regularFor(size);
}

ImVec2 measureWith(ImFont* font, std::string_view text, float size, float wrapWidth) {
    if (font == nullptr) return ImVec2(0, 0);
    const char* begin = text.data();
    // The end is passed explicitly because a string_view need not end in a zero byte.
    return font->CalcTextSizeA(scaledSize(size), FLT_MAX, wrapWidth > 0.0f ? wrapWidth : 0.0f, begin,
                               begin + text.size());
}

void drawWith(ImFont* font, ImDrawList* list, float x, float y, ImU32 colour, std::string_view text, float size,
              float wrapWidth) {
    if (list == nullptr || text.empty()) return;
    const char* begin = text.data();
    // Whole-pixel positions keep the glyphs from being blurred across neighbouring pixels.
    list->AddText(font, scaledSize(size), ImVec2(std::floor(x), std::floor(y)), colour, begin, begin + text.size(),
                  wrapWidth > 0.0f ? wrapWidth : 0.0f);
}

std::string utf8Of(std::uint16_t cp) {
    // A 16-bit code point needs at most three bytes, so the terminating zero always fits; 0xE064
    // becomes EE 81 A4.
    char buf[5] = {};
    ImTextCharToUtf8(buf, cp);
    return buf;
}

}  // namespace

bool loadFonts(FontSet& set) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Until populate succeeds, lookups find nothing and text uses ImGui's own font.
    g.atlas = nullptr;
    const float scale = uiScale();
    const bool stbAsked = envFlagNotZero(std::getenv("TARVEL_FONT_STB"));
    bool freetype = !stbAsked;
    g.label = stbAsked ? "stb_truetype (TARVEL_FONT_STB)" : "FreeType light hinting";

    // Tried in a scratch atlas first, so the rasteriser is settled before the real atlas is
    // filled.
    bool mediumOk = faceLoads(interMediumFont(), freetype);
    if (freetype && !mediumOk) {
        std::fprintf(stderr, "[ui] FreeType failed to load Inter — falling back to stb_truetype\n");
        freetype = false;
        g.label = "stb_truetype (fallback)";
        mediumOk = faceLoads(interMediumFont(), freetype);
    }
    // SemiBold is optional: if it alone fails, Medium stands in for it.
    const bool semiOk = mediumOk && faceLoads(interSemiBoldFont(), freetype);
    if (!mediumOk || !populate(atlas, freetype, scale, semiOk)) {
        std::fprintf(stderr, "[ui] embedded Inter failed to load — built-in font only\n");
        // Starts again with the built-in font alone, so the interface can still draw text after a
        // failure.
        atlas->Clear();
        setBuilder(atlas, false);
        g.baked.clear();
        g.configBase.clear();
        atlas->AddFontDefault();
        atlas->Build();
        ++g.generation;
        // Emptied because the clearing above destroyed the fonts it may have pointed to. The
        // caller gets the empty set too.
        g.set = FontSet{};
        set = g.set;
        g.loaded = false;
        return false;
    }

    g.set.regular = findBaked(FontFace::Medium, 14.0f);
    g.set.large = findBaked(FontFace::Medium, 24.0f);
    g.set.semibold = semiOk ? findBaked(FontFace::SemiBold, 14.0f) : g.set.regular;
    std::fprintf(stderr, "[ui] fonts: Inter Medium + SemiBold, %s\n", g.label);
    // Makes ImGui's own widgets use Inter where no font is pushed.
    ImGui::GetIO().FontDefault = g.set.regular;
    g.loaded = true;
    set = g.set;
    return true;
}

FontSet& fontSet() { return g.set; }

const char* fontRasteriserLabel() { return g.label; }

// Unlike regularFor, this returns null rather than ImGui's current font when nothing is baked, so
// callers must check.
ImFont* fontFor(FontFace face, float size) {
    ImFont* f = findBaked(face, size);
    if (f == nullptr && face == FontFace::SemiBold) f = findBaked(FontFace::Medium, size);
    return f;
}

bool fontsNeedRebuild() {
    // Stays false after a failed load, so the built-in font is not rebuilt for a new scale. The
    // small tolerance ignores float noise.
    return g.loaded && bakedInCurrentAtlas() && std::fabs(g.bakedScale - uiScale()) >= 0.001f;
}

bool syncFontsToUiScale(IRenderer* renderer) {
    if (!fontsNeedRebuild()) return false;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Inside a frame the atlas is locked (its glyphs are in use): the rebuild waits for a call between
    // frames, and fontsNeedRebuild stays true until then.
    if (atlas->Locked) return false;
    const float scale = uiScale();
    // The fonts keep their ImFont objects (the FontSet's pointers stay valid); only the sizes change.
    const int n = std::min<int>(atlas->ConfigData.Size, static_cast<int>(g.configBase.size()));
    for (int i = 0; i < n; ++i) {
        const float base = g.configBase[static_cast<size_t>(i)];
        // Computed from the base size each time, so repeated changes do not add up rounding
        // errors: 14 at scale 1.5 is 21, whatever the scale was before.
        atlas->ConfigData[i].SizePixels = i == 0 ? base : base * scale;
    }
    // Drops only the old pixels; fonts and their configs remain for the rebuild.
    atlas->ClearTexData();
    if (!atlas->Build()) {
        std::fprintf(stderr, "[ui] font atlas rebuild at scale %.2f failed\n", scale);
        // bakedScale keeps its old value here, so the next call tries again.
        return false;
    }
    g.bakedScale = scale;
    ++g.generation;
    // The rebuild moves glyphs within the texture, so the old one would show wrong pieces. With a
    // null renderer the upload is left to the caller.
    if (renderer != nullptr) renderer->recreateFontTexture();
    return true;
}

std::uint64_t fontAtlasGeneration() { return g.generation; }

// The given font only decides the face; the size picks the bake, whose own size is then used, so
// asking for Medium 18 pushes the 16 bake. Each push needs one popUiFont.
void pushUiFont(float size, ImFont* font) {
    const FontFace face = (font != nullptr && font != g.set.regular) ? faceOf(font) : FontFace::Medium;
    ImFont* baked = fontFor(face, size);
    ImGui::PushFont(baked != nullptr ? baked : font);
}

void popUiFont() { ImGui::PopFont(); }

ImVec2 measureText(std::string_view text, float size, float wrapWidth) {
    return measureWith(regularFor(size), text, size, wrapWidth);
}

void drawText(ImDrawList* list, float x, float y, ImU32 colour, std::string_view text, float size, float wrapWidth) {
    drawWith(regularFor(size), list, x, y, colour, text, size, wrapWidth);
}

ImVec2 measureTextBold(std::string_view text, float size) { return measureWith(boldFor(size), text, size, 0.0f); }

void drawTextBold(ImDrawList* list, float x, float y, ImU32 colour, std::string_view text, float size) {
    drawWith(boldFor(size), list, x, y, colour, text, size, 0.0f);
}

// Gives the centre height at which an icon lines up with text drawn at the same y. Without font
// data, y = 10 and size 14 at scale 1 give 10 + 13.58 - 4.48 = 19.1.
float textIconCenterY(float y, float size) {
    const float scaled = scaledSize(size);
    const ImFont* font = findBaked(FontFace::Medium, size);
    if (font == nullptr && ImGui::GetCurrentContext() != nullptr) font = ImGui::GetFont();
    const float ascent = (font != nullptr && font->FontSize > 0.0f) ? font->Ascent * scaled / font->FontSize
                                                                    : kNoAscentShare * scaled;
    // Rounded down the same way as in drawWith, so icon and text share one baseline.
    return std::floor(y) + ascent - kIconLift * scaled;
}

std::string ellipsize(const std::string& text, float maxWidth, float size) {
    ImFont* font = regularFor(size);
    auto width = [&](std::string_view s) { return measureWith(font, s, size, 0.0f).x; };
    if (width(text) <= maxWidth) return text;
    static const std::string kEllipsis = "\xE2\x80\xA6";  // …
    const float ellipsisWidth = width(kEllipsis);
    std::string copy = text;
    // When not even one character fits, the loop empties the copy and the ellipsis alone is
    // returned, even if it is wider than maxWidth.
    while (!copy.empty() && width(copy) + ellipsisWidth > maxWidth) {
        // Drop the last UTF-8 character: continuation bytes first, then its lead byte.
        size_t cut = copy.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(copy[cut]) & 0xC0) == 0x80) --cut;
        // Removes the whole character: for "Код" both bytes of "д" go, never half of it.
        copy.erase(cut);
    }
    return copy + kEllipsis;
}

void drawHairline(ImDrawList* list, float x, float y, float length, ImU32 colour) {
    if (list == nullptr) return;
    // The half pixel puts the line on the centre of a pixel row, so it stays one sharp row. The
    // thickness does not follow the UI scale, but the length does.
    const float yy = std::floor(y) + 0.5f;
    list->AddLine(ImVec2(x, yy), ImVec2(x + length * uiScale(), yy), colour, 1.0f);
}

void drawIcon(ImDrawList* list, float cx, float cy, std::uint16_t codepoint, ImU32 colour, float size) {
    if (list == nullptr) return;
    ImFont* font = regularFor(size);
    if (font == nullptr || font->FontSize <= 0.0f) return;
    // The lookup without fallback gives null for an absent icon, so no replacement character
    // appears in its place.
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(codepoint));
    if (glyph == nullptr) return;
    const float scaled = scaledSize(size);
    // Glyph metrics are in pixels of the baked size; this converts them to the size drawn.
    const float k = scaled / font->FontSize;
    const float advance = glyph->AdvanceX * k;
    const float top = glyph->Y0 * k;
    const float bottom = glyph->Y1 * k;
    const float x = std::floor(cx - advance / 2.0f + 0.5f);
    // Centres the glyph's visible box, not its line, then rounds to a whole pixel: a box from 2 to
    // 14 around cy = 40 gives floor(32.5) = 32.
    const float y = std::floor(cy - (top + bottom) / 2.0f + 0.5f);
    const std::string text = utf8Of(codepoint);
    list->AddText(font, scaled, ImVec2(x, y), colour, text.c_str(), text.c_str() + text.size());
}

const unsigned char* logoPngData() { return logoPng().data; }
std::size_t logoPngSize() { return logoPng().size; }

// Stores only the handle and size; the texture must stay alive as long as the logo is drawn.
void setLogoTexture(std::uint64_t id, int width, int height) { g_logo = {id, width, height}; }

// Height is fixed and width follows the picture's proportions: a 480 by 120 logo at scale 1 and
// factor 1 is 96.24 by 24.06. A zero size means no usable texture.
ImVec2 logoSize(float heightFactor) {
    if (g_logo.id == 0 || g_logo.width <= 0 || g_logo.height <= 0) return ImVec2(0, 0);
    const float h = uiScale() * kLogoBaseHeight * heightFactor;
    return ImVec2(h * static_cast<float>(g_logo.width) / static_cast<float>(g_logo.height), h);
}

void drawLogo(ImDrawList* list, float x, float y) {
    const ImVec2 size = logoSize(1.0f);
    if (list == nullptr || size.x <= 0.0f) return;
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(g_logo.id)), ImVec2(x, y),
                   ImVec2(x + size.x, y + size.y), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
}

void drawLogoTinted(ImDrawList* list, float x, float y, float alpha, float heightFactor) {
    if (list == nullptr || alpha <= 0.0f) return;
    const ImVec2 size = logoSize(heightFactor);
    if (size.x <= 0.0f) return;
    // The white tint leaves the colours alone and multiplies the opacity; 0.5 becomes 128.
    const int a = static_cast<int>(std::lround(std::clamp(alpha, 0.0f, 1.0f) * 255.0f));
    list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(g_logo.id)), ImVec2(x, y),
                   ImVec2(x + size.x, y + size.y), ImVec2(0, 0), ImVec2(1, 1), IM_COL32(255, 255, 255, a));
}

}  // namespace tarvel::gui
