/*
 * Checks the renderer from the outside: pixels read back after texture uploads, the font atlas
 * after a scale change, and which backend start-up picks or how it fails. The selection and
 * failure tests go through createWithSwitch, which sets TARVEL_RENDERER, creates a renderer and
 * gathers its result, its log and its message boxes into an Outcome. The environment, the message
 * box handler and the UI scale belong to the whole process, so what a test changes there can reach
 * the tests after it. A display has to be up before a renderer is created, except where its
 * absence is what is tested.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <opencv2/imgproc.hpp>

#include "gl_frame.h"
#include "gui/message_box.h"
#include "gui/renderer.h"
#include "xvfb_display.h"

namespace tarvel::gui {
namespace {

using testing::GlWindow;
using testing::PrivateDisplay;

struct Box {
    std::string caption;
    std::string text;
};

// Collects the boxes shown while it lives instead of opening windows.
class BoxRecorder {
public:
    BoxRecorder() {
        // The handler captures this, so the recorder must stay at one address while installed. The
        // call hands back the handler it replaced, which the destructor reinstates; nested
        // recorders therefore have to end in reverse order.
        previous_ = setMessageBoxHandler([this](const std::string& c, const std::string& t) { boxes.push_back({c, t}); });
    }
    ~BoxRecorder() { setMessageBoxHandler(previous_); }
    std::vector<Box> boxes;

private:
    MessageBoxHandler previous_;
};

// Goes through intptr_t so the integer id has pointer width before it becomes an ImTextureID.
ImTextureID texId(const TextureHandle& h) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(h.id)); }

// Takes x before y, whereas cv::Mat::at wants the row first. The image must be 8-bit with three
// channels, and the result is in blue, green, red order: pure red reads (0, 0, 255).
cv::Vec3b at(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }

TEST(GlRenderer, CreatesContextUploadsDrawsAndReadsBack) {
    GlWindow win;
    ASSERT_TRUE(win.ok());
    IRenderer& r = win.renderer();
    EXPECT_EQ(r.info().backend, "opengl");
    EXPECT_FALSE(r.info().renderer.empty());
    EXPECT_FALSE(r.info().version.empty());
    EXPECT_EQ(r.info().reason, RendererReason::None);
    EXPECT_FALSE(r.isOccluded());
    EXPECT_FALSE(r.isDead());
    EXPECT_TRUE(r.fatalMessage().empty());

    // Sizes: full, capped, and the cap at or above the image's size.
    TextureHandle frame;
    cv::Mat bgr(720, 1280, CV_8UC3, cv::Scalar(0, 0, 255));
    r.uploadTexture(frame, bgr, 0);
    ASSERT_NE(frame.id, 0u);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    const auto firstId = frame.id;
    // The cap halves the width from 1280 to 640 and the height follows, 720 to 360. The handle
    // keeps its id although the size changes; a cap above the image's width, as in the next
    // upload, does not enlarge it.
    r.uploadTexture(frame, bgr, 640);
    EXPECT_EQ(frame.id, firstId);
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 360);
    r.uploadTexture(frame, bgr, 2000);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    r.uploadTexture(frame, cv::Mat(), 0);  // empty: nothing changes
    EXPECT_EQ(frame.id, firstId);
    EXPECT_EQ(frame.width, 1280);

    // A BGRA picture with a transparent left half and an opaque blue right half, and a grey one.
    TextureHandle logo, grey;
    // The transparent half is filled with red, so if alpha were ignored the sample at x = 340
    // would read red instead of the background.
    cv::Mat bgra(8, 16, CV_8UC4, cv::Scalar(0, 0, 255, 0));
    bgra(cv::Rect(8, 0, 8, 8)).setTo(cv::Scalar(255, 0, 0, 255));
    r.uploadTexture(logo, bgra, 0);
    // The image is a temporary that dies at the end of this statement, so the upload has to be
    // done with its pixels before returning.
    r.uploadTexture(grey, cv::Mat(4, 4, CV_8UC1, cv::Scalar(200)), 0);

    // Captures the handles by reference, so running it again after a new upload draws their
    // current textures. The samples below lie well inside each picture: the logo's halves meet at
    // x = 400 and are read at 340 and 460, clear of any blending at the seam.
    auto draw = [&] {
        ImDrawList* bg = ImGui::GetBackgroundDrawList();
        bg->AddImage(texId(frame), ImVec2(0, 0), ImVec2(200, 100));
        bg->AddImage(texId(logo), ImVec2(300, 0), ImVec2(500, 100));
        bg->AddImage(texId(grey), ImVec2(600, 0), ImVec2(700, 100));
    };
    cv::Mat shot = win.frame(draw);
    ASSERT_FALSE(shot.empty());
    EXPECT_EQ(at(shot, 100, 50), cv::Vec3b(0, 0, 255));      // the red frame
    EXPECT_EQ(at(shot, 340, 50), cv::Vec3b(44, 44, 44));     // transparent pixels show the background
    EXPECT_EQ(at(shot, 460, 50), cv::Vec3b(255, 0, 0));     // opaque blue
    EXPECT_EQ(at(shot, 650, 50), cv::Vec3b(200, 200, 200));  // grey stays grey
    EXPECT_EQ(at(shot, 900, 400), cv::Vec3b(44, 44, 44));    // cleared to the window grey

    // Same size again: updated in place, same texture, new content.
    r.uploadTexture(frame, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 255, 0)), 0);
    EXPECT_EQ(frame.id, firstId);
    shot = win.frame(draw);
    EXPECT_EQ(at(shot, 100, 50), cv::Vec3b(0, 255, 0));

    // A texture whose image changes from three to four channels at the same size gains its alpha.
    r.uploadTexture(grey, cv::Mat(4, 4, CV_8UC4, cv::Scalar(255, 255, 255, 0)), 0);
    shot = win.frame(draw);
    // White with zero alpha lets the background's 44 through; a texture still treated as opaque
    // would read 255 here.
    EXPECT_EQ(at(shot, 650, 50), cv::Vec3b(44, 44, 44));

    // Iterates over pointers because releaseTexture clears the caller's own handle, which a copy
    // would hide.
    for (TextureHandle* h : {&frame, &logo, &grey}) {
        r.releaseTexture(*h);
        EXPECT_EQ(h->id, 0u);
        EXPECT_EQ(h->width, 0);
    }
    TextureHandle zero;
    r.releaseTexture(zero);  // harmless
    EXPECT_EQ(zero.id, 0u);
    r.uploadTexture(zero, bgr, 0);  // a zeroed handle simply gets a new texture
    EXPECT_NE(zero.id, 0u);
    r.releaseTexture(zero);

    // A minimised (0x0) framebuffer still clears without complaint.
    r.beginFrame(0, 0, 0, 0, 0, 1);
}

TEST(GlRenderer, FontTextureFollowsAScaleChange) {
    GlWindow win;
    ASSERT_TRUE(win.ok());
    ASSERT_TRUE(win.fontsLoaded());
    const float before = fontSet().regular->FontSize;
    // Changing the scale only marks the fonts as stale; syncFontsToUiScale then rebuilds them and
    // needs the renderer for the atlas texture. Drawing comes after both steps.
    ASSERT_TRUE(applyUiScale(2.0f));
    EXPECT_TRUE(fontsNeedRebuild());
    EXPECT_TRUE(syncFontsToUiScale(&win.renderer()));
    EXPECT_FALSE(fontsNeedRebuild());
    EXPECT_FLOAT_EQ(fontSet().regular->FontSize, before * 2);
    cv::Mat shot = win.frame([] { drawText(ImGui::GetBackgroundDrawList(), 10, 10, IM_COL32_WHITE, "Жж", 14); });
    cv::Mat roi = shot(cv::Rect(10, 10, 60, 40));
    double maxV = 0;
    // minMaxLoc accepts a single channel when no mask or position is involved in splitting them,
    // so reshape(1) lays the three channels side by side. The background is 44, so a value above
    // 200 can only come from the white glyphs.
    cv::minMaxLoc(roi.reshape(1), nullptr, &maxV);
    EXPECT_GT(maxV, 200) << "text drawn with the rebuilt atlas";
    // Puts the shared scale back while win, whose renderer the rebuild uses, is still alive.
    applyUiScale(1.0f);
    syncFontsToUiScale(&win.renderer());
}

// Creates a renderer with TARVEL_RENDERER set (nullptr = unset); returns the result, the backend and
// whether a window came with the renderer returned, the log and the message boxes it showed.
struct Outcome {
    // Starts at a value that is neither 0 nor 1, so a creation that never wrote its result shows
    // up as a mismatch.
    int result = -1;
    std::string backend;
    bool window = false;
    std::string log;
    std::vector<Box> boxes;
};
// Leaves TARVEL_RENDERER as it set it, so callers clear it themselves. The recorder is in place
// before creation starts, and its boxes are copied out before it goes away.
Outcome createWithSwitch(const char* value) {
    if (value != nullptr)
        setenv("TARVEL_RENDERER", value, 1);
    else
        unsetenv("TARVEL_RENDERER");
    Outcome o;
    BoxRecorder boxes;
    WindowSpec spec;
    spec.title = "selection";
    ::testing::internal::CaptureStderr();
    // The returned pointer is used even when creation fails, so it must not be null then: the dx11
    // rows read backend "d3d11" beside result 1. Capture ends right after creation, which keeps
    // shutdown output out of the log.
    auto r = createRenderer(spec, o.result);
    o.log = ::testing::internal::GetCapturedStderr();
    o.backend = r->info().backend;
    o.window = r->window() != nullptr;
    if (o.result == 0) r->shutdown();
    o.boxes = boxes.boxes;
    return o;
}

class RendererSelection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }
    void TearDown() override { unsetenv("TARVEL_RENDERER"); }

    Outcome select(const char* value) { return createWithSwitch(value); }

    PrivateDisplay xvfb_;
};

// Case and surrounding whitespace do not matter, and a blank value counts as unset. For example
// "d3d11" is not a known word: it is logged as unknown and treated as auto, Direct3D 11 fails
// here, and the log ends with opengl requested as auto.
TEST_F(RendererSelection, EverySwitchValue) {
    const struct {
        const char* value;
        int result;
        const char* backend;
        const char* requested;  // in the final log line; null when OpenGL is not reached
        bool unknownLine;
        bool fallbackLine;
    } cases[] = {
        {nullptr, 0, "opengl", "auto", false, true},
        {"", 0, "opengl", "auto", false, true},
        {"  \t ", 0, "opengl", "auto", false, true},
        {"gl", 0, "opengl", "gl", false, false},
        {" GL\n", 0, "opengl", "gl", false, false},
        {"opengl", 0, "opengl", "auto", true, true},
        {"d3d11", 0, "opengl", "auto", true, true},
        {"dx11", 1, "d3d11", nullptr, false, false},
        {" DX11 ", 1, "d3d11", nullptr, false, false},
    };
    for (const auto& c : cases) {
        const std::string name = c.value ? std::string("'") + c.value + "'" : "unset";
        const Outcome o = select(c.value);
        EXPECT_EQ(o.result, c.result) << name;
        EXPECT_EQ(o.backend, c.backend) << name;
        // Comparing the search result with the flag checks both ways: the line must be there when
        // expected and absent otherwise.
        EXPECT_EQ(o.log.find("unknown — using auto") != std::string::npos, c.unknownLine) << name << o.log;
        if (c.unknownLine) {
            EXPECT_NE(o.log.find(std::string("TARVEL_RENDERER='") + c.value + "'"), std::string::npos) << o.log;
        }
        EXPECT_EQ(o.log.find("Direct3D 11 unavailable — falling back to OpenGL") != std::string::npos, c.fallbackLine)
            << name << o.log;
        if (c.requested != nullptr) {
            EXPECT_NE(o.log.find(std::string("[scanner] renderer: opengl (requested: ") + c.requested + ")"),
                      std::string::npos)
                << name << o.log;
            EXPECT_TRUE(o.boxes.empty()) << name;
        } else {
            // Direct3D 11 asked for explicitly: its failure ends the start-up with one box, no OpenGL.
            EXPECT_NE(o.log.find("TARVEL_RENDERER=dx11 and Direct3D 11 failed, no fallback"), std::string::npos);
            // OpenGL must not even be started, so the line GLFW start-up would log has to be
            // missing.
            EXPECT_EQ(o.log.find("GLFW initialized"), std::string::npos) << o.log;
            ASSERT_EQ(o.boxes.size(), 1u) << name;
            EXPECT_EQ(o.boxes[0].caption, "Норбаск Сканер — ошибка запуска");
            EXPECT_NE(o.boxes[0].text.find("Direct3D 11"), std::string::npos);
            EXPECT_NE(o.boxes[0].text.find("Журнал для поддержки: "), std::string::npos);
        }
    }
}

TEST(RendererFailure, WindowThatCannotBeCreatedShowsTheTextForHowOpenGlWasChosen) {
    PrivateDisplay xvfb({"-extension", "GLX"});
    ASSERT_TRUE(xvfb.ok());  // an X server without OpenGL
    // The cast gives both list elements one type, which the braced list needs. Unset reaches
    // OpenGL through the fallback and "gl" by request, so the same failure has to produce two
    // different texts.
    for (const char* value : {static_cast<const char*>(nullptr), "gl"}) {
        const Outcome o = createWithSwitch(value);
        EXPECT_EQ(o.result, 1);
        EXPECT_FALSE(o.window);
        EXPECT_NE(o.log.find("Failed to create GLFW window"), std::string::npos) << o.log;
        ASSERT_EQ(o.boxes.size(), 1u);
        const std::string& text = o.boxes[0].text;
        const char* expected = value == nullptr ? "Скорее всего, не установлен или повреждён драйвер"
                                                : "Задан TARVEL_RENDERER=gl";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    unsetenv("TARVEL_RENDERER");
}

// Both variables go because GLFW can connect through X11 or Wayland. With "gl" there is no
// Direct3D attempt first, and the failure is logged without a message box.
TEST(RendererFailure, NoDisplayFailsQuietly) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const Outcome o = createWithSwitch("gl");
    unsetenv("TARVEL_RENDERER");
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.log.find("Failed to initialize GLFW"), std::string::npos) << o.log;
    EXPECT_TRUE(o.boxes.empty());
}

TEST(RendererReasonWords, EveryValue) {
    EXPECT_STREQ(rendererReasonWord(RendererReason::None), "none");
    EXPECT_STREQ(rendererReasonWord(RendererReason::Forced), "forced");
    EXPECT_STREQ(rendererReasonWord(RendererReason::BasicAdapter), "basic-adapter");
    EXPECT_STREQ(rendererReasonWord(RendererReason::NoHardware), "no-hardware");
    EXPECT_STREQ(rendererReasonWord(RendererReason::DeviceLost), "device-lost");
    // 9 matches none of the values above and must still give a printable word rather than a null
    // pointer.
    EXPECT_STREQ(rendererReasonWord(static_cast<RendererReason>(9)), "?");
}

}  // namespace
}  // namespace tarvel::gui
