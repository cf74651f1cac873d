// From a video clip to an accepted code: file source, recognition worker, confirmation, register
// card and history, with the trained models.

#include "app_kit.h"

#include "app/scan_host.h"
#include "giis/lookup.h"
#include "kit/http_server.h"

#include <mutex>
#include <sstream>

namespace tarvel::apptest {
namespace {

giis::LookupResult cardFor(const std::string& uin) {
    giis::LookupResult r;
    r.ok = true;
    r.itemName = "Кольцо " + uin;
    r.statusText = "Продано";
    r.statusColor = "#1F8E42";
    r.statusGood = true;
    return r;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, and the test then fails later when it compares the card.
std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/giis/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The register's site on a loopback HTTPS port: the search page with its form token, then the card.
struct FakeRegister {
    // `card` and `delay` are declared before the server because its handler reads them through
    // `this`: they exist before the first request and are destroyed after the server.
    std::string card = fixtureText("card_full.html");
    std::chrono::milliseconds delay{0};
    // A GET gets the search form with its token, any other method the card. The handler holds a
    // pointer to this object, which therefore has to stay where it is while the server runs.
    testkit::LoopbackHttpServer server{[this](const testkit::HttpExchange& req) {
                                           testkit::HttpReply r;
                                           r.delay = delay;
                                           r.body = req.method == "GET"
                                                        ? "<html><form><input type=\"hidden\" name=\"sessid\" "
                                                          "value=\"t0k\"><input name=\"id\"></form></html>"
                                                        : card;
                                           return r;
                                       },
                                       /*tls=*/true};
    // The address and certificate file are copied into the returned function, so it holds no
    // reference to this object; the server still has to be running when it is called. The proxy
    // settings are ignored because the connection stays on the local machine.
    App::LookupFunction lookup() {
        const giis::RegisterSite site{server.baseUrl(), testkit::LoopbackHttpServer::certificateAuthorityFile()};
        return [site](const std::string& uin, const giis::ProxyConfig&) { return giis::lookupDirect(uin, "", site); };
    }
};

// `store` comes before `app` so that it is destroyed after it: the App works with a plain pointer
// to the store.
struct FlowFixture : ::testing::Test {
    DataFolder folder;
    ModelStore store;
    std::unique_ptr<App> app;
    std::shared_ptr<std::atomic<int>> beeps;

    // The default answers at once with a good card. A test that needs a slow, failing or real
    // lookup assigns its own.
    App::LookupFunction lookupFn = [](const std::string& uin, const giis::ProxyConfig&) { return cardFor(uin); };

    void SetUp() override {
        folder.writeConfig([](Config& c) { c.pipeline_params["presence_gate_enabled"] = false; });
        ASSERT_TRUE(fillModelStore(store)) << "models missing in " << TARVEL_MODELS_DIR;
        app = std::make_unique<App>();
        app->modelStore_ = &store;
        auto sound = std::make_unique<CountingSound>();
        // Taken before the sound object moves into the app; the shared counter stays readable
        // afterwards.
        beeps = sound->beeps;
        app->setSoundOutput(std::move(sound));
    }
    // Kept apart from SetUp(), which runs before the test body and would leave no chance to
    // replace the lookup function.
    void start() {
        app->setLookupFunction(lookupFn);
        ASSERT_TRUE(app->init());
    }
    // Plays a clip of `uin` until the confirmation shows it.
    void confirmFromClip(const std::string& uin, const std::string& name = "clip.avi") {
        const std::string clip = folder.file(name);
        writeClip(clip, uin, 8, 0);
        ASSERT_TRUE(app->openFile(clip));
        ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; })) << "no confirmation";
        ASSERT_EQ(app->confirmCode(), uin);
    }
};

TEST_F(FlowFixture, ClipConfirmsAcceptsAndKeepsTheCard) {
    start();
    const std::string uin = testkit::randomUin(7);
    const std::string clip = folder.file("clip.avi");
    writeClip(clip, uin, 12, 0);
    ASSERT_TRUE(app->openFile(clip));
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; })) << "no confirmation";
    EXPECT_EQ(app->confirmCode(), uin);
    EXPECT_TRUE(app->confirmOverlay().hasFrame);
    EXPECT_EQ(beeps->load(), 1);
    // No ticks here: the lookup finishes on its own thread. Waiting before confirm() ensures that
    // the accepted row is complete from the start.
    ASSERT_TRUE(waitFor([&] { return app->lookupReady_.load(); }));
    giis::LookupResult card;
    ASSERT_TRUE(app->giisResultFor(uin, card));
    EXPECT_EQ(card.itemName, "Кольцо " + uin);

    app->confirm();
    EXPECT_EQ(app->scanPhase(), ScanPhase::scanning);
    EXPECT_TRUE(app->confirmCode().empty());
    // Accepting is what creates the row: the code goes into the history, the list of decoded codes
    // and the last accepted scan together.
    const auto rows = app->history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uin, uin);
    EXPECT_TRUE(rows[0].lookupComplete);
    EXPECT_EQ(rows[0].statusText, "Продано");
    EXPECT_TRUE(rows[0].statusGood);
    EXPECT_EQ(app->decodedCodes(), std::vector<std::string>{uin});
    EXPECT_EQ(app->confirmedCount(), 1u);
    EXPECT_EQ(app->lastConfirmed().uin, uin);
    EXPECT_TRUE(app->lastConfirmed().lookupComplete);
}

TEST_F(FlowFixture, CardComesFromTheLoopbackRegister) {
    FakeRegister site;
    lookupFn = site.lookup();
    start();
    const std::string uin = testkit::randomUin(11);
    confirmFromClip(uin);
    ASSERT_TRUE(waitFor([&] { return app->lookupReady_.load(); }));
    giis::LookupResult card;
    ASSERT_TRUE(app->giisResultFor(uin, card));
    EXPECT_TRUE(card.ok) << card.error;
    EXPECT_EQ(card.itemName, "Кольцо с бриллиантом");
    EXPECT_EQ(card.statusText, "Продано");
    EXPECT_FALSE(app->giisResultFor(testkit::randomUin(12), card)) << "a card is only offered for its own UIN";
    const auto posts = site.server.requests();
    // Exactly one exchange for one code: request 0 fetches the form, request 1 sends the code. A
    // repeated lookup of the same clip's code would add more.
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].body.find("id=" + uin), std::string::npos);
}

// Accepted before the register answered: the row shows the card once it is cached, and the last
// accepted scan gets it too, also when the same code is on screen again with lookups switched off
// (a pipe scan's re-read after its confirmation).
TEST_F(FlowFixture, RowAcceptedEarlyIsCompletedFromTheCache) {
    // Shared and captured by value because the lookup thread may still read it after the test body
    // has ended; the fixture's app is destroyed later than the body's locals.
    auto release = std::make_shared<std::atomic<bool>>(false);
    lookupFn = [release](const std::string& uin, const giis::ProxyConfig&) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return cardFor(uin);
    };
    start();
    const std::string uin = testkit::randomUin(21);
    confirmFromClip(uin);
    // Proves that the lookup is still held back, so the row accepted next really is an early one.
    EXPECT_TRUE(app->lookupBusy_.load());
    app->confirm();
    auto rows = app->history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].lookupComplete);
    EXPECT_FALSE(app->lastConfirmed().lookupComplete);
    // Accepting the code clears both flags although the lookup thread is still waiting: they
    // describe the code on screen, and there is none now.
    EXPECT_FALSE(app->lookupBusy_.load());
    EXPECT_FALSE(app->lookupReady_.load());
    gui::AppScanHost host(app.get());
    // With lookups off, the second confirmation of the same code starts no lookup of its own. The
    // completed card can then come only from the first one.
    host.setGiisEnabled(false);
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; })) << "not read again";
    release->store(true);
    // The row is read again on each poll because history() is the view that picks up the cached
    // card; the copy in `rows` taken earlier is replaced afterwards.
    ASSERT_TRUE(waitFor([&] { return app->history()[0].lookupComplete; }));
    rows = app->history();
    EXPECT_EQ(rows[0].lookup.itemName, "Кольцо " + uin);
    EXPECT_TRUE(rows[0].statusGood);
    const gui::ScanHostOutcome last = host.lastScanOutcome();
    EXPECT_EQ(last.uin, uin);
    EXPECT_TRUE(last.lookupComplete);
    EXPECT_EQ(last.lookup.itemName, "Кольцо " + uin);
}

// A slow answer for an earlier code never becomes the card of the code on screen.
TEST_F(FlowFixture, LateAnswerForAnEarlierCodeIsNotTheCurrentCard) {
    const std::string first = testkit::randomUin(31);
    const std::string second = testkit::randomUin(32);
    auto release = std::make_shared<std::atomic<bool>>(false);
    lookupFn = [release, first](const std::string& uin, const giis::ProxyConfig&) {
        // Only the first code's lookup hangs; the second is answered at once, so the answers
        // arrive in the reverse order of the scans.
        if (uin == first)
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return cardFor(uin);
    };
    start();
    confirmFromClip(first, "first.avi");
    app->dismissConfirm();
    confirmFromClip(second, "second.avi");
    ASSERT_TRUE(waitFor([&] { return app->lookupReady_.load(); }));
    release->store(true);
    // The held lookup looks at the flag every 2 ms, so 50 ms give its late answer time to arrive
    // and, if it were accepted wrongly, to replace the current card.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    giis::LookupResult card;
    ASSERT_TRUE(app->giisResultFor(second, card));
    EXPECT_EQ(card.itemName, "Кольцо " + second);
    // The answer for the first code has arrived by now, yet it is not offered while the second is
    // on screen.
    EXPECT_FALSE(app->giisResultFor(first, card));
    app->confirm();
    EXPECT_EQ(app->history().back().lookup.itemName, "Кольцо " + second);
    EXPECT_EQ(app->lastConfirmed().lookup.itemName, "Кольцо " + second);
}

// A code read again and again (automatic confirmation, a held item) is looked up once while its
// lookup runs, and after a failed lookup not again before a pause of five seconds; the card offered
// is always the newest answer.
TEST_F(FlowFixture, RereadCodeDoesNotFloodTheRegister) {
    using SteadyClock = std::chrono::steady_clock;
    // Written by lookup threads and read by the test thread, hence the mutex. A span is added only
    // when its lookup ends, so the number of spans counts finished lookups.
    struct Calls {
        std::mutex m;
        std::vector<std::pair<SteadyClock::time_point, SteadyClock::time_point>> spans;  // start, end
        std::size_t size() {
            std::lock_guard<std::mutex> l(m);
            return spans.size();
        }
    };
    auto calls = std::make_shared<Calls>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    lookupFn = [calls, started, release](const std::string&, const giis::ProxyConfig&) {
        // Counted before the wait, so a lookup that hangs is already visible here while it has no
        // span yet.
        ++*started;
        const auto begun = SteadyClock::now();
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // `ok` keeps its default and only the error is filled in, so each lookup in this test ends
        // as a failure.
        giis::LookupResult r;
        r.error = "GET failed: InternetOpenUrl error 12029";
        std::lock_guard<std::mutex> l(calls->m);
        calls->spans.emplace_back(begun, SteadyClock::now());
        return r;
    };
    start();
    // Accepts each read without a user, so the same code comes round again and again.
    app->setAutoConfirm(true);
    const std::string uin = testkit::randomUin(71);
    const std::string clip = folder.file("held.avi");
    writeClip(clip, uin, 8, 0);
    ASSERT_TRUE(app->openFile(clip));

    // The first lookup hangs while the code is read again and again.
    ASSERT_TRUE(tickUntil(*app, [&] { return app->confirmedCount() >= 4; }));
    EXPECT_EQ(started->load(), 1) << "re-reads of a code whose lookup runs started lookups of their own";
    release->store(true);
    ASSERT_TRUE(waitFor([&] { return calls->size() >= 1; }));

    // The failure is the card of the next reads until the pause is over; then one retry at a time.
    giis::LookupResult card;
    ASSERT_TRUE(tickUntil(*app, [&] { return app->giisResultFor(uin, card); }));
    EXPECT_EQ(card.error, "GET failed: InternetOpenUrl error 12029");
    EXPECT_EQ(giis::classifyStatus(card, 0), 1);
    const std::uint64_t reads = app->confirmedCount();
    // Three finished lookups need two pauses of five seconds between them, so the usual limit of
    // 20 seconds is raised to leave room on a slow machine.
    ASSERT_TRUE(tickUntil(*app, [&] { return calls->size() >= 3; }, std::chrono::seconds(60)));
    EXPECT_GT(app->confirmedCount(), reads + 2) << "the code was not read again meanwhile";
    // The spans are read directly under this lock. Calling size() here would lock the same mutex a
    // second time, which std::mutex does not allow.
    std::lock_guard<std::mutex> l(calls->m);
    for (std::size_t i = 1; i < calls->spans.size(); ++i) {
        // Measured from the end of one lookup to the start of the next: after a failure at 2.0 s
        // the next may start at 7.0 s or later. Measuring from start to start would count the time
        // the first one hung as part of the pause.
        EXPECT_GE(calls->spans[i].first - calls->spans[i - 1].second, std::chrono::seconds(5))
            << "lookup " << i << " came too soon after a failed one";
    }
}

TEST_F(FlowFixture, LookupsSwitchedOffThroughTheScanHost) {
    start();
    gui::AppScanHost host(app.get());
    host.setGiisEnabled(false);
    const std::string uin = testkit::randomUin(41);
    confirmFromClip(uin);
    EXPECT_TRUE(host.isConfirming());
    EXPECT_EQ(host.confirmCode(), uin);
    // With lookups off there is nothing to wait for, so the confirmation counts as ready although
    // no card exists.
    EXPECT_TRUE(host.giisReady());
    EXPECT_FALSE(app->lookupBusy_.load());
    giis::LookupResult card;
    EXPECT_FALSE(host.giisResultFor(uin, card));
    host.confirm();
    EXPECT_FALSE(host.isConfirming());
    EXPECT_EQ(host.confirmedCount(), 1u);
    const gui::ScanHostOutcome out = host.lastScanOutcome();
    EXPECT_EQ(out.uin, uin);
    EXPECT_FALSE(out.lookup.ok);
    const auto rows = app->history();
    ASSERT_EQ(rows.size(), 1u);
    // Skipped and incomplete are kept apart: this row is not waiting for an answer, while one
    // accepted during a lookup is.
    EXPECT_TRUE(rows[0].lookupSkipped);
    EXPECT_FALSE(rows[0].lookupComplete);
}

TEST_F(FlowFixture, AutoConfirmCountsWithoutAHistoryRow) {
    start();
    app->setAutoConfirm(true);
    const std::string uin = testkit::randomUin(51);
    const std::string clip = folder.file("auto.avi");
    writeClip(clip, uin, 8, 0);
    ASSERT_TRUE(app->openFile(clip));
    // At least one, not exactly one: the clip's code may be accepted more than once before the
    // condition is looked at.
    ASSERT_TRUE(tickUntil(*app, [&] { return app->confirmedCount() >= 1; }));
    EXPECT_EQ(app->lastConfirmed().uin, uin);
    EXPECT_TRUE(app->history().empty());
    EXPECT_EQ(app->decodedCodes().front(), uin);
    EXPECT_EQ(app->sessionCounters().confirmed, 0u) << "codes from a file are not counted for telemetry";
}

TEST_F(FlowFixture, FileSwitchesDropOldResultsAndRefuseBadPaths) {
    start();
    gui::AppScanHost host(app.get());
    EXPECT_FALSE(host.openFile(folder.file("missing.avi")));
    EXPECT_FALSE(app->isFileSourceOpen());
    EXPECT_FALSE(host.openFile("clip.avi")) << "relative paths are refused";
    const std::string a = testkit::randomUin(61);
    const std::string clipA = folder.file("a.avi");
    writeClip(clipA, a, 8, -1);  // no symbol
    ASSERT_TRUE(host.openFile(clipA));
    EXPECT_TRUE(app->isFileSourceOpen());
    // Lets the first clip get under way, so that frames or results of it can still be pending when
    // the next file is opened without closing this one.
    for (int i = 0; i < 10; ++i) app->tick();
    const std::string b = testkit::randomUin(62);
    // The helper also checks that the confirmed code is the second clip's, so a leftover of the
    // first file would show here.
    confirmFromClip(b, "b.avi");
    // Closed while the confirmation is still on screen; the source has to go all the same, and the
    // camera state stays 0 because no camera was opened.
    host.closeFile();
    EXPECT_FALSE(app->isFileSourceOpen());
    EXPECT_EQ(host.cameraState(), 0);
}

}  // namespace
}  // namespace tarvel::apptest
