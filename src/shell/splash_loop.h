#pragma once
// The GUI thread's loop while the application initialises on its start-up task: the window stays
// alive (events, display-scale changes, the splash animation) and the loop ends as soon as the
// task is done or the start-up has to be abandoned.

#include <cstdint>
#include <functional>
#include <string>

#include <opencv2/core.hpp>

struct GLFWwindow;

namespace tarvel {
namespace shell {

enum SplashOutcome : int {
    kSplashDone = 0,
    kSplashWindowClosed = 1,
    kSplashShutdownForUpdate = 2,
    kSplashRendererDead = 3,
    kSplashTerminated = 4,  // a termination signal asked the program to end
};

// "done", "window closed", "shutdown for update", "renderer dead", "termination signal".
const char* splashOutcomeWord(int outcome);

// What the loop asks of the window kit and the start-up task.
struct SplashHooks {
    std::function<bool()> taskRunning;   // the start-up task has not finished
    std::function<bool()> rendererDead;
    std::function<bool()> occluded;      // the renderer's occlusion test
    // One drawn splash frame after the events were polled: UI scale, logo texture, new frame, the
    // splash, render, clear to grey 44/255, present.
    std::function<void()> drawFrame;
    std::function<bool()> terminated;    // a termination signal came; empty: never
};

// Runs until an outcome is decided. interrupted may be empty (never). The task's completion should
// post an empty GLFW event, so a waiting pass ends as soon as the task is done.
int runSplashLoop(GLFWwindow* window, const SplashHooks& hooks, const std::function<bool()>& interrupted);

// The loop's decision for one pass, without the window system (what the loop above does with it).
enum class SplashStep { Return, WaitHidden, WaitOccluded, Draw };
struct SplashState {
    bool taskRunning = true;
    bool rendererDead = false;
    bool shouldClose = false;
    bool terminated = false;
    bool interrupted = false;
    bool iconifiedOrHidden = false;
    bool occluded = false;
};
SplashStep decideSplashStep(const SplashState& state, int& outcome);

constexpr double kSplashHiddenWaitSeconds = 0.2;
constexpr double kSplashOccludedWaitSeconds = 0.033;
constexpr float kSplashClearGrey = 44.0f / 255.0f;

// Start-up task status values.
enum StartupStatus : int { kTaskRunning = 0, kTaskOk = 1, kTaskFailed = 2, kTaskThrew = 3 };

// "[startup] <name>: THREW after <ms>ms: <error>" for a task that threw, else
// "[startup] <name>: <running|ok|failed|threw|?> in <ms>ms" (through the time-stamped log writer).
void logStartupTask(const std::string& name, int status, std::int64_t elapsedMs, const std::string& error);

// Reads the window's content scale, window width and framebuffer width, computes the UI scale with
// `compute` and hands it to `apply`; when apply reports a change, logs
// "[ui] scale %.2f (content %.2f, window %d, framebuffer %d)".
void updateUiScale(GLFWwindow* window, const std::function<float(float contentScaleX, int windowWidth, int framebufferWidth)>& compute,
                   const std::function<bool(float scale)>& apply);

// The logo texture: decoded once per process from the embedded PNG (alpha kept; a failed decode is
// tried again next time), uploaded whenever the texture is missing (a lost device drops it), and
// always published to the screens.
struct LogoTextureHooks {
    const unsigned char* png = nullptr;
    std::size_t pngSize = 0;
    std::function<bool()> hasTexture;                  // the handle's texture id is not 0
    std::function<void(const cv::Mat& image)> upload;  // into the handle, no size cap
    std::function<void()> publish;                     // the handle's id and size to the screens
};
void prepareLogoTexture(const LogoTextureHooks& hooks);

// The decoded logo (empty until a decode succeeded).
const cv::Mat& logoImage();

}  // namespace shell
}  // namespace tarvel
