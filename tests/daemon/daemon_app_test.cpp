// The daemon session on the real application: pipe scans through the scan-host adapter, the App's
// register lookups against a loopback register, and a recogniser that reads the same code in every
// frame. The test is the GUI thread: each frame is the session's tick, then the application's, as in
// the shell's loop.

#include <condition_variable>

#include "app/app.h"
#include "app/app_kit.h"
#include "app/scan_host.h"
#include "daemon/daemon_session.h"
#include "daemon_fixture.h"
#include "giis/lookup.h"
#include "kit/http_server.h"
#include "recognition/pipeline.h"

namespace tarvel {
namespace daemontest {
namespace {

using gui::DaemonSession;
using ipc::DaemonState;
using ipc::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUin = "0905208776994666";

// A wait the test can put in someone's way and take away again; a waiter gives up after 20 s, so
// that a fault fails the test instead of hanging it.
class Gate {
public:
    void close() { set(true); }
    void open() { set(false); }
    // Waits while closed; counts the passages.
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock, seconds(20), [&] { return !closed_; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(m_);
        return arrived_;
    }

private:
    void set(bool closed) {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = closed;
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    int arrived_ = 0;
};

// Reads kUin in every frame at once, after passing its gate.
class EveryFrameReads : public Pipeline {
public:
    explicit EveryFrameReads(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    std::string name() const override { return "every-frame-reads"; }
    std::unique_ptr<Result> process(const pipeline::PipelineInput& in, const nlohmann::json&) override {
        gate_->pass();
        auto r = std::make_unique<Result>();
        r->frameIndex = in.frameIndex;
        r->code = kUin;
        r->found = true;
        r->valid = true;
        return r;
    }
    void reset() override {}
    void setCancelToken(CancelToken*) override {}

private:
    std::shared_ptr<Gate> gate_;
};

// The register's site on a loopback HTTPS port: its search page, then the item's card for every
// search, which passes the gate first.
class Register {
public:
    ~Register() { answers.open(); }  // before the server joins its threads
    App::LookupFunction lookup() const {
        const giis::RegisterSite site{server_.baseUrl(), testkit::LoopbackHttpServer::certificateAuthorityFile()};
        return [site](const std::string& uin, const giis::ProxyConfig&) { return giis::lookupDirect(uin, "", site); };
    }
    // The searches for this number so far.
    int searchesFor(const std::string& uin) const {
        int n = 0;
        for (const auto& r : server_.requests()) n += r.method == "POST" && r.body.find("id=" + uin) != std::string::npos;
        return n;
    }

    Gate answers;

private:
    std::string card_ = testkit::readText(std::string(TARVEL_FIXTURES_DIR) + "/giis/card_full.html");
    testkit::LoopbackHttpServer server_{[this](const testkit::HttpExchange& request) {
                                            testkit::HttpReply reply;
                                            if (request.method != "POST") {
                                                reply.body = "<html><form><input type=\"hidden\" name=\"sessid\" "
                                                             "value=\"t0k\"><input name=\"id\"></form></html>";
                                                return reply;
                                            }
                                            answers.pass();
                                            reply.body = card_;
                                            return reply;
                                        },
                                        /*tls=*/true};
};

class PipeScanOnTheApp : public PrivateEndpoint {
protected:
    void SetUp() override {
        PrivateEndpoint::SetUp();
        folder_ = std::make_unique<apptest::DataFolder>();
        folder_->writeConfig();
        ASSERT_TRUE(apptest::fillModelStore(store_)) << "models missing in " << TARVEL_MODELS_DIR;
        app_ = std::make_unique<App>();
        app_->modelStore_ = &store_;
        app_->setSoundOutput(std::make_unique<apptest::CountingSound>());
        app_->setLookupFunction(register_.lookup());
        ASSERT_TRUE(app_->init());
        app_->setPipelineForTesting(std::make_unique<EveryFrameReads>(reads_));
        host_ = std::make_unique<gui::AppScanHost>(app_.get());
        clock_.freeze();  // no deadline passes unless the test moves the clock
        session_ = std::make_unique<DaemonSession>(*host_, config_, [] {}, clock_.fn());
        std::string error;
        ASSERT_TRUE(session_->start(&error)) << error;
        session_->controller().setState(DaemonState::ready);
        clip_ = folder_->file("item.avi");
        apptest::writeClip(clip_, "", 30, -1);  // what it shows does not matter to the recogniser
    }
    void TearDown() override {
        reads_->open();
        session_.reset();
        host_.reset();
        app_.reset();
        folder_.reset();
        PrivateEndpoint::TearDown();
    }

    // One frame of the shell's loop.
    void frame() {
        session_->tick();
        app_->tick();
        std::this_thread::sleep_for(milliseconds(1));
    }
    bool framesUntil(const std::function<bool()>& done) {
        const auto end = Clock::now() + seconds(30);
        while (Clock::now() < end) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    // The session's scan has ended and its reply (if any) is on its way.
    bool framesUntilTheScanEnds() {
        return framesUntil([&] { return !session_->hasScan() && !session_->controller().hasActiveScan(); });
    }

    ipc::Request fileScan(const std::string& id, bool autoConfirm, bool giis) {
        ipc::Request r = scanRequest(id, 30000, autoConfirm, giis);
        r.file = clip_;
        return r;
    }

    std::unique_ptr<apptest::DataFolder> folder_;
    ModelStore store_;
    Register register_;
    std::shared_ptr<Gate> reads_ = std::make_shared<Gate>();
    std::unique_ptr<App> app_;
    std::unique_ptr<gui::AppScanHost> host_;
    Config config_;
    TestClock clock_;
    std::unique_ptr<DaemonSession> session_;
    std::string clip_;
};

// One confirmation, one search in the register. The scan is confirmed at once while its lookup
// waits at the register; the clip plays on, and the code is read again in the very frame in which
// the first answer arrived between the session's tick and the application's. That re-read once
// started a second search for the same number, and the session waited for its answer. Two scans in
// a row: each asks once, and each reply carries the card.
TEST_F(PipeScanOnTheApp, TheRegisterIsSearchedOncePerScanWhenTheCodeIsReadAgainAfterItsAnswer) {
    for (int scan = 1; scan <= 2; ++scan) {
        SCOPED_TRACE("scan " + std::to_string(scan));
        RawClient client;
        ASSERT_TRUE(client.connect());
        register_.answers.close();
        ASSERT_TRUE(client.send(fileScan("once-" + std::to_string(scan), /*autoConfirm=*/true, /*giis=*/true)));
        ASSERT_TRUE(framesUntil([&] { return app_->scanPhase() == ScanPhase::confirm; }));
        ASSERT_TRUE(waitFor([&] { return register_.answers.arrived() == scan; })) << "the lookup did not search";

        // The session confirms on its tick; the application reads on, its next read held back.
        reads_->close();
        const int readsBefore = reads_->arrived();
        ASSERT_TRUE(framesUntil([&] { return app_->confirmedCount() == static_cast<std::uint64_t>(scan); }));
        ASSERT_TRUE(framesUntil([&] { return reads_->arrived() > readsBefore; }));

        // The session looks for the card before the answer; the answer comes; then the application's
        // tick takes the read of the same code.
        session_->tick();
        register_.answers.open();
        ASSERT_TRUE(waitFor([&] { return app_->lookupReady_.load(); }, seconds(20)));
        reads_->open();
        const auto end = Clock::now() + seconds(20);
        while (app_->scanPhase() != ScanPhase::confirm && Clock::now() < end) {
            app_->tick();
            std::this_thread::sleep_for(milliseconds(1));
        }
        ASSERT_EQ(app_->scanPhase(), ScanPhase::confirm) << "the code was not read again";
        EXPECT_FALSE(app_->lookupBusy_.load()) << "the read after the answer started a lookup of its own";

        ASSERT_TRUE(framesUntilTheScanEnds());
        ipc::Response reply;
        ASSERT_TRUE(client.recv(reply));
        EXPECT_EQ(reply.status, Status::ok);
        EXPECT_EQ(reply.uin, kUin);
        EXPECT_TRUE(reply.giis_ok);
        EXPECT_EQ(reply.giis.itemName, "Кольцо с бриллиантом");
        EXPECT_EQ(register_.searchesFor(kUin), scan) << "the register was searched again for one confirmation";
        // The card of the read after the answer does not stay behind the scan.
        EXPECT_FALSE(host_->isConfirming());
    }
    // A search started late would still be on its way: the application's end waits for its lookups.
    session_.reset();
    host_.reset();
    app_->shutdown();
    EXPECT_EQ(register_.searchesFor(kUin), 2);
}

// A pipe scan that ends without the operator's answer takes its card with it, as a rejected code's
// card goes: Enter afterwards accepts nothing, no history row is added, nothing is looked up, and the
// window no longer shows the scan's frame.
enum class Ending { expired, cancelled, clientGone };

class UnansweredScan : public PipeScanOnTheApp, public ::testing::WithParamInterface<Ending> {};

TEST_P(UnansweredScan, ClosesItsCard) {
    RawClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(fileScan("unanswered", /*autoConfirm=*/false, /*giis=*/false)));
    ASSERT_TRUE(framesUntil([&] { return app_->scanPhase() == ScanPhase::confirm; }));
    for (int i = 0; i < 5; ++i) frame();  // the session has taken the code it shows

    Status expected = Status::error;
    switch (GetParam()) {
    case Ending::expired:
        clock_.advance(seconds(31));
        expected = Status::timeout;
        break;
    case Ending::cancelled: {
        RawClient other;
        ASSERT_TRUE(other.connect());
        EXPECT_EQ(other.call(simpleRequest(ipc::Command::cancel, "unanswered")).status, Status::ok);
        expected = Status::cancelled;
        break;
    }
    case Ending::clientGone:
        client.close();
        break;
    }
    ASSERT_TRUE(framesUntilTheScanEnds());
    if (GetParam() != Ending::clientGone) {
        ipc::Response reply;
        ASSERT_TRUE(client.recv(reply));
        EXPECT_EQ(reply.status, expected);
    }
    for (int i = 0; i < 5; ++i) frame();

    EXPECT_EQ(app_->scanPhase(), ScanPhase::scanning);
    EXPECT_FALSE(app_->confirmOverlay().hasFrame);
    app_->confirm();  // the operator's Enter, too late
    EXPECT_EQ(app_->confirmedCount(), 0u);
    EXPECT_TRUE(app_->history().empty());
    EXPECT_EQ(register_.searchesFor(kUin), 0);
    EXPECT_TRUE(app_->lookupEnabled_.load()) << "the window's own lookups stay off";
}

INSTANTIATE_TEST_SUITE_P(Endings, UnansweredScan,
                         ::testing::Values(Ending::expired, Ending::cancelled, Ending::clientGone),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             switch (info.param) {
                             case Ending::expired: return std::string("Expired");
                             case Ending::cancelled: return std::string("Cancelled");
                             case Ending::clientGone: return std::string("ClientGone");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace daemontest
}  // namespace tarvel
