/*
 * Runs one function on its own thread and publishes the result through a State shared by worker
 * and owner. The constructor fills in the name and start time before it launches runTask, which
 * turns a return value or an exception into a status. Readers go by that status, and join or the
 * destructor waits for the thread to end.
 */
#include "gui/startup_tasks.h"

#include <chrono>
#include <exception>

namespace tarvel::gui {
namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void runTask(const std::shared_ptr<StartupTask::State>& state, const std::function<bool()>& work,
             const std::function<void()>& onDone) {
    int outcome = StartupTask::kThrew;
    try {
        if (!work) throw std::bad_function_call();
        outcome = work() ? StartupTask::kOk : StartupTask::kFailed;
    } catch (const std::exception& e) {
        state->error = e.what();
        outcome = StartupTask::kThrew;
    } catch (...) {
        state->error = "non-std exception";
        outcome = StartupTask::kThrew;
    }
    // Has to come before the release store below, or a reader that saw the final status could race
    // with this write. The division truncates: 1999999 ns counts as 1 ms.
    state->elapsedMs = (steadyNowNs() - state->startedAt) / 1000000;
    state->status.store(outcome, std::memory_order_release);
    // The status is already published here, so a poller can see the final status while onDone
    // still runs; join waits for both.
    if (onDone) {
        try {
            onDone();
        } catch (...) {
            // A failing completion callback must not take the program down or change the outcome.
        }
    }
}

}  // namespace

StartupTask::StartupTask(std::string name, std::function<bool()> work, std::function<void()> onDone)
    : state(std::make_shared<State>()) {
    state->name = std::move(name);
    state->startedAt = steadyNowNs();
    // The worker holds its own reference to the state, and the callables are moved into the
    // thread, so it uses nothing of the StartupTask object itself.
    thread_ = std::thread([s = state, w = std::move(work), d = std::move(onDone)]() mutable {
        runTask(s, w, d);
    });
}

StartupTask::~StartupTask() { join(); }

void StartupTask::join() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A joined thread is no longer joinable, which makes a repeated call return at once. Neither
    // work nor onDone may call this, as the worker would be waiting for itself.
    if (thread_.joinable()) thread_.join();
}

std::int64_t StartupTask::elapsedMs() const {
    return state->status.load(std::memory_order_acquire) != kRunning ? state->elapsedMs : 0;
}

const char* startupStatusName(int status) {
    switch (status) {
        case StartupTask::kRunning: return "running";
        case StartupTask::kOk: return "ok";
        case StartupTask::kFailed: return "failed";
        case StartupTask::kThrew: return "threw";
    }
    return "?";
}

}  // namespace tarvel::gui
