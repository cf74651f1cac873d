/*
 * Chooses a renderer and brings it up, one attempt at a time. The environment setting decides
 * which attempts are made: Direct3D comes first unless "gl" was asked for, and OpenGL follows
 * unless "dx11" rules it out. Each attempt overwrites the caller's result, so the value always
 * belongs to the renderer that is returned. Progress and GLFW's own errors go to standard error.
 */
#include "gui/renderer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <GLFW/glfw3.h>

#include "gui/message_box.h"

namespace tarvel::gui {

// Made in gl_renderer.cpp.
std::unique_ptr<IRenderer> makeOpenGLRenderer();

namespace {

// Direct3D 11 does not exist on this platform. The selection logic keeps its place for it: this
// renderer's init always fails, so auto mode falls back to OpenGL and "dx11" ends with its error box.
class D3D11Renderer final : public IRenderer {
public:
    // Creates no window and does not touch GLFW, so the object can be dropped after the failure
    // with nothing to undo. The backend name is set first, so info() can still tell which renderer
    // failed.
    int init(const WindowSpec&) override {
        info_.backend = "d3d11";
        std::fprintf(stderr, "[scanner] Direct3D 11 is not available on this platform\n");
        return 1;
    }
    GLFWwindow* window() override { return nullptr; }
    const RendererInfo& info() const override { return info_; }
    bool initImGuiBackend() override { return false; }
    void shutdownImGuiBackend() override {}
    void newFrame() override {}
    void uploadTexture(TextureHandle&, const cv::Mat&, int) override {}
    void releaseTexture(TextureHandle& handle) override { handle = TextureHandle{}; }
    void beginFrame(int, int, float, float, float, float) override {}
    void renderDrawData(ImDrawData*) override {}
    void present() override {}
    bool isOccluded() override { return false; }
    bool isDead() override { return false; }
    std::string fatalMessage() override { return {}; }
    void shutdown() override {}
    bool recreateFontTexture() override { return false; }

private:
    RendererInfo info_;
};

// The value must not be null. Text made only of blanks gives an empty string, which the caller
// treats as unset, without a warning. For " GL\n" the first kept index is 1 and the last is 2, so
// two characters remain and become "gl". Only A to Z are lowered, whatever the locale.
std::string trimLower(const char* value) {
    std::string s = value;
    const char* blanks = " \t\n\v\f\r";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(blanks) - first + 1);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

const char* rendererReasonWord(RendererReason reason) {
    // There is no default case, so a compiler can warn when a new enumerator is not handled; a
    // value outside the enum falls through to the "?" below.
    switch (reason) {
        case RendererReason::None: return "none";
        case RendererReason::Forced: return "forced";
        case RendererReason::BasicAdapter: return "basic-adapter";
        case RendererReason::NoHardware: return "no-hardware";
        case RendererReason::DeviceLost: return "device-lost";
    }
    return "?";
}

std::unique_ptr<IRenderer> createRenderer(const WindowSpec& spec, int& result) {
    std::string requested = "auto";
    // An unknown word is reported as it was typed and leaves the choice on auto, so a typing
    // mistake does not stop the start.
    if (const char* raw = std::getenv("TARVEL_RENDERER")) {
        const std::string mode = trimLower(raw);
        if (mode == "gl" || mode == "dx11")
            requested = mode;
        else if (!mode.empty())
            std::fprintf(stderr, "[scanner] TARVEL_RENDERER='%s' unknown — using auto\n", raw);
    }

    if (requested != "gl") {
        auto d3d = std::make_unique<D3D11Renderer>();
        result = d3d->init(spec);
        if (result == 0) {
            std::fprintf(stderr, "[scanner] renderer: d3d11 (requested: %s)\n", requested.c_str());
            return d3d;
        }
        if (requested == "dx11") {
            std::fprintf(stderr,
                         "[scanner] renderer: none — TARVEL_RENDERER=dx11 and Direct3D 11 failed, no fallback\n");
            // The log line has to be out before the box, which can block until the operator closes
            // it.
            std::fflush(stderr);
            showStartupError(
                "Не удалось инициализировать графику (Direct3D 11).\n\nЗадан TARVEL_RENDERER=dx11, поэтому "
                "запасной OpenGL не пробовали. Удалите переменную TARVEL_RENDERER или обратитесь в поддержку.");
            return d3d;
        }
        // Only auto mode gets here. The failed Direct3D object is destroyed at the end of this
        // block, before OpenGL starts.
        std::fprintf(stderr, "[scanner] Direct3D 11 unavailable — falling back to OpenGL\n");
    }

    // The caller's spec is const, so the flag goes on a copy. "dx11" has returned by now, so
    // anything other than "gl" means auto.
    WindowSpec copy = spec;
    copy.autoSelected = requested != "gl";
    auto gl = makeOpenGLRenderer();
    result = gl->init(copy);
    if (result == 0)
        std::fprintf(stderr, "[scanner] renderer: opengl (requested: %s)\n", requested.c_str());
    else
        std::fprintf(stderr, "[scanner] renderer: none — OpenGL failed (requested: %s)\n", requested.c_str());
    std::fflush(stderr);
    return gl;
}

void logGlfwError(int code, const char* description) {
    // Passing a null pointer to %s is undefined, so a missing description is printed as empty
    // text.
    std::fprintf(stderr, "GLFW error %d: %s\n", code, description != nullptr ? description : "");
}

// GLFW accepts this callback before glfwInit, so errors during initialisation are reported too.
void installGlfwErrorCallback() { glfwSetErrorCallback(&logGlfwError); }

}  // namespace tarvel::gui
