// The screens' behaviour on a headless ImGui context with a prepared application: which row the
// history card shows, when the confirmation takes Enter and Escape, the region keys, the camera
// auto-connect, the update dialog's actions, and the screen helpers' arithmetic and file names.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_screen_app.h"
#include "gui/camera_autoconnect.h"
#include "gui/confirm_overlay.h"
#include "gui/main_window.h"
#include "gui/register_card.h"
#include "gui/screen_helpers.h"
#include "gui/update_dialog.h"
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
    // Hovering the top row slides its copy button in at the row's right end.
    io.MousePos = ImVec2(1014 + 100, 162);
    for (int i = 0; i < 30; ++i) ui(app);
    io.MousePos = ImVec2(1014 + 202 + 20, 162);
    ui(app);
    io.MouseDown[0] = true;
    ui(app);
    io.MouseDown[0] = false;
    ui(app);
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
