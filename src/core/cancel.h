#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>

namespace tarvel {

// The cancellation signal: caught by type; what() is always "operation cancelled".
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

// Throws a new OperationCancelled. Kept out of line so checkpoints stay small.
[[noreturn]] __attribute__((noinline)) void throwOperationCancelled();

// Cooperative cancellation: once cancelled, stays cancelled. An engine installs an abort callback
// for the length of one run; cancel() calls it under the token's mutex (so the callback must be
// short and must not call back into the token). A null token pointer means "never cancelled".
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Sets the flag and calls the installed callback (again on every call), under the lock.
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }
    void throwIfCancelled() const {
        if (cancelled_.load()) throwOperationCancelled();
    }
    // Replaces the callback; calls the new one at once when already cancelled.
    void setAbortCallback(std::function<void()> callback);
    void clearAbortCallback();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;  // guards abortCallback_ and the setting of cancelled_
    std::function<void()> abortCallback_;
};

enum class DeadlineOutcome { Completed = 0, Failed = 1, TimedOut = 2 };

struct DeadlineResult {
    DeadlineOutcome outcome = DeadlineOutcome::Completed;
    std::exception_ptr error;           // what fn threw, when Failed
    std::chrono::milliseconds elapsed{0};  // start to decision, truncated
};

// Runs fn on a thread of its own and polls every `poll` until it finishes or `deadline` passes.
// Exceptions of fn are reported, never rethrown. On TimedOut the thread is detached and keeps
// running; nothing stops it.
DeadlineResult runUnderDeadline(std::function<void()> fn, std::chrono::milliseconds deadline,
                                std::chrono::milliseconds poll);

}  // namespace tarvel
