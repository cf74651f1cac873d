// The widget kit on a headless ImGui context: a fixed frame time, injected mouse and wheel, and
// assertions on the widgets' state and on the draw lists they emit.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <vector>

#include "gui/fonts.h"
#include "gui/widgets.h"
#include "headless_imgui.h"

namespace {

using tarvel::gui::testing::HeadlessImGui;
namespace gui = tarvel::gui;

const ImU32 kHoverGrey = IM_COL32(66, 66, 66, 255);
const ImU32 kAccent = IM_COL32(255, 113, 0, 255);

// Vertices of the current frame's draw data with exactly this colour.
std::vector<ImVec2> verticesOf(ImU32 colour) {
    std::vector<ImVec2> out;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col == colour) out.push_back(v.pos);
        }
    }
    return out;
}

int vertexCount() {
    int n = 0;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) n += data->CmdLists[l]->VtxBuffer.Size;
    return n;
}

bool anyVertexWithRgb(int r, int g, int b) {
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data != nullptr && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if ((v.col & 0x00FFFFFF) == (IM_COL32(r, g, b, 0) & 0x00FFFFFF) && (v.col >> 24) > 200) return true;
        }
    }
    return false;
}

class Widgets : public ::testing::Test {
protected:
    HeadlessImGui imgui;
    void SetUp() override { ASSERT_TRUE(imgui.fontsLoaded()); }

    void moveTo(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
    void press(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    // Press and release at the point over three frames; returns whether body reported a click.
    template <typename Body>
    bool clickAt(float x, float y, Body&& body) {
        bool clicked = false;
        moveTo(x, y);
        imgui.frame([&] { clicked |= body(); });
        press(true);
        imgui.frame([&] { clicked |= body(); });
        press(false);
        imgui.frame([&] { clicked |= body(); });
        return clicked;
    }
};

TEST_F(Widgets, ButtonUnderTheMouseShowsNoHoverFadeInOnItsFirstFrame) {
    moveTo(120, 120);
    imgui.frame([] { gui::actionButton("##a", 100, 100, 200, "Начать запись", 0xE076, IM_COL32_WHITE); });
    imgui.frame([] { gui::actionButton("##a", 100, 100, 200, "Начать запись", 0xE076, IM_COL32_WHITE); });
    // Hovered at once: the full hover grey, not a fade from the rest grey.
    EXPECT_FALSE(verticesOf(kHoverGrey).empty());
}

TEST_F(Widgets, FirstAnimationFrameWritesOnlyItsOwnSlot) {
    // A key's first sight inserts into the window's storage, one sorted vector that shifts and grows as
    // keys arrive: the animated value must end up in its own slot, leave every other key alone and be
    // continued from on the next call.
    imgui.frame([] {
        ImGuiStorage* storage = ImGui::GetStateStorage();
        std::vector<ImGuiID> sentinels;
        for (int i = 0; i < 40; ++i) {
            sentinels.push_back(ImHashStr("sentinel", 0, static_cast<ImGuiID>(i)));
            storage->SetFloat(sentinels.back(), 7.0f);
        }
        const char* names[] = {"hover", "press", "on", "pos", "copied"};
        const float k = 1.0f - std::exp(-18.0f / 60.0f);
        int misplaced = 0;
        for (int i = 0; i < 200; ++i) {
            ImGui::PushID(i);
            const ImGuiID key = gui::animKey(ImGui::GetID("##row"), names[i % 5]);
            ImGui::PopID();
            const float first = gui::animateTowardsFrom(key, 1.0f, 18.0f, 0.0f);
            const float stored = storage->GetFloat(key, -1.0f);
            const float second = gui::animateTowardsFrom(key, 1.0f, 18.0f, 0.0f);
            if (std::fabs(first - k) > 1e-5f || stored != first || std::fabs(second - (first + (1 - first) * k)) > 1e-5f)
                ++misplaced;
        }
        EXPECT_EQ(misplaced, 0);
        for (const ImGuiID id : sentinels) EXPECT_EQ(storage->GetFloat(id, -1.0f), 7.0f);
    });
}

TEST_F(Widgets, ActionButtonClicksOnRelease) {
    EXPECT_TRUE(clickAt(150, 120, [] { return gui::actionButton("##a", 100, 100, 200, "Фото", 0xE064, IM_COL32_WHITE); }));
    EXPECT_FALSE(clickAt(50, 50, [] { return gui::actionButton("##a", 100, 100, 200, "Фото", 0xE064, IM_COL32_WHITE); }));
}

TEST_F(Widgets, ToggleSwitchFlipsItsValue) {
    bool on = false;
    EXPECT_TRUE(clickAt(110, 110, [&] { return gui::toggleSwitch("##t", 100, 100, &on); }));
    EXPECT_TRUE(on);
    EXPECT_TRUE(clickAt(110, 110, [&] { return gui::toggleSwitch("##t", 100, 100, &on); }));
    EXPECT_FALSE(on);
}

TEST_F(Widgets, SegmentedControlChangesOnceAndTheUnderlineSlides) {
    const char* labels[] = {"Снизу", "Сверху"};
    int selected = 0;
    auto draw = [&] { return gui::segmentedControl("##wheel", 100, 100, 242, labels, 2, &selected); };
    EXPECT_FALSE(clickAt(130, 115, draw));  // the selected segment
    EXPECT_EQ(selected, 0);
    EXPECT_TRUE(clickAt(300, 115, draw));
    EXPECT_EQ(selected, 1);
    // Within 0.3 s the orange underline stands under the second segment.
    moveTo(-100, -100);
    for (int i = 0; i < 18; ++i) imgui.frame([&] { draw(); });
    const float segW = (242.0f - 2.0f) / 2.0f;
    float minX = 1e9f;
    for (const ImVec2& p : verticesOf(kAccent)) minX = std::min(minX, p.x);
    EXPECT_NEAR(minX, 100 + segW + 2, 1.0f);
}

TEST_F(Widgets, SliderClickAnimatesDragFollowsWheelClamps) {
    float value = 0.0f;
    float pos = -1.0f;
    const gui::SliderStyle style;
    auto draw = [&] {
        const bool changed = gui::slider("##s", 100, 100, 242, &value, style);
        pos = ImGui::GetStateStorage()->GetFloat(gui::animKey(ImGui::GetItemID(), "pos"), -1.0f);
        return changed;
    };
    const float x0 = 111, x1 = 100 + 242 - 11;
    moveTo(-100, -100);
    imgui.frame(draw);
    // A click on the track: the value jumps, the thumb glides there.
    moveTo(x0 + 0.5f * (x1 - x0), 120);
    imgui.frame(draw);
    press(true);
    imgui.frame(draw);
    EXPECT_NEAR(value, 0.5f, 0.01f);
    EXPECT_LT(pos, 0.45f);
    // Dragging past 2 pixels: the thumb follows the mouse exactly.
    moveTo(x0 + 0.8f * (x1 - x0), 120);
    imgui.frame(draw);
    EXPECT_NEAR(value, 0.8f, 0.01f);
    EXPECT_FLOAT_EQ(pos, value);
    press(false);
    imgui.frame(draw);
    // A wheel step over the slider at 0.99 ends at 1, not above.
    value = 0.99f;
    ImGui::GetIO().MouseWheel = 1.0f;
    imgui.frame(draw);
    ImGui::GetIO().MouseWheel = 0.0f;
    EXPECT_FLOAT_EQ(value, 1.0f);
}

// A scrolling panel with two sliders, the first disabled, among rows taller than the panel; every
// frame reports the panel's scroll and leaves the sliders' values in place.
struct ScrollingPanel {
    float enabled = 0.5f;
    float disabled = 0.5f;
    float scrollY = 0.0f;
    void operator()() {
        ImGui::SetCursorScreenPos(ImVec2(0, 0));
        ImGui::BeginChild("##panel", ImVec2(400, 300));
        const ImVec2 o = ImGui::GetCursorScreenPos();
        const gui::SliderStyle style;
        ImGui::BeginDisabled(true);
        gui::slider("##off", o.x + 100, o.y + 100, 242, &disabled, style);
        ImGui::EndDisabled();
        gui::slider("##on", o.x + 100, o.y + 200, 242, &enabled, style);
        ImGui::SetCursorScreenPos(o);
        ImGui::Dummy(ImVec2(400, 2000));
        scrollY = ImGui::GetScrollY();
        ImGui::EndChild();
    }
};

TEST_F(Widgets, InAScrollingPanelTheWheelScrollsUntilASliderIsClicked) {
    ScrollingPanel panel;
    auto frame = [&] { imgui.frame([&] { panel(); }); };
    auto wheel = [&](float steps) {
        ImGui::GetIO().MouseWheel = steps;
        frame();
        ImGui::GetIO().MouseWheel = 0.0f;
        frame();
    };
    // The wheel over either slider scrolls the panel and moves no value.
    for (const float y : {120.0f, 220.0f}) {
        moveTo(200, y);
        frame();
        frame();
        const float before = panel.scrollY;
        wheel(-1.0f);
        EXPECT_GT(panel.scrollY, before) << "the wheel over the slider at " << y << " did not scroll the panel";
        EXPECT_FLOAT_EQ(panel.enabled, 0.5f);
        EXPECT_FLOAT_EQ(panel.disabled, 0.5f);
        wheel(1.0f);
        ASSERT_FLOAT_EQ(panel.scrollY, 0.0f);
    }
    // A click on the slider (at its thumb, so the value stays): now the wheel over it moves it, and
    // the panel stays.
    const float thumbX = 100 + 11 + 0.5f * (242 - 22);
    moveTo(thumbX, 220);
    frame();
    press(true);
    frame();
    press(false);
    frame();
    ASSERT_NEAR(panel.enabled, 0.5f, 0.001f);
    wheel(1.0f);
    EXPECT_NEAR(panel.enabled, 0.52f, 0.001f);
    EXPECT_FLOAT_EQ(panel.scrollY, 0.0f);
    // Once the pointer has left it, the wheel over it scrolls the panel again.
    moveTo(thumbX, 20);
    frame();
    moveTo(thumbX, 220);
    frame();
    frame();
    wheel(-1.0f);
    EXPECT_NEAR(panel.enabled, 0.52f, 0.001f);
    EXPECT_GT(panel.scrollY, 0.0f);
}

// While a slider is held, the wheel moves nothing: neither the panel under the drag nor the value,
// which follows the mouse alone; in a panel that scrolls and in one that does not.
TEST_F(Widgets, TheWheelTurnedWhileASliderIsHeldMovesNothing) {
    for (const bool scrolls : {true, false}) {
        SCOPED_TRACE(scrolls ? "scrolling panel" : "fixed panel");
        float value = 0.5f, scrollY = 0.0f;
        const std::string name = scrolls ? "##held_scrolling" : "##held_fixed";
        auto frame = [&] {
            imgui.frame([&] {
                ImGui::SetCursorScreenPos(ImVec2(0, 0));
                ImGui::BeginChild(name.c_str(), ImVec2(400, 300), false,
                                  scrolls ? ImGuiWindowFlags_None : ImGuiWindowFlags_NoScrollWithMouse);
                const ImVec2 o = ImGui::GetCursorScreenPos();
                gui::slider("##held", o.x + 100, o.y + 100, 242, &value, gui::SliderStyle{});
                ImGui::SetCursorScreenPos(o);
                ImGui::Dummy(ImVec2(400, 2000));
                scrollY = ImGui::GetScrollY();
                ImGui::EndChild();
            });
        };
        const float thumbX = 100 + 11 + 0.5f * (242 - 22);
        moveTo(thumbX, 120);
        frame();
        frame();
        press(true);
        frame();
        ASSERT_NEAR(value, 0.5f, 0.001f);
        for (const float steps : {-1.0f, -3.0f, 2.0f}) {
            ImGui::GetIO().MouseWheel = steps;
            frame();
            ImGui::GetIO().MouseWheel = 0.0f;
            frame();
            EXPECT_NEAR(value, 0.5f, 0.001f) << steps;
            EXPECT_FLOAT_EQ(scrollY, 0.0f) << steps;
        }
        press(false);
        frame();
        moveTo(-100, -100);
        frame();
    }
}

TEST_F(Widgets, WhereTheWindowDoesNotScrollAHoveredSliderTakesTheWheel) {
    float value = 0.5f;
    auto frame = [&] {
        imgui.frame([&] {
            ImGui::SetCursorScreenPos(ImVec2(0, 0));
            ImGui::BeginChild("##fixed", ImVec2(400, 300), false, ImGuiWindowFlags_NoScrollWithMouse);
            gui::slider("##zoom", 100, 100, 242, &value, gui::SliderStyle{});
            ImGui::EndChild();
        });
    };
    moveTo(150, 120);
    frame();
    frame();
    ImGui::GetIO().MouseWheel = 1.0f;
    frame();
    ImGui::GetIO().MouseWheel = 0.0f;
    EXPECT_NEAR(value, 0.52f, 0.001f);
}

TEST_F(Widgets, CopyButtonShowsTheGreenCheckWhileCopied) {
    gui::IconButtonStyle style;
    bool copied = true;
    auto draw = [&] { return gui::copyButton("##copy", 100, 100, copied, "Скопировать код", style); };
    moveTo(-100, -100);
    for (int i = 0; i < 20; ++i) imgui.frame(draw);
    EXPECT_TRUE(anyVertexWithRgb(0, 205, 56));
    copied = false;
    for (int i = 0; i < 30; ++i) imgui.frame(draw);
    EXPECT_FALSE(anyVertexWithRgb(0, 205, 56));
}

TEST_F(Widgets, SelectionListPicksARowAndAnEmptyListPicksNothing) {
    std::vector<std::string> none;
    int picked = 7;
    moveTo(-100, -100);
    imgui.frame([&] {
        ImGui::OpenPopup("##empty");
        picked = gui::selectionList("##empty", 100, 100, 242, none, 0);
    });
    EXPECT_EQ(picked, -1);

    const std::vector<std::string> cams = {"USB 2.0 Camera", "Integrated Camera", "Камера %s %d"};
    bool opened = false;
    int result = -1;
    auto draw = [&] {
        if (!opened) {
            ImGui::OpenPopup("##cam_popup");
            opened = true;
        }
        const int r = gui::selectionList("##cam_popup", 100, 200, 242, cams, 0);
        if (r >= 0) result = r;
        return r >= 0;
    };
    for (int i = 0; i < 3; ++i) imgui.frame(draw);
    // Rows are 40 px high from 2 px below the popover's top.
    EXPECT_TRUE(clickAt(150, 200 + 2 + 40 + 20, draw));
    EXPECT_EQ(result, 1);
}

TEST_F(Widgets, HelpLabelWithoutHelpSubmitsNoButton) {
    float width = 0;
    ImGuiID item = 1;
    imgui.frame([&] {
        ImGui::Dummy(ImVec2(1, 1));
        width = gui::labelWithHelp("##l", 100, 100, "Яркость", nullptr, IM_COL32_WHITE);
        item = ImGui::GetItemID();
    });
    EXPECT_NEAR(width, gui::measureText("Яркость", 14).x, 0.01f);
    EXPECT_EQ(item, 0u);
    imgui.frame([&] {
        width = gui::labelWithHelp("##l", 100, 100, "Яркость", "Темнее — меньше бликов", IM_COL32_WHITE);
        item = ImGui::GetItemID();
    });
    EXPECT_NEAR(width, gui::measureText("Яркость", 14).x + 18.0f, 0.01f);
    EXPECT_NE(item, 0u);
}

TEST_F(Widgets, WrapLinesKeepsParagraphsAndWholeCharacters) {
    std::vector<std::string> lines;
    imgui.frame([&] { lines = gui::wrapLines("Первая строка\n\nтретья", 1000, 14); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Первая строка");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "третья");
    const std::string text = "Зелёная рамка — там программа ищет код. Рамка меньше — не мешают соседние клейма.";
    imgui.frame([&] { lines = gui::wrapLines(text, 120, 14); });
    ASSERT_GT(lines.size(), 3u);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(gui::measureText(line, 14).x, 121.0f) << line;
        // Never cut inside a two-byte Cyrillic letter.
        ASSERT_FALSE(line.empty());
        EXPECT_NE(static_cast<unsigned char>(line[0]) & 0xC0, 0x80u) << line;
        if (!joined.empty()) joined += ' ';
        joined += line;
    }
    EXPECT_EQ(joined, text);
    // A word longer than the width still advances one character at a time.
    imgui.frame([&] { lines = gui::wrapLines("ЩЩЩЩЩЩЩЩ", 1, 14); });
    EXPECT_EQ(lines.size(), 8u);
}

TEST_F(Widgets, TooltipTextIsNeverAFormatString) {
    // Both texts have the same number of visible glyphs; a format string would have expanded "%s".
    moveTo(-100, -100);
    auto count = [&](const char* text) {
        imgui.frame([&] { gui::tooltip(text, 260); });
        imgui.frame([&] { gui::tooltip(text, 260); });
        return vertexCount();
    };
    EXPECT_EQ(count("100% %s %d %n"), count("1000 ab cd ef"));
}

TEST_F(Widgets, DashedShadowAndDotDrawIntoTheList) {
    imgui.frame([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        const int clips = list->_ClipRectStack.Size;
        const ImDrawListFlags flags = list->Flags;
        gui::drawSoftShadow(list, ImVec2(100, 100), ImVec2(300, 200), 2, 1);
        EXPECT_GT(list->VtxBuffer.Size, before);
        EXPECT_EQ(list->_ClipRectStack.Size, clips);  // the full-screen clip was popped again
        EXPECT_EQ(list->Flags, flags);                // anti-aliasing restored
        gui::drawDot(list, 50, 50, IM_COL32(255, 0, 0, 255), 8);
    });
    EXPECT_FALSE(verticesOf(IM_COL32(255, 0, 0, 255)).empty());
}

}  // namespace
