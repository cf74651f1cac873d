/*
 * Stops work in two ways: a token that running code checks and that can call an engine's abort
 * function, and a runner that gives up waiting for a function after a set time. The two are
 * independent: a timeout cancels no token.
 */
#include "core/cancel.h"

#include <memory>
#include <thread>

namespace tarvel {

const char* OperationCancelled::what() const noexcept { return "operation cancelled"; }

void throwOperationCancelled() { throw OperationCancelled(); }

void CancelToken::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.store(true);
    if (abortCallback_) abortCallback_();
}

void CancelToken::setAbortCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    abortCallback_ = std::move(callback);
    // A cancel that came before the engine installed its callback would otherwise never reach it.
    if (cancelled_.load() && abortCallback_) abortCallback_();
}

void CancelToken::clearAbortCallback() {
    // Waits for a callback in progress, so after the return the engine may free what the callback
    // uses.
    std::lock_guard<std::mutex> lock(mutex_);
    abortCallback_ = nullptr;
}

namespace {

// Shared between the runner and its thread; whoever lets go last frees it.
struct State {
    std::function<void()> fn;
    std::atomic<bool> done{false};
    std::exception_ptr error;  // written before done is published
};

}  // namespace

DeadlineResult runUnderDeadline(std::function<void()> fn, std::chrono::milliseconds deadline,
                                std::chrono::milliseconds poll) {
    using Clock = std::chrono::steady_clock;
    auto state = std::make_shared<State>();
    state->fn = std::move(fn);
    const Clock::time_point start = Clock::now();

    std::thread worker([state] {
        try {
            state->fn();
        } catch (...) {
            state->error = std::current_exception();
        }
        // Release pairs with the acquire loads below, making error visible to the reader.
        state->done.store(true, std::memory_order_release);
    });

    const Clock::time_point until = start + deadline;
    while (!state->done.load(std::memory_order_acquire)) {
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(poll);
    }
    // Read once more: a function that finished just as time ran out still counts as finished.
    const bool done = state->done.load(std::memory_order_acquire);

    DeadlineResult result;
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!done) {
        // The thread holds its own share of state, so returning here leaves its function and flag
        // alive.
        worker.detach();
        result.outcome = DeadlineOutcome::TimedOut;
        return result;
    }
    worker.join();
    if (state->error) {
        result.outcome = DeadlineOutcome::Failed;
        result.error = state->error;
    } else {
        result.outcome = DeadlineOutcome::Completed;
    }
    return result;
}

}  // namespace tarvel
