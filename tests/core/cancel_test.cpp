/*
 * Exercises a cancellation token and a helper that runs a function under a time limit. A token
 * remembers its cancellation and passes it to an installed callback, whether the cancel comes
 * before or after the callback is set. The helper reports one of three outcomes with the elapsed
 * time, and a failure also brings back the exception. Functions that must block spin on atomic
 * flags, which the tests release once the outcome is known.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Only bounds a broken test; never reached when things work.
constexpr auto kGenerousWait = 20s;

// Polls until flag is set; false after the time limit.
bool waitFor(const std::atomic<bool>& flag) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (!flag) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CancelToken, CancelBeforeInstallFiresTheCallbackOnceAtInstall) {
    CancelToken token;
    EXPECT_FALSE(token.isCancelled());
    EXPECT_NO_THROW(token.throwIfCancelled());
    token.cancel();
    EXPECT_TRUE(token.isCancelled());
    EXPECT_THROW(token.throwIfCancelled(), OperationCancelled);
    int calls = 0;
    // The token is already cancelled, so the callback runs before setAbortCallback returns: calls
    // goes from 0 to 1 with no further cancel.
    token.setAbortCallback([&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
    token.setAbortCallback(nullptr);  // an empty callback is never called
    EXPECT_EQ(calls, 1);
}

TEST(CancelToken, EveryCancelCallsTheInstalledCallback) {
    CancelToken token;
    int calls = 0;
    token.setAbortCallback([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);
    token.cancel();
    token.cancel();
    EXPECT_EQ(calls, 2);
    token.clearAbortCallback();
    token.clearAbortCallback();  // clearing an empty slot is harmless
    token.cancel();
    EXPECT_EQ(calls, 2);
}

TEST(CancelToken, CancelledExceptionText) {
    try {
        throwOperationCancelled();
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "operation cancelled");
        EXPECT_NE(dynamic_cast<const OperationCancelled*>(&e), nullptr);
    }
}

TEST(CancelToken, CancelFromAnotherThreadAbortsARunningWait) {
    CancelToken token;
    std::atomic<bool> aborted{false};
    token.setAbortCallback([&aborted] { aborted = true; });
    std::thread canceller([&token] { token.cancel(); });
    const bool seen = waitFor(aborted);
    // The join comes before the assertion because ASSERT_TRUE returns from the test on failure,
    // and destroying a std::thread that is still joinable ends the whole process.
    canceller.join();
    ASSERT_TRUE(seen);
    token.clearAbortCallback();
    EXPECT_TRUE(token.isCancelled());
}

TEST(RunUnderDeadline, Completed) {
    bool ran = false;
    const auto before = std::chrono::steady_clock::now();
    const DeadlineResult r = runUnderDeadline(
        [&ran] {
            std::this_thread::sleep_for(30ms);
            ran = true;
        },
        5000ms, 1ms);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.outcome, DeadlineOutcome::Completed);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(r.error);
    // The elapsed time is the function's real run, measured from the start to the decision.
    EXPECT_GE(r.elapsed, 30ms);
    // took was measured around the whole call, so it bounds the helper's own measurement from
    // above.
    EXPECT_LE(r.elapsed, took);
}

TEST(RunUnderDeadline, FailedCarriesWhatTheFunctionThrew) {
    DeadlineResult r = runUnderDeadline([] { throw std::runtime_error("boom"); }, 5000ms, 1ms);
    ASSERT_EQ(r.outcome, DeadlineOutcome::Failed);
    try {
        std::rethrow_exception(r.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }

    // An int does not derive from std::exception, so this shows that other thrown types are
    // carried too.
    r = runUnderDeadline([] { throw 42; }, 5000ms, 1ms);
    ASSERT_EQ(r.outcome, DeadlineOutcome::Failed);
    EXPECT_THROW(std::rethrow_exception(r.error), int);

    // Calling an empty std::function throws std::bad_function_call, which is reported like an
    // exception from the function itself.
    r = runUnderDeadline(std::function<void()>(), 5000ms, 1ms);
    ASSERT_EQ(r.outcome, DeadlineOutcome::Failed);
    EXPECT_THROW(std::rethrow_exception(r.error), std::bad_function_call);
}

TEST(RunUnderDeadline, TimedOutLeavesTheFunctionRunning) {
    // The flags are shared by value because the function outlives the call that timed out;
    // references to locals could dangle once the test returns.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const DeadlineResult r = runUnderDeadline(
        [release, finished] {
            while (!*release) std::this_thread::sleep_for(1ms);
            *finished = true;
        },
        20ms, 5ms);
    EXPECT_EQ(r.outcome, DeadlineOutcome::TimedOut);
    EXPECT_FALSE(r.error);
    EXPECT_GE(r.elapsed.count(), 20);
    EXPECT_FALSE(*finished);
    *release = true;
    EXPECT_TRUE(waitFor(*finished));
}

TEST(RunUnderDeadline, ZeroDeadlineTimesOutABlockedFunction) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    const DeadlineResult r = runUnderDeadline(
        [release] {
            while (!*release) std::this_thread::sleep_for(1ms);
        },
        0ms, 10ms);
    EXPECT_EQ(r.outcome, DeadlineOutcome::TimedOut);
    *release = true;
}

}  // namespace
}  // namespace tarvel
