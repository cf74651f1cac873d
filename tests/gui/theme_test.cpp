/*
 * Checks how the interface scale is computed and applied, which colours and sizes the theme puts
 * into the ImGui style, and how often the dark title bar request writes to stderr.
 * computeUiScale() is tested as a pure calculation, whereas applyUiScale() changes the current
 * ImGui style and the value that uiScale() returns. The scale test therefore begins and ends at 1.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/theme.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

TEST(UiScale, FromContentScaleAndPixelDensity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected value is the content scale divided by framebuffer/window, limited to 0.75 to 4:
    // a content scale of 2 with 2560 pixels for 1280 units gives 2 / 2 = 1. A window width of 0
    // leaves the content scale undivided. Zero, negative, NaN and infinite content scales give 1,
    // so infinity does not end at the upper limit as 1e30 does.
    const struct {
        float content;
        int window;
        int framebuffer;
        float expected;
    } cases[] = {
        {1.5f, 1280, 1280, 1.5f}, {1.5f, 0, 1280, 1.5f},  {0.5f, 1280, 1280, 0.75f}, {6.0f, 1280, 1280, 4.0f},
        {0.0f, 1280, 1280, 1.0f}, {-2.0f, 1280, 1280, 1.0f}, {nan, 1280, 1280, 1.0f},  {2.0f, 1280, 2560, 1.0f},
        {1.25f, 1280, 1280, 1.25f}, {1e30f, 1, 1000000, 4.0f}, {std::numeric_limits<float>::infinity(), 10, 10, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(computeUiScale({c.content, c.window, c.framebuffer}), c.expected)
            << c.content << " " << c.window << " " << c.framebuffer;
}

TEST(Theme, ColoursAndSizes) {
    testing::HeadlessImGui ui(1.0f / 60, false);
    const ImGuiStyle& st = ImGui::GetStyle();
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_WindowBg]), colours::windowBg);
    EXPECT_EQ(colours::windowBg, 0xFF2C2C2Cu);
    EXPECT_EQ(colours::surface, 0xFF383838u);
    EXPECT_EQ(colours::hover, 0xFF424242u);
    // ImGui's default packing puts alpha in the top byte, then blue, green and red, so this is the
    // orange 255, 113, 0.
    EXPECT_EQ(colours::accent, 0xFF0071FFu);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_CheckMark]), colours::accent);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_NavHighlight]), colours::accent);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_FrameBg]), colours::surface);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_ButtonHovered]), colours::hover);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(st.Colors[ImGuiCol_ModalWindowDimBg]), IM_COL32(0, 0, 0, 110));
    EXPECT_FLOAT_EQ(st.FramePadding.x, 10);
    EXPECT_FLOAT_EQ(st.WindowRounding, 2);
    EXPECT_FLOAT_EQ(st.ScrollbarSize, 4);
    EXPECT_FLOAT_EQ(st.WindowPadding.x, 0);
}

TEST(Theme, ScaleChangesNeverCompound) {
    testing::HeadlessImGui ui(1.0f / 60, false);
    applyUiScale(1.0f);
    EXPECT_FALSE(applyUiScale(1.0004f));  // within the tolerance: nothing changes
    EXPECT_FLOAT_EQ(uiScale(), 1.0f);
    EXPECT_TRUE(applyUiScale(1.5f));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 15);
    // Sizes are worked out from the unscaled style: 10 x 2 = 20. Scaling the current 15 again
    // would give 30.
    EXPECT_TRUE(applyUiScale(2.0f));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 20);
    EXPECT_TRUE(applyUiScale(1.0f));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowRounding, 2);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.x, 10);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, 10);
    EXPECT_FLOAT_EQ(uiScale(), 1.0f);
}

TEST(Theme, DarkTitleBarIsReportedOnceAsUnsupported) {
    applyDarkWindowChrome(nullptr);  // nothing at all for no window
    ::testing::internal::CaptureStderr();
    // The value 0x1 merely stands for a non-null window and must not be dereferenced. Both calls
    // fall inside the capture, so one report per call would show up as two line breaks.
    applyDarkWindowChrome(reinterpret_cast<GLFWwindow*>(0x1));
    applyDarkWindowChrome(reinterpret_cast<GLFWwindow*>(0x1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Reported at most once per process (another test may have triggered it already).
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarvel::gui
