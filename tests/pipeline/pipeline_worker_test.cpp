/*
 * Tests the worker that runs a pipeline on its own thread: jobs are submitted, processed one at a
 * time, and their results popped by the caller. A scripted pipeline records the frames it enters
 * and can hold them, which turns races into fixed orders; the tests then wait on the worker's
 * counters before looking at results. Covered are dropping of jobs and results, failures, shared
 * frames, and stopping, including repeated, simultaneous and mid-inference stops.
 */
#include "pipeline/pipeline_worker.h"

#include "pipeline_kit.h"

#include "core/cancel.h"
#include "engines/angle_detector.h"
#include "pipeline/default_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvel::pipeline {
namespace {

// Only bounds a broken test; never reached when things work.
constexpr auto kGenerousWait = std::chrono::seconds(20);

// A pipeline whose process runs a test-supplied function; frames can be held until released.
class ScriptedPipeline : public Pipeline {
public:
    // Read on the worker thread without the mutex, so tests set it before submitting a job or
    // after waiting for the last one to finish.
    std::function<std::unique_ptr<Result>(const PipelineInput&)> body;
    CancelToken* token = nullptr;

    std::string name() const override { return "scripted"; }
    std::unique_ptr<Result> process(const PipelineInput& input, const nlohmann::json&) override {
        {
            // The lock covers only the record and the hold. The body runs outside it, so seen and
            // waitEntered still work while a body is busy.
            std::unique_lock<std::mutex> lock(mutex_);
            // Recorded before the hold, so waitEntered can return while this very frame is still
            // being held.
            seen_.push_back(input.frameIndex);
            cv_.notify_all();
            // After the time limit a held frame simply goes on, so a forgotten release cannot
            // block the worker thread for ever.
            cv_.wait_for(lock, kGenerousWait, [&] { return !holding_; });
        }
        if (body) return body(input);
        auto r = std::make_unique<Result>();
        r->frameIndex = input.frameIndex;
        return r;
    }
    void reset() override {}
    void setCancelToken(CancelToken* t) override { token = t; }

    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        cv_.notify_all();
    }
    // Waits until process has been entered for `count` frames; false after the time limit.
    [[nodiscard]] bool waitEntered(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition looks at the total so far, so a frame that entered before this call counts
        // and no notification can be missed.
        return cv_.wait_for(lock, kGenerousWait, [&] { return seen_.size() >= count; });
    }
    std::vector<int32_t> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool holding_ = false;
    std::vector<int32_t> seen_;
};

// Pixel level and timestamp both derive from the frame number, so a mixed-up result shows: frame 3
// carries level 3 and time 103.
PipelineJob job(int32_t frame, uint64_t generation = 7) {
    PipelineJob j;
    j.input.image = std::make_shared<cv::Mat>(4, 4, CV_8UC1, cv::Scalar(frame));
    j.input.frameIndex = frame;
    j.input.timestampMs = 100 + frame;
    j.generation = generation;
    return j;
}

// Polls until pred holds; false after the time limit.
template <typename Pred>
[[nodiscard]] bool waitUntil(Pred pred) {
    // The steady clock is used because a change of the system time must not shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Watches the counter and pops nothing, so the results are still queued for the test to examine.
[[nodiscard]] bool waitDone(const PipelineWorker& w, int32_t count) {
    return waitUntil([&] { return w.stats().jobsDone >= count; });
}

TEST(PipelineWorkerTest, BusyWorkerKeepsOnlyTheNewestJob) {
    ScriptedPipeline p;
    // Declared after the pipeline and therefore destroyed before it, so the worker never outlives
    // the object it points to.
    PipelineWorker w(&p);
    p.hold();
    w.start();
    EXPECT_NE(p.token, nullptr);
    w.submit(job(1));
    // Job 1 must be inside process before the next submit; otherwise it could still be waiting and
    // be replaced itself.
    ASSERT_TRUE(p.waitEntered(1));
    w.submit(job(2));  // dropped by the next one
    w.submit(job(3));
    p.release();
    // Two and not three: the dropped job is never counted as done.
    ASSERT_TRUE(waitDone(w, 2));
    w.stop();
    EXPECT_EQ(p.seen(), (std::vector<int32_t>{1, 3}));
    auto a = w.tryPopResult();
    auto b = w.tryPopResult();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->frameIndex, 1);
    EXPECT_EQ(b->frameIndex, 3);
    EXPECT_EQ(b->generation, 7u);
    EXPECT_EQ(b->timestampMs, 103);
    EXPECT_FALSE(w.tryPopResult());
}

TEST(PipelineWorkerTest, UntakenResultsDropTheOldest) {
    ScriptedPipeline p;
    PipelineWorker w(&p);
    w.start();
    for (int32_t i = 1; i <= 5; ++i) {
        w.submit(job(i));
        // Waiting for each job keeps any from being replaced while pending, so a loss can only
        // come from the result queue.
        ASSERT_TRUE(waitDone(w, i));
    }
    // Five results went in and four remain: the first was dropped, and 2 to 5 come out in order.
    for (int32_t expected = 2; expected <= 5; ++expected) {
        auto r = w.tryPopResult();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->frameIndex, expected);
    }
    EXPECT_FALSE(w.tryPopResult());
    // The count covers finished runs, including the one whose result was dropped.
    EXPECT_EQ(w.stats().jobsDone, 5);
}

TEST(PipelineWorkerTest, FailuresBecomeFailedResults) {
    // Whatever a body throws has to be caught on the worker thread, since an exception leaving a
    // thread's function ends the whole program.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Result>(const PipelineInput&)> body;
        bool failed;
        const char* error;
        bool hasResult;
    } cases[] = {
        {"runtime error", [](const PipelineInput&) -> std::unique_ptr<Result> { throw std::runtime_error("engine broke"); },
         true, "engine broke", false},
        {"not an exception", [](const PipelineInput&) -> std::unique_ptr<Result> { throw 42; }, true,
         "unknown exception", false},
        {"null result", [](const PipelineInput&) -> std::unique_ptr<Result> { return nullptr; }, false, "", false},
    };
    for (const auto& c : cases) {
        ScriptedPipeline p;
        p.body = c.body;
        PipelineWorker w(&p);
        w.start();
        w.submit(job(1));
        ASSERT_TRUE(waitDone(w, 1));
        auto r = w.tryPopResult();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->failed, c.failed) << c.name;
        EXPECT_EQ(r->error, c.error) << c.name;
        // A null result is not a failure: an entry still arrives, with failed false, an empty
        // error and no result inside.
        EXPECT_EQ(static_cast<bool>(r->result), c.hasResult) << c.name;
        EXPECT_EQ(w.stats().jobsDone, 1) << c.name;
        // The worker goes on after a failure.
        p.body = nullptr;
        w.submit(job(2));
        ASSERT_TRUE(waitDone(w, 2));
        EXPECT_TRUE(w.tryPopResult()) << c.name;
    }
}

TEST(PipelineWorkerTest, RawFrameFallsBackToTheRecognisedImage) {
    ScriptedPipeline p;
    PipelineWorker w(&p);
    w.start();
    PipelineJob j = job(1);
    // This header shares the pixels and keeps them alive, so the address compared below cannot be
    // reused by another image.
    const cv::Mat image = *j.input.image;
    w.submit(std::move(j));
    PipelineJob k = job(2);
    k.rawFrame = cv::Mat(2, 2, CV_8UC1, cv::Scalar(9));
    const cv::Mat raw = k.rawFrame;
    // Without this wait the second job could replace the first before it ran.
    ASSERT_TRUE(waitDone(w, 1));
    w.submit(std::move(k));
    ASSERT_TRUE(waitDone(w, 2));
    auto a = w.tryPopResult();
    auto b = w.tryPopResult();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->frame.data, image.data);  // shared, not copied
    EXPECT_EQ(a->rawFrame.data, image.data);
    EXPECT_EQ(b->rawFrame.data, raw.data);
}

TEST(PipelineWorkerTest, StopIsIdempotentAndLeavesQueuedResults) {
    ScriptedPipeline p;
    PipelineWorker never(&p);
    never.stop();  // not started: nothing to do
    PipelineWorker w(&p);
    w.start();
    w.submit(job(1));
    ASSERT_TRUE(waitDone(w, 1));
    w.stop();
    w.stop();
    w.submit(job(2));  // ignored
    auto r = w.tryPopResult();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frameIndex, 1);
    EXPECT_FALSE(w.tryPopResult());
    // Shows that the job submitted after the stop did not reach the pipeline at all.
    EXPECT_EQ(p.seen(), (std::vector<int32_t>{1}));
}

// A stopped worker's token dies with it: the pipeline must not keep the address.
TEST(PipelineWorkerTest, StopTakesTheTokenBackFromThePipeline) {
    ScriptedPipeline p;
    {
        PipelineWorker w(&p);
        w.start();
        EXPECT_NE(p.token, nullptr);
        w.stop();
        EXPECT_EQ(p.token, nullptr);
    }
    // A second worker on the same pipeline must hand over a token of its own.
    PipelineWorker next(&p);
    next.start();
    EXPECT_NE(p.token, nullptr);
}

// Two stops at once used to join the one thread twice: one of them threw or both hung.
TEST(PipelineWorkerTest, ConcurrentStopsBothReturn) {
    // How the two stops overlap depends on timing, so several rounds raise the chance of a real
    // collision.
    for (int round = 0; round < 5; ++round) {
        ScriptedPipeline p;
        p.body = [](const PipelineInput& input) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // busy while both stops arrive
            auto r = std::make_unique<Result>();
            r->frameIndex = input.frameIndex;
            return r;
        };
        PipelineWorker w(&p);
        w.start();
        w.submit(job(1));
        // The job must be running first, so that both stops find a busy thread to wait for.
        ASSERT_TRUE(p.waitEntered(1));
        auto a = std::async(std::launch::async, [&] { w.stop(); });
        auto b = std::async(std::launch::async, [&] { w.stop(); });
        ASSERT_EQ(a.wait_for(kGenerousWait), std::future_status::ready);
        ASSERT_EQ(b.wait_for(kGenerousWait), std::future_status::ready);
        // get rethrows whatever stop threw on the other thread.
        EXPECT_NO_THROW(a.get());
        EXPECT_NO_THROW(b.get());
    }
}

TEST(PipelineWorkerTest, StopCancelsARunningInference) {
    // A detector that computes for seconds on a bright frame; stop must abort it through the token.
    auto detector = std::make_unique<yolo::AngleDetector>(std::string(TARVEL_FIXTURES_DIR) + "/engines/angle_det_slow.onnx");
    std::unique_ptr<localizer::IConstellationModel> model = std::make_unique<testing::FakeConstellation>();
    DetectorPipeline pipeline(std::move(detector), std::move(model), nullptr, nullptr, nullptr);
    PipelineWorker w(&pipeline);
    w.start();
    PipelineJob j;
    j.input.image = std::make_shared<cv::Mat>(640, 640, CV_8UC3, cv::Scalar::all(255));
    j.input.frameIndex = 1;
    j.options = defaultPipelineParams();
    w.submit(std::move(j));
    // The run must have been picked up first; a stop before that would pass the checks below
    // without cancelling anything.
    ASSERT_TRUE(waitUntil([&] { return w.stats().inFlight; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well inside the run
    w.stop();
    EXPECT_FALSE(w.stats().inFlight);
    EXPECT_EQ(w.stats().jobsDone, 0);  // a cancelled run is no finished job
    EXPECT_FALSE(w.tryPopResult());
}

}  // namespace
}  // namespace tarvel::pipeline
