#pragma once
// A headless ImGui context for the window folder's tests: theme and fonts loaded, the atlas built with a
// dummy texture id, a fixed frame time, and input injected through ImGuiIO before each frame.

#include <imgui.h>

#include "gui/fonts.h"
#include "gui/theme.h"

namespace tarvel::gui::testing {

class HeadlessImGui {
public:
    explicit HeadlessImGui(float deltaTime = 1.0f / 60.0f, bool fonts = true) {
        ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 720);
        io.DeltaTime = deltaTime;
        applyTheme();
        if (fonts) fontsLoaded_ = loadFonts(set_);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    }
    ~HeadlessImGui() { ImGui::DestroyContext(ctx_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    bool fontsLoaded() const { return fontsLoaded_; }
    const FontSet& fonts() const { return set_; }

    // One frame: NewFrame, a full-screen window "##test" in which body() runs, EndFrame and Render.
    template <typename Body>
    void frame(Body&& body) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        body();
        ImGui::End();
        ImGui::Render();
    }

    void setDeltaTime(float dt) { ImGui::GetIO().DeltaTime = dt; }

private:
    ImGuiContext* ctx_ = nullptr;
    FontSet set_;
    bool fontsLoaded_ = false;
};

}  // namespace tarvel::gui::testing
