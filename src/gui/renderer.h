#pragma once
// The renderer behind the frame loop: it owns the main window (GLFW), the graphics context, ImGui's
// renderer backend and the GPU textures the screens show. Only the OpenGL implementation can run on
// this platform; asking for Direct3D 11 takes its failure path (see createRenderer).
// Everything here runs on the GUI thread.

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

struct GLFWwindow;
struct ImDrawData;

namespace tarvel::gui {

// The main window's X class (WM_CLASS): a message box, of this run or of a second start, finds the
// window by it to open on the same monitor.
inline constexpr const char* kMainWindowClass = "tarvel-scanner";

// The window request handed to createRenderer and init.
struct WindowSpec {
    int width = 1280;
    int height = 720;
    const char* title = "";
    // Callers pass false; createRenderer sets it on its own copy for the OpenGL attempt (true unless
    // TARVEL_RENDERER was "gl"). It picks the text of the window-creation error box.
    bool autoSelected = false;
};

// One GPU texture, owned by the caller and filled only through uploadTexture/releaseTexture of the
// renderer that made it. All zero = no texture.
struct TextureHandle {
    std::uint64_t id = 0;  // ImGui texture id: the GL texture name
    int width = 0;         // size of the texture as last created (after the size cap)
    int height = 0;
    void* native = nullptr;  // Direct3D 11 only; always null here
};

enum class RendererReason : std::int32_t {
    None = 0,
    Forced = 1,
    BasicAdapter = 2,
    NoHardware = 3,
    DeviceLost = 4,
};

// "none", "forced", "basic-adapter", "no-hardware", "device-lost"; "?" for any other value.
const char* rendererReasonWord(RendererReason reason);

// What a renderer reports about itself; lives inside the renderer.
struct RendererInfo {
    std::string backend;   // "opengl"
    std::string vendor;    // GL_VENDOR
    std::string renderer;  // GL_RENDERER
    std::string version;   // GL_VERSION
    bool software = false;
    RendererReason reason = RendererReason::None;
    int previewMaxDim = 0;  // size cap for camera-preview uploads; 0 = none
    bool basicAdapter = false;
    int recoveries = 0;
};

class IRenderer {
public:
    virtual ~IRenderer() = default;

    // Initialises GLFW, creates the window (hidden, resizable) and the context: 0 ok, 1 failed. After a
    // failure everything made is released and the renderer may only be destroyed.
    virtual int init(const WindowSpec& spec) = 0;
    virtual GLFWwindow* window() = 0;
    virtual const RendererInfo& info() const = 0;
    // After the ImGui context, theme and fonts exist: installs the GLFW platform backend (with input
    // callbacks) and the renderer backend. False: an error box was shown and logged; the caller exits.
    virtual bool initImGuiBackend() = 0;
    virtual void shutdownImGuiBackend() = 0;
    // Before ImGui_ImplGlfw_NewFrame and ImGui::NewFrame every frame.
    virtual void newFrame() = 0;
    // Creates or updates the texture from an 8-bit grey, BGR or BGRA image (four-channel images keep
    // their alpha). An empty image changes nothing. maxDim > 0 smaller than the longer side scales the
    // image down (area interpolation). Re-created when the size changes, else updated in place.
    virtual void uploadTexture(TextureHandle& handle, const cv::Mat& image, int maxDim) = 0;
    // Frees the texture and zeroes the handle; a zeroed handle is accepted.
    virtual void releaseTexture(TextureHandle& handle) = 0;
    virtual void beginFrame(int width, int height, float r, float g, float b, float a) = 0;
    virtual void renderDrawData(ImDrawData* drawData) = 0;
    virtual void present() = 0;
    virtual bool isOccluded() = 0;
    virtual bool isDead() = 0;
    // Why rendering stopped (UTF-8); empty while not dead.
    virtual std::string fatalMessage() = 0;
    // Releases the device objects, destroys the window and terminates GLFW.
    virtual void shutdown() = 0;
    // Re-creates the backend's font texture after the font atlas was rebuilt (see syncFontsToUiScale in
    // fonts.h). Call between frames only. False when no backend is initialised.
    virtual bool recreateFontTexture() = 0;
};

// Chooses by TARVEL_RENDERER ("gl", "dx11", unset/blank = auto; trimmed, any case) and initialises the
// renderer; `result` receives the deciding init's value (0 ok, 1 failed). Never null: on failure the
// failed renderer is returned for the caller to destroy. Direct3D 11 never initialises on this
// platform, so auto falls back to OpenGL and "dx11" fails with its error box.
std::unique_ptr<IRenderer> createRenderer(const WindowSpec& spec, int& result);

// Registers logGlfwError with GLFW; call before createRenderer.
void installGlfwErrorCallback();
// Writes "GLFW error %d: %s\n" to standard error.
void logGlfwError(int code, const char* description);

}  // namespace tarvel::gui

namespace tarvel::gui {

// The current GL context's back buffer (0,0)-(width,height) as an 8-bit BGR image, top row first, for
// screenshots and tests. Call after renderDrawData and before present. Empty on a zero size.
cv::Mat readBackBuffer(int width, int height);

}  // namespace tarvel::gui
