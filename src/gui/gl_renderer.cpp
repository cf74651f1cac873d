// The OpenGL 3.2 core-profile renderer over a GLFW window. Beyond ImGui's OpenGL 3 backend it needs a
// handful of OpenGL 1.1 calls of its own (textures, viewport, clear), looked up from the context once
// it is current, so a driver that lacks them is reported instead of crashing later.

#include <cstdio>
#include <memory>
#include <unordered_map>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <opencv2/imgproc.hpp>

#include "gui/gl_driver_pin.h"
#include "gui/message_box.h"
#include "gui/renderer.h"

namespace tarvel::gui {
namespace {

// Process-wide entry points, written once by the first successful init before any use (GUI thread).
struct GlEntryPoints {
    // The core texture, frame and pixel-store pointers from here to pixelStorei are required: one
    // missing name makes loadEntryPoints fail. The three after them may stay null, and their users
    // test for that first.
    void (*genTextures)(GLsizei, GLuint*) = nullptr;
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    void (*texParameteri)(GLenum, GLenum, GLint) = nullptr;
    void (*texImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
    void (*texSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*) = nullptr;
    void (*deleteTextures)(GLsizei, const GLuint*) = nullptr;
    void (*viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*clear)(GLbitfield) = nullptr;
    void (*pixelStorei)(GLenum, GLint) = nullptr;
    const GLubyte* (*getString)(GLenum) = nullptr;  // optional
    void (*readPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) = nullptr;  // optional
    // Unlike the others this is not an OpenGL 1.1 function. Without it uploadTexture keeps plain
    // linear filtering.
    void (*generateMipmap)(GLenum) = nullptr;                                              // optional
};
// Shared by OpenGLRenderer and the free function readBackBuffer. The calls act on whichever
// context is current, so the pointers being set does not replace having the renderer's context
// current.
GlEntryPoints gl;

// F is deduced from the slot, so the cast takes exactly the field's signature. A name the context
// does not offer leaves the slot null and returns false.
template <typename F>
bool lookUp(F& slot, const char* name) {
    slot = reinterpret_cast<F>(glfwGetProcAddress(name));
    return slot != nullptr;
}

// Needs a current context, because glfwGetProcAddress resolves names against it. The results go
// into a local table that is copied to gl only when every required name was found, so a failed
// load leaves gl as it was.
bool loadEntryPoints() {
    GlEntryPoints e;
    bool ok = true;
    ok &= lookUp(e.genTextures, "glGenTextures");
    ok &= lookUp(e.bindTexture, "glBindTexture");
    ok &= lookUp(e.texParameteri, "glTexParameteri");
    ok &= lookUp(e.texImage2D, "glTexImage2D");
    ok &= lookUp(e.texSubImage2D, "glTexSubImage2D");
    ok &= lookUp(e.deleteTextures, "glDeleteTextures");
    ok &= lookUp(e.viewport, "glViewport");
    ok &= lookUp(e.clearColor, "glClearColor");
    ok &= lookUp(e.clear, "glClear");
    ok &= lookUp(e.pixelStorei, "glPixelStorei");
    // The results are dropped on purpose: a missing optional function must not fail the start.
    lookUp(e.getString, "glGetString");
    lookUp(e.readPixels, "glReadPixels");
    lookUp(e.generateMipmap, "glGenerateMipmap");
    if (!ok) return false;
    gl = e;
    return true;
}

// Gives an empty string both when glGetString was not found and when the driver returns null, so
// the log line and info_ need no null checks.
std::string glText(GLenum name) {
    if (gl.getString == nullptr) return {};
    const GLubyte* s = gl.getString(name);
    return s != nullptr ? reinterpret_cast<const char*>(s) : std::string();
}

// Order of use: init, then initImGuiBackend, then per frame newFrame, beginFrame, renderDrawData
// and present; at the end shutdownImGuiBackend before shutdown, since the ImGui backend frees its
// GL objects through the context that shutdown destroys.
class OpenGLRenderer final : public IRenderer {
public:
    int init(const WindowSpec& spec) override;
    GLFWwindow* window() override { return window_; }
    const RendererInfo& info() const override { return info_; }
    bool initImGuiBackend() override;
    void shutdownImGuiBackend() override;
    // Starts only the OpenGL half of ImGui's frame; the GLFW backend's new-frame call is not made
    // by this class.
    void newFrame() override { ImGui_ImplOpenGL3_NewFrame(); }
    void uploadTexture(TextureHandle& handle, const cv::Mat& image, int maxDim) override;
    void releaseTexture(TextureHandle& handle) override;
    void beginFrame(int width, int height, float r, float g, float b, float a) override;
    void renderDrawData(ImDrawData* drawData) override { ImGui_ImplOpenGL3_RenderDrawData(drawData); }
    void present() override { glfwSwapBuffers(window_); }
    bool isOccluded() override { return false; }
    // This backend tracks no lost-device state, so it reports itself alive and fatalMessage has
    // nothing to tell.
    bool isDead() override { return false; }
    std::string fatalMessage() override { return {}; }
    void shutdown() override;
    bool recreateFontTexture() override;

private:
    // Owned. Set as the last step of init, so it stays null after a failed init, and shutdown then
    // has no window to destroy.
    GLFWwindow* window_ = nullptr;
    RendererInfo info_;
    // These two flags record which ImGui backends are running, so that shutdownImGuiBackend stops
    // just those.
    bool rendererBackend_ = false;
    bool platformBackend_ = false;
    // Internal format of each texture we made: a four-channel image needs an alpha channel, so a
    // texture changes format (and is re-specified) when its image does.
    std::unordered_map<GLuint, GLint> formats_;
};

// Returns 0 on success and 1 on failure. Failures after glfwInit succeeded undo what was built so
// far, in reverse order, before returning.
int OpenGLRenderer::init(const WindowSpec& spec) {
    info_.backend = "opengl";
    if (!glfwInit()) {
        std::fprintf(stderr, "Failed to initialize GLFW\n");
        return 1;
    }
    std::fprintf(stderr, "[scanner] GLFW initialized\n");

    // Hints apply to the next glfwCreateWindow, so they must all be set before it.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    // The window is created hidden, and init does not show it.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, kMainWindowClass);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kMainWindowClass);

    GLFWwindow* w = glfwCreateWindow(spec.width, spec.height, spec.title != nullptr ? spec.title : "", nullptr,
                                     nullptr);
    if (w == nullptr) {
        std::fprintf(stderr, "Failed to create GLFW window\n");
        // The wording depends on who chose this backend: after automatic selection it points to
        // the driver and the session, after a forced choice to the environment variable.
        showStartupError(spec.autoSelected
                             ? "Не удалось запустить отображение интерфейса. Скорее всего, не установлен или "
                               "повреждён драйвер OpenGL.\n\nПроверьте, что программа запущена в графическом сеансе "
                               "X11 и установлен драйвер видеокарты (или Mesa)."
                             : "Не удалось инициализировать графику (OpenGL 3.2). Задан TARVEL_RENDERER=gl."
                               "\n\nУдалите переменную TARVEL_RENDERER или обратитесь в поддержку.");
        glfwTerminate();
        return 1;
    }
    std::fprintf(stderr, "[scanner] window created\n");
    std::fflush(stderr);
    keepGlDriverLoadedForLeakCheck();

    // Must precede both the swap interval and the function lookup, which work on the current
    // context.
    glfwMakeContextCurrent(w);
    // present then waits for the display's vertical refresh, which paces the frame loop.
    glfwSwapInterval(1);
    if (!loadEntryPoints()) {
        std::fprintf(stderr, "[scanner] failed to load OpenGL functions\n");
        showStartupError("Не удалось загрузить функции OpenGL.\n\nОбновите драйвер видеокарты.");
        glfwDestroyWindow(w);
        glfwTerminate();
        return 1;
    }
    info_.vendor = glText(GL_VENDOR);
    info_.renderer = glText(GL_RENDERER);
    info_.version = glText(GL_VERSION);
    std::fprintf(stderr, "[scanner] GL renderer: %s | vendor: %s | version: %s | reason=%s\n", info_.renderer.c_str(),
                 info_.vendor.c_str(), info_.version.c_str(), rendererReasonWord(info_.reason));
    std::fflush(stderr);
    window_ = w;
    return 0;
}

// The platform backend comes up first. If the OpenGL half fails it is taken down again, so the
// caller never holds a half-initialised pair. Passing true lets ImGui install its GLFW input
// callbacks; GLSL 150 is the shader version of OpenGL 3.2.
bool OpenGLRenderer::initImGuiBackend() {
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    platformBackend_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150")) {
        std::fprintf(stderr, "[scanner] ImGui_ImplOpenGL3_Init failed\n");
        ImGui_ImplGlfw_Shutdown();
        platformBackend_ = false;
        showStartupError("Не удалось подготовить отрисовку интерфейса (OpenGL).\n\nОбновите драйвер видеокарты.");
        return false;
    }
    rendererBackend_ = true;
    return true;
}

// Stops the backends in the reverse of their start order. Clearing the flags makes a second call
// do nothing.
void OpenGLRenderer::shutdownImGuiBackend() {
    if (rendererBackend_) ImGui_ImplOpenGL3_Shutdown();
    if (platformBackend_) ImGui_ImplGlfw_Shutdown();
    rendererBackend_ = platformBackend_ = false;
}

// Uploads the current atlas again, so the atlas must be rebaked before this call. False when the
// OpenGL backend is not running or the upload fails.
bool OpenGLRenderer::recreateFontTexture() {
    if (!rendererBackend_) return false;
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    return ImGui_ImplOpenGL3_CreateFontsTexture();
}

// Creates the texture on first use and afterwards refills it under the same id. An empty image
// leaves handle and texture untouched. The caller's pixels are never written: each conversion goes
// into a new matrix.
void OpenGLRenderer::uploadTexture(TextureHandle& handle, const cv::Mat& image, int maxDim) {
    if (image.empty()) return;
    if (handle.id == 0) {
        GLuint name = 0;
        gl.genTextures(1, &name);
        gl.bindTexture(GL_TEXTURE_2D, name);
        // The default minifying filter expects mipmaps, and a single-level texture would be
        // incomplete with it.
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl.bindTexture(GL_TEXTURE_2D, 0);
        handle.id = name;
        // A zero size cannot match a real image, so the first upload goes through texImage2D,
        // which allocates the storage.
        handle.width = handle.height = 0;
    }

    cv::Mat pixels;
    const int longer = std::max(image.rows, image.cols);
    // Shrinks only, keeping the aspect: 4000 x 3000 with maxDim 1000 gives f = 0.25 and 1000 x
    // 750. Zero or a negative maxDim means no limit.
    if (maxDim > 0 && maxDim < longer) {
        const double f = static_cast<double>(maxDim) / longer;
        cv::resize(image, pixels, cv::Size(), f, f, cv::INTER_AREA);
    } else {
        // OpenGL reads the rows as one packed block, so a view into a larger image is cloned
        // first. A continuous image is shared without copying.
        pixels = image.isContinuous() ? image : image.clone();
    }
    GLenum format = GL_BGR;
    GLint internal = GL_RGB8;
    if (pixels.channels() == 4) {
        format = GL_BGRA;
        internal = GL_RGBA8;  // keep the alpha: the logo's transparent pixels must stay transparent
    } else if (pixels.channels() == 1) {
        cv::Mat bgr;
        cv::cvtColor(pixels, bgr, cv::COLOR_GRAY2BGR);
        pixels = bgr;
    }
    if (pixels.depth() != CV_8U) {
        cv::Mat converted;
        pixels.convertTo(converted, CV_8U);
        pixels = converted;
    }

    const GLuint name = static_cast<GLuint>(handle.id);
    // Rows are packed without padding. A 553-pixel BGR row has 1659 bytes; with the default
    // alignment of 4 OpenGL would step 1660 and the picture would shear.
    gl.pixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.bindTexture(GL_TEXTURE_2D, name);
    auto known = formats_.find(name);
    const bool sameFormat = known != formats_.end() && known->second == internal;
    // Same size and format, as with successive video frames: the storage is reused and only its
    // content replaced.
    if (sameFormat && pixels.cols == handle.width && pixels.rows == handle.height) {
        gl.texSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pixels.cols, pixels.rows, format, GL_UNSIGNED_BYTE, pixels.data);
    } else {
        gl.texImage2D(GL_TEXTURE_2D, 0, internal, pixels.cols, pixels.rows, 0, format, GL_UNSIGNED_BYTE,
                      pixels.data);
        formats_[name] = internal;
        handle.width = pixels.cols;
        handle.height = pixels.rows;
    }
    // Pictures with alpha (the logo) are drawn well below their size; without mipmaps a 4:1
    // reduction turns the wordmark and the symbol's modules ragged. Camera frames stay single-level.
    const bool mipmapped = internal == GL_RGBA8 && gl.generateMipmap != nullptr;
    // Repeated after each upload, because the smaller levels are derived from the base level and
    // would otherwise show the previous picture.
    if (mipmapped) gl.generateMipmap(GL_TEXTURE_2D);
    // Set on each upload because a texture may change between three and four channels, and a
    // mipmap filter must not remain on one without mipmaps.
    gl.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    gl.bindTexture(GL_TEXTURE_2D, 0);
}

// The format entry goes too, since OpenGL may hand out the same name again. The handle is reset to
// empty, so releasing it twice is harmless.
void OpenGLRenderer::releaseTexture(TextureHandle& handle) {
    if (handle.id != 0) {
        const GLuint name = static_cast<GLuint>(handle.id);
        gl.deleteTextures(1, &name);
        formats_.erase(name);
    }
    handle = TextureHandle{};
}

void OpenGLRenderer::beginFrame(int width, int height, float r, float g, float b, float a) {
    gl.viewport(0, 0, width, height);
    gl.clearColor(r, g, b, a);
    gl.clear(GL_COLOR_BUFFER_BIT);
}

// Destroying the window also destroys its context, so textures must be released before this.
void OpenGLRenderer::shutdown() {
    if (window_ != nullptr) glfwDestroyWindow(window_);
    window_ = nullptr;
    glfwTerminate();
}

}  // namespace

// Makes no GLFW or OpenGL call; that begins with init.
std::unique_ptr<IRenderer> makeOpenGLRenderer() { return std::make_unique<OpenGLRenderer>(); }

// Returns the frame as 8-bit BGR, top row first, or an empty matrix for a non-positive size or
// before the functions were loaded. Call it after drawing and before present: the back buffer's
// content is undefined once swapped.
cv::Mat readBackBuffer(int width, int height) {
    if (width <= 0 || height <= 0 || gl.readPixels == nullptr || gl.pixelStorei == nullptr) return {};
    cv::Mat rgba(height, width, CV_8UC4);
    gl.pixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.readPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    cv::flip(bgr, bgr, 0);  // GL rows run bottom-up
    return bgr;
}

}  // namespace tarvel::gui
