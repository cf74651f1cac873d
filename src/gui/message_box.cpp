#include "gui/message_box.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/data_folder.h"
#include "core/deployment.h"
#include "gui/assets.h"
#include "gui/gl_driver_pin.h"
#include "gui/key_presses.h"
#include "gui/renderer.h"
#include "platform/termination_signals.h"
#include "platform/window_ops.h"

namespace tarvel::gui {
namespace {

constexpr int kBoxWidth = 520;
constexpr float kPadding = 20.0f;
constexpr float kFontSize = 15.0f;
constexpr float kButtonWidth = 120.0f;
constexpr float kButtonHeight = 34.0f;
constexpr float kMaxTextHeight = 480.0f;
constexpr const char* kBoxWindowClass = "tarvel-message";  // WM_CLASS: not taken for the main window

std::atomic<bool> g_quiet{false};
std::mutex g_handlerMutex;
MessageBoxHandler g_handler;

const ImWchar kRanges[] = {0x0020, 0x00FF, 0x0400, 0x045F, 0x2010, 0x2027, 0x2116, 0x2116, 0};
const ImWchar kAlertIcon = 0xE193;  // the error sign, from the icon font
const ImWchar kIconRanges[] = {kAlertIcon, kAlertIcon, 0};
constexpr float kHeaderHeight = 30.0f;  // the error sign and the caption above the text

bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

void logBox(const std::string& caption, const std::string& fullText) {
    std::fprintf(stderr, "[scanner] message box: %s\n%s\n", caption.c_str(), fullText.c_str());
    std::fflush(stderr);
}

// Shows the box in the middle of the monitor that holds the main window (this run's or the one a
// second start found running), else of the primary monitor. A window manager left to itself puts a
// new window wherever there is room, which on a screen filled by the main window is a corner.
void showCentred(GLFWwindow* window, int width, int height) {
    const platform::ScreenRect area =
        platform::areaForDialog(platform::monitorAreas(), platform::visibleWindowOfClass(kMainWindowClass));
    const bool placed = area.width > 0 && area.height > 0;
    const int x = area.x + (area.width - width) / 2;
    const int y = area.y + (area.height - height) / 2;
    // Before the map the position counts as the program's own, which the window manager keeps; after
    // it, for window managers that place every new window themselves.
    if (placed) glfwSetWindowPos(window, x, y);
    glfwShowWindow(window);
    if (placed) glfwSetWindowPos(window, x, y);
}

// Our own small modal window: the caption as title, the text wrapped, one "ОК" button (Enter and
// Escape close it too). Runs its own GLFW window and ImGui context and restores the caller's.
bool showWindow(const std::string& caption, const std::string& fullText, bool errorSign) {
    GLFWwindow* callerContext = glfwGetCurrentContext();
    ImGuiContext* callerImGui = ImGui::GetCurrentContext();
    // A current context means the renderer initialised GLFW and keeps it: then it is not ours to end.
    const bool ownGlfw = callerContext == nullptr;
    if (!glfwInit()) return false;

    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    const EmbeddedFile font = interMediumFont();
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(font.data), static_cast<int>(font.size), kFontSize,
                                   &cfg, kRanges);
    const EmbeddedFile icons = iconFont();
    ImFontConfig merge;
    merge.MergeMode = true;
    merge.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(icons.data), static_cast<int>(icons.size), kFontSize,
                                   &merge, kIconRanges);
    if (!io.Fonts->Build()) {
        io.Fonts->Clear();
        io.Fonts->AddFontDefault();
    }
    const float wrap = kBoxWidth - 2 * kPadding;
    const ImVec2 textSize =
        io.Fonts->Fonts[0]->CalcTextSizeA(io.Fonts->Fonts[0]->FontSize, FLT_MAX, wrap, fullText.c_str());
    const float textHeight = std::min(textSize.y, kMaxTextHeight);
    const int height = static_cast<int>(kPadding * 3 + kHeaderHeight + textHeight + kButtonHeight);

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once it has its place
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kBoxWindowClass);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kBoxWindowClass);
    GLFWwindow* window = glfwCreateWindow(kBoxWidth, height, caption.c_str(), nullptr, nullptr);
    glfwDefaultWindowHints();
    bool shown = false;
    if (window != nullptr) {
        keepGlDriverLoadedForLeakCheck();
        showCentred(window, kBoxWidth, height);
        glfwMakeContextCurrent(window);
        glfwSwapInterval(1);
        if (ImGui_ImplGlfw_InitForOpenGL(window, true)) {
            if (ImGui_ImplOpenGL3_Init("#version 150")) {
                shown = true;
                recordKeyPresses(window);
                ImGuiStyle& style = ImGui::GetStyle();
                ImGui::StyleColorsDark(&style);
                style.Colors[ImGuiCol_WindowBg] = ImVec4(44 / 255.f, 44 / 255.f, 44 / 255.f, 1);
                style.Colors[ImGuiCol_Button] = ImVec4(56 / 255.f, 56 / 255.f, 56 / 255.f, 1);
                style.Colors[ImGuiCol_ButtonHovered] = ImVec4(66 / 255.f, 66 / 255.f, 66 / 255.f, 1);
                style.Colors[ImGuiCol_ButtonActive] = ImVec4(255 / 255.f, 113 / 255.f, 0, 1);
                style.WindowRounding = 0;
                style.FrameRounding = 2;
                bool done = false;
                // A session that is ending (logout, shutdown) does not wait for the operator's answer.
                while (!done && !glfwWindowShouldClose(window) && platform::terminationSignal() == 0) {
                    glfwWaitEventsTimeout(0.1);
                    ImGui_ImplOpenGL3_NewFrame();
                    ImGui_ImplGlfw_NewFrame();
                    takeKeyPresses();
                    ImGui::NewFrame();
                    ImGui::SetNextWindowPos(ImVec2(0, 0));
                    ImGui::SetNextWindowSize(io.DisplaySize);
                    ImGui::Begin("##message_box", nullptr,
                                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings);
                    // Window managers differ in whether they show a title, so the caption is in the box too.
                    ImGui::SetCursorPos(ImVec2(kPadding, kPadding));
                    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 113 / 255.f, 0, 1));
                    if (errorSign) {
                        char sign[5] = {};
                        ImTextCharToUtf8(sign, kAlertIcon);
                        ImGui::TextUnformatted(sign);
                        ImGui::SameLine();
                    }
                    ImGui::TextUnformatted(caption.c_str());
                    ImGui::PopStyleColor();
                    ImGui::SetCursorPos(ImVec2(kPadding, kPadding + kHeaderHeight));
                    ImGui::BeginChild("##text", ImVec2(wrap, textHeight), false);
                    ImGui::PushTextWrapPos(wrap);
                    ImGui::TextUnformatted(fullText.c_str());  // the text as it stands, never a format
                    ImGui::PopTextWrapPos();
                    ImGui::EndChild();
                    ImGui::SetCursorPos(ImVec2(kBoxWidth - kPadding - kButtonWidth, height - kPadding - kButtonHeight));
                    if (ImGui::Button("ОК", ImVec2(kButtonWidth, kButtonHeight))) done = true;
                    if (keyPressed(GLFW_KEY_ENTER) || keyPressed(GLFW_KEY_KP_ENTER) || keyPressed(GLFW_KEY_ESCAPE)) done = true;
                    ImGui::End();
                    ImGui::Render();
                    int fw = 0, fh = 0;
                    glfwGetFramebufferSize(window, &fw, &fh);
                    glViewport(0, 0, fw, fh);
                    glClearColor(44 / 255.f, 44 / 255.f, 44 / 255.f, 1);
                    glClear(GL_COLOR_BUFFER_BIT);
                    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
                    glfwSwapBuffers(window);
                }
                ImGui_ImplOpenGL3_Shutdown();
                forgetKeyPresses(window);
            }
            ImGui_ImplGlfw_Shutdown();
        }
        glfwDestroyWindow(window);
    }
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(callerImGui);
    glfwMakeContextCurrent(callerContext);
    if (ownGlfw) glfwTerminate();
    return shown;
}

}  // namespace

std::string errorBoxText(const std::string& text) {
    const std::string folder = dataFolder();
    const std::string log = folder.empty() ? std::string("scanner.log") : folder + "/scanner.log";
    return text + "\n\nЖурнал для поддержки: " + log + "\nТехподдержка Норбаск: " + deployment::supportEmail();
}

void showErrorBox(const std::string& text, const std::string& caption) {
    showMessageBox(errorBoxText(text), caption, true);
}

void showMessageBox(const std::string& text, const std::string& caption, bool error) {
    MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
    }
    if (handler) {
        handler(caption, text);
        return;
    }
    logBox(caption, text);
    if (g_quiet.load() || !hasDisplay()) return;
    if (!showWindow(caption, text, error)) std::fprintf(stderr, "[scanner] message box could not be shown\n");
}

void showStartupError(const std::string& text) { showErrorBox(text, "Норбаск Сканер — ошибка запуска"); }

void showVideoDriverError(const std::string& text) { showErrorBox(text, "Норбаск Сканер — сбой видеодрайвера"); }

void setMessageBoxesQuiet(bool quiet) { g_quiet.store(quiet); }

MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    MessageBoxHandler previous = std::move(g_handler);
    g_handler = std::move(handler);
    return previous;
}

}  // namespace tarvel::gui
