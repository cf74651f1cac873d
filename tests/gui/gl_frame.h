#pragma once
// A real window for the window folder's tests: a private Xvfb, the OpenGL renderer, an ImGui context
// with the theme and fonts, and one call that draws a frame and reads it back before presenting.

#include <cstdlib>
#include <memory>
#include <string>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/core.hpp>

#include "gui/fonts.h"
#include "gui/renderer.h"
#include "gui/theme.h"
#include "xvfb_display.h"

namespace tarvel::gui::testing {

class GlWindow {
public:
    // Starts Xvfb and the renderer with TARVEL_RENDERER=gl; check ok() afterwards.
    explicit GlWindow(int width = 1280, int height = 800) {
        if (!xvfb_.ok()) return;
        setenv("TARVEL_RENDERER", "gl", 1);
        WindowSpec spec;
        spec.width = width;
        spec.height = height;
        spec.title = "test";
        int result = -1;
        renderer_ = createRenderer(spec, result);
        unsetenv("TARVEL_RENDERER");
        if (result != 0) return;
        glfwShowWindow(renderer_->window());
        ctx_ = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        applyTheme();
        fontsLoaded_ = loadFonts(fonts_);
        ok_ = renderer_->initImGuiBackend();
    }
    ~GlWindow() {
        if (renderer_ && ok_) renderer_->shutdownImGuiBackend();
        if (ctx_ != nullptr) ImGui::DestroyContext(ctx_);
        if (renderer_ && renderer_->window() != nullptr) renderer_->shutdown();
        renderer_.reset();
    }
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    bool ok() const { return ok_; }
    bool fontsLoaded() const { return fontsLoaded_; }
    IRenderer& renderer() { return *renderer_; }

    // One frame: body() runs between ImGui::NewFrame and ImGui::Render; the back buffer, cleared to the
    // given grey, is read back (BGR, top row first) before presenting.
    template <typename Body>
    cv::Mat frame(Body&& body, float clear = kClearGrey) {
        renderer_->newFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        body();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(renderer_->window(), &fw, &fh);
        renderer_->beginFrame(fw, fh, clear, clear, clear, 1.0f);
        renderer_->renderDrawData(ImGui::GetDrawData());
        cv::Mat shot = readBackBuffer(fw, fh);
        renderer_->present();
        return shot;
    }

private:
    PrivateDisplay xvfb_;
    std::unique_ptr<IRenderer> renderer_;
    ImGuiContext* ctx_ = nullptr;
    FontSet fonts_;
    bool fontsLoaded_ = false;
    bool ok_ = false;
};

}  // namespace tarvel::gui::testing
