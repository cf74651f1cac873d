#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/message_box.h"
#include "xvfb_display.h"

namespace tarvel::gui {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 256> buf;
        while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
        pclose(p);
    }
    return out;
}

TEST(MessageBox, TextCarriesTheSupportFooter) {
    const std::string text = errorBoxText("Не удалось загрузить функции OpenGL.");
    EXPECT_EQ(text.rfind("Не удалось загрузить функции OpenGL.\n\nЖурнал для поддержки: ", 0), 0u) << text;
    EXPECT_NE(text.find("scanner.log\nТехподдержка Норбаск: "), std::string::npos) << text;
}

TEST(MessageBox, QuietModeAndNoDisplayOnlyLog) {
    testing::PrivateDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    setMessageBoxesQuiet(true);  // the end-to-end mode, display or not
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    showStartupError("Текст %s %n с процентами");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // never blocks
    EXPECT_NE(log.find("Норбаск Сканер — ошибка запуска"), std::string::npos) << log;
    EXPECT_NE(log.find("Текст %s %n с процентами"), std::string::npos) << log;  // as it stands
    setMessageBoxesQuiet(false);
    xvfb.stop();
    unsetenv("DISPLAY");  // no display at all, whatever the test was started with

    ::testing::internal::CaptureStderr();
    showVideoDriverError("Видеодрайвер перестал отвечать.");
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Норбаск Сканер — сбой видеодрайвера"), std::string::npos) << log;
}

TEST(MessageBox, OwnModalWindowClosesOnEnterAndRestoresTheCaller) {
    testing::PrivateDisplay xvfb;
    ASSERT_TRUE(xvfb.ok());
    ImGuiContext* caller = ImGui::CreateContext();
    ImGui::SetCurrentContext(caller);

    // The operator: waits for the box by its caption and presses Enter in it.
    std::string found;
    bool tapLost = false;
    std::thread operatorThread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            found = run("xdotool search --onlyvisible --name 'ошибка запуска' 2>/dev/null");
            if (!found.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        if (found.empty()) return;
        const std::string id = found.substr(0, found.find('\n'));
        // A picture of the box for a person to look at (ImageMagick's import reads the X screen).
        std::this_thread::sleep_for(300ms);
        run("import -window root " + std::string(TARVEL_BIN_DIR) + "/../gui_pictures/message_box.png 2>/dev/null");
        // One tap, no hold between press and release: the box must take it.
        run("xdotool key --delay 0 --window " + id + " Return 2>/dev/null");
        const auto gone = [] { return run("xdotool search --onlyvisible --name 'ошибка запуска' 2>/dev/null").empty(); };
        for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(100ms);  // at most 10 s
        tapLost = !gone();
        // A lost tap fails the test; held presses then close the box so that the test ends.
        for (int i = 0; i < 50 && !gone(); ++i) {
            run("xdotool keydown --window " + id + " Return 2>/dev/null");
            std::this_thread::sleep_for(150ms);
            run("xdotool keyup --window " + id + " Return 2>/dev/null");
        }
    });
    const auto started = std::chrono::steady_clock::now();
    showStartupError("Проверка окна сообщения.");
    operatorThread.join();
    EXPECT_FALSE(found.empty()) << "the box window was never seen";
    EXPECT_FALSE(tapLost) << "the box did not take a tap of Enter";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(ImGui::GetCurrentContext(), caller);
    EXPECT_EQ(glfwGetCurrentContext(), nullptr);
    ImGui::DestroyContext(caller);
}

}  // namespace
}  // namespace tarvel::gui
