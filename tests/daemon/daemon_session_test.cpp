// The daemon session driven by a ticking "frame loop" against a scripted application, with the
// real endpoint and the real ledractl (or a raw client where the test needs a frame of its own).

#include <sys/stat.h>

#include <condition_variable>

#include "daemon/daemon_session.h"
#include "daemon_fixture.h"
#include "scripted_host.h"

namespace tarvel {
namespace daemontest {
namespace {

using gui::DaemonSession;
using ipc::Command;
using ipc::DaemonState;
using ipc::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUin = "0104650000000017";
const std::string kOtherUin = "0104650000000024";

giis::LookupResult goodCard() {
    giis::LookupResult card;
    card.ok = true;
    card.itemName = "Кольцо";
    card.statusText = "Продано";
    return card;
}

// The GUI thread: ticks the session every couple of milliseconds and, as the frame loop does after
// each tick, takes the request to type and the UIN queued for typing; the test changes shared
// settings only through paused().
class FrameLoop {
public:
    explicit FrameLoop(DaemonSession& session) : session_(session), thread_([this] { run(); }) {}
    ~FrameLoop() { halt(); }
    void halt() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    template <typename F>
    void paused(F&& f) {
        std::lock_guard<std::mutex> l(m_);
        f();
    }
    // Every UIN the loop has typed, in order, and how many times it was asked to after a scan.
    std::vector<std::string> typed() {
        std::lock_guard<std::mutex> l(m_);
        return typed_;
    }
    int postScans() {
        std::lock_guard<std::mutex> l(m_);
        return post_scans_;
    }
    // Waits until the session has ticked n more times, so that what the test changed has been seen.
    bool ticks(int n) {
        const long target = ticks_.load() + n;
        return waitFor([&] { return ticks_.load() >= target; }, seconds(60));
    }

private:
    void run() {
        while (!quit_) {
            {
                std::lock_guard<std::mutex> l(m_);
                session_.tick();
                if (session_.post_scan_requested.exchange(false)) ++post_scans_;
                std::string text = session_.takeKeyboardText();
                if (!text.empty()) typed_.push_back(std::move(text));
            }
            ++ticks_;
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    DaemonSession& session_;
    std::mutex m_;
    std::vector<std::string> typed_;  // guarded by m_
    int post_scans_ = 0;              // guarded by m_
    std::atomic<long> ticks_{0};
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class Session : public PrivateEndpoint {
protected:
    void SetUp() override {
        PrivateEndpoint::SetUp();
        config_.daemon_camera_grace_ms = 1000;
    }
    void TearDown() override {
        loop_.reset();
        session_.reset();
        PrivateEndpoint::TearDown();
    }

    void startSession(bool windowShown = true) {
        session_ = std::make_unique<DaemonSession>(host_, config_, [this] { ++wakes_; }, clock_.fn());
        std::string error;
        ASSERT_TRUE(session_->start(&error)) << error;
        session_->controller().setState(DaemonState::ready);
        session_->window_shown = windowShown;
        loop_ = std::make_unique<FrameLoop>(*session_);
    }

    std::vector<std::string> scanArgs(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"scan", "--no-autostart", "--timeout", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    bool idle() { return !session_->controller().hasActiveScan(); }

    ScriptedHost host_;
    Config config_;
    TestClock clock_;
    std::atomic<int> wakes_{0};
    std::unique_ptr<DaemonSession> session_;
    std::unique_ptr<FrameLoop> loop_;
};

TEST_F(Session, FileScanAnswersUinAsJsonAndDbf) {
    startSession();
    host_.offerWhenReading(kUin);
    const std::string clip = makeFile("clip.avi");
    Ledractl cli(dir_);
    CliOutcome o = cli.run(scanArgs({"--file", clip, "--auto-confirm", "--no-giis"}));
    ASSERT_EQ(o.code, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kUin);
    EXPECT_EQ(json.at("status"), "ok");
    EXPECT_EQ(json.at("giis_ok"), false);
    EXPECT_TRUE(host_.called("openFile:" + clip));
    EXPECT_TRUE(waitFor([&] { return host_.called("closeFile"); }));
    EXPECT_FALSE(host_.called("openCamera:0"));  // a file scan never touches the camera

    host_.offerWhenReading(kUin);
    const std::string dbf = dir_ + "/out.dbf";
    o = cli.run(scanArgs({"--file", clip, "--auto-confirm", "--no-giis", "--format", "dbf", "--out", dbf}));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(readAll(dbf).find(kUin), std::string::npos);
}

TEST_F(Session, RegisterCardOkPartialAndStale) {
    startSession();
    const std::string clip = makeFile("clip.avi");
    Ledractl cli(dir_);

    // The card that was ready at the confirmation.
    host_.setCard(kUin, goodCard());
    host_.offerWhenReading(kUin);
    CliOutcome o = cli.run(scanArgs({"--file", clip, "--auto-confirm"}));
    ASSERT_EQ(o.code, 0) << o.err;
    auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("giis_ok"), true);
    EXPECT_EQ(json.at("giis").at("item_name"), "Кольцо") << o.out;

    // A card for another code (a stale lookup) is never returned: 5 s later the UIN alone.
    host_.lateCard(kOtherUin, goodCard());
    host_.offerWhenReading(kOtherUin.substr(0, 15) + "1");
    cli.start(scanArgs({"--file", clip, "--auto-confirm"}));
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("confirm") == 2; }));
    clock_.advance(seconds(5));
    o = cli.wait();
    ASSERT_EQ(o.code, 6) << o.err;
    json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("status"), "giis_partial");
    EXPECT_EQ(json.at("uin"), kOtherUin.substr(0, 15) + "1");
    EXPECT_EQ(json.at("giis_ok"), false);
    EXPECT_EQ(json.at("giis").at("item_name"), "");

    // A lookup that ends after the confirmation, for this code, still makes it.
    host_.offerWhenReading(kOtherUin);
    cli.start(scanArgs({"--file", clip, "--auto-confirm"}));
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("confirm") == 3; }));
    o = cli.wait();
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(nlohmann::json::parse(o.out).at("giis_ok"), true);
}

// Confirmed, but the request's own deadline comes before the card: the UIN still goes out.
TEST_F(Session, DeadlineAfterConfirmationKeepsTheUin) {
    startSession();
    RawClient c;
    ASSERT_TRUE(c.connect());
    ipc::Request scan = scanRequest("late", 3000, true, true);
    scan.file = makeFile("c.avi");
    host_.offerWhenReading(kUin);
    ASSERT_TRUE(c.send(scan));
    ASSERT_TRUE(waitFor([&] { return host_.called("confirm"); }));
    clock_.advance(milliseconds(3000));
    ipc::Response r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.status, Status::giis_partial);
    EXPECT_EQ(r.uin, kUin);
    EXPECT_FALSE(r.giis_ok);
}

TEST_F(Session, RefusedPathsEndAtOnceAndTheDaemonServesOn) {
    startSession();
    const std::string fifo = dir_ + "/pipe.avi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string paths[] = {dir_ + "/missing.avi", dir_, fifo, "/dev/null", makeFile("a\nb.avi"),
                                 "rtsp://camera.local/live"};
    Ledractl cli(dir_);
    for (const auto& path : paths) {
        const CliOutcome o = cli.run(scanArgs({"--file", path, "--auto-confirm"}), seconds(5));
        EXPECT_EQ(o.code, 1) << path << ": " << o.err;
        EXPECT_NE(o.err.find("scan: error ("), std::string::npos) << o.err;
        EXPECT_TRUE(idle());
    }
    EXPECT_FALSE(host_.called("openFile:" + fifo));
    EXPECT_EQ(cli.run({"ping", "--no-autostart"}).out, "ready\n");
}

// A client that names a relative path directly on the wire is refused too.
TEST_F(Session, RelativePathOnTheWireIsRefused) {
    startSession();
    RawClient c;
    ASSERT_TRUE(c.connect());
    ipc::Request r = scanRequest("rel");
    r.file = "clip.avi";
    const ipc::Response reply = c.call(r);
    EXPECT_EQ(reply.status, Status::error);
    EXPECT_EQ(reply.error, "file path must be absolute: clip.avi");
}

TEST_F(Session, UnopenableFileEndsTheScanWithError) {
    startSession();
    host_.setFileOpens(false);
    Ledractl cli(dir_);
    const CliOutcome o = cli.run(scanArgs({"--file", makeFile("broken.avi"), "--auto-confirm"}), seconds(10));
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("cannot open file"), std::string::npos) << o.err;
    EXPECT_TRUE(idle());
}

// The place of the last call `what` in the host's log (-1 when never called).
long lastCall(ScriptedHost& host, const std::string& what) {
    const auto calls = host.calls();
    for (std::size_t i = calls.size(); i-- > 0;) {
        if (calls[i] == what) return static_cast<long>(i);
    }
    return -1;
}

// A file scan borrows the window's source: when it ends (also when the file would not open), the
// window gets back the camera or the clip it showed, and its own camera is not released later.
TEST_F(Session, FileScanGivesTheWindowItsSourceBack) {
    host_.openCamera(0, 1280, 720);  // the window's camera
    startSession();
    const std::string clip = makeFile("clip.avi");
    Ledractl cli(dir_);
    host_.offerWhenReading(kUin);
    ASSERT_EQ(cli.run(scanArgs({"--file", clip, "--auto-confirm", "--no-giis"})).code, 0);
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("openCamera:0") == 2; })) << "the camera was not given back";
    EXPECT_GT(lastCall(host_, "openCamera:0"), lastCall(host_, "closeFile"));
    EXPECT_EQ(host_.currentSource().cameraWidth, 1280);
    clock_.advance(seconds(10));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(host_.called("closeCamera")) << "the window's camera was released as if the scan had held it";

    host_.setFileOpens(false);
    EXPECT_EQ(cli.run(scanArgs({"--file", makeFile("broken.avi"), "--auto-confirm"}), seconds(10)).code, 1);
    EXPECT_TRUE(waitFor([&] { return host_.countCalls("openCamera:0") == 3; })) << "not given back after a failed open";
    host_.setFileOpens(true);

    // The window's clip.
    const std::string windowClip = makeFile("window.avi");
    ASSERT_TRUE(host_.openFile(windowClip));
    host_.offerWhenReading(kUin);
    ASSERT_EQ(cli.run(scanArgs({"--file", clip, "--auto-confirm", "--no-giis"})).code, 0);
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("openFile:" + windowClip) == 2; })) << "the clip was not given back";
    EXPECT_GT(lastCall(host_, "openFile:" + windowClip), lastCall(host_, "closeFile"));
    EXPECT_EQ(host_.currentSource().file, windowClip);
    EXPECT_EQ(host_.countCalls("openCamera:0"), 3);
}

TEST_F(Session, TimeoutLeavesTheDaemonReady) {
    startSession();
    Ledractl cli(dir_);
    const CliOutcome o = cli.run({"scan", "--no-autostart", "--timeout", "1", "--file", makeFile("c.avi")});
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_TRUE(waitFor([&] { return host_.called("closeFile"); }));
    host_.offerWhenReading(kUin);
    EXPECT_EQ(cli.run(scanArgs({"--file", makeFile("d.avi"), "--auto-confirm", "--no-giis"})).code, 0);
}

TEST_F(Session, BusyCancelAndKilledClient) {
    startSession();
    const std::string clip = makeFile("c.avi");
    Ledractl first(dir_), second(dir_);
    first.start(scanArgs({"--file", clip}));
    ASSERT_TRUE(waitFor([&] { return host_.called("openFile:" + clip); }));
    const CliOutcome busy = second.run(scanArgs({"--file", clip}));
    EXPECT_EQ(busy.code, 5) << busy.err;

    // Killed mid-scan: the daemon is ready again at once and the file is closed.
    first.kill();
    EXPECT_TRUE(waitFor([&] { return idle(); }, seconds(1)));
    EXPECT_TRUE(waitFor([&] { return host_.called("closeFile"); }, seconds(1)));
    EXPECT_EQ(second.run({"ping", "--no-autostart"}).out, "ready\n");

    // Cancel by the scan's id.
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ipc::Request scan = scanRequest("mine");
    scan.file = clip;
    ASSERT_TRUE(a.send(scan));
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("openFile:" + clip) == 2; }));
    EXPECT_EQ(b.call(simpleRequest(Command::cancel, "mine")).daemon_state, DaemonState::ready);
    ipc::Response r;
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.status, Status::cancelled);
    EXPECT_TRUE(waitFor([&] { return host_.countCalls("closeFile") == 2; }));
}

TEST_F(Session, ShutdownForUpdateDuringAScan) {
    startSession();
    Ledractl scanning(dir_), updater(dir_);
    scanning.start(scanArgs({"--file", makeFile("c.avi")}));
    ASSERT_TRUE(waitFor([&] { return host_.countCalls("giis:on") >= 1 && !idle(); }));
    const CliOutcome u = updater.run({"shutdown-for-update"});
    EXPECT_EQ(u.code, 4) << u.err;
    ASSERT_TRUE(waitFor([&] { return session_->controller().stopping.load(); }));
    // The frame loop's drain ends the program's daemon.
    loop_->halt();
    session_->stop();
    const CliOutcome s = scanning.wait();
    EXPECT_EQ(s.code, 4) << s.err;
    EXPECT_TRUE(host_.called("managed:off"));
}

TEST_F(Session, DroppedSessionAnswersCancelled) {
    startSession();
    Ledractl scanning(dir_);
    scanning.start(scanArgs({"--file", makeFile("c.avi")}));
    ASSERT_TRUE(waitFor([&] { return !idle(); }));
    loop_->halt();
    session_->stop(Status::cancelled);
    EXPECT_EQ(scanning.wait().code, 2);
}

TEST_F(Session, OnlyTheShownCodeCompletesTheScan) {
    startSession();
    RawClient c;
    ASSERT_TRUE(c.connect());
    ipc::Request scan = scanRequest("op", 30000, false, false);
    scan.file = makeFile("c.avi");
    host_.offerWhenReading(kUin);
    ASSERT_TRUE(c.send(scan));
    ASSERT_TRUE(waitFor([&] { return host_.called("openFile:" + *scan.file); }));
    std::this_thread::sleep_for(milliseconds(30));

    // Another code confirmed in the window does not answer this scan.
    host_.confirmOther(kOtherUin);
    ipc::Response r;
    EXPECT_FALSE(c.recv(r, 200));
    // The operator dismisses the shown code: the scan goes on and shows it again.
    host_.offerNow(kUin);
    std::this_thread::sleep_for(milliseconds(30));
    host_.operatorDismiss();
    EXPECT_FALSE(c.recv(r, 200));
    host_.offerNow(kUin);
    std::this_thread::sleep_for(milliseconds(30));
    host_.operatorConfirm();
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.uin, kUin);
}

TEST_F(Session, StaleConfirmationIsDroppedBeforeAScan) {
    startSession();
    host_.offerNow(kOtherUin);  // left over from the window
    RawClient c;
    ASSERT_TRUE(c.connect());
    ipc::Request scan = scanRequest("s", 30000, true, false);
    scan.file = makeFile("c.avi");
    host_.offerWhenReading(kUin);
    const ipc::Response r = c.call(scan);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.uin, kUin);
    EXPECT_TRUE(host_.called("dismissConfirm"));
}

TEST_F(Session, CameraFailureIsRetriedByTheNextScan) {
    host_.setCameraAfterOpen(3);
    config_.daemon_camera_grace_ms = 600000;  // the camera stays open between the scans
    startSession();
    Ledractl cli(dir_);
    CliOutcome o = cli.run(scanArgs({"--auto-confirm", "--no-giis"}));
    EXPECT_EQ(o.code, 8) << o.err;

    host_.setCameraAfterOpen(2);
    host_.offerWhenReading(kUin);
    o = cli.run(scanArgs({"--auto-confirm", "--no-giis"}));
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(host_.countCalls("openCamera:0"), 2);

    // Lost in the middle of a scan: camera_error at once, not a time-out.
    cli.start(scanArgs({"--auto-confirm", "--no-giis"}));
    // Once the frame loop took the scan it is reading from the open camera; a loss before that
    // would only be a failed open retried by the scan.
    ASSERT_TRUE(waitFor([&] {
        bool taken = false;
        loop_->paused([&] { taken = session_->hasScan(); });
        return taken;
    }, seconds(10)));
    host_.setCameraState(3);
    o = cli.wait(seconds(5));
    EXPECT_EQ(o.code, 8) << o.err;

    // No camera at all.
    {
        std::lock_guard<std::mutex> l(host_.m);
        host_.cameras.clear();
        host_.camera_state = 0;
    }
    EXPECT_EQ(cli.run(scanArgs({"--auto-confirm"})).code, 8);
}

TEST_F(Session, CameraThatDoesNotOpenInTenSeconds) {
    host_.setCameraAfterOpen(1);
    clock_.freeze();  // only the test's steps count towards the budget, not a slow machine
    startSession();
    Ledractl cli(dir_);
    cli.start(scanArgs({"--auto-confirm"}));
    ASSERT_TRUE(waitFor([&] { return host_.called("openCamera:0"); }));
    clock_.advance(milliseconds(9900));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(idle());
    clock_.advance(milliseconds(600));
    EXPECT_EQ(cli.wait(seconds(5)).code, 8);
}

TEST_F(Session, IdleCameraIsReleasedAfterTheGrace) {
    startSession();
    host_.offerWhenReading(kUin);
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run(scanArgs({"--auto-confirm", "--no-giis"})).code, 0);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(host_.called("closeCamera"));
    // A scan within the grace finds the camera open and ready.
    host_.offerWhenReading(kUin);
    ASSERT_EQ(cli.run(scanArgs({"--auto-confirm", "--no-giis"})).code, 0);
    EXPECT_EQ(host_.countCalls("openCamera:0"), 1);
    clock_.advance(milliseconds(1000));
    EXPECT_TRUE(waitFor([&] { return host_.called("closeCamera"); }));
}

TEST_F(Session, ScanNeedingConfirmationRaisesAHiddenWindow) {
    startSession(false);
    RawClient c;
    ASSERT_TRUE(c.connect());
    ipc::Request scan = scanRequest("w", 30000, false, false);
    scan.file = makeFile("c.avi");
    ASSERT_TRUE(c.send(scan));
    EXPECT_TRUE(waitFor([&] { return session_->confirm_window_requested.load(); }));
    EXPECT_TRUE(session_->clear_notice_requested.load());
    EXPECT_EQ(c.call(simpleRequest(Command::foreground)).status, Status::ok);
    EXPECT_TRUE(session_->foreground_requested.load());
}

// A pipe scan that waits for the operator brings the window to the front unless it is there already:
// hidden, minimised or behind another program's window alike. A window that was on screen stays on
// screen when the scan ends; one brought up from hidden goes away again (background mode).
TEST_F(Session, ScanWaitingForTheOperatorRaisesAWindowThatIsNotActive) {
    struct Case {
        const char* name;
        bool shown, active, autoConfirm;
        bool raised;
        int postScans;
    };
    const Case cases[] = {
        {"hidden", false, false, false, true, 1},
        {"behind another program", true, false, false, true, 0},
        {"in front", true, true, false, false, 0},
        {"confirmed without the operator", true, false, true, false, 0},
    };
    config_.snap_background_enabled = true;
    for (const Case& c : cases) {
        loop_.reset();
        session_.reset();
        startSession(c.shown);
        loop_->paused([&] { session_->window_active = [active = c.active] { return active; }; });
        host_.offerWhenReading(kUin);
        std::vector<std::string> extra{"--file", makeFile("c.avi"), "--no-giis"};
        if (c.autoConfirm) extra.push_back("--auto-confirm");
        const int taken = host_.countCalls("codeTaken:" + kUin);
        Ledractl cli(dir_);
        cli.start(scanArgs(extra));
        if (!c.autoConfirm) {
            ASSERT_TRUE(waitFor([&] { return host_.countCalls("codeTaken:" + kUin) > taken; }, seconds(20))) << c.name;
            host_.operatorConfirm();
        }
        const CliOutcome o = cli.wait();
        ASSERT_EQ(o.code, 0) << c.name << ": " << o.err;
        ASSERT_TRUE(waitFor([&] { return idle(); })) << c.name;
        EXPECT_EQ(session_->confirm_window_requested.load(), c.raised) << c.name;
        EXPECT_EQ(loop_->postScans(), c.postScans) << c.name;
    }
}

class SnapSession : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        config_.snap_background_enabled = true;
        host_.setHasSnap(true);
        clock_.freeze();  // presses, waits and spacings are the test's own steps, whatever the load
        startSession(false);
        ASSERT_TRUE(waitFor([&] { return host_.called("remember:Microscope"); }));
    }
    // The listener has read the last press (it may still have ignored it).
    bool pressRead() {
        std::lock_guard<std::mutex> l(host_.m);
        return !host_.snap_pressed;
    }
    const std::vector<std::string> kTypedUin{kUin};
};

TEST_F(SnapSession, PressScansAndQueuesTheCodeForTyping) {
    host_.offerWhenReading(kUin);
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return !loop_->typed().empty(); }));
    EXPECT_TRUE(session_->snap_window_requested.load());
    EXPECT_TRUE(waitFor([&] { return idle(); }));
    ASSERT_TRUE(loop_->ticks(5));
    EXPECT_EQ(loop_->typed(), kTypedUin);
    EXPECT_EQ(loop_->postScans(), 1);
    EXPECT_EQ(host_.countCalls("confirm"), 1);
    EXPECT_FALSE(host_.called("closeCamera"));  // the listener keeps its camera
}

// The operator presses first and then places the ring under the lens, which can take a minute or
// more: the scan waits for its code however long that takes (pipe scans are told busy meanwhile),
// and the code is typed once when it comes into view.
TEST_F(SnapSession, PressWaitsForItsCodeHoweverLongItTakes) {
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return !idle(); }));
    RawClient c;
    ASSERT_TRUE(c.connect());
    // 45 s after the press, then a day later.
    const std::vector<seconds> steps{seconds(45), std::chrono::hours(24)};
    for (const seconds step : steps) {
        loop_->paused([&] { clock_.advance(step); });
        ASSERT_TRUE(loop_->ticks(5));
        EXPECT_FALSE(idle()) << "the scan gave up within " << step.count() << " s more";
        EXPECT_EQ(c.call(scanRequest("pipe")).status, Status::busy);
    }
    EXPECT_TRUE(loop_->typed().empty());

    host_.offerWhenReading(kUin);  // the code comes into view
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    ASSERT_TRUE(loop_->ticks(5));
    EXPECT_EQ(loop_->typed(), kTypedUin);
    EXPECT_EQ(loop_->postScans(), 1);
    EXPECT_EQ(host_.countCalls("confirm"), 1);

    // The slot is free again, and a pipe scan's code is answered, not typed.
    ipc::Request scan = scanRequest("pipe", 30000, true, false);
    scan.file = makeFile("c.avi");
    host_.offerWhenReading(kOtherUin);
    const ipc::Response r = c.call(scan);
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.uin, kOtherUin);
    ASSERT_TRUE(loop_->ticks(5));
    EXPECT_EQ(loop_->typed(), kTypedUin);
}

TEST_F(SnapSession, PressesAreDebouncedAndConfirmInAVisibleWindow) {
    host_.offerWhenReading(kUin);
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return !loop_->typed().empty(); }));
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    // Within the debounce spacing a press does nothing: no scan begins.
    loop_->paused([&] { clock_.advance(milliseconds(100)); });
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return pressRead(); }));
    ASSERT_TRUE(loop_->ticks(5));
    EXPECT_TRUE(idle());
    EXPECT_EQ(host_.countCalls("giis:off"), 1);
    // With the window on screen a press at the spacing is the confirm key.
    loop_->paused([&] {
        session_->window_shown = true;
        clock_.advance(milliseconds(200));
    });
    host_.offerNow(kOtherUin);
    host_.pressSnap();
    EXPECT_TRUE(waitFor([&] { return host_.countCalls("confirm") == 2; }));
    EXPECT_EQ(host_.lastScanOutcome().uin, kOtherUin);
    EXPECT_TRUE(idle());
    EXPECT_EQ(host_.countCalls("giis:off"), 1);
    EXPECT_EQ(loop_->typed(), kTypedUin);
}

TEST_F(SnapSession, SwitchingTheListenerOffCancelsItsScan) {
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return !idle(); }));
    loop_->paused([&] { config_.snap_background_enabled = false; });
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_TRUE(waitFor([&] { return host_.called("closeCamera"); }));
}

// A snapshot scan still waiting for its code, long past any pipe time-out, ends where the operator or
// the program ends it: nothing is typed then, nor later when a code comes into view.
enum class SnapEnding { switchedOff, windowClosed, updateDrain, sessionStopped };

class SnapScanEnding : public SnapSession, public ::testing::WithParamInterface<SnapEnding> {};

TEST_P(SnapScanEnding, EndsTheWaitingScanAndNothingIsTyped) {
    host_.pressSnap();
    ASSERT_TRUE(waitFor([&] { return !idle(); }));
    loop_->paused([&] { clock_.advance(seconds(45)); });
    ASSERT_TRUE(loop_->ticks(5));
    ASSERT_FALSE(idle());

    DaemonState after = DaemonState::ready;
    switch (GetParam()) {
    case SnapEnding::switchedOff:
        loop_->paused([&] { config_.snap_background_enabled = false; });
        ASSERT_TRUE(waitFor([&] { return idle(); }));
        EXPECT_TRUE(host_.called("dismissConfirm"));
        break;
    case SnapEnding::windowClosed:
        loop_->paused([&] {
            EXPECT_TRUE(session_->cancelOnWindowClose());
            EXPECT_FALSE(session_->cancelOnWindowClose());
        });
        EXPECT_TRUE(host_.called("dismissConfirm"));
        break;
    case SnapEnding::updateDrain: {
        // The request alone leaves the scan running; the frame loop's drain then aborts it.
        RawClient c;
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(c.call(simpleRequest(Command::shutdown_for_update)).status, Status::updating);
        ASSERT_TRUE(loop_->ticks(5));
        EXPECT_FALSE(idle());
        loop_->paused([&] {
            ASSERT_TRUE(session_->controller().stopping.load());
            session_->controller().abortActiveScan(Status::updating);
            if (session_->hasScan()) session_->endScan();
        });
        after = DaemonState::updating;
        break;
    }
    case SnapEnding::sessionStopped:
        loop_->halt();
        session_->stop();
        EXPECT_FALSE(session_->hasScan());
        after = DaemonState::updating;
        break;
    }
    EXPECT_TRUE(idle());
    EXPECT_EQ(session_->controller().currentState(), after);
    host_.offerWhenReading(kUin);
    if (GetParam() != SnapEnding::sessionStopped) {
        ASSERT_TRUE(loop_->ticks(5));
    }
    EXPECT_TRUE(loop_->typed().empty());
    EXPECT_EQ(loop_->postScans(), 0);
    EXPECT_EQ(host_.countCalls("confirm"), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, SnapScanEnding,
                         ::testing::Values(SnapEnding::switchedOff, SnapEnding::windowClosed, SnapEnding::updateDrain,
                                           SnapEnding::sessionStopped),
                         [](const ::testing::TestParamInfo<SnapEnding>& info) {
                             switch (info.param) {
                             case SnapEnding::switchedOff: return std::string("SwitchedOff");
                             case SnapEnding::windowClosed: return std::string("WindowClosed");
                             case SnapEnding::updateDrain: return std::string("UpdateDrain");
                             case SnapEnding::sessionStopped: return std::string("SessionStopped");
                             }
                             return std::string("Unknown");
                         });

TEST_F(SnapSession, CameraWithoutButtonIsPassedOver) {
    loop_->paused([&] {
        std::lock_guard<std::mutex> l(host_.m);
        host_.has_snap = false;
        host_.camera_state = 0;
        host_.cameras.push_back(source::CameraDeviceInfo{1, "Scope B", "/dev/v4l/by-id/b", false, false});
    });
    ASSERT_TRUE(waitFor([&] { return host_.called("openCamera:1"); }));
}

TEST(DeviceSetSignature, OrderFreeAndKeyed) {
    const source::CameraDeviceInfo a{0, "A", "/dev/a", false, false};
    const source::CameraDeviceInfo b{1, "Cam", "", false, false};
    EXPECT_EQ(gui::deviceSetSignature({a, b}), gui::deviceSetSignature({b, a}));
    EXPECT_EQ(gui::deviceSetSignature({a, b}), std::string("/dev/a\x1F") + "Cam#1\x1F");
    EXPECT_EQ(gui::deviceSetSignature({}), "");
    EXPECT_NE(gui::deviceSetSignature({a}), gui::deviceSetSignature({a, b}));
}

}  // namespace
}  // namespace daemontest
}  // namespace tarvel
