#pragma once
// The background activity that sends queued telemetry and uploads the pending captures of the upload queue
// through the ingest transport, only while the user consents.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "upload/ingest_client.h"
#include "upload/upload_queue.h"

namespace tarvel::upload {

struct UploadWorkerStats {
    std::int32_t uploaded = 0;
    std::int32_t total = 0;
    std::int32_t pending = 0;
    bool busy = false;
};

enum class UploadOutcome : std::int32_t { Uploaded = 0, RetryLater = 1, Failed = 2, Unauthorized = 3 };

class UploadWorker {
public:
    struct QueuedTelemetry {
        nlohmann::json event;
        std::int32_t attempts = 0;
    };
    // What one cycle found, for the wait that follows it.
    struct CycleResult {
        bool backoff = false;   // a telemetry send failed, or an item ended RetryLater or Unauthorized
        bool progress = false;  // an item was removed, failed or uploaded
    };
    enum class WaitKind { Backoff, Idle };

    UploadWorker(UploadQueue* queue, IngestConfig config, std::function<bool()> consent,
                 std::unique_ptr<IngestTransport> transport);
    // The application's form: an IngestClient over the configuration's base_url and token.
    UploadWorker(UploadQueue* queue, IngestConfig config, std::function<bool()> consent);
    // The same as the first form, arguments in the order the application core hands them over.
    UploadWorker(UploadQueue* queue, std::unique_ptr<IngestTransport> transport, IngestConfig config,
                 std::function<bool()> consent);
    ~UploadWorker();
    UploadWorker(const UploadWorker&) = delete;
    UploadWorker& operator=(const UploadWorker&) = delete;

    void start();
    // Ends the thread and waits for it; safe from several threads at once, and on a stopped worker.
    void stop();
    void wake();
    UploadWorkerStats stats() const;
    // Discarded without consent; with replaceSameKind a queued event of the same "kind" is replaced.
    void enqueueTelemetry(nlohmann::json event, bool replaceSameKind);

    // One cycle without its wait: telemetry pass, then the pending items. Exposed for tests.
    CycleResult runCycle();
    // Length of the back-off and idle waits (30 s) and an observer called before each wait; tests only.
    void setWaitForTesting(std::chrono::milliseconds period, std::function<void(WaitKind)> observer);
    std::vector<QueuedTelemetry> telemetryQueueForTesting() const;

    // One pass over the telemetry queue; true when at least one send failed.
    bool sendTelemetry();
    UploadOutcome uploadItem(const UploadItem& item, std::string& objectKey);

private:
    void run();
    void threadMain();
    void publishCounters(bool busy);
    // The item step; returns true when the item loop must end after this item.
    bool handleItem(const UploadItem& item, CycleResult& cycle);
    bool stopRequested();

    UploadQueue* queue_;
    IngestConfig config_;
    std::function<bool()> consent_;
    std::unique_ptr<IngestTransport> transport_;
    // Serialises start and stop (and so thread_); taken before mutex_, never by the thread itself.
    std::mutex lifecycleMutex_;
    std::thread thread_;

    // mutex_ guards the flags, the telemetry queue and the test wait settings. Never held across a
    // transport call, a consent call or a queue operation; never held together with statsMutex_.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool wake_ = false;
    bool running_ = false;
    std::vector<QueuedTelemetry> telemetry_;
    std::chrono::milliseconds waitPeriod_;
    std::function<void(WaitKind)> waitObserver_;

    mutable std::mutex statsMutex_;  // guards stats_ only
    UploadWorkerStats stats_;
};

}  // namespace tarvel::upload
