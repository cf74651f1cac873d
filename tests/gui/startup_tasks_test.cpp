/*
 * Runs StartupTask with small pieces of work on real threads and checks the status, error text and
 * elapsed time it reports. The work runs in the background and its result lands in a state object
 * that the test polls or reads after join(). That state is held by a shared pointer and can
 * outlive the task. Flags and counters captured by reference are declared before the task, so they
 * still exist when its destructor joins the worker.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "gui/startup_tasks.h"

namespace tarvel::gui {
namespace {

using namespace std::chrono_literals;

// Polls like the splash loop does, with a limit so a fault fails instead of hanging.
int waitForStatus(const StartupTask& task, std::chrono::milliseconds limit = 10s) {
    // If the limit passes first, the result is still kRunning, which none of the callers expects,
    // so their comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while ((status = task.state->status.load(std::memory_order_acquire)) == StartupTask::kRunning &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return status;
}

TEST(StartupTask, Outcomes) {
    // Returning true or false gives kOk or kFailed with an empty error, and leaving by an
    // exception gives kThrew. A std::exception passes on its what() text, while a thrown int gets
    // a fixed text. Calling an empty std::function throws std::bad_function_call, so it counts as
    // thrown too.
    const struct {
        const char* name;
        std::function<bool()> work;
        int status;
        const char* error;
    } cases[] = {
        {"ok", [] { return true; }, StartupTask::kOk, ""},
        {"failed", [] { return false; }, StartupTask::kFailed, ""},
        {"std", []() -> bool { throw std::runtime_error("models missing"); }, StartupTask::kThrew, "models missing"},
        {"int", []() -> bool { throw 42; }, StartupTask::kThrew, "non-std exception"},
        {"empty", std::function<bool()>(), StartupTask::kThrew, std::bad_function_call().what()},
    };
    for (const auto& c : cases) {
        StartupTask task(c.name, c.work, nullptr);
        EXPECT_EQ(waitForStatus(task), c.status) << c.name;
        task.join();
        EXPECT_EQ(task.state->name, c.name);
        EXPECT_EQ(task.state->error, c.error) << c.name;
        EXPECT_GE(task.elapsedMs(), 0);
    }
}

TEST(StartupTask, ElapsedIsZeroWhileRunningThenMeasured) {
    std::atomic<bool> release{false};
    StartupTask task("app init", [&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return true;
    }, nullptr);
    // sleep_for blocks for at least 30 ms, which gives the lower bound checked after the join. The
    // work spins on release, so the flag must be set before join() or the join would wait forever.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(task.state->status.load(), StartupTask::kRunning);
    EXPECT_EQ(task.elapsedMs(), 0);
    release = true;
    task.join();
    task.join();  // a second join is harmless
    EXPECT_EQ(task.state->status.load(), StartupTask::kOk);
    EXPECT_GE(task.elapsedMs(), 30);
    EXPECT_STREQ(startupStatusName(task.state->status.load()), "ok");
}

TEST(StartupTask, OnDoneRunsAfterTheStatusIsVisibleAndMayThrow) {
    std::atomic<int> seen{-1};
    std::shared_ptr<StartupTask::State> state;
    {
        std::atomic<StartupTask*> self{nullptr};
        // The worker can get here before the constructor has returned and self is assigned, so the
        // callback waits for the pointer. The initial -1 in seen would reveal a callback that did
        // not run. An exception that escaped the thread would end the whole process through
        // std::terminate.
        StartupTask task("ordered", [] { return false; }, [&] {
            while (self.load() == nullptr) std::this_thread::sleep_for(1ms);
            seen = self.load()->state->status.load(std::memory_order_acquire);
            throw std::runtime_error("callback failure is dropped");
        });
        self = &task;
        state = task.state;
    }  // the destructor joins
    EXPECT_EQ(seen.load(), StartupTask::kFailed);
    EXPECT_EQ(state->status.load(), StartupTask::kFailed);
}

TEST(StartupTask, ProgressAndCancellationAreTheWorksOwn) {
    // The task has no cancellation of its own: work that honours a token ends early when it is
    // cancelled, and the task reports what the work did.
    CancelToken token;
    std::atomic<int> steps{0};
    StartupTask task("cancellable", [&] {
        // At 1 ms or more per step the full loop takes at least 10 s, so a count below 10000 after
        // the cancel shows that the work stopped early. The token is checked once per step, before
        // the count goes up.
        for (int i = 0; i < 10000; ++i) {
            token.throwIfCancelled();
            ++steps;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (steps.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_GE(steps.load(), 5);  // progress visible while running
    token.cancel();
    EXPECT_EQ(waitForStatus(task), StartupTask::kThrew);
    task.join();
    EXPECT_LT(steps.load(), 10000);
    EXPECT_FALSE(task.state->error.empty());
}

TEST(StartupTask, DestructorWaitsForTheWork) {
    std::atomic<bool> finished{false};
    {
        // The inner scope destroys the task without a join() of its own, so finished can be relied
        // on afterwards only because the destructor waits.
        StartupTask task("slow", [&] {
            std::this_thread::sleep_for(50ms);
            finished = true;
            return true;
        }, nullptr);
    }
    EXPECT_TRUE(finished.load());
}

TEST(StartupTask, StatusNames) {
    // Plain numbers instead of the constants pin the numeric values as well as the names; an
    // unknown value gives "?".
    EXPECT_STREQ(startupStatusName(0), "running");
    EXPECT_STREQ(startupStatusName(1), "ok");
    EXPECT_STREQ(startupStatusName(2), "failed");
    EXPECT_STREQ(startupStatusName(3), "threw");
    EXPECT_STREQ(startupStatusName(7), "?");
}

}  // namespace
}  // namespace tarvel::gui
