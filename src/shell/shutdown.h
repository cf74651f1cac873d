#pragma once
// Taking the program apart in a fixed, logged order. Every step that can block (on a thread, a
// driver, the network) runs under a deadline: a step that hangs ends the process with exit code 5,
// one that throws with exit code 4, so the program never lives on without a window while it still
// holds the instance locks.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/e2e.h"
#include "shell/message_box.h"

namespace tarvel {

// Flushes both standard streams and ends the process at once with the code (no destructors, no
// exit handlers, every thread with it).
[[noreturn]] void hardExit(int code);

namespace shell {

constexpr std::chrono::milliseconds kShutdownStepDeadline{15000};
constexpr std::chrono::milliseconds kShutdownStepPoll{10};
constexpr int kExitStepThrew = 4;
constexpr int kExitStepHung = 5;

// "[shutdown] <text>" on standard error, flushed.
void traceShutdown(const char* text);

// Runs the step on a thread of its own and waits for it up to the deadline. Returns only when it
// finished without an exception ("[shutdown] <name> done: <ms>ms"); a throw logs the FAILED line
// and ends the process with 4, a hang logs the TIMED OUT line and ends it with 5.
void runShutdownStep(const char* name, std::function<void()> step,
                     std::chrono::milliseconds deadline = kShutdownStepDeadline);

// The same for a step that must run on the calling (GUI) thread, such as window and graphics calls:
// a watchdog ends the process with 5 when the step is not back by the deadline.
void runShutdownStepHere(const char* name, const std::function<void()>& step,
                         std::chrono::milliseconds deadline = kShutdownStepDeadline);

// One step of the ordered shutdown. Traced as "<name>..." and "<name> done".
struct ShutdownStep {
    std::string name;
    std::function<void()> run;
    std::function<bool()> when;  // empty: always; false: the step is skipped without a trace
    bool guiThread = false;      // runs on the calling thread under a watchdog
};

// Runs the steps in order, each under the deadline.
void runShutdownSteps(const std::vector<ShutdownStep>& steps,
                      std::chrono::milliseconds deadline = kShutdownStepDeadline);

// What the normal teardown after the frame loop does, provided by the entry point. Empty functions
// are steps that do not exist in this run.
struct TeardownPlan {
    std::function<void()> hideWindow;           // GUI thread
    std::function<bool()> isRecording;
    std::function<void()> stopRecording;
    std::function<void()> closeFile;
    std::function<void()> stopDaemonSession;    // stop and destroy; empty without a session
    std::function<void()> appShutdown;
    std::function<void()> imguiCleanup;         // GUI thread: renderer backend and context
    std::function<void()> releaseTextures;      // GUI thread
    std::function<void()> destroyIcons;
    std::function<void()> rendererShutdown;     // GUI thread
    std::function<void()> releaseNamedObjects;  // the enable flag and the instance guards
    std::function<void()> reportRendererDeath;  // called only when rendererDead
    bool rendererDead = false;
    e2e::Record* e2e = nullptr;                 // test mode when options.enabled
};

// The teardown after the frame loop; returns the exit code: 1 after a renderer death, else 0; in
// test mode the result file is written and the outcome's code returned.
int runNormalTeardown(const TeardownPlan& plan, std::chrono::milliseconds deadline = kShutdownStepDeadline);

// What the early teardowns (start-up abandoned before the frame loop) need of the entry point.
struct EarlyTeardownHooks {
    std::function<bool()> rendererDead;
    std::function<bool()> windowVisible;
    std::function<void()> hideWindow;
    std::function<void()> abortAppInit;          // makes the application's initialisation stop early
    std::function<void()> destroyDaemonSession;  // empty without a session
    std::function<void()> joinStartupTask;       // joins the start-up task and logs it; empty: no task
    std::function<void()> appShutdown;
    std::function<void()> releaseGui;            // logo texture, ImGui backend and context, renderer
    std::function<void()> releaseNamedObjects;
    std::function<std::string()> fatalMessage;   // the renderer's reason for dying
    std::function<void(const std::string&)> showVideoDriverError;
    MessageBoxFn messageBox;
    e2e::Record* e2e = nullptr;
    std::string modelSource;                     // where the models were taken from
    std::string supportEmail;                    // the deployment's support address
    std::string logPath;                         // this run's log file; empty: the data folder's
};

// The IPC endpoint was taken by another instance during start-up: application down, GUI released.
// Returns 0.
int earlyTeardownLostRace(const EarlyTeardownHooks& hooks);

// The application's initialisation failed: log, the damaged-files box (never in test mode or without
// a display), teardown. Returns 12 in test mode, else 1.
int failAppInit(const EarlyTeardownHooks& hooks);

// The start-up was interrupted (window closed, shutdown for update, renderer dead). Returns 0 when the
// renderer is alive, else 1 (test mode: the outcome's code, with the result file written).
int earlyTeardownRendererDead(const EarlyTeardownHooks& hooks, const char* stepName, bool withTask,
                              const std::string& reason);

// Shows why the renderer died: nothing without a message; a log line in test mode or with a hidden
// window; otherwise the video-driver box.
void reportRendererDeath(const std::string& fatalMessage, bool windowVisible, bool e2eMode,
                         const std::function<void(const std::string&)>& showVideoDriverError);

}  // namespace shell
}  // namespace tarvel
