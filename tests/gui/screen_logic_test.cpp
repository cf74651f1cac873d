// The screens' behaviour on a headless ImGui context with a prepared application: which row the
// history card shows, when the confirmation takes Enter and Escape, the region keys, the camera
// auto-connect, the update dialog's actions, and the screen helpers' arithmetic and file names.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/search_region.h"
#include "engines/aligned_crop.h"
#include "fake_screen_app.h"
#include "gui/camera_autoconnect.h"
#include "gui/confirm_overlay.h"
#include "gui/key_presses.h"
#include "gui/main_window.h"
#include "gui/register_card.h"
#include "gui/screen_helpers.h"
#include "gui/update_dialog.h"
#include "gui/video_panel.h"
#include "headless_imgui.h"
#include <imgui_internal.h>

namespace {

namespace gui = tarvel::gui;
using gui::HistoryEntry;
using gui::testing::FakeScreenApp;
using gui::testing::HeadlessImGui;

constexpr std::int64_t kStart = 5000000;
std::int64_t clockNow = kStart;
std::int64_t testClock() { return clockNow; }

class ScreenLogic : public ::testing::Test {
protected:
    HeadlessImGui imgui;

    void SetUp() override {
        ASSERT_TRUE(imgui.fontsLoaded());
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = GLFW_KEY_ENTER;
        io.KeyMap[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
        io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
        io.MousePos = ImVec2(-100, -100);
        gui::uiState() = gui::UiState{};
        gui::updateDialogDismissed() = false;
        gui::updateInstallAttempted() = false;
        gui::lastCardBodyHeight() = 330.0f;
        gui::setOverlayClockForTesting(&testClock);
        clockNow = kStart;
    }
    void TearDown() override { gui::setOverlayClockForTesting(nullptr); }

    // One whole window frame.
    bool ui(FakeScreenApp& app, const gui::KeyboardNotice& notice = {}) {
        gui::takeKeyPresses();
        ImGui::NewFrame();
        const bool r = gui::renderUI(app, gui::TextureHandle{}, {}, gui::NamedTexture{}, gui::RendererReason::None,
                                     notice);
        ImGui::Render();
        return r;
    }
    void key(int glfwKey, bool down) { ImGui::GetIO().KeysDown[glfwKey] = down; }
    void tapKey(FakeScreenApp& app, int glfwKey) {
        key(glfwKey, true);
        ui(app);
        key(glfwKey, false);
        ui(app);
    }
    void click(FakeScreenApp& app, float x, float y) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        ui(app);
        io.MouseDown[0] = true;
        ui(app);
        io.MouseDown[0] = false;
        ui(app);
        io.MousePos = ImVec2(-100, -100);
    }
    // Hovering the top history row slides its copy button in at the row's right end; the button is then
    // pressed for `heldFrames` frames and released.
    void clickTopRowsCopyButton(FakeScreenApp& app, int heldFrames) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(1014 + 100, 162);
        for (int i = 0; i < 30; ++i) ui(app);
        io.MousePos = ImVec2(1014 + 202 + 20, 162);
        ui(app);
        io.MouseDown[0] = true;
        for (int i = 0; i < heldFrames; ++i) ui(app);
        io.MouseDown[0] = false;
        ui(app);
    }
    static void confirming(FakeScreenApp& app, bool withFrame) {
        app.phase = 1;
        app.code = "0905208776994666";
        app.overlay.hasFrame = withFrame;
        app.overlay.startMs = kStart;
    }
};

HistoryEntry entry(const std::string& uin, const std::string& time, const std::string& status) {
    HistoryEntry e;
    e.uin = uin;
    e.time = time;
    e.lookup.ok = true;
    e.lookup.statusText = status;
    e.statusText = status;
    e.lookupComplete = true;
    return e;
}

TEST_F(ScreenLogic, SameCodeTwiceInAMinuteOpensEachRowsOwnCard) {
    FakeScreenApp app;
    app.rows = {entry("0905208776994666", "10:15", "В продаже"), entry("0905208776994666", "10:15", "Продано")};
    for (int i = 0; i < 3; ++i) ui(app);
    // Newest first: the newer row is on top. A lookup by code and minute would find the older one.
    const float rowX = 1280 - 290 + 24 + 60, firstRowY = 142 + 20;
    click(app, rowX, firstRowY);
    ASSERT_TRUE(gui::uiState().historyCardOpen);
    EXPECT_EQ(gui::uiState().historyCardRow, 1);
    for (int i = 0; i < 5; ++i) ui(app);
    EXPECT_EQ(gui::uiState().historyCardEntry.lookup.statusText, "Продано");
    // A lookup that finishes for that row shows up in the open card.
    app.rows[1].lookup.statusText = "Продано в ломбард";
    ui(app);
    EXPECT_EQ(gui::uiState().historyCardEntry.lookup.statusText, "Продано в ломбард");
    // Escape closes it.
    tapKey(app, GLFW_KEY_ESCAPE);
    EXPECT_FALSE(gui::uiState().historyCardOpen);
}

TEST_F(ScreenLogic, AFullHistoryDrawsOnlyTheRowsInSight) {
    FakeScreenApp app;
    for (int i = 0; i < 10000; ++i) app.rows.push_back(entry("0905208776" + std::to_string(100000 + i), "10:15", "В продаже"));
    ui(app);
    ui(app);
    int vertices = 0;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) vertices += data->CmdLists[l]->VtxBuffer.Size;
    // About a dozen rows fit the column; ten thousand drawn rows would be far above this.
    EXPECT_LT(vertices, 60000);
    // The list still scrolls over all of them: the bottom row is reachable.
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string(w->Name).find("##history") != std::string::npos) list = w;
    }
    ASSERT_NE(list, nullptr);
    EXPECT_GT(list->ScrollMax.y, 10000 * 40.0f);
}

TEST_F(ScreenLogic, CopyingARowSaysSoForASecondAndAClickOutsideClosesTheCard) {
    FakeScreenApp app;
    app.rows = {entry("0905208776994601", "09:00", "В продаже"), entry("0905208776994602", "09:01", "В продаже")};
    ImGuiIO& io = ImGui::GetIO();
    clickTopRowsCopyButton(app, 1);
    EXPECT_EQ(gui::uiState().copiedRow, 1);
    EXPECT_STREQ(ImGui::GetClipboardText(), "0905208776994602");
    EXPECT_FALSE(gui::uiState().historyCardOpen);
    io.MousePos = ImVec2(-100, -100);
    for (int i = 0; i < 30; ++i) ui(app);
    EXPECT_LT(ImGui::GetTime(), gui::uiState().copiedUntil);  // still "Скопировано!" after the mouse left
    for (int i = 0; i < 40; ++i) ui(app);
    EXPECT_GE(ImGui::GetTime(), gui::uiState().copiedUntil);

    // Open the other row's card, then click beside it.
    click(app, 1014 + 60, 142 + 48 + 20);
    ASSERT_TRUE(gui::uiState().historyCardOpen);
    EXPECT_EQ(gui::uiState().historyCardRow, 0);
    for (int i = 0; i < 5; ++i) ui(app);
    click(app, 300, 700);
    EXPECT_FALSE(gui::uiState().historyCardOpen);
}

TEST_F(ScreenLogic, ConfirmationTakesEnterOnlyOnceArmedAndEscapeAlways) {
    FakeScreenApp app;
    confirming(app, true);
    clockNow = kStart + 300;
    key(GLFW_KEY_ENTER, true);  // held from before the code was read
    for (int i = 0; i < 5; ++i) ui(app);
    EXPECT_EQ(app.confirms, 0);
    key(GLFW_KEY_ENTER, false);
    ui(app);
    clockNow = kStart + 900;
    tapKey(app, GLFW_KEY_KP_ENTER);
    EXPECT_EQ(app.confirms, 1);
    EXPECT_EQ(app.dismissals, 0);

    confirming(app, true);
    clockNow = kStart + 200;
    tapKey(app, GLFW_KEY_ESCAPE);
    EXPECT_EQ(app.dismissals, 1);
    EXPECT_EQ(app.confirms, 1);
}

TEST_F(ScreenLogic, ATapWhoseReleaseCameBeforeTheFrameCountsExactlyOnce) {
    // The press and the release both fell between two frames: ImGui never sees the key down, the
    // recorded press still counts, on one frame only, and two such taps count twice.
    struct Case {
        int key;
        bool confirming;
        int confirms, dismissals;
        double region;
    };
    const Case cases[] = {{GLFW_KEY_ENTER, true, 1, 0, 0.7},         {GLFW_KEY_KP_ENTER, true, 1, 0, 0.7},
                          {GLFW_KEY_ESCAPE, true, 0, 1, 0.7},        {GLFW_KEY_RIGHT_BRACKET, false, 0, 0, 0.75},
                          {GLFW_KEY_LEFT_BRACKET, false, 0, 0, 0.65}};
    for (const Case& c : cases) {
        for (int taps = 1; taps <= 2; ++taps) {
            FakeScreenApp app;
            app.regionFrac = 0.7;
            clockNow = kStart + 2000;
            for (int t = 0; t < taps; ++t) gui::recordKeyPress(c.key);
            for (int i = 0; i < 6; ++i) {
                if (c.confirming) confirming(app, false);  // a fresh card each frame: a second count would show
                ui(app);
            }
            EXPECT_EQ(app.confirms, taps * c.confirms) << "key " << c.key << ", taps " << taps;
            EXPECT_EQ(app.dismissals, taps * c.dismissals) << "key " << c.key << ", taps " << taps;
            EXPECT_NEAR(app.regionFrac, 0.7 + taps * (c.region - 0.7), 1e-9) << "key " << c.key << ", taps " << taps;
        }
    }
}

TEST_F(ScreenLogic, APressLeftByAClosedWindowNeverActsOnTheNextOne) {
    // An Enter that closed a message box (or any key its window did not read) must not accept the
    // card the main window shows next.
    FakeScreenApp app;
    clockNow = kStart + 2000;
    gui::recordKeyPress(GLFW_KEY_ENTER);
    gui::forgetKeyPresses(nullptr);
    for (int i = 0; i < 6; ++i) {
        confirming(app, false);
        ui(app);
    }
    EXPECT_EQ(app.confirms, 0);
}

TEST_F(ScreenLogic, ARowsCopyButtonCopiesHoweverLongItIsHeld) {
    // 2, 7 and 15 frames at 60 a second: about 30, 120 and 250 ms between press and release.
    for (const int held : {2, 7, 15}) {
        gui::uiState() = gui::UiState{};
        ImGui::SetClipboardText("");
        FakeScreenApp app;
        app.rows = {entry("0905208776994601", "09:00", "В продаже")};
        clickTopRowsCopyButton(app, held);
        ImGui::GetIO().MousePos = ImVec2(-100, -100);
        EXPECT_STREQ(ImGui::GetClipboardText(), "0905208776994601") << held << " frames held";
        EXPECT_EQ(gui::uiState().copiedRow, 0) << held << " frames held";
        EXPECT_FALSE(gui::uiState().historyCardOpen) << held << " frames held";
    }
}

TEST_F(ScreenLogic, CardsStayInsideTheVideoColumnOfTheNarrowestWindow) {
    // 980 units: both side panels and a 400-unit video column.
    ImGui::GetIO().DisplaySize = ImVec2(980, 560);
    FakeScreenApp app;
    confirming(app, false);
    app.lookupsOn = false;
    for (int i = 0; i < 3; ++i) ui(app);
    const gui::CardRect r = gui::cardRect();
    EXPECT_GE(r.x, 290.0f + 16.0f);
    EXPECT_LE(r.x + r.width, 290.0f + 400.0f - 16.0f + 0.01f);
    // The card's close button still accepts the code.
    click(app, r.x + r.width / 2, r.y + 88 + r.bodyHeight + 40);
    EXPECT_EQ(app.confirms, 1);
}

// The top edge of a settings panel control: the first y, down the column, at which the mouse hovers it.
float probeControlTop(const std::function<void()>& frame, const char* id) {
    ImGuiIO& io = ImGui::GetIO();
    const auto hovered = [&](float y) {
        io.MousePos = ImVec2(100, y);
        frame();
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (std::string(w->Name).find("##left_mid") != std::string::npos)
                return ImGui::GetCurrentContext()->HoveredId == ImHashStr(id, 0, w->ID);
        }
        return false;
    };
    float top = -1;
    for (float y = 80; y < ImGui::GetIO().DisplaySize.y && top < 0; y += 4) {
        if (hovered(y)) top = y;
    }
    while (top > 0 && hovered(top - 1)) top -= 1;
    io.MousePos = ImVec2(-100, -100);
    return top;
}

// Opaque or dimmed vertices of the kit's surface grey in a band of the settings column.
int surfaceVertices(float y0, float y1, int alpha) {
    int n = 0;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if (v.pos.x < 290 && v.pos.y >= y0 && v.pos.y <= y1 && v.col == IM_COL32(56, 56, 56, alpha)) ++n;
        }
    }
    return n;
}

TEST_F(ScreenLogic, RecordingPhotoAndBrightnessLookDisabledAndDoNothingWhereTheyCannotAct) {
    // A tall window, so the whole settings column shows without scrolling.
    ImGui::GetIO().DisplaySize = ImVec2(1280, 1100);
    FakeScreenApp probe;
    probe.cameraOpen = true;
    const auto frame = [&] { ui(probe); };
    // Control tops; each is 40 units high.
    const float recY = probeControlTop(frame, "##rec");
    const float photoY = probeControlTop(frame, "##photo");
    const float brightY = probeControlTop(frame, "##exposure");
    ASSERT_GT(recY, 0);
    ASSERT_GT(photoY, recY);
    ASSERT_GT(brightY, 0);
    const int dimmed = static_cast<int>(std::lround(ImGui::GetStyle().DisabledAlpha * 255.0f));

    struct Case {
        const char* source;
        bool camera, file;
        bool record, photo, brightness;
    };
    const Case cases[] = {{"camera", true, false, true, true, true},
                          {"file", false, true, false, true, false},
                          {"nothing", false, false, false, false, false}};
    for (const Case& c : cases) {
        gui::uiState() = gui::UiState{};
        FakeScreenApp app;
        app.cameraOpen = c.camera;
        app.fileOpen = c.file;
        app.exposureValue = -6.0;
        for (int i = 0; i < 40; ++i) ui(app);  // hover left from the probe has faded
        // The look: a live button has its opaque surface, one that cannot act only a dimmed one.
        EXPECT_EQ(surfaceVertices(recY - 1, recY + 41, 255) > 0, c.record) << c.source;
        EXPECT_EQ(surfaceVertices(recY - 1, recY + 41, dimmed) > 0, !c.record) << c.source;
        EXPECT_EQ(surfaceVertices(photoY - 1, photoY + 41, 255) > 0, c.photo) << c.source;
        EXPECT_EQ(surfaceVertices(brightY - 1, brightY + 41, 255) > 0, c.brightness) << c.source;
        // Resting on a control that cannot act says why.
        if (!c.record) {
            ImGui::GetIO().MousePos = ImVec2(100, recY + 20);
            for (int i = 0; i < 3; ++i) ui(app);
            ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
            EXPECT_TRUE(tip != nullptr && tip->Active) << c.source;
            ImGui::GetIO().MousePos = ImVec2(-100, -100);
        }
        // The behaviour: clicks and a drag act only where they can.
        click(app, 100, recY + 20);
        click(app, 100, photoY + 20);
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(40, brightY + 20);
        ui(app);
        io.MouseDown[0] = true;
        ui(app);
        io.MousePos = ImVec2(240, brightY + 20);
        ui(app);
        io.MouseDown[0] = false;
        ui(app);
        io.MousePos = ImVec2(-100, -100);
        EXPECT_EQ(app.recordings.size(), c.record ? 1u : 0u) << c.source;
        EXPECT_EQ(app.photos.size(), c.photo ? 1u : 0u) << c.source;
        EXPECT_EQ(app.exposureValue != -6.0, c.brightness) << c.source;
    }
}

TEST_F(ScreenLogic, TheCardsCloseButtonAcceptsTheCode) {
    FakeScreenApp app;
    confirming(app, false);  // no frame: the card is there at once
    app.lookupsOn = false;
    for (int i = 0; i < 20; ++i) ui(app);
    const gui::CardRect r = gui::cardRect();
    click(app, r.x + 100, r.y + 88 + r.bodyHeight + 40);
    EXPECT_EQ(app.confirms, 1);
    EXPECT_EQ(app.dismissals, 0);
}

TEST_F(ScreenLogic, AnAcceptedCardFadesOutFromItsCapturedGeometry) {
    FakeScreenApp app;
    confirming(app, false);
    app.lookupReady = true;
    app.lookup.ok = true;
    app.lookup.statusText = "В продаже";
    app.lookup.itemName = "Кольцо";
    for (int i = 0; i < 20; ++i) ui(app);
    // The card (its body rows included) was captured while shown.
    EXPECT_GT(gui::uiState().confirmTransition.snapshot.vertices.size(), 200u);
    tapKey(app, GLFW_KEY_ENTER);
    ASSERT_EQ(app.confirms, 1);
    auto foregroundVertices = [] {
        return ImGui::GetForegroundDrawList(ImGui::GetMainViewport())->VtxBuffer.Size;
    };
    // tapKey drew one frame after the accept: the ghost is on the foreground list, then gone.
    EXPECT_GT(foregroundVertices(), 200);
    for (int i = 0; i < 10; ++i) ui(app);
    EXPECT_EQ(foregroundVertices(), 0);
}

TEST_F(ScreenLogic, ConfirmationClosesTheHistoryCard) {
    FakeScreenApp app;
    app.rows = {entry("0905208776994601", "09:00", "В продаже")};
    gui::uiState().historyCardOpen = true;
    gui::uiState().historyCardRow = 0;
    ui(app);
    confirming(app, false);
    ui(app);
    EXPECT_FALSE(gui::uiState().historyCardOpen);
}

TEST_F(ScreenLogic, RegionKeysOnlyWhileScanning) {
    FakeScreenApp app;
    app.regionFrac = 0.7;
    tapKey(app, GLFW_KEY_RIGHT_BRACKET);
    EXPECT_NEAR(app.regionFrac, 0.75, 1e-9);
    tapKey(app, GLFW_KEY_MINUS);
    EXPECT_NEAR(app.regionFrac, 0.70, 1e-9);
    confirming(app, true);
    clockNow = kStart + 100;
    tapKey(app, GLFW_KEY_EQUAL);
    EXPECT_NEAR(app.regionFrac, 0.70, 1e-9);
}

TEST_F(ScreenLogic, KeyboardNoticeClickIsReported) {
    FakeScreenApp app;
    gui::KeyboardNotice notice;
    notice.message = "0905208776994666";
    notice.hintKind = 3;  // no hint: an 88-unit card
    ImGuiIO& io = ImGui::GetIO();
    ui(app, notice);
    io.MousePos = ImVec2(640, 100 + 40);
    ui(app, notice);
    io.MouseDown[0] = true;
    ui(app, notice);
    io.MouseDown[0] = false;
    EXPECT_TRUE(ui(app, notice));
}

// ---- Camera auto-connect -------------------------------------------------------------------

class AutoConnect : public ScreenLogic {
protected:
    void step(FakeScreenApp& app, int frames = 1) {
        for (int i = 0; i < frames; ++i) {
            ImGui::NewFrame();
            gui::autoConnectCamera(app);
            ImGui::EndFrame();
        }
    }
};

TEST_F(AutoConnect, ChoosesAKnownMicroscopeNeverAVirtualOne) {
    FakeScreenApp app;
    app.cameras = {{0, "OBS Virtual USB 2.0 Camera", "/dev/video9", true, true},
                   {1, "Integrated Webcam", "/dev/video0", true, false},
                   {2, "hv-S4T microscope", "/dev/video2", false, false}};
    step(app, 2);
    ASSERT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.opened[0], 2);
    ASSERT_EQ(app.remembered.size(), 1u);
    EXPECT_FALSE(app.remembered[0].second);
    EXPECT_EQ(gui::uiState().connectedCameraName, "hv-S4T microscope");
}

TEST_F(AutoConnect, OperatorsSavedCameraWinsAndIsFoundByNameWhenThePathChanged) {
    FakeScreenApp app;
    app.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}, {1, "Lab scope", "/dev/video4", false, false}};
    app.userCamera = {"/dev/video3", "Lab scope"};
    step(app, 2);
    ASSERT_EQ(app.opened.size(), 1u);
    EXPECT_EQ(app.opened[0], 1);
}

TEST_F(AutoConnect, NoCameraAtStartThenAMicroscopeAppears) {
    FakeScreenApp app;
    step(app, 2);
    EXPECT_TRUE(app.opened.empty());
    EXPECT_FALSE(gui::uiState().firstAutoConnectDone);
    app.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
    step(app, 5 * 60 + 2);  // the list is read again after 5 s
    ASSERT_EQ(app.opened.size(), 1u);
}

TEST_F(AutoConnect, UnpluggedCameraIsMarkedLostAndReopenedWhenBack) {
    FakeScreenApp app;
    const gui::CameraInfo scope{0, "USB 2.0 Camera", "/dev/video0", false, false};
    app.cameras = {scope};
    step(app, 1);
    ASSERT_EQ(app.opened.size(), 1u);
    app.cameraOpen = true;
    app.cameras.clear();
    step(app, 5 * 60 + 2);
    EXPECT_EQ(app.disconnects, 1);
    EXPECT_TRUE(app.cameraLost);
    app.cameras = {scope};
    step(app, 5 * 60 + 2);
    ASSERT_EQ(app.opened.size(), 2u);
    EXPECT_EQ(app.remembered.size(), 1u);  // a reopen does not save the choice again
}

TEST_F(AutoConnect, PrivacyAllowedAgainReconnectsWithinASecond) {
    FakeScreenApp app;
    app.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
    step(app, 1);
    app.opened.clear();
    app.privacy = 2;
    app.privacyNow = 2;
    step(app, 70);
    EXPECT_TRUE(app.opened.empty());
    app.privacyNow = 0;
    step(app, 70);
    EXPECT_EQ(app.opened.size(), 1u);
}

TEST_F(AutoConnect, FileSourceAndDaemonKeepThePendingConnectWaiting) {
    FakeScreenApp app;
    app.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
    app.external = true;
    step(app, 3);
    EXPECT_TRUE(app.opened.empty());
    EXPECT_TRUE(gui::uiState().connectPending);
    app.external = false;
    step(app, 1);
    EXPECT_EQ(app.opened.size(), 1u);
}

// ---- Update dialog -------------------------------------------------------------------------

TEST_F(ScreenLogic, UpdateDialogLaterPostponesForTheRun) {
    FakeScreenApp app;
    app.hasUpdate = true;
    app.update.stage = gui::UpdateStage::checking;
    ui(app);
    EXPECT_FALSE(app.update.shown);  // nothing while checking
    app.update.stage = gui::UpdateStage::available;
    for (int i = 0; i < 20; ++i) ui(app);
    EXPECT_TRUE(app.update.shown);
    const ImVec4 area = gui::videoArea();
    // "Позже" is the left half of the footer; the card is centred in the video column.
    const gui::CardRect r = gui::placeCard(area, 89, 408);
    click(app, r.x + 100, r.y + 88 + r.bodyHeight + 40);
    EXPECT_EQ(app.update.postponeCalls, 1);
    EXPECT_TRUE(gui::updateDialogDismissed());
    app.update.stage = gui::UpdateStage::available;
    for (int i = 0; i < 5; ++i) ui(app);
    EXPECT_EQ(app.update.downloadCalls, 0);
}

TEST_F(ScreenLogic, UpdateDialogStartsTheInstallerOnceAndAsksToExit) {
    FakeScreenApp app;
    app.hasUpdate = true;
    app.update.stage = gui::UpdateStage::ready;
    app.update.shown = true;
    app.update.installResult = false;
    for (int i = 0; i < 5; ++i) ui(app);
    EXPECT_EQ(app.update.installCalls, 1);
    EXPECT_TRUE(gui::updateDialogDismissed());
    EXPECT_FALSE(app.exitRequested);

    gui::updateDialogDismissed() = false;
    gui::updateInstallAttempted() = false;
    app.update.installResult = true;
    ui(app);
    EXPECT_TRUE(app.exitRequested);
}

// ---- Helpers -------------------------------------------------------------------------------

TEST(ScreenHelpers, UniquePathCountsOnPastTakenNames) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("screens_names_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string x = (dir / "x.png").string();
    EXPECT_EQ(gui::uniquePath(x), x);
    for (const char* name : {"x.png", "x_1.png", "x_2.png", "y"}) std::ofstream(dir / name) << "1";
    EXPECT_EQ(gui::uniquePath(x), (dir / "x_3.png").string());
    EXPECT_EQ(gui::uniquePath((dir / "y").string()), (dir / "y_1").string());
    std::filesystem::remove_all(dir);
}

TEST(ScreenHelpers, PhotosGoToTheDataFoldersOutputFolder) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("screens_data_" + std::to_string(getpid()));
    const char* oldConfig = getenv("XDG_CONFIG_HOME");
    const std::string savedConfig = oldConfig ? oldConfig : "";
    const char* oldAppData = getenv("APPDATA");
    const std::string savedAppData = oldAppData ? oldAppData : "";
    unsetenv("APPDATA");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const std::filesystem::path out = gui::outputDir();
    EXPECT_EQ(out, dir / "norbask-scanner" / "output");
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_EQ(gui::outputPath("shot_20261217_101500.png"), (out / "shot_20261217_101500.png").string());
    std::filesystem::remove_all(dir);
    if (oldConfig) {
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    if (oldAppData) setenv("APPDATA", savedAppData.c_str(), 1);
}

TEST(ScreenHelpers, SplitKeyValueAndWideText) {
    EXPECT_EQ(gui::splitKeyValue("Версия: 1.3.4: beta"), std::make_pair(std::string("Версия"), std::string("1.3.4: beta")));
    EXPECT_EQ(gui::splitKeyValue("без ключа"), std::make_pair(std::string(), std::string("без ключа")));
    const std::u16string wide = u"Камера 📷";
    EXPECT_EQ(gui::wideToUtf8(wide.data(), wide.size()), "Камера 📷");
    const char16_t broken[] = {u'a', static_cast<char16_t>(0xD800)};
    EXPECT_THROW(gui::wideToUtf8(broken, 2), std::range_error);
}

TEST_F(ScreenLogic, PreviewMappingTurnsAndCrops) {
    gui::PreviewPlacement p;
    p.valid = true;
    p.origin = ImVec2(100, 50);
    p.offset = ImVec2(0, 0);
    p.size = ImVec2(400, 400);
    p.uv0 = ImVec2(0.25f, 0.0f);
    p.uv1 = ImVec2(0.75f, 1.0f);
    p.drawUv = ImVec4(0.25f, 0.0f, 0.75f, 1.0f);
    ImVec2 s = gui::previewToScreen(p, ImVec2(0.5f, 0.5f));
    EXPECT_FLOAT_EQ(s.x, 300);
    EXPECT_FLOAT_EQ(s.y, 250);
    s = gui::previewToScreen(p, ImVec2(0.25f, 0.0f));
    EXPECT_FLOAT_EQ(s.x, 100);
    p.rotated180 = true;
    p.drawUv = ImVec4(0.75f, 1.0f, 0.25f, 0.0f);
    s = gui::previewToScreen(p, ImVec2(0.25f, 0.0f));
    EXPECT_FLOAT_EQ(s.x, 500);
    EXPECT_FLOAT_EQ(s.y, 450);
}

// The detector searches what the green frame encloses, and the frame lies on the picture the operator
// sees: the region the detector cuts from the frame, mapped onto the screen, is the drawn frame, at
// every zoom and with the picture turned. Unzoomed in a panel of the frame's shape it is the capture
// region of the whole frame; zoomed in it keeps its place on the screen, so it covers 1/zoom as much
// of the frame; in a column narrower than the picture it stops at the picture's edges.
TEST(VideoPanelSearchRegion, TheSearchedRegionIsTheDrawnFrameAndLiesInThePicture) {
    constexpr int kFrameW = 1280, kFrameH = 720;
    struct Row {
        float capture;
        float zoom;
        bool turned;
        ImVec4 panel;
        float wantX, wantY;  // fraction of the frame searched per axis
    };
    // The whole window, and the default window's video column between the two side panels.
    const ImVec4 full(0, 0, 1280, 720), column(290, 0, 700, 720);
    const float inColumn = 700.0f / 1280.0f;  // of the picture's width in view unzoomed
    const Row rows[] = {
        {0.7f, 1.0f, false, full, 0.7f, 0.7f},
        {0.7f, 1.0f, true, full, 0.7f, 0.7f},
        {0.7f, 1.5f, false, full, 0.7f / 1.5f, 0.7f / 1.5f},
        {0.7f, 1.5f, true, full, 0.7f / 1.5f, 0.7f / 1.5f},
        {0.7f, 2.0f, false, full, 0.35f, 0.35f},
        {0.7f, 2.0f, true, full, 0.35f, 0.35f},
        // The capture region is a share of what is in view on both axes.
        {0.7f, 1.0f, false, column, 0.7f * inColumn, 0.7f},
        {0.7f, 1.0f, true, column, 0.7f * inColumn, 0.7f},
        {0.7f, 1.5f, false, column, 0.7f * inColumn / 1.5f, 0.7f / 1.5f},
        {0.7f, 2.0f, true, column, 0.7f * inColumn / 2.0f, 0.35f},
        {1.0f, 1.0f, false, column, inColumn, 1.0f},
        {0.2f, 1.0f, false, column, 0.2f * inColumn, 0.2f},
        {1.0f, 3.0f, false, column, inColumn / 3.0f, 1.0f / 3.0f},
        // Below a twentieth of the frame the region stops shrinking.
        {0.1f, 3.0f, false, full, 0.05f, 0.05f},
        {0.1f, 3.0f, false, column, 0.05f, 0.05f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "capture " << r.capture << " zoom " << r.zoom << (r.turned ? " turned" : "")
                                          << " panel width " << r.panel.z);
        const gui::PreviewPlacement pp = gui::placePreview(r.zoom, r.turned, kFrameW, kFrameH, r.panel);
        const float fx = tarvel::searchRegionFraction(r.capture, pp.uv1.x - pp.uv0.x);
        const float fy = tarvel::searchRegionFraction(r.capture, pp.uv1.y - pp.uv0.y);
        EXPECT_NEAR(fx, r.wantX, 1e-4);
        EXPECT_NEAR(fy, r.wantY, 1e-4);

        // The detector's rectangle in frame pixels, onto the screen.
        const cv::Rect searched = tarvel::localizer::centerCropRect(kFrameW, kFrameH, fx, fy);
        const ImVec2 a = gui::previewToScreen(pp, ImVec2(float(searched.x) / kFrameW, float(searched.y) / kFrameH));
        const ImVec2 b = gui::previewToScreen(
            pp, ImVec2(float(searched.br().x) / kFrameW, float(searched.br().y) / kFrameH));
        const ImVec4 drawn = gui::searchFrameRect(pp, fx, fy);
        const float tol = 1.0f + 2.0f * r.zoom;  // one frame pixel of rounding, and the frame kept 1 px inside
        EXPECT_NEAR(std::min(a.x, b.x), drawn.x, tol);
        EXPECT_NEAR(std::min(a.y, b.y), drawn.y, tol);
        EXPECT_NEAR(std::max(a.x, b.x), drawn.z, tol);
        EXPECT_NEAR(std::max(a.y, b.y), drawn.w, tol);
        // On the picture and a pixel inside the panel, never beyond them.
        EXPECT_GE(drawn.x, pp.image.x);
        EXPECT_GE(drawn.y, pp.image.y);
        EXPECT_LE(drawn.z, pp.image.x + pp.image.z);
        EXPECT_LE(drawn.w, pp.image.y + pp.image.w);
        EXPECT_GE(drawn.x, r.panel.x + 1.0f);
        EXPECT_GE(drawn.y, r.panel.y + 1.0f);
        EXPECT_LE(drawn.z, r.panel.x + r.panel.z - 1.0f);
        EXPECT_LE(drawn.w, r.panel.y + r.panel.w - 1.0f);
        // Centred on the panel.
        EXPECT_NEAR((drawn.x + drawn.z) / 2, r.panel.x + r.panel.z / 2, 1.0);
        EXPECT_NEAR((drawn.y + drawn.w) / 2, r.panel.y + r.panel.w / 2, 1.0);
        // The capture region's share of the part of the picture in view, on the screen as unzoomed.
        if (r.capture * (pp.uv1.x - pp.uv0.x) >= 0.05f && r.capture * (pp.uv1.y - pp.uv0.y) >= 0.05f) {
            EXPECT_NEAR(drawn.z - drawn.x, std::min(r.capture * pp.size.x, pp.size.x - 2.0f), 2.0);
            EXPECT_NEAR(drawn.w - drawn.y, std::min(r.capture * pp.size.y, pp.size.y - 2.0f), 2.0);
        }
    }
}

// The frame's lines keep a pixel inside the panel also where the region reaches past the picture's
// edge (a picture drawn larger than the panel, as the placement never does, still gets its frame
// on screen).
TEST(VideoPanelSearchRegion, TheDrawnFrameStaysAPixelInsideThePanel) {
    const ImVec4 panel(290, 10, 700, 600);
    gui::PreviewPlacement pp = gui::placePreview(1.0f, false, 1280, 720, panel);
    pp.offset = ImVec2(-100, -50);
    pp.size = ImVec2(pp.size.x + 200, pp.size.y + 100);
    const ImVec4 drawn = gui::searchFrameRect(pp, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(drawn.x, panel.x + 1.0f);
    EXPECT_FLOAT_EQ(drawn.y, panel.y + 1.0f);
    EXPECT_FLOAT_EQ(drawn.z, panel.x + panel.z - 1.0f);
    EXPECT_FLOAT_EQ(drawn.w, panel.y + panel.w - 1.0f);
}

// Where the three columns cannot all fit, side panels fold and the video column takes the rest of
// the window: nothing is laid out beyond it.
TEST(WindowColumns, SidePanelsFoldWhereTheVideoColumnWouldNotFit) {
    using tarvel::gui::OpenedLast;
    struct Row {
        float width, scale;
        bool settings, history;
        OpenedLast opened;
        float left, video, right;
    } rows[] = {
        {1280, 1.0f, true, true, OpenedLast::none, 290, 700, 290},
        {984, 1.0f, true, true, OpenedLast::none, 290, 404, 290},  // a 1024x700 screen
        {980, 1.0f, true, true, OpenedLast::none, 290, 400, 290},
        {979, 1.0f, true, true, OpenedLast::none, 290, 689, 0},    // the history folds first
        {600, 1.0f, true, true, OpenedLast::none, 0, 600, 0},      // a 640x480 screen
        {650, 1.0f, false, true, OpenedLast::none, 0, 650, 0},
        {984, 1.5f, true, true, OpenedLast::none, 0, 984, 0},      // UI scale 1.5 on a 1024x700 screen
        // A panel opened by its button stays while the zoom controls fit beside it; the other folds.
        {984, 1.5f, true, true, OpenedLast::settings, 435, 549, 0},
        {984, 1.5f, true, true, OpenedLast::history, 0, 549, 435},
        {600, 1.0f, true, true, OpenedLast::settings, 290, 310, 0},
        {600, 1.0f, true, true, OpenedLast::history, 0, 310, 290},
        {560, 1.0f, true, false, OpenedLast::settings, 0, 560, 0},
        {300, 1.0f, false, false, OpenedLast::none, 0, 300, 0},   // narrower than the least video column
        {1600, 1.0f, true, false, OpenedLast::none, 290, 1310, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.width << " px at scale " << r.scale << " opened "
                                          << static_cast<int>(r.opened));
        const tarvel::gui::WindowColumns c = tarvel::gui::layoutColumns(r.width, r.scale, r.settings, r.history, r.opened);
        EXPECT_FLOAT_EQ(c.left, r.left);
        EXPECT_FLOAT_EQ(c.video, r.video);
        EXPECT_FLOAT_EQ(c.right, r.right);
        EXPECT_LE(c.left + c.video + c.right, r.width + 0.01f);
    }
}

TEST_F(ScreenLogic, CardPlacementShrinksToContentAndStaysInANarrowWindow) {
    const ImVec4 area(290, 0, 700, 720);
    gui::lastCardBodyHeight() = 330;
    gui::CardRect r = gui::placeCard(area, 87, 408);
    EXPECT_FLOAT_EQ(r.bodyHeight, 330);
    gui::lastCardBodyHeight() = 40;
    r = gui::placeCard(area, 87, 408);
    EXPECT_FLOAT_EQ(r.bodyHeight, 40);  // the measured content, even below the 80-unit floor's room
    gui::lastCardBodyHeight() = 330;
    ImGui::GetIO().DisplaySize = ImVec2(300, 720);
    imgui.frame([] {});
    gui::videoArea() = ImVec4(0, 0, 300, 720);
    imgui.frame([&] { r = gui::cardRect(); });
    EXPECT_FLOAT_EQ(r.width, (300.0f - 32.0f));
    EXPECT_GE(r.x, 16.0f);
    EXPECT_LE(r.x + r.width, 300.0f - 16.0f + 0.01f);
}

TEST_F(ScreenLogic, DashedLineKeepsDashLengthAsThePhaseMoves) {
    for (float phase : {0.0f, 3.0f, 7.5f}) {
        imgui.frame([&] {
            ImDrawList* list = ImGui::GetWindowDrawList();
            const int before = list->VtxBuffer.Size;
            gui::drawDashedLine(list, ImVec2(10, 10), ImVec2(110, 10), IM_COL32(0, 205, 56, 255), 1, 6, 4, phase);
            // Ten periods over 100 px: ten or eleven dashes (one split at the start).
            const int quads = (list->VtxBuffer.Size - before) / 4;
            EXPECT_GE(quads, 10);
            EXPECT_LE(quads, 11);
        });
    }
    imgui.frame([&] {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const int before = list->VtxBuffer.Size;
        gui::drawDashedLine(list, ImVec2(10, 10), ImVec2(110, 10), IM_COL32_WHITE, 1, 6, 4, std::nanf(""));
        gui::drawDashedLine(list, ImVec2(10, 10), ImVec2(10.5f, 10), IM_COL32_WHITE, 1, 6, 4, 0);
        EXPECT_EQ(list->VtxBuffer.Size, before);
    });
}

}  // namespace
