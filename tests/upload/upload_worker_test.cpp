/*
 * Drives an UploadWorker through its upload and telemetry paths and checks what is left in the
 * queue, the call log and the counters. Items go into the queue and events into the worker; a
 * cycle then asks for a ticket, puts the file and completes it, and scripted answers decide where
 * that path breaks off. Many tests call runCycle() on their own thread, so the result can be read
 * as soon as it returns. The thread tests use start(), wake() and stop() instead, and have to
 * synchronise with the worker before they look. Scripts are set before the work that will use them
 * is queued.
 */
#include "upload/upload_worker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "upload/fake_http.h"

using namespace tarvel::upload;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "upload_worker_test_XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in the buffer it is given, so the
        // template has to be a writable string. The pointer it returns points into that same
        // buffer, and path_ copies the text before tmpl goes out of scope.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A transport whose answers the test scripts; records every call.
class FakeTransport : public IngestTransport {
public:
    // Shared between the transport and the test, because the transport itself is moved into the
    // worker. The mutex matters once the worker's own thread is recording; tests that call
    // runCycle() directly read the vectors without it, as nothing else is writing then.
    struct Log {
        std::mutex mutex;
        std::vector<TicketRequest> tickets;
        std::vector<std::string> puts;  // file paths
        std::vector<std::string> completes;
        std::vector<json> telemetry;
    };

    std::shared_ptr<Log> log = std::make_shared<Log>();
    // Accepts every request. The key is built from the content type, so "image/jpeg" gives
    // "key/image/jpeg", and a test can follow that value from the ticket into complete() and the
    // stored item.
    std::function<UploadTicket(const TicketRequest&)> onTicket = [](const TicketRequest& r) {
        UploadTicket t;
        t.ok = true;
        t.http_status = 200;
        t.object_key = "key/" + r.content_type;
        t.upload_url = "https://store.test/put";
        return t;
    };
    // The default scripts all succeed, so a test replaces just the step it wants to fail.
    std::function<bool()> onPut = [] { return true; };
    std::function<CompleteResult()> onComplete = [] { return CompleteResult{true, 200, "", false}; };
    std::function<bool(const json&, std::string*)> onTelemetry = [](const json&, std::string*) { return true; };

    UploadTicket requestTicket(const TicketRequest& request) override {
        {
            // The call is recorded before the script runs, so a refused or throwing call still
            // counts. The lock ends with the inner block because scripts may sleep or call back
            // into the worker, and the log should not stay locked meanwhile. The other methods
            // follow the same order.
            std::lock_guard<std::mutex> lock(log->mutex);
            log->tickets.push_back(request);
        }
        return onTicket(request);
    }
    bool putFile(const std::string&, const std::string&, const std::map<std::string, std::string>&,
                 const std::string& file_path, std::string* error) override {
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->puts.push_back(file_path);
        }
        const bool ok = onPut();
        if (!ok && error) *error = "PUT http 500";
        return ok;
    }
    CompleteResult complete(const std::string& object_key, const std::string& client_sha256) override {
        // Checked on every complete call in every test that uses this transport: the worker is
        // expected to pass no client hash.
        EXPECT_TRUE(client_sha256.empty());
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->completes.push_back(object_key);
        }
        return onComplete();
    }
    bool sendTelemetry(const std::string&, const std::string&, const std::string&, const json& event,
                       std::string* error) override {
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->telemetry.push_back(event);
        }
        return onTelemetry(event, error);
    }
};

// Builds an item that passes the worker's checks, so a test changes the one field it is about. The
// file is not created on disk; the fake transport records the path and reads nothing. The path
// comes from the id alone and keeps its .jpg ending even when a test changes the content type.
UploadItem item(const std::string& id, const std::string& source = "decoded_frame") {
    UploadItem i;
    i.id = id;
    i.file_path = "/captures/" + id + ".jpg";
    i.content_type = "image/jpeg";
    i.category = UploadCategory::scan;
    i.size_bytes = 10;
    i.capture_context = {{"source", source}};
    return i;
}

// A refusal with the given HTTP status; ok is left at its default. Status 0 is used for the case
// where no connection was made.
UploadTicket refusedTicket(int status) {
    UploadTicket t;
    t.http_status = status;
    t.error = "http " + std::to_string(status);
    return t;
}

// Member order matters here. The queue needs the folder's path, so dir comes first. The worker
// holds a pointer to the queue and a callback that reads consent through this, so it is declared
// last and destroyed first, while both still exist. For the same reason a Rig has to stay at the
// address where it was built.
struct Rig {
    TempDir dir;
    UploadQueue queue{dir.path()};
    FakeTransport* transport = nullptr;
    std::shared_ptr<FakeTransport::Log> log;
    std::atomic<bool> consent{true};
    std::unique_ptr<UploadWorker> worker;

    Rig() {
        auto t = std::make_unique<FakeTransport>();
        // Both handles are taken before the move below, which leaves t empty. The raw pointer lets
        // a test change scripts after the worker has taken ownership.
        transport = t.get();
        log = t->log;
        IngestConfig config{"https://ingest.test", "secret", "dev-1", "1.3.4", "", ""};
        worker = std::make_unique<UploadWorker>(&queue, config, [this] { return consent.load(); }, std::move(t));
    }
    UploadItem find(const std::string& id) {
        for (const auto& i : queue.snapshot()) {
            if (i.id == id) return i;
        }
        // A removed item is reported under an id that no test uses, which tells "taken out of the
        // queue" apart from "kept with another status".
        UploadItem gone;
        gone.id = "<gone>";
        return gone;
    }
};

}  // namespace

// Missing consent acts at two places. The telemetry event is refused on entry, so it cannot go out
// later if consent is given, while the item stays in the queue as pending. The cycle reports
// neither progress nor back-off, since nothing was tried and nothing failed.
TEST(UploadWorker, WithoutConsentNothingIsSentOrQueued) {
    Rig rig;
    rig.consent = false;
    rig.queue.enqueue(item("a"));
    rig.worker->enqueueTelemetry({{"kind", "startup_profile"}}, false);
    EXPECT_TRUE(rig.worker->telemetryQueueForTesting().empty());
    const auto cycle = rig.worker->runCycle();
    EXPECT_FALSE(cycle.backoff);
    EXPECT_FALSE(cycle.progress);
    EXPECT_TRUE(rig.log->tickets.empty());
    EXPECT_EQ(rig.find("a").status, "pending");
    const UploadWorkerStats s = rig.worker->stats();
    EXPECT_EQ(s.pending, 1);
    EXPECT_EQ(s.total, 1);
    EXPECT_FALSE(s.busy);
}

// The events k0 to k7 fill the eight places. The ninth is turned away and k7 stays last, so a full
// queue keeps its old events and refuses the new one. With the last argument true, an event of the
// same kind is overwritten where it stands: k3 keeps position 3 and now carries n = 33, and the
// size stays 8.
TEST(UploadWorker, TelemetryQueueLimitAndReplacement) {
    Rig rig;
    for (int i = 0; i < 8; ++i) rig.worker->enqueueTelemetry({{"kind", "k" + std::to_string(i)}, {"n", i}}, false);
    rig.worker->enqueueTelemetry({{"kind", "ninth"}}, false);
    auto q = rig.worker->telemetryQueueForTesting();
    ASSERT_EQ(q.size(), 8u);
    EXPECT_EQ(q.back().event["kind"], "k7");

    rig.worker->enqueueTelemetry({{"kind", "k3"}, {"n", 33}}, true);  // replaces even when full
    q = rig.worker->telemetryQueueForTesting();
    ASSERT_EQ(q.size(), 8u);
    EXPECT_EQ(q[3].event["n"], 33);
    EXPECT_EQ(q[3].attempts, 0);
}

// Cycle 1: "bad" fails, "late" arrives during that send and "good" goes out, leaving bad (1
// attempt), late. Cycle 2: "bad" fails again and "late" is sent, leaving bad (2 attempts). Cycle
// 3: the third failure drops "bad" with a line on stderr. Cycle 4 has nothing to send and so asks
// for no back-off.
TEST(UploadWorker, FailedTelemetryIsRetriedAheadOfNewEventsAndDroppedAfterThreeAttempts) {
    Rig rig;
    int calls = 0;
    // The script queues an event from inside a send. That would hang if the worker held a plain
    // mutex needed by enqueueTelemetry() while it was sending.
    rig.transport->onTelemetry = [&](const json& ev, std::string* error) {
        ++calls;
        if (ev["kind"] == "bad") {
            *error = "telemetry http 503";
            // Events queued while a pass runs wait behind the ones that failed.
            if (calls == 1) rig.worker->enqueueTelemetry({{"kind", "late"}}, false);
            return false;
        }
        return true;
    };
    rig.worker->enqueueTelemetry({{"kind", "bad"}}, false);
    rig.worker->enqueueTelemetry({{"kind", "good"}}, false);

    EXPECT_TRUE(rig.worker->runCycle().backoff);
    auto q = rig.worker->telemetryQueueForTesting();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].event["kind"], "bad");
    EXPECT_EQ(q[0].attempts, 1);
    EXPECT_EQ(q[1].event["kind"], "late");

    EXPECT_TRUE(rig.worker->runCycle().backoff);
    q = rig.worker->telemetryQueueForTesting();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].attempts, 2);

    testing::internal::CaptureStderr();
    // The cycle that drops the event still asks for a back-off, because its send failed too.
    EXPECT_TRUE(rig.worker->runCycle().backoff);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[UploadWorker] telemetry dropped after 3 attempts: telemetry http 503\n");
    EXPECT_TRUE(rig.worker->telemetryQueueForTesting().empty());
    EXPECT_FALSE(rig.worker->runCycle().backoff);
}

// Three outcomes are told apart. Items with an unacceptable source or too large a size are removed
// from the queue, an item out of attempts stays as "failed", and the rest upload. Just "exact" and
// "t19" get as far as a ticket, hence the count of 2.
TEST(UploadWorker, ItemChecksBeforeUpload) {
    Rig rig;
    UploadItem noSource = item("nosrc");
    noSource.capture_context = {{"uin", "1"}};
    UploadItem numberSource = item("numsrc");
    // A source of the wrong JSON type has to lead to removal like a missing one, not to an
    // exception, which would leave the item in the queue as "failed".
    numberSource.capture_context = {{"source", 5}};
    UploadItem notObject = item("arr");
    // Holds the accepted word, but in an array and not under a "source" key, so it does not count.
    notObject.capture_context = json::array({"decoded_frame"});
    UploadItem exact = item("exact");
    // 100 * 1024 * 1024 bytes is the largest size still accepted; one byte more, as in "over",
    // removes the item.
    exact.size_bytes = 104857600;
    UploadItem over = item("over");
    over.size_bytes = 104857601;
    UploadItem tries19 = item("t19");
    // The limit is 20 attempts: an item with 19 behind it gets one more try, while one with 20 is
    // marked failed without a request.
    tries19.attempts = 19;
    UploadItem tries20 = item("t20");
    tries20.attempts = 20;
    for (const auto& i : {noSource, numberSource, notObject, item("photo", "photo"), exact, over, tries19, tries20}) {
        rig.queue.enqueue(i);
    }
    const auto cycle = rig.worker->runCycle();
    EXPECT_TRUE(cycle.progress);
    for (const char* gone : {"nosrc", "numsrc", "arr", "photo", "over"}) EXPECT_EQ(rig.find(gone).id, "<gone>") << gone;
    EXPECT_EQ(rig.find("exact").status, "uploaded");
    EXPECT_EQ(rig.find("t19").status, "uploaded");
    EXPECT_EQ(rig.find("t20").status, "failed");
    EXPECT_EQ(rig.log->tickets.size(), 2u);
}

TEST(UploadWorker, UploadedItemStaysAndIsCounted) {
    Rig rig;
    UploadItem clip = item("clip", "recording");
    clip.category = UploadCategory::video;
    clip.content_type = "video/x-msvideo";
    // A duration of 0 means none is known, and the ticket is expected to carry -1 in its place, as
    // checked below.
    clip.duration_ms = 0;
    rig.queue.enqueue(clip);
    const auto cycle = rig.worker->runCycle();
    EXPECT_TRUE(cycle.progress);
    EXPECT_FALSE(cycle.backoff);
    const UploadItem done = rig.find("clip");
    EXPECT_EQ(done.status, "uploaded");
    EXPECT_EQ(done.object_key, "key/video/x-msvideo");
    ASSERT_EQ(rig.log->tickets.size(), 1u);
    const TicketRequest& t = rig.log->tickets[0];
    // Of these fields, the device id and version come from the worker's IngestConfig and the
    // context from the item, unchanged.
    EXPECT_EQ(t.duration_ms, -1);
    EXPECT_EQ(t.device_id, "dev-1");
    EXPECT_EQ(t.app_version, "1.3.4");
    EXPECT_TRUE(t.consent);
    EXPECT_EQ(t.capture_context, clip.capture_context);
    EXPECT_EQ(rig.log->puts, std::vector<std::string>{"/captures/clip.jpg"});
    EXPECT_EQ(rig.log->completes, std::vector<std::string>{"key/video/x-msvideo"});
    // An uploaded item is kept in the queue, so it counts in both uploaded and total while pending
    // falls back to 0.
    const UploadWorkerStats s = rig.worker->stats();
    EXPECT_EQ(s.uploaded, 1);
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.pending, 0);
    EXPECT_FALSE(s.busy);
}

// The table holds three kinds of refusal. A final one (ticket 400 or 413, complete 409 or 422)
// fails the item at once, with no attempt counted and no back-off. A passing one (500, no
// connection, a refused put) leaves it pending, counts one attempt and backs off. A 401 on
// complete also backs off but costs the item no attempt.
TEST(UploadWorker, OutcomesOfRefusals) {
    struct Case {
        const char* name;
        std::function<void(FakeTransport&)> script;
        std::string status;
        int attempts;
        bool backoff;
    };
    const Case cases[] = {
        {"ticket 400", [](FakeTransport& t) { t.onTicket = [](const TicketRequest&) { return refusedTicket(400); }; },
         "failed", 0, false},
        {"ticket 413", [](FakeTransport& t) { t.onTicket = [](const TicketRequest&) { return refusedTicket(413); }; },
         "failed", 0, false},
        {"ticket 500", [](FakeTransport& t) { t.onTicket = [](const TicketRequest&) { return refusedTicket(500); }; },
         "pending", 1, true},
        {"no connection", [](FakeTransport& t) { t.onTicket = [](const TicketRequest&) { return refusedTicket(0); }; },
         "pending", 1, true},
        {"put refused", [](FakeTransport& t) { t.onPut = [] { return false; }; }, "pending", 1, true},
        {"complete 409", [](FakeTransport& t) { t.onComplete = [] { return CompleteResult{false, 409, "", true}; }; },
         "failed", 0, false},
        {"complete 422", [](FakeTransport& t) { t.onComplete = [] { return CompleteResult{false, 422, "", true}; }; },
         "failed", 0, false},
        {"complete 500", [](FakeTransport& t) { t.onComplete = [] { return CompleteResult{false, 500, "", false}; }; },
         "pending", 1, true},
        {"complete 401", [](FakeTransport& t) { t.onComplete = [] { return CompleteResult{false, 401, "", false}; }; },
         "pending", 0, true},
    };
    for (const auto& c : cases) {
        // A fresh Rig for each case, so attempts start at 0 and no script carries over from the
        // case before.
        Rig rig;
        c.script(*rig.transport);
        rig.queue.enqueue(item("a"));
        const auto cycle = rig.worker->runCycle();
        const UploadItem a = rig.find("a");
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.attempts, c.attempts) << c.name;
        EXPECT_EQ(cycle.backoff, c.backoff) << c.name;
    }
}

// A refused token would refuse every other item too, so the cycle ends at the first 401: two items
// are queued, yet just one ticket is requested. The attempt count stays at 0, so a bad token
// cannot use up an item's 20 tries.
TEST(UploadWorker, RefusedTokenKeepsItemsPendingAndEndsTheCycle) {
    Rig rig;
    rig.transport->onTicket = [](const TicketRequest&) { return refusedTicket(401); };
    rig.queue.enqueue(item("a"));
    rig.queue.enqueue(item("b"));
    const auto cycle = rig.worker->runCycle();
    EXPECT_TRUE(cycle.backoff);
    EXPECT_EQ(rig.log->tickets.size(), 1u) << "the items after it wait for the next cycle";
    EXPECT_EQ(rig.find("a").status, "pending");
    EXPECT_EQ(rig.find("a").attempts, 0);
}

TEST(UploadWorker, AnItemThatThrowsIsGivenUpAloneAndTheOthersGoOn) {
    Rig rig;
    rig.transport->onTicket = [](const TicketRequest& r) -> UploadTicket {
        // Items without a "uin" fall back to the empty string here, so just the item marked "boom"
        // throws.
        if (r.capture_context.value("uin", "") == "boom") throw std::runtime_error("cannot serialise");
        UploadTicket t;
        t.ok = true;
        t.object_key = "k";
        t.upload_url = "https://store.test/put";
        return t;
    };
    UploadItem bad = item("bad");
    bad.capture_context["uin"] = "boom";
    rig.queue.enqueue(bad);
    rig.queue.enqueue(item("good"));
    testing::internal::CaptureStderr();
    const auto cycle = rig.worker->runCycle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[UploadWorker] item bad EXCEPTION: cannot serialise"), std::string::npos) << err;
    // Both items are handled in the same cycle: the exception ends as "failed" for its own item
    // and does not reach the caller of runCycle().
    EXPECT_TRUE(cycle.progress);
    EXPECT_EQ(rig.find("bad").status, "failed");
    EXPECT_EQ(rig.find("good").status, "uploaded");
}

// Every transport step succeeds here, so the failure can only come from storing the result. With a
// plain file where the folder was, no index can be written below that path, even by a user whom
// permissions would not stop. The item has to stay pending and the cycle has to back off, or the
// upload would count as done without being recorded.
TEST(UploadWorker, IndexThatCannotBeSavedKeepsTheItemQueued) {
    Rig rig;
    rig.queue.enqueue(item("a"));
    // Turn the queue folder into something that cannot hold the index.
    std::filesystem::remove_all(rig.dir.path());
    { std::ofstream(rig.dir.path()) << "not a folder"; }
    testing::internal::CaptureStderr();
    const auto cycle = rig.worker->runCycle();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cycle.backoff);
    EXPECT_EQ(rig.find("a").status, "pending");
    std::filesystem::remove(rig.dir.path());
    std::filesystem::create_directory(rig.dir.path());
}

// The thread: idle waits end on wake, back-off waits do not, and stop ends any wait at once.
TEST(UploadWorker, ThreadWaitsAndStops) {
    Rig rig;
    std::mutex m;
    std::condition_variable cv;
    std::deque<UploadWorker::WaitKind> waits;
    // With waits of one hour, a wait that ends during the test was ended by wake() or stop() and
    // not by running out. The callback reports each wait from the worker's thread, so the vector
    // it fills is guarded by m.
    rig.worker->setWaitForTesting(std::chrono::hours(1), [&](UploadWorker::WaitKind k) {
        std::lock_guard<std::mutex> lock(m);
        waits.push_back(k);
        cv.notify_all();
    });
    auto waitFor = [&](std::size_t n) {
        // The count covers all waits since the first start, not those since the last call: 1 is
        // the first idle wait, 2 follows the upload of "a", 3 follows the failed put of "b". The
        // predicate is checked under the lock, so a wait reported before this call is not missed.
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return waits.size() >= n; });
    };
    rig.worker->start();
    rig.worker->start();  // a second start does nothing
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(waits.back(), UploadWorker::WaitKind::Idle);

    rig.queue.enqueue(item("a"));
    rig.worker->wake();
    // One cycle uploads (progress), the next finds nothing and idles again.
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(waits.back(), UploadWorker::WaitKind::Idle);
    EXPECT_EQ(rig.find("a").status, "uploaded");

    // The script is replaced while the thread sits in its idle wait, and before "b" is queued. No
    // lock guards the function object, so it must not change while a cycle may be calling it.
    rig.transport->onPut = [] { return false; };
    rig.queue.enqueue(item("b"));
    rig.worker->wake();
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(waits.back(), UploadWorker::WaitKind::Backoff);
    // Has to end the hour-long back-off, and comes before the wait length and callback are
    // replaced below.
    rig.worker->stop();

    // A wake does not cut a back-off short: the next wait comes no sooner than one whole back-off
    // after the last one began. Cut short, it would follow the wake within moments.
    constexpr auto kBackoff = 600ms;
    std::vector<std::chrono::steady_clock::time_point> backoffs;
    rig.worker->setWaitForTesting(kBackoff, [&](UploadWorker::WaitKind k) {
        std::lock_guard<std::mutex> lock(m);
        if (k == UploadWorker::WaitKind::Backoff) backoffs.push_back(std::chrono::steady_clock::now());
        cv.notify_all();
    });
    auto waitBackoffs = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 20s, [&] { return backoffs.size() >= n; });
    };
    // "b" is still pending and its put still fails, so the restarted thread reaches a back-off
    // without new work, and another one after each full wait.
    rig.worker->start();
    ASSERT_TRUE(waitBackoffs(1));
    // Five wakes 20 ms apart take about 100 ms, well inside the 600 ms back-off that they must not
    // shorten.
    for (int i = 0; i < 5; ++i) {
        rig.worker->wake();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waitBackoffs(2));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_GE(backoffs[1] - backoffs[0], kBackoff) << "a wake cut the back-off short";
    }

    // Runs on another thread so that the test can put a time limit on the wait for it. The plain
    // stop() afterwards checks that stopping a stopped worker returns as well.
    auto stopped = std::async(std::launch::async, [&] { rig.worker->stop(); });
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
    rig.worker->stop();
}

// A stop with no thread to join has to return, and must leave nothing behind that makes the later
// start() end at once.
TEST(UploadWorker, StopOfANeverStartedWorkerReturnsAndTheWorkerStillStarts) {
    Rig rig;
    auto stopped = std::async(std::launch::async, [&] { rig.worker->stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(rig.worker->stats().busy);
    EXPECT_TRUE(rig.log->tickets.empty());

    rig.queue.enqueue(item("a"));
    rig.worker->start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // No wait callback is set here, so the queue is polled; the deadline turns a worker that does
    // not run into a failed check, not an endless loop.
    while (rig.find("a").status != "uploaded" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(rig.find("a").status, "uploaded");
    rig.worker->stop();
}

// Two stops at once used to join the one thread twice: one of them threw or both hung.
TEST(UploadWorker, ConcurrentStopsBothReturn) {
    // How the two stops overlap is up to the scheduler, so one round proves little; each round
    // uses a new worker.
    for (int round = 0; round < 5; ++round) {
        Rig rig;
        std::atomic<bool> inPut{false};
        rig.transport->onPut = [&] {
            // Tells the test that the thread is inside the upload, so both stops are requested
            // within the 200 ms it stays there. The flag is destroyed before rig, so the thread
            // has to be joined before the round ends.
            inPut = true;
            std::this_thread::sleep_for(200ms);  // the thread is busy while both stops arrive
            return true;
        };
        rig.queue.enqueue(item("a"));
        rig.worker->start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!inPut && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(inPut);
        auto a = std::async(std::launch::async, [&] { rig.worker->stop(); });
        auto b = std::async(std::launch::async, [&] { rig.worker->stop(); });
        ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
        // A future is also ready when its task threw; get() rethrows that exception, so this is
        // the check that neither stop failed.
        EXPECT_NO_THROW(a.get());
        EXPECT_NO_THROW(b.get());
    }
}

// An event that cannot even be serialised fails like a refused send and is dropped in time, instead of
// ending the worker's thread.
TEST(UploadWorker, UnserialisableTelemetryIsDroppedNotFatal) {
    // Built without a Rig because the real IngestClient is needed: FakeTransport takes the event
    // as a JSON value and would not turn it into text.
    TempDir dir;
    UploadQueue queue(dir.path());
    auto http = std::make_shared<tarvel::testing::FakeHttpClient>(
        [](const tarvel::platform::HttpRequest&) { return tarvel::testing::FakeHttpClient::answer(204); });
    IngestConfig config{"https://ingest.test", "t", "d", "", "", ""};
    UploadWorker worker(&queue, config, [] { return true; }, std::make_unique<IngestClient>("https://ingest.test", "t", http));
    // The byte 0xff cannot occur in UTF-8. The JSON value can be built with it, but nlohmann's
    // dump() throws type_error 316 when it meets it.
    worker.enqueueTelemetry({{"kind", "bad"}, {"text", "\xff"}}, false);
    worker.enqueueTelemetry({{"kind", "good"}}, false);
    testing::internal::CaptureStderr();
    // The first cycle also delivers "good" but still backs off because of "bad"; the third failure
    // drops "bad".
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(worker.runCycle().backoff);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 tests for a prefix, which leaves the library's wording after the error
    // number open.
    EXPECT_EQ(err.rfind("[UploadWorker] telemetry dropped after 3 attempts: [json.exception.type_error.316]", 0), 0u)
        << err;
    EXPECT_TRUE(worker.telemetryQueueForTesting().empty());
    // One request in three cycles: the bad event failed before it reached HTTP each time, and
    // "good" was sent once.
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(http->requests()[0].body, R"({"device_id":"d","event":{"kind":"good"}})");
}
