/*
 * Checks the timing of the splash by passing explicit times to SplashScreen and reading its fields
 * and the vertices it leaves in ImGui's draw lists. While visible, draw() paints into the
 * background list. beginFadeOut() clears visible and hands over to drawFadeOut(), which paints the
 * veil into the foreground list and returns false once the fade has ended. The logo texture is set
 * through a free function rather than on the object, so the fixture sets and clears it around the
 * tests.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/fonts.h"
#include "gui/splash.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

using testing::HeadlessImGui;

class Splash : public ::testing::Test {
protected:
    void SetUp() override { setLogoTexture(5, 553, 97); }
    void TearDown() override { setLogoTexture(0, 0, 0); }
    HeadlessImGui ui;
};

TEST_F(Splash, FadeInAndBreathing) {
    SplashScreen s;
    s.startTime = 10.0;
    s.visible = true;
    s.message = "Загрузка моделей…";
    ui.frame([&] {
        s.draw(10.2);
        EXPECT_FLOAT_EQ(s.logoAlpha, 0.0f);
        EXPECT_FALSE(s.shown);
        EXPECT_EQ(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 0);  // nothing in the first 0.3 s
        // The fade-in runs from 0.3 s to 0.75 s after startTime as a cubic ease-out: at 0.525 s
        // half of it is done, and 1 - 0.5^3 = 0.875.
        s.draw(10.525);
        EXPECT_NEAR(s.logoAlpha, 0.875f, 1e-5);
        EXPECT_NEAR(s.logoPulse, 0.875f, 1e-5);  // no breathing during the fade-in
        EXPECT_TRUE(s.shown);
        s.draw(10.75);
        EXPECT_FLOAT_EQ(s.logoAlpha, 1.0f);
        EXPECT_NEAR(s.logoPulse, 1.0f, 1e-5);
        // Breathing starts at full brightness when the fade-in ends and has a period of 2.4 s, so
        // the low point of 0.72 falls 1.2 s in.
        s.draw(10.75 + 1.2);
        EXPECT_NEAR(s.logoPulse, 0.72f, 1e-5);
        s.draw(10.75 + 2.4);
        EXPECT_NEAR(s.logoPulse, 1.0f, 1e-5);
        EXPECT_GT(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 4);
    });
}

TEST_F(Splash, QuickLoadNeverShowsTheLogoAndTheVeilDissolves) {
    SplashScreen s;
    s.startTime = 0.0;
    s.visible = true;
    s.message = "Загрузка моделей…";
    // 0.2 s is still inside the 0.3 s delay, so shown stays false and the fade-out below has no
    // logo to draw.
    ui.frame([&] { s.draw(0.2); });
    EXPECT_FALSE(s.shown);
    s.beginFadeOut(0.25);
    EXPECT_FALSE(s.visible);
    ui.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        // Half of the 0.3 s fade has passed: (1 - 0.5)^3 = 0.125.
        EXPECT_TRUE(s.drawFadeOut(0.25 + 0.15));
        ASSERT_EQ(fg->VtxBuffer.Size, 4);  // the veil only, no logo
        EXPECT_EQ(fg->VtxBuffer[0].col, IM_COL32(44, 44, 44, 32));  // 0.125 x 255
        s.draw(0.5);  // no longer visible: draws nothing
        EXPECT_EQ(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 0);
    });
    ui.frame([&] { EXPECT_FALSE(s.drawFadeOut(0.25 + 0.3)); });
    EXPECT_FALSE(s.fading);
    ui.frame([&] { EXPECT_FALSE(s.drawFadeOut(1.0)); });
}

TEST_F(Splash, LogoLeavesBeforeTheVeil) {
    SplashScreen s;
    s.visible = true;
    ui.frame([&] { s.draw(2.0); });
    ASSERT_TRUE(s.shown);
    s.beginFadeOut(3.0);
    ui.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        s.drawFadeOut(3.1);
        EXPECT_GT(fg->VtxBuffer.Size, 4);  // veil and logo
    });
    ui.frame([&] {
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        EXPECT_TRUE(s.drawFadeOut(3.2));
        EXPECT_EQ(fg->VtxBuffer.Size, 4);  // logo gone after 0.16 s, the veil stays
    });
}

TEST_F(Splash, EmptyMessageDrawsOnlyTheLogo) {
    SplashScreen s;
    s.visible = true;
    ui.frame([&] {
        s.draw(2.0);
        EXPECT_EQ(ImGui::GetBackgroundDrawList()->VtxBuffer.Size, 4);  // one image quad
    });
}

}  // namespace
}  // namespace tarvel::gui
