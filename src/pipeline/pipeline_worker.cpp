/*
 * Runs recognition jobs on one background thread between two queues. A submitted job waits until
 * run pops it, passes through process, and leaves as a WorkerResult that the caller polls for. An
 * exception from process becomes a failed result, while a cancellation ends the thread without
 * one. Atomics carry the statistics across threads, and the destructor calls stop so that the
 * thread is joined before the members go.
 */
#include "pipeline/pipeline_worker.h"

#include "core/log.h"

#include <chrono>
#include <exception>

namespace tarvel::pipeline {

namespace {

constexpr size_t kJobCapacity = 1;
constexpr size_t kResultCapacity = 4;
constexpr double kSlowProcessMs = 1000.0;
constexpr double kNsPerMs = 1e6;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PipelineWorker::PipelineWorker(Pipeline* pipelineIn)
    : pipeline(pipelineIn), jobs(kJobCapacity), results(kResultCapacity) {}

PipelineWorker::~PipelineWorker() { stop(); }

void PipelineWorker::start() {
    std::lock_guard<std::mutex> life(lifecycleMutex);
    std::lock_guard<std::mutex> lock(stateMutex);
    if (started) return;
    started = true;
    // Set before the thread exists, so even the first process call can see a cancellation.
    if (pipeline) pipeline->setCancelToken(&token);
    // An exception leaving a thread's function would terminate the program, so what run itself
    // lets through is logged here.
    thread = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            logf("[pipeline_worker] fatal in run(): %s\n", e.what());
        } catch (...) {
            logf("[pipeline_worker] fatal in run(): unknown\n");
        }
    });
}

void PipelineWorker::submit(PipelineJob job) { jobs.push(std::move(job)); }

std::optional<WorkerResult> PipelineWorker::tryPopResult() { return results.tryPop(); }

WorkerStats PipelineWorker::stats() const {
    WorkerStats s;
    s.inFlight = inFlight.load();
    s.lastProcMs = lastProcMs.load();
    s.jobsDone = jobsDone.load();
    return s;
}

void PipelineWorker::run() {
    for (;;) {
        std::optional<PipelineJob> job = jobs.pop();
        if (!job) return;
        WorkerResult out;
        out.frameIndex = job->input.frameIndex;
        out.timestampMs = job->input.timestampMs;
        out.generation = job->generation;
        if (job->input.image) out.frame = *job->input.image;
        // Assigning a cv::Mat shares its pixels, so without a raw frame both fields refer to one
        // buffer.
        out.rawFrame = job->rawFrame.empty() ? out.frame : job->rawFrame;

        const int64_t start = nowNs();
        inFlight.store(true);
        try {
            // Without a pipeline the result is null, but the job still counts as done, not as
            // failed.
            out.result = pipeline ? pipeline->process(job->input, job->options) : nullptr;
        } catch (const OperationCancelled&) {
            inFlight.store(false);
            cancelled.fetch_add(1);
            return;
        } catch (const std::exception& e) {
            out.failed = true;
            out.error = e.what();
        } catch (...) {
            out.failed = true;
            out.error = "unknown exception";
        }
        out.procMs = static_cast<double>(nowNs() - start) / kNsPerMs;
        inFlight.store(false);
        lastProcMs.store(out.procMs);
        jobsDone.fetch_add(1);
        if (out.procMs > kSlowProcessMs) logf("[pipeline_worker] slow process(): %.0fms frame=%d\n", out.procMs, out.frameIndex);
        results.push(std::move(out));
    }
}

void PipelineWorker::stop() {
    // Two stops at once would both join the one thread; the second waits for the first instead.
    std::lock_guard<std::mutex> life(lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!started) return;
    }
    const bool wasInFlight = inFlight.load();
    const double lastMs = lastProcMs.load();
    // Read before the join, so a job that finishes during the join is not in jobs_done, whereas
    // cancelled is read after it.
    const int32_t done = jobsDone.load();
    const int64_t t0 = nowNs();
    // Cancelling comes first because join waits for process to return; closing the queues then
    // wakes a thread idle in pop. A job still queued is popped even after the close, with the
    // token already cancelled.
    token.cancel();
    jobs.close();
    results.close();
    if (thread.joinable()) thread.join();
    // The token dies with this worker: the pipeline must not keep its address.
    if (pipeline) pipeline->setCancelToken(nullptr);
    const double joinMs = static_cast<double>(nowNs() - t0) / kNsPerMs;
    logf("[pipeline_worker] stop: join=%.0fms in_flight=%d last_proc=%.0fms jobs_done=%d cancelled=%d\n", joinMs,
         wasInFlight ? 1 : 0, lastMs, done, cancelled.load());
    std::lock_guard<std::mutex> lock(stateMutex);
    started = false;
}

}  // namespace tarvel::pipeline
