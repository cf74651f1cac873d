// Window operations on a real X server with a real window manager: a private Xvfb and openbox per
// test, windows made with GLFW, the results read back from the X server.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/program_run.h"
#include "kit/x_server.h"
#include "platform/window_ops.h"
#include "shell/splash_loop.h"
#include "shell/window_control.h"

extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

namespace tarvel {
namespace {

constexpr std::chrono::seconds kSettleLimit{5};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home_.file("cfg").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
        ::setenv("TARVEL_IPC_TEST_SUFFIX", ("-x" + std::to_string(::getpid())).c_str(), 1);

        // openbox is past its start-up once the server is ok: a window mapped earlier can leave the
        // client spinning inside libX11.
        testkit::XServerOptions x;
        x.windowManager = true;
        x.screen = "1280x800x24";
        x.exportDisplay = true;
        server_ = std::make_unique<testkit::XServer>(x);
        ASSERT_TRUE(server_->ok()) << "Xvfb with openbox did not start";
        x_ = XOpenDisplay(server_->display().c_str());
        ASSERT_NE(x_, nullptr);
        ASSERT_TRUE(windowManagerRunning());

        ASSERT_EQ(glfwInit(), GLFW_TRUE);
        glfwInited_ = true;
    }

    void TearDown() override {
        for (GLFWwindow* w : windows_) glfwDestroyWindow(w);
        if (glfwInited_) glfwTerminate();
        if (x_ != nullptr) XCloseDisplay(x_);
        server_.reset();
    }

    bool waitUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + kSettleLimit;
        while (std::chrono::steady_clock::now() < until) {
            if (glfwInited_) glfwPollEvents();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    bool windowManagerRunning() {
        const Atom check = XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False);
        return !windowProperty(DefaultRootWindow(x_), check, XA_WINDOW).empty();
    }

    std::vector<unsigned long> windowProperty(::Window w, Atom property, Atom type) {
        std::vector<unsigned long> values;
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x_, w, property, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            data != nullptr && format == 32) {
            const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + count);
        }
        if (data != nullptr) XFree(data);
        return values;
    }

    ::Window activeWindow() {
        const auto v = windowProperty(DefaultRootWindow(x_), XInternAtom(x_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
        return v.empty() ? 0 : static_cast<::Window>(v[0]);
    }

    // Where the window's content is on the screen, as the X server says, or nothing while unmapped.
    std::optional<std::pair<int, int>> contentOnScreen(GLFWwindow* w) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(x_, glfwGetX11Window(w), &a) == 0 || a.map_state != IsViewable) return std::nullopt;
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(x_, glfwGetX11Window(w), DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return std::make_pair(x, y);
    }

    bool hasState(GLFWwindow* w, const char* state) {
        const Atom wanted = XInternAtom(x_, state, False);
        for (unsigned long a : windowProperty(glfwGetX11Window(w), XInternAtom(x_, "_NET_WM_STATE", False), XA_ATOM)) {
            if (a == wanted) return true;
        }
        return false;
    }

    // forceForeground waits a bounded time for the window manager; on a loaded machine the switch
    // may land just after it gave up, so the test also accepts a switch that follows soon after.
    bool bringToFront(GLFWwindow* w) {
        const bool reported = shell::forceForeground(w);
        return reported || waitUntil([&] { return activeWindow() == glfwGetX11Window(w); });
    }

    // The window manager carries out requests in the order they reach it: once a move asked for now
    // is done, so is every request made before it, with the state it changed written back.
    bool windowManagerCaughtUp(GLFWwindow* probe) {
        std::optional<std::pair<int, int>> now = contentOnScreen(probe);
        const std::pair<int, int> next{now && now->first == 200 ? 240 : 200, 150};
        glfwSetWindowPos(probe, next.first, next.second);
        return waitUntil([&] { return contentOnScreen(probe) == next; });
    }

    GLFWwindow* makeWindow(const char* title) {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
        glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
        GLFWwindow* w = glfwCreateWindow(320, 200, title, nullptr, nullptr);
        if (w != nullptr) windows_.push_back(w);
        return w;
    }

    testkit::TempFolder home_;
    std::unique_ptr<testkit::XServer> server_;
    Display* x_ = nullptr;
    bool glfwInited_ = false;
    std::vector<GLFWwindow*> windows_;
};

TEST_F(DesktopTest, ForceForegroundRaisesAndFocusesEvenAMinimisedWindow) {
    GLFWwindow* a = makeWindow("scanner");
    GLFWwindow* b = makeWindow("other program");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(bringToFront(b));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(b));
    EXPECT_TRUE(platform::isForegroundWindow(b));
    EXPECT_FALSE(platform::isForegroundWindow(a));

    EXPECT_TRUE(bringToFront(a));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(a));
    EXPECT_TRUE(shell::forceForeground(a));  // already in front: reported as such
    EXPECT_FALSE(shell::forceForeground(nullptr));

    ASSERT_TRUE(bringToFront(b));
    glfwIconifyWindow(a);
    ASSERT_TRUE(waitUntil([&] { return glfwGetWindowAttrib(a, GLFW_ICONIFIED) != 0; }));
    EXPECT_TRUE(bringToFront(a));
    EXPECT_TRUE(waitUntil([&] { return glfwGetWindowAttrib(a, GLFW_ICONIFIED) == 0; }));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(a));
    ASSERT_TRUE(windowManagerCaughtUp(b));
    EXPECT_FALSE(hasState(a, "_NET_WM_STATE_ABOVE"));  // the raise leaves nothing on top

    // Hidden, as in background mode, and brought back: shown, raised, focused, and again not left on top.
    ASSERT_TRUE(bringToFront(b));
    glfwHideWindow(a);
    ASSERT_TRUE(waitUntil([&] { return !contentOnScreen(a); }));
    EXPECT_TRUE(bringToFront(a));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(a));
    ASSERT_TRUE(windowManagerCaughtUp(b));
    EXPECT_FALSE(hasState(a, "_NET_WM_STATE_ABOVE"));
}

TEST_F(DesktopTest, TopmostForASnapScanIsShownWithoutTakingTheFocusAndDropped) {
    GLFWwindow* scanner = makeWindow("scanner");
    GLFWwindow* other = makeWindow("other program");
    ASSERT_TRUE(scanner && other);
    glfwHideWindow(scanner);
    ASSERT_TRUE(bringToFront(other));

    shell::TopmostState topmost{false, scanner};
    shell::showTopmostWithoutActivation(topmost);
    EXPECT_TRUE(topmost.snapTopmost);
    EXPECT_TRUE(waitUntil([&] { return hasState(scanner, "_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(glfwGetWindowAttrib(scanner, GLFW_VISIBLE));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(other));  // the operator keeps typing where they were

    shell::dropTopmost(topmost);
    EXPECT_FALSE(topmost.snapTopmost);
    EXPECT_TRUE(waitUntil([&] { return !hasState(scanner, "_NET_WM_STATE_ABOVE"); }));
}

// A window hidden while the daemon keeps running and shown again by a request comes back where the
// operator left it, by every way the scanner shows it; openbox left to itself puts it in the top-left
// corner.
TEST_F(DesktopTest, AHiddenWindowShownAgainStandsWhereItWas) {
    struct Route {
        const char* name;
        std::function<void(GLFWwindow*)> show;
    };
    const std::vector<Route> routes = {
        {"shown in place", [](GLFWwindow* w) { platform::showInPlace(w); }},
        {"brought to the front", [](GLFWwindow* w) { shell::forceForeground(w); }},
        {"shown on top for a snapshot scan",
         [](GLFWwindow* w) {
             shell::TopmostState topmost{false, w};
             shell::showTopmostWithoutActivation(topmost);
             shell::dropTopmost(topmost);
         }},
    };
    GLFWwindow* scanner = makeWindow("scanner");
    ASSERT_TRUE(scanner);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        SCOPED_TRACE(routes[i].name);
        // A different place each time, far from the corner the window manager would choose.
        const std::pair<int, int> place{520 + 60 * static_cast<int>(i), 330 + 40 * static_cast<int>(i)};
        glfwSetWindowPos(scanner, place.first, place.second);
        ASSERT_TRUE(waitUntil([&] { return contentOnScreen(scanner) == place; }));

        platform::hideKeepingPlace(scanner);
        ASSERT_TRUE(waitUntil([&] { return !contentOnScreen(scanner); }));
        routes[i].show(scanner);
        std::optional<std::pair<int, int>> got;
        EXPECT_TRUE(waitUntil([&] { return (got = contentOnScreen(scanner)) == place; }))
            << "shown at " << (got ? std::to_string(got->first) + "," + std::to_string(got->second) : "nowhere")
            << ", hidden from " << place.first << "," << place.second;
    }
    // Hidden twice: the place the operator saw counts, not where the hidden window sits meanwhile.
    const std::pair<int, int> place{410, 290};
    glfwSetWindowPos(scanner, place.first, place.second);
    ASSERT_TRUE(waitUntil([&] { return contentOnScreen(scanner) == place; }));
    platform::hideKeepingPlace(scanner);
    ASSERT_TRUE(waitUntil([&] { return !contentOnScreen(scanner); }));
    platform::hideKeepingPlace(scanner);
    platform::showInPlace(scanner);
    EXPECT_TRUE(waitUntil([&] { return contentOnScreen(scanner) == place; }));
}

// A message box finds the main window on screen by its class, also another process's: here one
// made by the test itself.
TEST_F(DesktopTest, TheMainWindowIsFoundOnScreenByItsClass) {
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "ledra-test-main");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "ledra-test-main");
    GLFWwindow* main = makeWindow("main");
    glfwDefaultWindowHints();
    GLFWwindow* other = makeWindow("other program");
    ASSERT_TRUE(main && other);
    glfwSetWindowPos(main, 430, 270);
    ASSERT_TRUE(waitUntil([&] { return contentOnScreen(main) == std::make_pair(430, 270); }));

    EXPECT_FALSE(platform::visibleWindowOfClass("no-such-class"));
    const std::optional<platform::ScreenRect> found = platform::visibleWindowOfClass("ledra-test-main");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->x, 430);
    EXPECT_EQ(found->y, 270);
    EXPECT_EQ(found->width, 320);
    EXPECT_EQ(found->height, 200);

    glfwHideWindow(main);
    ASSERT_TRUE(waitUntil([&] { return !contentOnScreen(main); }));
    EXPECT_FALSE(platform::visibleWindowOfClass("ledra-test-main"));  // hidden: not a place to open by
}

TEST_F(DesktopTest, AttentionIsAskedForWithoutStealingTheFocus) {
    GLFWwindow* scanner = makeWindow("scanner");
    GLFWwindow* other = makeWindow("other program");
    ASSERT_TRUE(scanner && other);
    ASSERT_TRUE(bringToFront(other));
    platform::requestAttention(scanner);
    EXPECT_TRUE(waitUntil([&] { return hasState(scanner, "_NET_WM_STATE_DEMANDS_ATTENTION"); }));
    EXPECT_EQ(activeWindow(), glfwGetX11Window(other));
    // Switching to it ends the request.
    ASSERT_TRUE(bringToFront(scanner));
    EXPECT_TRUE(waitUntil([&] { return !hasState(scanner, "_NET_WM_STATE_DEMANDS_ATTENTION"); }));
}

TEST_F(DesktopTest, WindowIconCarriesEverySize) {
    GLFWwindow* scanner = makeWindow("scanner");
    ASSERT_TRUE(scanner);
    shell::WindowIcons icons;
    EXPECT_FALSE(shell::setWindowIcon(icons, nullptr));
    ASSERT_TRUE(shell::setWindowIcon(icons, scanner));
    const Atom netWmIcon = XInternAtom(x_, "_NET_WM_ICON", False);
    std::vector<unsigned long> data;
    ASSERT_TRUE(waitUntil([&] {
        data = windowProperty(glfwGetX11Window(scanner), netWmIcon, XA_CARDINAL);
        return !data.empty();
    }));
    std::vector<unsigned long> sizes;
    for (std::size_t at = 0; at + 2 <= data.size();) {
        const unsigned long w = data[at], h = data[at + 1];
        sizes.push_back(w);
        EXPECT_EQ(w, h);
        const unsigned long centre = data[at + 2 + (h / 2) * w + w / 2];
        EXPECT_EQ((centre & 0xFFFFFFFFul) >> 24, 0xFFu);  // opaque ARGB (32-bit values in longs)
        at += 2 + w * h;
    }
    EXPECT_EQ(sizes, (std::vector<unsigned long>{256, 128, 64, 48, 32, 16}));
}

TEST_F(DesktopTest, SplashLoopDrawsOnlyWhileTheWindowIsSeenAndEndsWithItsOutcome) {
    GLFWwindow* window = makeWindow("splash");
    ASSERT_TRUE(window);
    std::atomic<bool> running{false};
    int drawn = 0;
    shell::SplashHooks hooks;
    hooks.taskRunning = [&] { return running.load(); };
    hooks.rendererDead = [] { return false; };
    hooks.occluded = [] { return false; };
    hooks.drawFrame = [&] { ++drawn; };

    // A task that is already done: no splash frame at all.
    EXPECT_EQ(shell::runSplashLoop(window, hooks, {}), shell::kSplashDone);
    EXPECT_EQ(drawn, 0);

    // Hidden window: nothing drawn; the task's completion event ends the wait.
    glfwHideWindow(window);
    running = true;
    std::thread task([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        running = false;
        glfwPostEmptyEvent();
    });
    EXPECT_EQ(shell::runSplashLoop(window, hooks, {}), shell::kSplashDone);
    task.join();
    EXPECT_EQ(drawn, 0);

    // Shown: frames are drawn until something ends the loop.
    glfwShowWindow(window);
    running = true;
    int interruptAfter = 3;
    EXPECT_EQ(shell::runSplashLoop(window, hooks, [&] { return drawn >= interruptAfter; }),
              shell::kSplashShutdownForUpdate);
    EXPECT_EQ(drawn, 3);
    hooks.drawFrame = [&] {
        if (++drawn == 5) glfwSetWindowShouldClose(window, GLFW_TRUE);
    };
    EXPECT_EQ(shell::runSplashLoop(window, hooks, {}), shell::kSplashWindowClosed);
    EXPECT_EQ(drawn, 5);
    hooks.rendererDead = [] { return true; };
    EXPECT_EQ(shell::runSplashLoop(window, hooks, {}), shell::kSplashRendererDead);
}

TEST_F(DesktopTest, UiScaleChangeIsLoggedOnce) {
    GLFWwindow* window = makeWindow("scale");
    ASSERT_TRUE(window);
    float applied = 0.0f;
    auto compute = [](float content, int windowWidth, int framebufferWidth) {
        return content * static_cast<float>(framebufferWidth) / static_cast<float>(windowWidth) * 1.5f;
    };
    auto apply = [&](float scale) {
        const bool changed = scale != applied;
        applied = scale;
        return changed;
    };
    testing::internal::CaptureStderr();
    shell::updateUiScale(window, compute, apply);
    shell::updateUiScale(window, compute, apply);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ui] scale 1.50 (content 1.00, window 320, framebuffer 320)\n");
}

}  // namespace
}  // namespace tarvel
