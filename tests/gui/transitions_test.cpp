/*
 * Checks how interface elements fade in and out, from the timing curves to the vertices that end
 * up in ImGui's draw lists. Transition turns times into alpha and vertical shift, and
 * fadeShiftVertices() applies such values to vertices already in a list. FadeScope does this for
 * what is drawn during its lifetime and also stores that geometry in the transition's snapshot.
 * Once the element is hidden, the snapshot is replayed as a fading ghost. Most timing checks pass
 * explicit times; the last test uses ImGui's clock.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/fonts.h"
#include "gui/theme.h"
#include "gui/transitions.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

using testing::HeadlessImGui;

TEST(Transition, AppearAndHideCurves) {
    Transition t;
    t.setVisible(true, 0.0);
    EXPECT_FLOAT_EQ(t.alpha(-0.01), 0.0f);
    // Appearing takes 0.16 s along 1 - (1 - p)^3. At 0.08 s p is 0.5, which gives 0.875, and the
    // remaining 0.125 of the 8 px rise is the 1 px expected below.
    EXPECT_NEAR(t.alpha(0.08), 0.875f, 1e-6);
    EXPECT_FLOAT_EQ(t.alpha(0.16), 1.0f);
    EXPECT_FLOAT_EQ(t.alpha(5.0), 1.0f);
    EXPECT_FLOAT_EQ(t.appearParams(0.0).dy, 8.0f);  // rises from 8 px below
    EXPECT_FLOAT_EQ(t.appearParams(0.08).dy, 1.0f);
    EXPECT_FLOAT_EQ(t.appearParams(0.2).dy, 0.0f);

    t.setVisible(false, 0.08);
    EXPECT_NEAR(t.alphaAtHide, 0.875f, 1e-6);
    EXPECT_NEAR(t.alpha(0.08), 0.875f, 1e-6);
    // Hiding starts from the alpha reached so far, not from 1, so an element hidden halfway
    // through its appearance does not flash. Half of the 0.08 s fade leaves 0.5^3 = 0.125 of the
    // stored 0.875, about 0.109.
    EXPECT_NEAR(t.alpha(0.12), 0.875f * 0.125f, 1e-6);
    EXPECT_FLOAT_EQ(t.alpha(0.16), 0.0f);
    t.setVisible(false, 0.12);  // unchanged: the fade is not restarted
    EXPECT_DOUBLE_EQ(t.hiddenAt, 0.08);

    // Closing needs a snapshot and lasts 0.08 s.
    EXPECT_FALSE(t.isClosing(0.1));
    // Three blank vertices, one triangle, are enough here: isClosing() needs a non-empty snapshot
    // as well as a fade that is still running.
    t.snapshot.vertices.resize(3);
    EXPECT_TRUE(t.isClosing(0.1));
    EXPECT_FALSE(t.isClosing(0.16));
    // Unlike alpha(), which gives about 0.109 at this time, closingParams() starts from 1 and
    // leaves alphaAtHide out.
    const FadeParams mid = t.closingParams(0.12);
    EXPECT_NEAR(mid.alpha, 0.125f, 1e-6);
    EXPECT_FLOAT_EQ(mid.dy, 4.0f);  // 4 x 0.875 = 3.5, rounded
    EXPECT_FLOAT_EQ(t.closingParams(0.16).dy, 4.0f);  // sinks at most 4 px
    EXPECT_FLOAT_EQ(t.closingParams(0.0).alpha, 1.0f);
}

TEST(Transition, ImmediateAppearance) {
    Transition t;
    t.setVisible(true, 10.0);
    // Moving shownAt far into the past skips the fade. This has to follow setVisible(), which sets
    // shownAt to the current time.
    t.shownAt = -1e9;
    EXPECT_FLOAT_EQ(t.alpha(10.0), 1.0f);
}

TEST(FadeShift, AlphaAndShiftOnlyFromTheMark) {
    HeadlessImGui ui(1.0f / 60, false);
    ui.frame([] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(255, 255, 255, 255));
        // The vertex count before drawing marks where the element starts; vertices below this
        // index belong to earlier drawing and must keep their colour and position.
        const int mark = list->VtxBuffer.Size;
        list->AddRectFilled(ImVec2(20, 20), ImVec2(30, 30), IM_COL32(255, 0, 0, 255));
        const ImVec2 before = list->VtxBuffer[mark].pos;
        const ImVec4 clip = list->CmdBuffer.back().ClipRect;

        fadeShiftVertices(list, mark, FadeParams{1.0f, 0.0f, 0.0f}, true);  // untouched
        EXPECT_EQ(list->VtxBuffer[mark].pos.x, before.x);

        // Alpha becomes 255 x 0.5 = 127.5, rounded to 128. With the last argument false the
        // vertices move but the clip rectangle stays, despite the shift of 3 in x.
        EXPECT_EQ(fadeShiftVertices(list, mark, FadeParams{0.5f, 3.0f, 4.0f}, false), mark);
        EXPECT_EQ(list->VtxBuffer[mark].col >> IM_COL32_A_SHIFT, 128u);
        EXPECT_FLOAT_EQ(list->VtxBuffer[mark].pos.x, before.x + 3);
        EXPECT_FLOAT_EQ(list->VtxBuffer[mark].pos.y, before.y + 4);
        EXPECT_EQ(list->VtxBuffer[0].col >> IM_COL32_A_SHIFT, 255u);  // before the mark: unchanged
        EXPECT_EQ(list->CmdBuffer.back().ClipRect.x, clip.x);

        // With true the clip rectangle moves along with the vertices. It did not move in the call
        // before, so the expected offset is 2 and not 4 + 2.
        fadeShiftVertices(list, mark, FadeParams{1.0f, 0.0f, 2.0f}, true);
        EXPECT_FLOAT_EQ(list->CmdBuffer.back().ClipRect.y, clip.y + 2);
    });
}

TEST(GeometrySnapshot, CapturesOnlyTheElementAndReplaysFaded) {
    HeadlessImGui ui;
    ASSERT_TRUE(ui.fontsLoaded());
    Transition card;
    int captured = 0;
    ui.frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        list->AddRectFilled(ImVec2(0, 0), ImVec2(5, 5), IM_COL32_WHITE);  // not part of the card
        card.setVisible(true);
        card.snapshot.clear();
        FadeScope scope(card, list, FadeParams{});
        list->AddRectFilled(ImVec2(100, 100), ImVec2(200, 150), IM_COL32(56, 56, 56, 255));
        drawText(list, 110, 110, IM_COL32_WHITE, "Карточка", 14);
        // Finishing by hand fills the snapshot before the scope is destroyed, so its size can be
        // read inside this frame.
        scope.finishFadeShift();
        captured = static_cast<int>(card.snapshot.vertices.size());
    });
    // The snapshot holds plain triangles without indices. The rectangle alone gives two triangles,
    // 6 vertices, so a larger count shows that the text was captured too.
    ASSERT_GT(captured, 6);
    EXPECT_EQ(captured % 3, 0);
    for (const ImDrawVert& v : card.snapshot.vertices) EXPECT_GE(v.pos.x, 100.0f);  // the white square stayed out

    ui.frame([&] {
        card.setVisible(false);
        ASSERT_TRUE(card.isClosing());
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int before = fg->VtxBuffer.Size;
        card.snapshot.replay(fg, FadeParams{0.5f, 0.0f, 2.0f});
        ASSERT_EQ(fg->VtxBuffer.Size - before, captured);
        EXPECT_FLOAT_EQ(fg->VtxBuffer[before].pos.y, card.snapshot.vertices[0].pos.y + 2);
        EXPECT_EQ(fg->VtxBuffer[before].col >> IM_COL32_A_SHIFT, 128u);
        const int after = fg->VtxBuffer.Size;
        card.snapshot.replay(fg, FadeParams{0.0f, 0.0f, 0.0f});  // invisible: nothing
        EXPECT_EQ(fg->VtxBuffer.Size, after);
    });

    // A rebuilt atlas moves every glyph: the ghost is dropped instead of drawn garbled.
    applyUiScale(1.5f);
    ASSERT_TRUE(syncFontsToUiScale(nullptr));
    // The replay asks for full alpha, so the empty result comes from the changed atlas and not
    // from the fade.
    ui.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int before = fg->VtxBuffer.Size;
        card.snapshot.replay(fg, FadeParams{1.0f, 0.0f, 0.0f});
        EXPECT_EQ(fg->VtxBuffer.Size, before);
    });
    // The scale outlasts this test's context, so it goes back to 1 for the tests that follow; the
    // fonts are synced after it because they are built for the current scale.
    applyUiScale(1.0f);
    syncFontsToUiScale(nullptr);
}

TEST(GeometrySnapshot, LargeElementsReplayInChunks) {
    HeadlessImGui ui(1.0f / 60, false);
    // With 16-bit indices this flag lets ImGui continue a list past 65536 vertices by starting a
    // command with a vertex offset. ImGui reads it when a frame begins, so it is set beforehand.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    GeometrySnapshot snap;
    ui.frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int mark = list->VtxBuffer.Size;
        for (int i = 0; i < 9000; ++i)  // 36000 vertices, 54000 indices
            list->AddRectFilled(ImVec2(float(i % 100), float(i / 100)), ImVec2(float(i % 100) + 1, float(i / 100) + 1),
                                IM_COL32_WHITE);
        snap.capture(list, mark);
    });
    // Each rectangle's 4 shared corners become 6 separate triangle corners: 9000 x 6 = 54000.
    ASSERT_EQ(snap.vertices.size(), 54000u);
    ui.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        const int before = fg->VtxBuffer.Size;
        snap.replay(fg, FadeParams{});
        EXPECT_EQ(fg->VtxBuffer.Size - before, 54000);
    });
}

TEST(FadeScope, FinishesWhenLeftByAnException) {
    HeadlessImGui ui(1.0f / 60, false);
    Transition card;
    ui.frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        try {
            // Unwinding destroys the scope before the handler is entered, so both the fade and the
            // capture are complete when the checks after the try block run.
            FadeScope scope(card, list, FadeParams{0.5f, 0.0f, 0.0f});
            list->AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32_WHITE);
            throw std::runtime_error("drawing failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(card.snapshot.vertices.size(), 6u);
        EXPECT_EQ(list->VtxBuffer.back().col >> IM_COL32_A_SHIFT, 128u);
    });
}

}  // namespace
}  // namespace tarvel::gui

namespace tarvel::gui {
namespace {

// The screens' path: times from ImGui's own clock, advanced by a fixed frame time.
TEST(Transition, FollowsImGuisClock) {
    testing::HeadlessImGui ui(0.02f, false);
    Transition card;
    ui.frame([&] { card.setVisible(true); });
    const double shown = card.shownAt;
    for (int i = 0; i < 4; ++i) ui.frame([] {});  // 0.08 s later
    ui.frame([&] {
        // This is the fifth frame after the one that showed the card: 5 x 0.02 s = 0.10 s. Then p
        // = 0.625 and alpha is about 0.947, so the shift of 0.42 px rounds to 0.
        EXPECT_NEAR(ImGui::GetTime() - shown, 0.10, 1e-6);
        EXPECT_NEAR(card.alpha(), 1.0f - std::pow(1.0f - 0.10f / 0.16f, 3.0f), 1e-5);
        EXPECT_FLOAT_EQ(card.appearParams().dy, std::round((1.0f - card.alpha()) * 8.0f));
    });
    // Ten more frames and the checking one bring the clock to 0.32 s, well past the 0.16 s fade.
    for (int i = 0; i < 10; ++i) ui.frame([] {});
    ui.frame([&] { EXPECT_FLOAT_EQ(card.alpha(), 1.0f); });
}

}  // namespace
}  // namespace tarvel::gui
