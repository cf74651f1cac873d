#pragma once
// A named piece of slow start-up work (the application's initialisation) on a thread of its own, so
// the GUI thread keeps drawing the splash meanwhile. The GUI thread polls state->status each frame,
// joins once it leaves "running" and then reads error and elapsedMs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvel::gui {

class StartupTask {
public:
    enum : int { kRunning = 0, kOk = 1, kFailed = 2, kThrew = 3 };

    struct State {
        std::string name;
        std::int64_t startedAt = 0;  // steady clock, nanoseconds, taken before the thread starts
        // Written last by the worker (release): a non-zero value read with acquire makes error and
        // elapsedMs visible.
        std::atomic<int> status{kRunning};
        std::string error;  // the exception's text, or "non-std exception"
        std::int64_t elapsedMs = 0;
    };

    // Starts the worker at once: it runs work (true = ok, false = failed, a throw = threw), records the
    // outcome and then calls onDone (whose exceptions are dropped). An empty work function counts as
    // a throw of std::bad_function_call.
    StartupTask(std::string name, std::function<bool()> work, std::function<void()> onDone);
    // Joins: blocks until the work has returned.
    ~StartupTask();
    StartupTask(const StartupTask&) = delete;
    StartupTask& operator=(const StartupTask&) = delete;

    // Safe to call more than once and before the destructor.
    void join();
    // The elapsed time once the status is not running; 0 before.
    std::int64_t elapsedMs() const;

    std::shared_ptr<State> state;

private:
    std::mutex mutex_;  // serialises join against the destructor and a second join
    std::thread thread_;
};

// "running", "ok", "failed", "threw"; "?" for anything else.
const char* startupStatusName(int status);

}  // namespace tarvel::gui
