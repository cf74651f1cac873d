/*
 * Runs one background thread that repeats a cycle: ask for consent, send the queued telemetry,
 * then take the pending captures one by one through the transport. Each cycle reports a
 * CycleResult, from which run chooses between another cycle at once, an idle wait that wake can
 * cut short and a back-off that wake cannot. Outcomes go back to the UploadQueue as status marks
 * and to stats_ as counters. Other threads reach the worker through flags and the telemetry queue
 * under mutex_, while network calls run without that lock.
 */
#include "upload/upload_worker.h"

#include <cstdio>
#include <filesystem>

namespace tarvel::upload {
namespace {

using json = nlohmann::json;

constexpr std::chrono::milliseconds kWaitPeriod{30000};
constexpr std::size_t kMaxQueuedTelemetry = 8;
constexpr std::int32_t kTelemetryMaxAttempts = 3;
constexpr std::int64_t kMaxUploadBytes = 104857600;  // 100 MiB
// Counts 0 to 19 are tried, 20 tries in all. The twentieth RetryLater raises the count to 20, and
// the next cycle marks the item failed without asking for a ticket.
constexpr std::int32_t kMaxItemAttempts = 19;        // more than this: given up
constexpr std::int32_t kUnauthorized = 401;
constexpr std::int32_t kBadRequest = 400;
constexpr std::int32_t kTooLarge = 413;

// The kind of an event for replacement; absent counts as empty, any other type never matches.
bool kindOf(const json& event, std::string& kind) {
    if (!event.is_object()) return false;
    auto it = event.find("kind");
    if (it == event.end()) {
        kind.clear();
        return true;
    }
    if (!it->is_string()) return false;
    kind = it->get<std::string>();
    return true;
}

bool hasKnownSource(const json& context) {
    // A context loaded from the index can be any JSON value, so each type is tested before it is
    // read.
    if (!context.is_object()) return false;
    auto it = context.find("source");
    return it != context.end() && it->is_string() && isKnownCaptureSource(it->get<std::string>());
}

}  // namespace

// The queue is not owned. It must outlive the worker, whose thread uses it until stop has joined.
UploadWorker::UploadWorker(UploadQueue* queue, IngestConfig config, std::function<bool()> consent,
                           std::unique_ptr<IngestTransport> transport)
    : queue_(queue),
      config_(std::move(config)),
      consent_(std::move(consent)),
      transport_(std::move(transport)),
      waitPeriod_(kWaitPeriod) {}

// config is passed on as a copy, not moved: its base_url and token are read in the same argument
// list, and the order of evaluation there is not fixed.
UploadWorker::UploadWorker(UploadQueue* queue, IngestConfig config, std::function<bool()> consent)
    : UploadWorker(queue, config, std::move(consent),
                   std::make_unique<IngestClient>(config.base_url, config.token)) {}

UploadWorker::UploadWorker(UploadQueue* queue, std::unique_ptr<IngestTransport> transport, IngestConfig config,
                           std::function<bool()> consent)
    : UploadWorker(queue, std::move(config), std::move(consent), std::move(transport)) {}

// Destroying a std::thread that is still joinable terminates the program, so the thread is joined
// first.
UploadWorker::~UploadWorker() { stop(); }

void UploadWorker::start() {
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // running_ is cleared only by stop, so a thread that ended on an exception still counts as
        // running until stop is called.
        if (running_) return;
        running_ = true;
        stop_ = false;
    }
    // Published before the thread exists, so stats shows the state of the queue as soon as start
    // returns.
    publishCounters(false);
    thread_ = std::thread(&UploadWorker::threadMain, this);
}

// Must not be called from a callback that runs on the worker thread, because a thread cannot join
// itself.
void UploadWorker::stop() {
    // Two stops at once would both join the one thread; the second waits for the first instead.
    std::lock_guard<std::mutex> life(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stop_ = true;
    }
    cv_.notify_all();
    // mutex_ is free here because the thread needs it to see stop_ and finish. A transport call
    // under way is not interrupted, so the join lasts at least until it returns.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

// Setting the flag under the lock keeps a wake from being lost between the worker's test and its
// sleep. During a cycle the flag stays set and makes run go round again instead of idling.
void UploadWorker::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_ = true;
    }
    cv_.notify_all();
}

UploadWorkerStats UploadWorker::stats() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    return stats_;
}

void UploadWorker::enqueueTelemetry(json event, bool replaceSameKind) {
    // Asked before mutex_ is taken, so a slow callback does not hold up the worker.
    if (!consent_ || !consent_()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool placed = false;
        std::string newKind;
        if (replaceSameKind && event.is_object() && event.contains("kind") && event["kind"].is_string()) {
            newKind = event["kind"].get<std::string>();
            // Sees only events still queued; one already taken by sendTelemetry is not replaced
            // and the new event is appended. The first match keeps its place and starts again at 0
            // attempts, which works on a full queue too.
            for (auto& queued : telemetry_) {
                std::string kind;
                if (kindOf(queued.event, kind) && kind == newKind) {
                    queued.event = std::move(event);
                    queued.attempts = 0;
                    placed = true;
                    break;
                }
            }
        }
        if (!placed) {
            // With 8 events waiting, the new one is dropped and the worker is not woken.
            if (telemetry_.size() >= kMaxQueuedTelemetry) return;
            telemetry_.push_back(QueuedTelemetry{std::move(event), 0});
        }
        wake_ = true;
    }
    cv_.notify_all();
}

void UploadWorker::setWaitForTesting(std::chrono::milliseconds period, std::function<void(WaitKind)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    waitPeriod_ = period;
    waitObserver_ = std::move(observer);
}

std::vector<UploadWorker::QueuedTelemetry> UploadWorker::telemetryQueueForTesting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return telemetry_;
}

bool UploadWorker::stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

bool UploadWorker::sendTelemetry() {
    std::vector<QueuedTelemetry> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Takes the whole queue at once, so events can be added while these are being sent.
        batch.swap(telemetry_);
    }
    if (batch.empty()) return false;

    bool failed = false;
    std::vector<QueuedTelemetry> again;
    for (auto& queued : batch) {
        // This return also skips the step that puts events back, so those that already failed in
        // this pass are discarded as well.
        if (stopRequested()) return failed;  // the rest is discarded
        std::string error;
        bool sent = false;
        try {
            sent = transport_->sendTelemetry(config_.device_id, config_.customer_ref, config_.app_version,
                                             queued.event, &error);
        } catch (const std::exception& e) {
            // An event that cannot even be serialised fails like any other send and is dropped in time.
            error = e.what();
        }
        if (sent) continue;
        failed = true;
        ++queued.attempts;
        // The first and second failure put the event back for a later cycle; the third drops it.
        if (queued.attempts >= kTelemetryMaxAttempts) {
            std::fprintf(stderr, "[UploadWorker] telemetry dropped after %d attempts: %s\n", queued.attempts,
                         error.c_str());
            std::fflush(stderr);
        } else {
            again.push_back(std::move(queued));
        }
    }
    if (!again.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Failed events go in front of those queued meanwhile, which keeps the order. The limit is
        // not applied here: 8 returned events and 3 new ones make 11, and enqueueTelemetry then
        // adds none until fewer than 8 are left.
        telemetry_.insert(telemetry_.begin(), std::make_move_iterator(again.begin()),
                          std::make_move_iterator(again.end()));
    }
    return failed;
}

// Gets a ticket, sends the file to the ticket's address and reports completion. Nothing is kept
// between tries, so a retry starts with a new ticket. objectKey is set before the file is sent and
// means something to the caller only with Uploaded.
UploadOutcome UploadWorker::uploadItem(const UploadItem& item, std::string& objectKey) {
    TicketRequest request;
    request.device_id = config_.device_id;
    request.customer_ref = config_.customer_ref;
    request.app_version = config_.app_version;
    request.engine_version = config_.engine_version;
    request.category = item.category;
    request.content_type = item.content_type;
    request.size_bytes = item.size_bytes;
    // A duration of 0 or less is sent as -1.
    request.duration_ms = item.duration_ms > 0 ? item.duration_ms : -1;
    // Rests on runCycle, which asks consent_ before it takes items; a direct caller must do the
    // same.
    request.consent = true;
    request.capture_context = item.capture_context;

    const UploadTicket ticket = transport_->requestTicket(request);
    if (!ticket.ok) {
        // 401 concerns the token and not the capture. 400 and 413 count as final for this item,
        // while another status, such as 503, leads to a retry.
        if (ticket.http_status == kUnauthorized) return UploadOutcome::Unauthorized;
        if (ticket.http_status == kBadRequest || ticket.http_status == kTooLarge) return UploadOutcome::Failed;
        return UploadOutcome::RetryLater;
    }
    objectKey = ticket.object_key;

    std::string error;  // not reported: it may name the presigned address
    if (!transport_->putFile(ticket.upload_url, item.content_type, ticket.required_headers, item.file_path,
                             &error)) {
        return UploadOutcome::RetryLater;
    }

    const CompleteResult done = transport_->complete(ticket.object_key, "");
    if (done.ok) return UploadOutcome::Uploaded;
    // Tested before permanent, so a refused token does not mark the capture as failed.
    if (done.http_status == kUnauthorized) return UploadOutcome::Unauthorized;
    return done.permanent ? UploadOutcome::Failed : UploadOutcome::RetryLater;
}

bool UploadWorker::handleItem(const UploadItem& item, CycleResult& cycle) {
    bool outcomeApplied = false;
    try {
        // Removed, not marked, so the item leaves the totals as well; this code does not delete
        // the capture file. A size of exactly 104857600 bytes still passes.
        if (!hasKnownSource(item.capture_context) || item.size_bytes > kMaxUploadBytes) {
            queue_->remove(item.id);
            publishCounters(true);
            cycle.progress = true;
            return false;
        }
        if (item.attempts > kMaxItemAttempts) {
            queue_->markFailed(item.id);
            publishCounters(true);
            cycle.progress = true;
            return false;
        }
        queue_->markUploading(item.id);
        std::string objectKey;
        const UploadOutcome outcome = uploadItem(item, objectKey);
        bool endLoop = false;
        // Set before the marks below, because a mark changes the item in memory before its save
        // can throw. From here the new status must stand: putting an uploaded item back to pending
        // would send it twice.
        outcomeApplied = true;
        switch (outcome) {
            case UploadOutcome::Uploaded:
                queue_->markUploaded(item.id, objectKey);
                cycle.progress = true;
                break;
            case UploadOutcome::RetryLater:
                queue_->markRetry(item.id);
                // The loop goes on, so the other items still get their turn; the wait follows the
                // whole cycle.
                cycle.backoff = true;
                break;
            case UploadOutcome::Failed:
                queue_->markFailed(item.id);
                cycle.progress = true;
                break;
            case UploadOutcome::Unauthorized:
                // No attempt is charged, and the loop ends because the remaining items would be
                // sent with the same token.
                queue_->markPending(item.id);
                cycle.backoff = true;
                endLoop = true;
                break;
        }
        publishCounters(true);
        return endLoop;
    } catch (const std::filesystem::filesystem_error& e) {
        // The index could not be written: nothing is wrong with the capture, so it stays queued and the
        // worker backs off instead of giving it up.
        std::fprintf(stderr, "[UploadWorker] upload index not saved (item %s): %s\n", item.id.c_str(), e.what());
        std::fflush(stderr);
        // Without an outcome the item may stand at "uploading" in memory, where pendingItems would
        // not find it. markPending resets it before its own save, so this holds even if that save
        // throws too.
        if (!outcomeApplied) {
            try {
                queue_->markPending(item.id);
            } catch (...) {
            }
        }
        cycle.backoff = true;
        // Ends the loop, since the next item would need the same index written.
        return true;
    } catch (const std::exception& e) {
        // One item that cannot be handled (a capture context that cannot be serialised, for instance)
        // is given up alone; the others keep going.
        std::fprintf(stderr, "[UploadWorker] item %s EXCEPTION: %s\n", item.id.c_str(), e.what());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "[UploadWorker] item %s EXCEPTION: non-std\n", item.id.c_str());
        std::fflush(stderr);
    }
    try {
        // The status changes in memory before the save, so the item is given up for this run even
        // when the exception is swallowed.
        queue_->markFailed(item.id);
    } catch (...) {
    }
    cycle.progress = true;
    publishCounters(true);
    return false;
}

UploadWorker::CycleResult UploadWorker::runCycle() {
    CycleResult cycle;
    // Without consent both flags stay false: run idles and asks again after the wait or a wake,
    // and the queued items stay as they are.
    if (!consent_ || !consent_()) {
        publishCounters(false);
        return cycle;
    }
    if (sendTelemetry()) cycle.backoff = true;

    // A copy taken once; captures queued during the loop are left for a later cycle.
    const std::vector<UploadItem> items = queue_->pendingItems();
    if (!items.empty()) {
        publishCounters(true);
        for (const auto& item : items) {
            if (handleItem(item, cycle)) break;
            if (stopRequested()) break;
        }
    }
    publishCounters(false);
    return cycle;
}

void UploadWorker::run() {
    for (;;) {
        if (stopRequested()) return;
        const CycleResult cycle = runCycle();

        std::function<void(WaitKind)> observer;
        std::chrono::milliseconds period{0};
        WaitKind kind = WaitKind::Idle;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            // Back-off comes first, so neither a wake nor progress on other items leads straight
            // to another round of requests after a failure.
            if (cycle.backoff) {
                kind = WaitKind::Backoff;
            } else if (wake_) {
                // Cleared before the cycle it causes, so a wake that arrives during that cycle is
                // noticed after it.
                wake_ = false;
                continue;
            } else if (!cycle.progress) {
                kind = WaitKind::Idle;
            } else {
                continue;  // progress: one more cycle finds the queue settled before idling
            }
            observer = waitObserver_;
            period = waitPeriod_;
        }
        // Called without mutex_, so the observer can itself call wake or enqueueTelemetry. A wake
        // set here still ends the idle wait at once, as the predicate is tested before sleeping.
        if (observer) observer(kind);

        std::unique_lock<std::mutex> lock(mutex_);
        if (kind == WaitKind::Backoff) {
            // A wake does not shorten a back-off: the service asked us to wait or is failing.
            cv_.wait_for(lock, period, [this] { return stop_; });
        } else {
            cv_.wait_for(lock, period, [this] { return stop_ || wake_; });
        }
        // Also drops a wake that came during a back-off; nothing is lost, since the next cycle
        // reads both queues anyway.
        wake_ = false;
        if (stop_) return;
    }
}

// An exception that leaves a thread function terminates the program. Here it is logged and ends
// only this thread; a new one needs stop and then start.
void UploadWorker::threadMain() {
    try {
        run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[UploadWorker] thread EXCEPTION: %s\n", e.what());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "[UploadWorker] thread EXCEPTION: non-std\n");
        std::fflush(stderr);
    }
}

void UploadWorker::publishCounters(bool busy) {
    std::int32_t uploaded = 0;
    std::int32_t total = 0;
    // Both calls lock the queue themselves and release it before statsMutex_ is taken. A change
    // between them can leave pending briefly out of step with total.
    queue_->counts(uploaded, total);
    const std::int32_t pending = queue_->pendingCount();
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.uploaded = uploaded;
    stats_.total = total;
    stats_.pending = pending;
    stats_.busy = busy;
}

}  // namespace tarvel::upload
