/*
 * Ends the process in a fixed order without letting a stuck step keep it alive. A step runs either
 * on a separate step thread (runShutdownStep) or, for GUI work, on the calling thread with a
 * watchdog beside it (runShutdownStepHere). A step that throws or overruns its deadline is
 * reported on stderr and ends the process through hardExit, so the steps after it never run.
 * runNormalTeardown builds the ordered list for the exit after the main loop; the early teardown
 * functions and failAppInit cover exits before it, and all of them return the process exit code.
 */
#include "shell/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/cancel.h"
#include "core/log.h"
#include "shell/log_file.h"

namespace tarvel {

// _exit skips atexit handlers and static destructors, which could block on or race with a thread
// that is still stuck. It does not flush stdio either, so both streams are flushed first or the
// last shutdown lines could be lost.
void hardExit(int code) {
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(code);
}

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCaptionStartFailed = "Норбаск Сканер — ошибка запуска";
const char* const kModelNames =
    "aligned_detector, aligned_constellation_rect, aligned_constellation_square, aligned_square16, square, rect";

long wholeMs(std::chrono::milliseconds elapsed) { return static_cast<long>(elapsed.count()); }

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; callers come
// here only after a failure was captured.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "non-std exception";
    }
}

[[noreturn]] void stepFailed(const char* name, long ms, const std::string& what) {
    std::fprintf(stderr, "[shutdown] %s FAILED after %ldms: %s\n", name, ms, what.c_str());
    hardExit(kExitStepThrew);
}

// May run on the watchdog thread while the step is still blocked on another one, so it must not
// wait for that step.
[[noreturn]] void stepHung(const char* name, long ms) {
    std::fprintf(stderr, "[shutdown] %s TIMED OUT after %ldms (network or camera driver wedged) — terminating process\n",
                 name, ms);
    hardExit(kExitStepHung);
}

// A `when` predicate may take a lock that a wedged thread holds: it runs under the deadline too, and
// only its failures are logged.
bool checkUnderDeadline(const std::string& name, const std::function<bool()>& when,
                        std::chrono::milliseconds deadline) {
    // No predicate means the step is unconditional.
    if (!when) return true;
    // Shared ownership, because a predicate that overruns may still be running after this function
    // has stopped waiting for it; a reference to a local would dangle.
    auto answer = std::make_shared<std::atomic<bool>>(false);
    const std::string label = name + " (check)";
    const DeadlineResult result = runUnderDeadline([when, answer] { answer->store(when()); }, deadline, kShutdownStepPoll);
    if (result.outcome == DeadlineOutcome::TimedOut) stepHung(label.c_str(), wholeMs(result.elapsed));
    if (result.outcome == DeadlineOutcome::Failed) stepFailed(label.c_str(), wholeMs(result.elapsed), describe(result.error));
    return answer->load();
}

void traceLine(const std::string& text) { traceShutdown(text.c_str()); }

}  // namespace

void traceShutdown(const char* text) {
    std::fprintf(stderr, "[shutdown] %s\n", text);
    std::fflush(stderr);
}

// Returns only if the step completed in time. The step runs off the calling thread, so work tied
// to the GUI thread belongs in runShutdownStepHere.
void runShutdownStep(const char* name, std::function<void()> step, std::chrono::milliseconds deadline) {
    // The done flag and the exception live in state shared with the step thread (atomic flag, joined
    // or detached thread), so a step left behind at the deadline never touches freed memory.
    const DeadlineResult result = runUnderDeadline(std::move(step), deadline, kShutdownStepPoll);
    const long ms = wholeMs(result.elapsed);
    switch (result.outcome) {
        case DeadlineOutcome::Completed:
            std::fprintf(stderr, "[shutdown] %s done: %ldms\n", name, ms);
            std::fflush(stderr);
            return;
        case DeadlineOutcome::Failed:
            // No break is needed here: stepFailed and stepHung do not return.
            stepFailed(name, ms, describe(result.error));
        case DeadlineOutcome::TimedOut:
            stepHung(name, ms);
    }
    // Reached only if the outcome matches none of the cases; it is then treated as a hang rather
    // than as success.
    stepHung(name, ms);
}

// Runs the step on the calling thread, which therefore cannot abandon it. A second thread waits on
// the condition variable instead and ends the whole process if the step has not finished by the
// deadline.
void runShutdownStepHere(const char* name, const std::function<void()>& step, std::chrono::milliseconds deadline) {
    struct Watch {
        std::mutex mutex;
        std::condition_variable wake;
        bool finished = false;  // under mutex
    };
    auto watch = std::make_shared<Watch>();
    const Clock::time_point start = Clock::now();
    const std::string label = name;
    std::thread watchdog([watch, label, deadline, start] {
        std::unique_lock<std::mutex> lock(watch->mutex);
        // The predicate is checked under the mutex before waiting, so a step that finishes before
        // the watchdog gets here is not missed, and a spurious wake-up does not count as
        // finishing.
        if (!watch->wake.wait_for(lock, deadline, [&] { return watch->finished; })) {
            stepHung(label.c_str(),
                     wholeMs(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)));
        }
    });
    // Must run on the throwing path too: destroying a thread that is still joinable calls
    // std::terminate. That is why the step's exception is held in `error` until after the join.
    auto stopWatchdog = [&] {
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->finished = true;
        }
        watch->wake.notify_all();
        watchdog.join();
    };
    std::exception_ptr error;
    try {
        if (step) step();
    } catch (...) {
        error = std::current_exception();
    }
    stopWatchdog();
    const long ms = wholeMs(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    if (error) stepFailed(name, ms, describe(error));
    std::fprintf(stderr, "[shutdown] %s done: %ldms\n", name, ms);
    std::fflush(stderr);
}

// Runs the steps strictly in list order, and each predicate is evaluated only when its step's turn
// comes. The predicate and the step get a full deadline each, so a conditional step can take up to
// twice the deadline. A step with an empty `run` is skipped silently, without asking its
// predicate.
void runShutdownSteps(const std::vector<ShutdownStep>& steps, std::chrono::milliseconds deadline) {
    for (const ShutdownStep& step : steps) {
        if (!step.run) continue;
        if (!checkUnderDeadline(step.name, step.when, deadline)) continue;
        traceLine(step.name + "...");
        if (step.guiThread) {
            runShutdownStepHere(step.name.c_str(), step.run, deadline);
        } else {
            runShutdownStep(step.name.c_str(), step.run, deadline);
        }
        traceLine(step.name + " done");
    }
}

int runNormalTeardown(const TeardownPlan& plan, std::chrono::milliseconds deadline) {
    traceShutdown("main loop exited");
    std::vector<ShutdownStep> steps;
    // The window goes first, so the operator sees the program end at once while the rest runs.
    steps.push_back({"glfwHideWindow", plan.hideWindow, {}, true});
    // Added only when there is a predicate to ask; whether a recording is running is decided when
    // the step's turn comes, not while the list is built.
    if (plan.isRecording) steps.push_back({"stopRecording", plan.stopRecording, plan.isRecording, false});
    steps.push_back({"closeFile", plan.closeFile, {}, false});
    steps.push_back({"daemon.stop", plan.stopDaemonSession, {}, false});
    if (plan.appShutdown) {
        const std::function<void()> appShutdown = plan.appShutdown;
        steps.push_back({"teardown",
                         [appShutdown] {
                             // Logged inside the step, so a hang in the application's shutdown
                             // shows "app.shutdown..." as the last line before the timeout report
                             // for "teardown".
                             std::fprintf(stderr, "[shutdown] %s\n", "app.shutdown...");
                             std::fflush(stderr);
                             appShutdown();
                             std::fprintf(stderr, "[shutdown] %s\n", "app.shutdown done");
                             std::fflush(stderr);
                         },
                         {},
                         false});
    }
    // The steps marked true stay on the calling thread, the only one allowed to touch GLFW, ImGui
    // and the renderer. Textures and icons are released before renderer.shutdown, while the
    // renderer is still up.
    steps.push_back({"ImGui cleanup", plan.imguiCleanup, {}, true});
    steps.push_back({"textures", plan.releaseTextures, {}, true});
    steps.push_back({"icons", plan.destroyIcons, {}, true});
    steps.push_back({"renderer.shutdown", plan.rendererShutdown, {}, true});
    steps.push_back({"named objects", plan.releaseNamedObjects, {}, false});
    runShutdownSteps(steps, deadline);

    // Called directly rather than as a step, so no deadline cuts it short if it waits for the
    // operator. It follows the release of the named objects.
    if (plan.rendererDead && plan.reportRendererDeath) plan.reportRendererDeath();
    traceShutdown("main cleanup complete");

    // An enabled e2e run replaces this code with its own outcome: with a dead renderer and an
    // outcome code of 5, the result is 5, not 1.
    int exitCode = plan.rendererDead ? 1 : 0;
    if (plan.e2e != nullptr && plan.e2e->options.enabled) {
        e2e::writeResultFile(*plan.e2e);
        exitCode = plan.e2e->outcome.code;
    }
    return exitCode;
}

// Losing the race counts as a normal exit, hence 0. A missing appShutdown hook becomes an empty
// step, so the log still shows the stage.
int earlyTeardownLostRace(const EarlyTeardownHooks& hooks) {
    runShutdownStep("early teardown (lost endpoint race)", hooks.appShutdown ? hooks.appShutdown : [] {});
    if (hooks.releaseGui) runShutdownStepHere("gui release", hooks.releaseGui);
    return 0;
}

// Tells the operator first and tears down afterwards, so the message does not wait for the daemon
// or the application to stop. Returns 1, or e2e::kNotStarted in e2e mode after writing the result
// file.
int failAppInit(const EarlyTeardownHooks& hooks) {
    const bool e2eMode = hooks.e2e != nullptr && hooks.e2e->options.enabled;
    std::fprintf(stderr, "App init failed (check model files)\n");
    std::fflush(stderr);
    logf("[startup] models not loaded: %s; source=%s\n", kModelNames, hooks.modelSource.c_str());

    const std::string text =
        "Программа не может запуститься: файлы распознавания повреждены или неполные — нарушена структура программы."
        "\n\nОбратитесь в техподдержку: " +
        hooks.supportEmail + "\n\nЖурнал для поддержки: " +
        (hooks.logPath.empty() ? appDataDir() + "/scanner.log" : hooks.logPath);
    showMessage(hooks.messageBox, MessageIcon::Error, kCaptionStartFailed, text, e2eMode);

    // The daemon stop joins IPC threads: it gets the same deadline as every other blocking step.
    if (hooks.destroyDaemonSession) runShutdownStep("daemon.stop", hooks.destroyDaemonSession);
    runShutdownStep("early teardown (App::init failed)", hooks.appShutdown ? hooks.appShutdown : [] {});
    if (hooks.releaseGui) runShutdownStepHere("gui release", hooks.releaseGui);

    if (e2eMode) {
        // An unattended runner reads the result file: say why there is no decode.
        hooks.e2e->outcome.finishNotStarted("инициализация приложения не удалась");
        e2e::writeResultFile(*hooks.e2e);
        return e2e::kNotStarted;
    }
    return 1;
}

// Serves a live renderer as well: the teardown is the same, but it then returns 0 and reports
// nothing. With `withTask` set, a start-up task is aborted and joined on the way.
int earlyTeardownRendererDead(const EarlyTeardownHooks& hooks, const char* stepName, bool withTask,
                              const std::string& reason) {
    // Both answers are taken before anything is torn down. Asked after hideWindow, the window
    // would count as hidden and reportRendererDeath would skip the dialog.
    const bool dead = hooks.rendererDead && hooks.rendererDead();
    const bool visible = hooks.windowVisible && hooks.windowVisible();
    if (withTask) {
        if (hooks.hideWindow) hooks.hideWindow();
        // Comes before the join below, which has to finish within the step's deadline.
        if (hooks.abortAppInit) hooks.abortAppInit();
    }
    if (hooks.destroyDaemonSession) runShutdownStep("daemon.stop", hooks.destroyDaemonSession);
    const std::function<void()> join = withTask ? hooks.joinStartupTask : std::function<void()>();
    const std::function<void()> appShutdown = hooks.appShutdown;
    // The start-up task is joined before the application is shut down, so the two do not overlap.
    // Both share one deadline, and either hook may be empty.
    runShutdownStep(stepName, [join, appShutdown] {
        if (join) join();
        if (appShutdown) appShutdown();
    });
    if (hooks.releaseGui) runShutdownStepHere("gui release", hooks.releaseGui);
    if (!dead) return 0;

    // Let a new instance start while the driver box is open.
    if (hooks.releaseNamedObjects) hooks.releaseNamedObjects();
    const bool e2eMode = hooks.e2e != nullptr && hooks.e2e->options.enabled;
    reportRendererDeath(hooks.fatalMessage ? hooks.fatalMessage() : std::string(), visible, e2eMode,
                        hooks.showVideoDriverError);
    if (!e2eMode) return 1;
    logf("[scanner] renderer dead before main loop (%s) — exit %d\n", stepName, e2e::kRendererDead);
    // The outcome is set before the file is written, so the result file carries the reason.
    hooks.e2e->outcome.finishRendererDead(reason);
    e2e::writeResultFile(*hooks.e2e);
    return hooks.e2e->outcome.code;
}

// Shows the dialog only when someone can see it: not in e2e mode, the window was visible, a
// display is available and a callback is set. Otherwise one log line says why it was skipped, and
// the first matching reason wins: an e2e run with a hidden window logs the e2e one. An empty
// message means there is nothing to report, and nothing is logged.
void reportRendererDeath(const std::string& fatalMessage, bool windowVisible, bool e2eMode,
                         const std::function<void(const std::string&)>& showVideoDriverError) {
    if (fatalMessage.empty()) return;
    if (e2eMode) {
        logf("[scanner] renderer dead — e2e mode, dialog skipped\n");
    } else if (!windowVisible) {
        logf("[scanner] renderer dead — window hidden, dialog skipped\n");
    } else if (!displayAvailable() || !showVideoDriverError) {
        logf("[scanner] renderer dead — no display, dialog skipped: %s\n", fatalMessage.c_str());
    } else {
        showVideoDriverError(fatalMessage);
    }
}

}  // namespace shell
}  // namespace tarvel
