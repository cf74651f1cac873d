// The program the leak-check test starts (sanitized build only): the scanner's process in small, with
// its crash handlers and their alternate stack and the OpenGL window with ImGui drawing one frame,
// that leaks one block of its own and then ends normally. The leak check at exit must report that
// block and nothing else.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <imgui.h>

#include <cstddef>
#include <memory>

#include "gui/renderer.h"
#include "platform/fatal_signals.h"

namespace {

constexpr std::size_t kLeakedBytes = 4000;  // the test looks for this figure in the report
constexpr int kNoWindow = 2;                // distinct from the leak check's own exit code (1)
constexpr float kGrey = 0.5f;

// Volatile, so the compiler keeps both the allocation and the forgetting of it.
char* volatile g_block = nullptr;

// Not inlined, so the report's stack names it.
__attribute__((noinline)) void leakOneBlock() {
    g_block = new char[kLeakedBytes];
    g_block = nullptr;
}

}  // namespace

int main() {
    using namespace tarvel;
    platform::installFatalSignalHandlers(platform::FatalSignalConfig{});
    gui::installGlfwErrorCallback();
    gui::WindowSpec spec;
    spec.title = "leak probe";
    int result = -1;
    std::unique_ptr<gui::IRenderer> renderer = gui::createRenderer(spec, result);
    if (result != 0) return kNoWindow;
    ImGuiContext* context = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    if (!renderer->initImGuiBackend()) return kNoWindow;

    renderer->newFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Text("leak probe");
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(renderer->window(), &width, &height);
    renderer->beginFrame(width, height, kGrey, kGrey, kGrey, 1.0f);
    renderer->renderDrawData(ImGui::GetDrawData());
    renderer->present();

    leakOneBlock();

    renderer->shutdownImGuiBackend();
    ImGui::DestroyContext(context);
    renderer->shutdown();
    return 0;
}
