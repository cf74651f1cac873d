/*
 * Keeps the window responsive while the start-up task runs and decides when that phase ends. Each
 * pass of the loop gathers a SplashState from the hooks and from GLFW, lets decideSplashStep turn
 * it into a step, and then returns the outcome, waits for events or draws a frame. The helpers
 * beside it log the task's result, pass the window's measurements to the scale callbacks and
 * prepare the logo. The decoded logo is a static image shared by prepareLogoTexture and logoImage
 * without a lock, so both belong on one thread.
 */
#include "shell/splash_loop.h"

#include <GLFW/glfw3.h>

#include <cstdio>
#include <mutex>

#include <opencv2/imgcodecs.hpp>

#include "core/log.h"

namespace tarvel {
namespace shell {

namespace {

// A function-local static is built on first use and lives until exit, so the reference logoImage
// hands out stays valid; its content changes when a later decode succeeds.
cv::Mat& logoStorage() {
    static cv::Mat image;
    return image;
}

}  // namespace

const char* splashOutcomeWord(int outcome) {
    switch (outcome) {
        case kSplashDone: return "done";
        case kSplashWindowClosed: return "window closed";
        case kSplashShutdownForUpdate: return "shutdown for update";
        case kSplashRendererDead: return "renderer dead";
        case kSplashTerminated: return "termination signal";
        default: return "?";
    }
}

// The order of the tests is the priority: with a dead renderer and a close request in the same
// pass, the outcome is kSplashRendererDead. outcome is written only together with Return and is
// left alone for the other steps.
SplashStep decideSplashStep(const SplashState& state, int& outcome) {
    // A task that is already done draws no frame at all.
    if (!state.taskRunning) {
        outcome = kSplashDone;
        return SplashStep::Return;
    }
    if (state.rendererDead) {
        outcome = kSplashRendererDead;
        return SplashStep::Return;
    }
    if (state.shouldClose) {
        outcome = kSplashWindowClosed;
        return SplashStep::Return;
    }
    if (state.terminated) {
        outcome = kSplashTerminated;
        return SplashStep::Return;
    }
    if (state.interrupted) {
        outcome = kSplashShutdownForUpdate;
        return SplashStep::Return;
    }
    if (state.iconifiedOrHidden) return SplashStep::WaitHidden;
    if (state.occluded) return SplashStep::WaitOccluded;
    return SplashStep::Draw;
}

int runSplashLoop(GLFWwindow* window, const SplashHooks& hooks, const std::function<bool()>& interrupted) {
    for (;;) {
        // Evaluated lazily in the loop's order: each test only when the earlier ones let it through.
        SplashState state;
        // An empty taskRunning hook counts as a finished task, so the loop then returns
        // kSplashDone without drawing.
        state.taskRunning = hooks.taskRunning && hooks.taskRunning();
        if (state.taskRunning) state.rendererDead = hooks.rendererDead && hooks.rendererDead();
        if (state.taskRunning && !state.rendererDead) state.shouldClose = glfwWindowShouldClose(window) != 0;
        if (state.taskRunning && !state.rendererDead && !state.shouldClose)
            state.terminated = hooks.terminated && hooks.terminated();
        if (state.taskRunning && !state.rendererDead && !state.shouldClose && !state.terminated)
            state.interrupted = interrupted && interrupted();
        int outcome = kSplashDone;
        // First of two decisions: the hidden and occluded flags are still false here, so the
        // result is either Return or Draw, and the window is not queried for a pass that ends the
        // loop.
        SplashStep step = decideSplashStep(state, outcome);
        if (step == SplashStep::Return) return outcome;
        state.iconifiedOrHidden =
            glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0 || glfwGetWindowAttrib(window, GLFW_VISIBLE) == 0;
        if (!state.iconifiedOrHidden) state.occluded = hooks.occluded && hooks.occluded();
        // The ending conditions are unchanged since the first decision, so this one picks between
        // the two waits and Draw.
        step = decideSplashStep(state, outcome);
        if (step == SplashStep::WaitHidden) {
            glfwWaitEventsTimeout(kSplashHiddenWaitSeconds);
            continue;
        }
        if (step == SplashStep::WaitOccluded) {
            glfwWaitEventsTimeout(kSplashOccludedWaitSeconds);
            continue;
        }
        // The waits above process events themselves, so only a drawing pass has to poll, and it
        // does so first to let the frame reflect the newest input.
        glfwPollEvents();
        if (hooks.drawFrame) hooks.drawFrame();
    }
}

void logStartupTask(const std::string& name, int status, std::int64_t elapsedMs, const std::string& error) {
    const long long ms = static_cast<long long>(elapsedMs);
    if (status == kTaskThrew) {
        logf("[startup] %s: THREW after %lldms: %s\n", name.c_str(), ms, error.c_str());
        return;
    }
    const char* word = status == kTaskRunning ? "running" : status == kTaskOk ? "ok" : status == kTaskFailed ? "failed" : "?";
    logf("[startup] %s: %s in %lldms\n", name.c_str(), word, ms);
}

void updateUiScale(GLFWwindow* window, const std::function<float(float, int, int)>& compute,
                   const std::function<bool(float)>& apply) {
    if (window == nullptr || !compute || !apply) return;
    float contentX = 1.0f, contentY = 1.0f;
    int windowW = 0, windowH = 0, fbW = 0, fbH = 0;
    glfwGetWindowContentScale(window, &contentX, &contentY);
    glfwGetWindowSize(window, &windowW, &windowH);
    glfwGetFramebufferSize(window, &fbW, &fbH);
    const float scale = compute(contentX, windowW, fbW);
    if (apply(scale)) {
        std::fprintf(stderr, "[ui] scale %.2f (content %.2f, window %d, framebuffer %d)\n", static_cast<double>(scale),
                     static_cast<double>(contentX), windowW, fbW);
    }
}

void prepareLogoTexture(const LogoTextureHooks& hooks) {
    cv::Mat& logo = logoStorage();
    // Without a hasTexture hook nothing is decoded or uploaded, and only publish runs.
    if (hooks.hasTexture && !hooks.hasTexture()) {
        if (logo.empty() && hooks.png != nullptr && hooks.pngSize > 0) {
            // This Mat is a one-row view of the PNG bytes, not a copy. Its constructor wants a
            // non-const pointer, hence the cast; imdecode only reads them.
            const cv::Mat bytes(1, static_cast<int>(hooks.pngSize), CV_8UC1, const_cast<unsigned char*>(hooks.png));
            try {
                // Data that cannot be decoded can also give an empty image without an exception;
                // the upload is then skipped and the next call decodes again.
                logo = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
            } catch (const cv::Exception&) {
                logo.release();  // tried again on the next call
            }
        }
        if (!logo.empty() && hooks.upload) hooks.upload(logo);
    }
    if (hooks.publish) hooks.publish();
}

const cv::Mat& logoImage() { return logoStorage(); }

}  // namespace shell
}  // namespace tarvel
