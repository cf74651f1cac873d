#pragma once
// Recognition off the GUI thread: one worker thread takes jobs from a one-place queue and hands
// results back through a four-place queue; both drop their oldest entry when full, so the worker
// always works on the newest frame and the producer never waits for recognition.

#include "core/cancel.h"
#include "recognition/pipeline.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvel::pipeline {

struct PipelineJob {
    PipelineInput input;
    nlohmann::json options;
    uint64_t generation = 0;
    cv::Mat rawFrame;  // unfiltered frame when the stripe filter replaced the image; else empty
};

struct WorkerResult {
    std::unique_ptr<Result> result;  // null when process failed or returned nothing
    bool failed = false;             // process threw (not a cancellation)
    std::string error;
    int32_t frameIndex = 0;
    int64_t timestampMs = 0;
    uint64_t generation = 0;
    cv::Mat frame;     // the recognised image
    cv::Mat rawFrame;  // the job's raw frame, else the recognised image
    double procMs = 0.0;
};

struct WorkerStats {
    bool inFlight = false;
    double lastProcMs = 0.0;
    int32_t jobsDone = 0;
};

// A short queue that drops its oldest element when full. Every operation holds the queue's mutex
// only for itself.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

    // Discards the element once closed; otherwise makes room by destroying the oldest.
    void push(T element) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return;
        if (items_.size() >= capacity_ && !items_.empty()) items_.pop_front();
        items_.push_back(std::move(element));
        lock.unlock();
        notEmpty_.notify_one();
    }
    // Waits for an element; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }
    std::optional<T> tryPop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        notEmpty_.notify_all();
    }

private:
    const size_t capacity_;
    bool closed_ = false;
    std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::deque<T> items_;
};

class PipelineWorker {
public:
    // The pipeline is not owned and must outlive the worker's thread.
    explicit PipelineWorker(Pipeline* pipeline);
    ~PipelineWorker();
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // Hands the worker's token to the pipeline and starts the thread; once only.
    void start();
    // Replaces a job still waiting; ignored after stop.
    void submit(PipelineJob job);
    // The oldest finished result, at once; also after stop.
    std::optional<WorkerResult> tryPopResult();
    WorkerStats stats() const;
    // Cancels a running recognition, closes both queues, joins the thread, takes the worker's token
    // back from the pipeline and logs a summary. Safe from several threads at once.
    void stop();

private:
    void run();

    Pipeline* pipeline;
    BoundedQueue<PipelineJob> jobs;
    BoundedQueue<WorkerResult> results;
    std::thread thread;
    std::mutex lifecycleMutex;  // serialises start and stop; taken before stateMutex
    std::mutex stateMutex;  // guards started; never held together with another lock but lifecycleMutex
    bool started = false;
    std::atomic<bool> inFlight{false};
    std::atomic<double> lastProcMs{0.0};
    std::atomic<int32_t> jobsDone{0};
    std::atomic<int32_t> cancelled{0};
    CancelToken token;
};

}  // namespace tarvel::pipeline
