// The real `ledra --daemon` under a private Xvfb, driven by the real ledractl: scans of a generated
// clip, output formats, time-out, killed and competing clients, cancel, shutdown-for-update, refused
// paths, malformed frames, the fake camera, the snapshot trigger and the start-up hand-off.
// Built only when the ledra program is part of the build.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "daemon_fixture.h"
#include "kit/clips.h"
#include "kit/http_server.h"
#include "kit/program_run.h"
#include "kit/sample_clips.h"
#include "kit/x_server.h"
#include "platform/ipc_endpoint.h"

namespace tarvel {
namespace daemontest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kLedra = std::string(TARVEL_BIN_DIR) + "/ledra";
// The bundled clip made by the project's generator (samples/README.md) and the UIN it carries.
const std::string kSampleClip = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
const std::string kSampleUin = "0905208776994666";
// The register's start page with its form token.
const char* const kRegisterStartPage =
    "<html><body><form><input type=\"hidden\" name=\"sessid\" value=\"e2e\"><input name=\"id\"></form></body></html>";
// A register site whose search form answers every query with `answer`.
testkit::HttpHandler formAnswering(std::string answer) {
    return [answer = std::move(answer)](const testkit::HttpExchange& request) {
        testkit::HttpReply reply;
        reply.body = request.method == "POST" ? answer : kRegisterStartPage;
        return reply;
    };
}
// The switch of "Ввод кода в другие программы" in the open settings panel (window 1280x720, scale 1).
const cv::Point kSnapModeSwitch{248, 139};

class LedraDaemon : public PrivateEndpoint {
protected:
    static void SetUpTestSuite() {
        // ledractl starts ledra detached; as the subreaper we can wait for it and read its exit code.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override {
        PrivateEndpoint::SetUp();
        testkit::XServerOptions x;
        x.screen = "1280x800x24";
        x.exportDisplay = true;
        xvfb_ = std::make_unique<testkit::XServer>(x);
        ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
        ::setenv("TARVEL_DAEMON_EXE", kLedra.c_str(), 1);
        ::unsetenv("TARVEL_CAM_BACKEND");
        clip_ = dir_ + "/clip.avi";
        std::filesystem::copy_file(kSampleClip, clip_);
    }

    void TearDown() override {
        shutDownDaemon();
        xvfb_.reset();
        for (const char* name : {"DISPLAY", "TARVEL_GIIS_SITE_URL", "TARVEL_GIIS_CA_FILE", "TARVEL_CAM_BACKEND",
                                 "TARVEL_CAM_FAKE_VIDEO", "TARVEL_CAM_FAKE_SNAP_FILE"}) {
            ::unsetenv(name);
        }
        ::unsetenv("TARVEL_DAEMON_EXE");
        PrivateEndpoint::TearDown();
    }

    // Waits for one ledra (we are its subreaper) and gives its exit code; killed at the limit (-1).
    static int reap(pid_t pid, std::chrono::milliseconds limit) {
        int status = 0;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (r < 0) return -2;  // not ours, or already reaped
            std::this_thread::sleep_for(milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    // Ends the daemon that serves the endpoint now, in order, and gives its exit code.
    int shutDownDaemon() {
        const auto pid = static_cast<pid_t>(daemonPid());
        if (pid <= 0) return -3;
        Ledractl(dir_).run({"shutdown-for-update"}, seconds(20));
        return reap(pid, seconds(30));
    }

    // The running daemon's pid, from a ping (0 when none answers).
    std::uint64_t daemonPid() {
        RawClient c;
        if (!c.connect()) return 0;
        ipc::Response r;
        if (!c.send(simpleRequest(ipc::Command::ping)) || !c.recv(r)) return 0;
        return r.pid;
    }

    std::vector<std::string> scan(const std::vector<std::string>& extra, int timeoutSec = 60) {
        std::vector<std::string> args{"scan", "--timeout", std::to_string(timeoutSec)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A playable clip of the same kind with nothing readable in it: plain grey metal.
    std::string blankClip() {
        const std::string path = dir_ + "/blank.avi";
        const cv::Mat grey(720, 1280, CV_8UC3, cv::Scalar(120, 120, 120));
        testkit::writeClip(path, 20, 10.0, grey.size(), [&grey](int) { return grey; });
        return path;
    }

    // ledractl's scan of the sample clip, with the register lookup pointed at the loopback site.
    CliOutcome scanAgainstRegister(const testkit::LoopbackHttpServer& site) {
        ::setenv("TARVEL_GIIS_SITE_URL", site.baseUrl().c_str(), 1);
        ::setenv("TARVEL_GIIS_CA_FILE", testkit::LoopbackHttpServer::certificateAuthorityFile().c_str(), 1);
        Ledractl cli(dir_);
        CliOutcome o = cli.run(scan({"--file", clip_, "--auto-confirm"}), seconds(90));
        ::unsetenv("TARVEL_GIIS_SITE_URL");
        ::unsetenv("TARVEL_GIIS_CA_FILE");
        return o;
    }

    // ledractl's scan against the site, which must end with the UIN and a failed card (exit code 6):
    // the printed card's error text.
    std::string partialCardError(const testkit::LoopbackHttpServer& site) {
        const CliOutcome o = scanAgainstRegister(site);
        EXPECT_EQ(o.code, 6) << o.err;
        if (o.code != 6) return "<exit code " + std::to_string(o.code) + ">";
        const auto json = nlohmann::json::parse(o.out);
        EXPECT_EQ(json.at("status"), "giis_partial");
        EXPECT_EQ(json.at("uin"), kSampleUin);
        return json.at("giis").at("error");
    }

    // The scanner's mapped window, by its process id (empty when none shows within 30 s).
    static std::string visibleWindowOf(std::uint64_t pid) {
        const auto end = Clock::now() + seconds(30);
        while (Clock::now() < end) {
            const testkit::ProgramRun r = testkit::runProgram(
                {"/usr/bin/xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, {}, seconds(15));
            if (r.exitCode == 0 && !r.output.empty()) return r.output.substr(0, r.output.find('\n'));
            std::this_thread::sleep_for(milliseconds(200));
        }
        return {};
    }
    // A click as a hand makes it, with pauses a slow frame cannot swallow.
    static void click(const std::string& window, const cv::Point& at) {
        testkit::runProgram({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(at.x),
                             std::to_string(at.y)},
                            {}, seconds(15));
        std::this_thread::sleep_for(milliseconds(400));
        testkit::runProgram({"/usr/bin/xdotool", "mousedown", "1"}, {}, seconds(15));
        std::this_thread::sleep_for(milliseconds(250));
        testkit::runProgram({"/usr/bin/xdotool", "mouseup", "1"}, {}, seconds(15));
    }

    // What the daemon wrote to its log so far (shown when an expectation fails).
    std::string scannerLog() { return readAll(dir_ + "/config/norbask-scanner/scanner.log"); }

    // The X server again, now with a window manager: the active window, which takes the keys, is its
    // word.
    bool withWindowManager() {
        xvfb_.reset();
        testkit::XServerOptions x;
        x.screen = "1280x800x24";
        x.windowManager = true;
        x.exportDisplay = true;
        xvfb_ = std::make_unique<testkit::XServer>(x);
        return xvfb_->ok();
    }

    std::unique_ptr<testkit::XServer> xvfb_;
    std::string clip_;
};

TEST_F(LedraDaemon, ScanStartsTheDaemonAndPrintsTheUin) {
    Ledractl cli(dir_);
    CliOutcome o = cli.run(scan({"--file", clip_, "--auto-confirm", "--no-giis"}), seconds(90));
    ASSERT_EQ(o.code, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("status"), "ok");

    const std::string dbf = dir_ + "/result.dbf";
    o = cli.run(scan({"--file", clip_, "--auto-confirm", "--no-giis", "--format", "dbf", "--out", dbf}));
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(readAll(dbf).find(kSampleUin), std::string::npos);
}

// How often a test asks the X server (each time a program of its own) while it waits.
constexpr milliseconds kXPoll{100};

// The desktop's active window (empty when none is, or the query failed).
std::string activeWindow() {
    const testkit::ProgramRun r = testkit::runProgram({"/usr/bin/xdotool", "getactivewindow"}, {}, seconds(15));
    return r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
}

// The scanner's window is on screen behind another program's when a scan that waits for the operator
// comes over the pipe: the window comes to the front, and Enter there confirms the code.
TEST_F(LedraDaemon, AScanWaitingForTheOperatorBringsTheWindowFromBehindAnotherProgram) {
    ASSERT_TRUE(withWindowManager()) << "Xvfb with openbox did not start";

    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    const std::string scanner = visibleWindowOf(daemonPid());
    ASSERT_FALSE(scanner.empty()) << scannerLog();

    // Another program opens over it and takes the focus.
    testkit::BackgroundProgram other({"/usr/bin/xmessage", "-geometry", "600x400+100+100", "другая программа"}, {},
                                     dir_);
    std::string otherWindow;
    ASSERT_TRUE(testkit::waitUntil([&] {
        const testkit::ProgramRun r = testkit::runProgram(
            {"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "Xmessage"}, {}, seconds(15));
        otherWindow = r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
        return !otherWindow.empty();
    }, seconds(30), kXPoll));
    testkit::runProgram({"/usr/bin/xdotool", "windowactivate", "--sync", otherWindow}, {}, seconds(15));
    ASSERT_TRUE(testkit::waitUntil([&] { return activeWindow() == otherWindow; }, seconds(30), kXPoll));

    Ledractl scanning(dir_);
    scanning.start(scan({"--file", clip_, "--no-giis"}, 60));
    EXPECT_TRUE(testkit::waitUntil([&] { return activeWindow() == scanner; }, seconds(60), kXPoll))
        << "the scanner's window did not come to the front; active: " << activeWindow() << "\n"
        << scannerLog();
    ASSERT_TRUE(testkit::waitUntil(
        [&] { return scannerLog().find("[ui] confirmation card shown") != std::string::npos; }, seconds(60), kXPoll))
        << scannerLog();
    // Enter goes to the active window, whichever it is.
    testkit::runProgram({"/usr/bin/xdotool", "key", "Return"}, {}, seconds(15));
    const CliOutcome o = scanning.wait(seconds(90));
    ASSERT_EQ(o.code, 0) << o.err << "\n" << scannerLog();
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("status"), "ok");
    // The window stays on screen after the scan, as it was before it.
    EXPECT_EQ(visibleWindowOf(daemonPid()), scanner);
}

// The number of times `text` stands in `log`.
int occurrences(const std::string& log, const std::string& text) {
    int n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The middle of the video panel in a 1280x720 window shows the grey clip of blankClip(): not the
// dimmed frame of a confirmation card, nor the dark panel without a source.
bool showsTheGreyClip(const std::string& window, const std::string& shot) {
    testkit::runProgram({"/usr/bin/import", "-window", window, shot}, {}, seconds(15));
    const cv::Mat picture = cv::imread(shot, cv::IMREAD_GRAYSCALE);
    if (picture.empty()) return false;
    const cv::Rect panelMiddle(560, 300, 120, 120);
    const double level = cv::mean(picture(panelMiddle & cv::Rect(0, 0, picture.cols, picture.rows)))[0];
    return level > 90.0 && level < 150.0;  // the clip is grey 120
}

// A pipe scan that nobody answers ends with ledractl's time-out and takes its card with it: the
// window shows its own clip again, and Return there accepts nothing, so no history row comes. The
// next scan's card is accepted by the next Return, which shows that the keys reach the window.
TEST_F(LedraDaemon, AScanThatTimesOutTakesItsCardWithIt) {
    ASSERT_TRUE(withWindowManager()) << "Xvfb with openbox did not start";
    const std::string windowClip = blankClip();
    const std::string logPath = dir_ + "/config/norbask-scanner/scanner.log";
    testkit::BackgroundProgram window({kLedra, "--file", windowClip}, {}, dir_);
    ASSERT_TRUE(waitFor([&] { return readAll(logPath).find("Opened file source: " + windowClip) != std::string::npos; },
                        seconds(60)))
        << readAll(logPath);
    const std::string w = visibleWindowOf(static_cast<std::uint64_t>(window.pid()));
    ASSERT_FALSE(w.empty());
    const auto activate = [&] {
        testkit::runProgram({"/usr/bin/xdotool", "windowactivate", "--sync", w}, {}, seconds(15));
        return testkit::waitUntil([&] { return activeWindow() == w; }, seconds(30), kXPoll);
    };
    ASSERT_TRUE(activate());

    Ledractl cli(dir_);
    const CliOutcome unanswered = cli.run(scan({"--file", clip_, "--no-giis"}, 5));
    EXPECT_EQ(unanswered.code, 3) << unanswered.err << readAll(logPath);
    std::string log = readAll(logPath);
    const std::size_t begun = log.find("scan begin");
    ASSERT_NE(begun, std::string::npos) << log;
    ASSERT_NE(log.find("[ui] confirmation card shown", begun), std::string::npos)
        << "the card was not on screen before the time-out\n"
        << log;

    const std::string shots = std::string(TARVEL_BIN_DIR) + "/screens";
    std::filesystem::create_directories(shots);
    const std::string shot = shots + "/daemon_unanswered_scan_card_gone.png";
    EXPECT_TRUE(waitFor([&] { return showsTheGreyClip(w, shot); }, seconds(30))) << "see " << shot;
    ASSERT_TRUE(activate());
    testkit::runProgram({"/usr/bin/xdotool", "key", "Return"}, {}, seconds(15));

    Ledractl answered(dir_);
    answered.start(scan({"--file", clip_, "--no-giis"}, 60));
    ASSERT_TRUE(waitFor([&] { return occurrences(readAll(logPath), "[ui] confirmation card shown") == 2; },
                        seconds(60)))
        << readAll(logPath);
    ASSERT_TRUE(activate());
    testkit::runProgram({"/usr/bin/xdotool", "key", "Return"}, {}, seconds(15));
    const CliOutcome o = answered.wait(seconds(90));
    ASSERT_EQ(o.code, 0) << o.err << readAll(logPath);
    EXPECT_EQ(nlohmann::json::parse(o.out).at("uin"), kSampleUin);
    log = readAll(logPath);
    EXPECT_EQ(occurrences(log, "[ui] code accepted"), 1) << log;
}

// A generated clip of every kind of marked item, scanned by the console client with the default
// recognition options (the presence gate once called every sharp frame of the 8x32 on gold and
// nearly every one of the light dots and the smooth polished gold "empty").
TEST_F(LedraDaemon, ScansAClipOfEveryKind) {
    const std::string generator = std::string(TARVEL_BIN_DIR) + "/sample_clip";
    // The generator is built with the recognition benchmark's frame generator (Google Benchmark found).
    if (::access(generator.c_str(), X_OK) != 0) GTEST_SKIP() << "no clip generator in this build: " << generator;
    // The generator puts the code towards the picture's top right (its middle about x 895 of 1280).
    // Only the window without its side panels shows the whole picture, and its capture region then
    // holds the code; between the panels the code lies beyond the green frame and is not read.
    const std::string dataDir = dir_ + "/config/norbask-scanner";
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir + "/config.json") << R"({"settings_panel_hidden": true, "history_panel_hidden": true})";
    Ledractl cli(dir_);
    for (const testkit::SampleClipKind& kind : testkit::sampleClipKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string clip = dir_ + "/" + kind.name + ".avi";
        const std::string uin = testkit::makeSampleClip(generator, kind, clip);
        const CliOutcome o = cli.run(scan({"--file", clip, "--auto-confirm", "--no-giis"}), seconds(90));
        ASSERT_EQ(o.code, 0) << o.err << scannerLog();
        EXPECT_EQ(nlohmann::json::parse(o.out).at("uin"), uin);
    }
}

TEST_F(LedraDaemon, TimeoutKilledClientBusyAndCancel) {
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    const std::string blank = blankClip();

    // Nothing readable: time-out, and the daemon is ready afterwards.
    CliOutcome o = cli.run(scan({"--file", blank, "--auto-confirm", "--no-giis"}, 3));
    EXPECT_EQ(o.code, 3) << o.out << o.err << scannerLog();
    EXPECT_EQ(cli.run({"ping", "--no-autostart"}).out, "ready\n");

    // Two clients: the second is busy.
    Ledractl first(dir_);
    first.start(scan({"--file", blank, "--no-giis"}, 30));
    ASSERT_TRUE(waitFor([&] { return cli.run({"ping", "--no-autostart"}).out == "scanning\n"; }, seconds(10)));
    EXPECT_EQ(cli.run(scan({"--file", blank, "--no-giis"}, 5)).code, 5);

    // The first client killed mid-scan: ready within a second.
    first.kill();
    EXPECT_TRUE(waitFor([&] { return cli.run({"ping", "--no-autostart"}).out == "ready\n"; }, seconds(1)));

    // Cancel by the scan's own id.
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ipc::Request request = scanRequest("e2e-cancel", 30000, false, false);
    request.file = blank;
    ASSERT_TRUE(a.send(request));
    ASSERT_TRUE(waitFor([&] { return cli.run({"ping", "--no-autostart"}).out == "scanning\n"; }, seconds(10)));
    EXPECT_EQ(b.call(simpleRequest(ipc::Command::cancel, "e2e-cancel")).status, ipc::Status::ok);
    ipc::Response r;
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.status, ipc::Status::cancelled);
}

TEST_F(LedraDaemon, RefusedPathsAndMalformedFrames) {
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    const std::string fifo = dir_ + "/fifo.avi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string newline = dir_ + "/a\nb.avi";
    std::filesystem::copy_file(kSampleClip, newline);
    for (const std::string& path : {std::string("clip.avi"), dir_ + "/missing.avi", dir_, fifo,
                                    std::string("/dev/null"), std::string("rtsp://cam/live"), newline}) {
        const auto begun = Clock::now();
        const CliOutcome o = cli.run(scan({"--file", path, "--auto-confirm", "--no-giis"}), seconds(10));
        EXPECT_EQ(o.code, 1) << path << ": " << o.err;
        EXPECT_LT(Clock::now() - begun, seconds(5)) << path;  // answered, not timed out
    }
    RawClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendText("{\"cmd\":\"scan\",\"auto_confirm\":\"yes\"}"));
    ipc::Response r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.status, ipc::Status::error);
    EXPECT_EQ(c.call(simpleRequest(ipc::Command::ping)).status, ipc::Status::ok);

    // Every request gets its reply: one as long as a frame may be, a ping of any version, a
    // boolean where a number belongs.
    constexpr std::size_t kLong = 1048500;
    const std::pair<std::string, ipc::Status> requests[] = {
        {R"({"cmd":")" + std::string(kLong, 'x') + R"("})", ipc::Status::error},
        {R"({"cmd":"ping","v":)" + std::string(kLong, '9') + "}", ipc::Status::error},
        {R"({"cmd":"ping","v":"1"})", ipc::Status::ok},
        {R"({"cmd":"scan","timeout_ms":true,"auto_confirm":true,"giis":false})", ipc::Status::error},
    };
    for (const auto& [request, status] : requests) {
        ASSERT_TRUE(c.sendText(request)) << request.substr(0, 80);
        ASSERT_TRUE(c.recv(r)) << request.substr(0, 80);
        EXPECT_EQ(r.status, status) << request.substr(0, 80) << " -> " << r.error;
        EXPECT_LE(r.error.size(), 300u);
    }
    EXPECT_EQ(c.call(simpleRequest(ipc::Command::ping)).status, ipc::Status::ok);
    EXPECT_EQ(cli.run({"ping", "--no-autostart"}).out, "ready\n");
}

TEST_F(LedraDaemon, CardFromTheLoopbackRegister) {
    testkit::LoopbackHttpServer site(formAnswering(readAll(std::string(TARVEL_FIXTURES_DIR) + "/giis/card_full.html")),
                                     /*tls=*/true);
    const CliOutcome o = scanAgainstRegister(site);
    ASSERT_EQ(o.code, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("giis_ok"), true);
    EXPECT_FALSE(json.at("giis").at("item_name").get<std::string>().empty()) << o.out;
    bool asked = false;
    for (const auto& r : site.requests()) asked = asked || r.body.find("id=" + kSampleUin) != std::string::npos;
    EXPECT_TRUE(asked);
}

// One search of the register per scan: the clip plays on after the automatic confirmation, and a
// read of the code while its card is awaited (once a second search a few ms after the first answer,
// in about one scan of twenty) asks nothing more.
TEST_F(LedraDaemon, EachScanSearchesTheRegisterOnce) {
    testkit::LoopbackHttpServer site(formAnswering(readAll(std::string(TARVEL_FIXTURES_DIR) + "/giis/card_full.html")),
                                     /*tls=*/true);
    const auto searches = [&] {
        int n = 0;
        for (const auto& r : site.requests()) n += r.method == "POST" && r.body.find("id=" + kSampleUin) != std::string::npos;
        return n;
    };
    constexpr int kScans = 12;
    for (int i = 1; i <= kScans; ++i) {
        SCOPED_TRACE("scan " + std::to_string(i));
        const CliOutcome o = scanAgainstRegister(site);
        ASSERT_EQ(o.code, 0) << o.err << scannerLog();
        EXPECT_EQ(nlohmann::json::parse(o.out).at("giis_ok"), true);
        EXPECT_EQ(searches(), i);
    }
    // A search started late is seen by the daemon's orderly end, which waits for its lookups.
    EXPECT_EQ(shutDownDaemon(), 0);
    EXPECT_EQ(searches(), kScans);
}

// The form answer redirected to a login page that says "пользователь не найден": the register was
// not asked, so the card printed says what failed, and nothing in it reads as "not in the register".
TEST_F(LedraDaemon, RedirectedRegisterAnswerIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(
        [](const testkit::HttpExchange& request) {
            testkit::HttpReply reply;
            if (request.target == "/login") {
                reply.body = "<div class=\"auth\">Сессия истекла: пользователь не найден</div>";
            } else if (request.method == "POST") {
                reply.status = 302;
                reply.headers = {{"Location", "/login"}};
            } else {
                reply.body = kRegisterStartPage;
            }
            return reply;
        },
        /*tls=*/true);
    const CliOutcome o = scanAgainstRegister(site);
    ASSERT_EQ(o.code, 6) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("status"), "giis_partial");
    EXPECT_EQ(json.at("giis").at("ok"), false);
    const std::string error = json.at("giis").at("error");
    EXPECT_EQ(error, "POST failed: HTTP status 302");
    EXPECT_EQ(error.find("not found"), std::string::npos);
    for (const auto& r : site.requests()) EXPECT_NE(r.target, "/login");
}

// The register's own answer as its templates write it (a no-break space, the number in bold), and
// the same words in a hidden template of a search form sent back: ledractl prints "not found" only for
// the first.
TEST_F(LedraDaemon, RegistersNotFoundInEverydayMarkupIsNotInTheRegister) {
    testkit::LoopbackHttpServer site(
        formAnswering("<div class=\"alert alert-warning\">Изделие с УИН <b>" + kSampleUin + "</b> не&nbsp;найдено</div>"),
        /*tls=*/true);
    const CliOutcome o = scanAgainstRegister(site);
    ASSERT_EQ(o.code, 6) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("giis").at("error"), "Could not parse response (item not found?)");
}

TEST_F(LedraDaemon, HiddenNotFoundTemplateIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(formAnswering("<form><label>УИН</label><input name=\"id\"><div class=\"alert d-none\">"
                                                   "Изделие не найдено</div><button>Проверить</button></form>"),
                                     /*tls=*/true);
    const CliOutcome o = scanAgainstRegister(site);
    ASSERT_EQ(o.code, 6) << o.err;
    const std::string error = nlohmann::json::parse(o.out).at("giis").at("error");
    EXPECT_EQ(error, "Unrecognised answer from 127.0.0.1 (no item card)");
    EXPECT_EQ(error.find("not found"), std::string::npos);
}

// The register's not found with its sentence broken by a line break and holding a date is still its
// not found; an item's warranty card not found says nothing about the item.
TEST_F(LedraDaemon, RegistersNotFoundAcrossABreakAndADateIsNotInTheRegister) {
    testkit::LoopbackHttpServer site(formAnswering("<div class=\"alert alert-warning\">Изделие с УИН " + kSampleUin +
                                                   "<br>не найдено по состоянию на 01.12.2026</div>"),
                                     /*tls=*/true);
    EXPECT_EQ(partialCardError(site), "Could not parse response (item not found?)");
}

TEST_F(LedraDaemon, WarrantyCardNotFoundIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(
        formAnswering("<div class=\"alert alert-warning\">Гарантийный талон изделия не найден</div>"), /*tls=*/true);
    EXPECT_EQ(partialCardError(site), "Unrecognised answer from 127.0.0.1 (no item card)");
}

// The register's not found beside a time-out the site reports says nothing certain of the item.
TEST_F(LedraDaemon, RegistersNotFoundBesideATimeOutIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(formAnswering("<p>Превышено время ожидания ответа базы данных.</p>"
                                                   "<div class=\"alert alert-warning\">Изделие с УИН " +
                                                   kSampleUin + " не найдено</div>"),
                                     /*tls=*/true);
    EXPECT_EQ(partialCardError(site), "Unrecognised answer from 127.0.0.1 (no item card)");
}

// The register's not found beside a sentence that the server timed out: the not found may be the
// time-out's, and ledractl prints a card that could not check, not "not in the register".
TEST_F(LedraDaemon, NotFoundBesideATimeOutIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(formAnswering("<div class=\"alert alert-warning\">Превышено время ожидания ответа "
                                                   "сервера.<br>Изделие с УИН " + kSampleUin + " не найдено.</div>"),
                                     /*tls=*/true);
    const std::string error = partialCardError(site);
    EXPECT_EQ(error.rfind("Unrecognised answer from 127.0.0.1", 0), 0u) << error;
    EXPECT_EQ(error.find("not found"), std::string::npos) << error;
}

// A card whose own number is another item's: ledractl prints no card, only what could not be checked.
TEST_F(LedraDaemon, CardOfAnotherNumberIsCouldNotCheckWithNoCard) {
    std::string card = readAll(std::string(TARVEL_FIXTURES_DIR) + "/giis/card_full.html");
    card.insert(card.find("<div class=\"metals"), "<div class=\"d-flex\"><span>УИН</span> <span>1111222233334444</span></div>");
    testkit::LoopbackHttpServer site(formAnswering(card), /*tls=*/true);
    const CliOutcome o = scanAgainstRegister(site);
    ASSERT_EQ(o.code, 6) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("status"), "giis_partial");
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("giis_ok"), false);
    const auto& giis = json.at("giis");
    EXPECT_EQ(giis.at("error"), "Unrecognised item card from 127.0.0.1 (another number)");
    for (const char* field : {"item_name", "status_text", "metal", "seller_name", "manufacturer", "mass"}) {
        EXPECT_EQ(giis.at(field), "") << field << " in " << o.out;
    }
}

// The register's not found in a body that neither a length nor chunks frame, ended by a close without
// the TLS close: a cut on the way ends a body just so, and the part is not read as the whole.
TEST_F(LedraDaemon, RegisterAnswerEndedWithoutTheTlsCloseIsCouldNotCheck) {
    testkit::LoopbackHttpServer site(
        [](const testkit::HttpExchange& request) {
            testkit::HttpReply reply;
            if (request.method != "POST") {
                reply.body = kRegisterStartPage;
                return reply;
            }
            reply.body = "<div class=\"alert alert-warning\">Изделие с УИН " + kSampleUin + " не найдено</div>";
            reply.framing = testkit::BodyFraming::byClose;
            reply.withoutTlsClose = true;
            return reply;
        },
        /*tls=*/true);
    EXPECT_EQ(partialCardError(site), "Unrecognised answer from 127.0.0.1 (not shown to be whole)");
}

TEST_F(LedraDaemon, RegisterUnreachableGivesPartial) {
    // A loopback port nobody listens on: the lookup fails at once, deterministically.
    ::setenv("TARVEL_GIIS_SITE_URL", "https://127.0.0.1:1", 1);
    Ledractl cli(dir_);
    const CliOutcome o = cli.run(scan({"--file", clip_, "--auto-confirm"}), seconds(90));
    ::unsetenv("TARVEL_GIIS_SITE_URL");
    ASSERT_EQ(o.code, 6) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("status"), "giis_partial");
    EXPECT_EQ(json.at("uin"), kSampleUin);
    ::unsetenv("TARVEL_GIIS_SITE_URL");
}

TEST_F(LedraDaemon, ShutdownForUpdateDuringAScan) {
    Ledractl cli(dir_), scanning(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    scanning.start(scan({"--file", blankClip(), "--no-giis"}, 60));
    ASSERT_TRUE(waitFor([&] { return cli.run({"ping", "--no-autostart"}).out == "scanning\n"; }, seconds(10)));
    const auto pid = static_cast<pid_t>(daemonPid());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(cli.run({"shutdown-for-update"}).code, 4);
    EXPECT_EQ(scanning.wait(seconds(30)).code, 4);
    EXPECT_EQ(reap(pid, seconds(30)), 0);  // an orderly end
}

TEST_F(LedraDaemon, FakeCameraGoodAndBadClip) {
    ::setenv("TARVEL_CAM_BACKEND", "fake", 1);
    ::setenv("TARVEL_CAM_FAKE_VIDEO", clip_.c_str(), 1);
    Ledractl cli(dir_);
    CliOutcome o = cli.run(scan({"--auto-confirm", "--no-giis"}), seconds(90));
    EXPECT_EQ(o.code, 0) << o.err << scannerLog();
    if (o.code == 0) {
        EXPECT_EQ(nlohmann::json::parse(o.out).at("uin"), kSampleUin);
    }
    EXPECT_EQ(shutDownDaemon(), 0);

    const std::string broken = dir_ + "/broken.avi";
    std::ofstream(broken) << "not a video";
    ::setenv("TARVEL_CAM_FAKE_VIDEO", broken.c_str(), 1);
    o = cli.run(scan({"--auto-confirm", "--no-giis"}, 30), seconds(60));
    EXPECT_EQ(o.code, 8) << o.err;
    ::unsetenv("TARVEL_CAM_BACKEND");
    ::unsetenv("TARVEL_CAM_FAKE_VIDEO");
}

TEST_F(LedraDaemon, SnapshotTriggerScansInTheBackground) {
    const std::string dataDir = dir_ + "/config/norbask-scanner";
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir + "/config.json") << R"({"snap_background_enabled": true})";
    const std::string trigger = dir_ + "/snap.trigger";
    ::setenv("TARVEL_CAM_BACKEND", "fake", 1);
    ::setenv("TARVEL_CAM_FAKE_VIDEO", clip_.c_str(), 1);
    ::setenv("TARVEL_CAM_FAKE_SNAP_FILE", trigger.c_str(), 1);
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    // The window goes away (as when the operator closes it in this mode): a press is then a scan.
    const std::uint64_t pid = daemonPid();
    ASSERT_NE(pid, 0u);
    const std::string unmap = "for w in $(xdotool search --pid " + std::to_string(pid) +
                              "); do xdotool windowunmap $w || exit 1; done";
    ASSERT_EQ(std::system(unmap.c_str()), 0);
    // Only a press that comes once ledra sees the window off screen is a scan (on screen it is the
    // confirm key), and only once the listener's camera is open: the camera opens on its own thread and
    // forgets a press made before it opened, as a real one does. The press then waits in the trigger
    // file until the listener's camera reads it.
    const std::string logPath = dataDir + "/scanner.log";
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string log = readAll(logPath);
            return log.find("window on screen: 0") != std::string::npos &&
                   log.find("snap trigger: " + trigger) != std::string::npos;
        },
        seconds(60)))
        << readAll(logPath);
    std::ofstream(trigger) << "press";
    EXPECT_TRUE(waitFor([&] { return readAll(logPath).find("hardware Snap decoded") != std::string::npos; },
                        seconds(60)))
        << readAll(logPath);
    ::unsetenv("TARVEL_CAM_BACKEND");
    ::unsetenv("TARVEL_CAM_FAKE_VIDEO");
    ::unsetenv("TARVEL_CAM_FAKE_SNAP_FILE");
}

// Without a display the scanner it starts ends at once: ledractl says so at once, with the reason
// from the scanner's log and the log's place, instead of waiting out its time-out.
TEST_F(LedraDaemon, ScannerWithoutADisplayIsReportedAtOnce) {
    ::unsetenv("DISPLAY");
    Ledractl cli(dir_);
    const auto begun = Clock::now();
    const CliOutcome o = cli.run({"ping", "--timeout", "60"}, seconds(90));
    EXPECT_EQ(o.code, 4) << o.err;
    EXPECT_LT(Clock::now() - begun, seconds(30)) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find("exited with code 1 before it came up: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("DISPLAY"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("(log: " + dir_ + "/config/norbask-scanner/scanner.log)"), std::string::npos) << o.err;
}

// A file scan against the running window borrows its source; afterwards the window plays its own
// clip again instead of showing no camera.
TEST_F(LedraDaemon, FileScanGivesTheWindowItsClipBack) {
    const std::string windowClip = blankClip();
    const std::string logPath = dir_ + "/config/norbask-scanner/scanner.log";
    const std::string opened = "Opened file source: " + windowClip;
    testkit::BackgroundProgram window({kLedra, "--file", windowClip}, {}, dir_);
    ASSERT_TRUE(waitFor([&] { return readAll(logPath).find(opened) != std::string::npos; }, seconds(60)))
        << readAll(logPath);
    Ledractl cli(dir_);
    const CliOutcome o = cli.run(scan({"--file", clip_, "--auto-confirm", "--no-giis"}), seconds(120));
    ASSERT_EQ(o.code, 0) << o.err << readAll(logPath);
    EXPECT_EQ(nlohmann::json::parse(o.out).at("uin"), kSampleUin);
    // Opened again after the scan's own file was closed.
    const auto reopened = [&] {
        const std::string log = readAll(logPath);
        const std::size_t done = log.find("scan done");
        return done != std::string::npos && log.find(opened, done) != std::string::npos;
    };
    EXPECT_TRUE(waitFor(reopened, seconds(30))) << readAll(logPath);
    // The video panel shows the clip's grey metal again, not the dark "no camera" panel.
    const std::string w = visibleWindowOf(static_cast<std::uint64_t>(window.pid()));
    ASSERT_FALSE(w.empty());
    const std::string shots = std::string(TARVEL_BIN_DIR) + "/screens";
    std::filesystem::create_directories(shots);
    const std::string shot = shots + "/daemon_file_scan_source_back.png";
    EXPECT_TRUE(waitFor([&] { return showsTheGreyClip(w, shot); }, seconds(30))) << "see " << shot;
}

// "Ввод кода в другие программы" switched by a click while the scanner serves as a daemon reaches the
// daemon session: switched on, its snapshot listener takes the camera and a press with the window
// away scans; switched off, the listener lets the camera go and a press is not taken.
TEST_F(LedraDaemon, SnapshotModeSwitchedByClickReachesTheDaemon) {
    const std::string dataDir = dir_ + "/config/norbask-scanner";
    std::filesystem::create_directories(dataDir);
    std::ofstream(dataDir + "/config.json")
        << R"({"snap_background_enabled": false, "settings_panel_hidden": false, "auto_update_check": false})";
    const std::string trigger = dir_ + "/snap.trigger";
    // The item comes into view only after a while (each open of the camera starts the clip again),
    // so no confirmation card covers the switch while it is clicked.
    testkit::ClipSpec spec;
    spec.uin = kSampleUin;
    spec.frames = 360;
    spec.firstSymbolFrame = 300;
    const std::string lateClip = dir_ + "/late.avi";
    testkit::writeSymbolClip(lateClip, spec);
    ::setenv("TARVEL_CAM_BACKEND", "fake", 1);
    ::setenv("TARVEL_CAM_FAKE_VIDEO", lateClip.c_str(), 1);
    ::setenv("TARVEL_CAM_FAKE_SNAP_FILE", trigger.c_str(), 1);
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    const std::uint64_t pid = daemonPid();
    ASSERT_NE(pid, 0u);
    const std::string w = visibleWindowOf(pid);
    ASSERT_FALSE(w.empty()) << "the scanner window is not on screen";
    const std::string logPath = dataDir + "/scanner.log";
    const auto seen = [&](const std::string& text) {
        const std::string log = readAll(logPath);
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const auto snapSetting = [&] {
        try {
            return nlohmann::json::parse(readAll(dataDir + "/config.json")).value("snap_background_enabled", false);
        } catch (...) {
            return false;
        }
    };
    const auto toggle = [&](bool want) {
        click(w, kSnapModeSwitch);
        return waitFor([&] { return snapSetting() == want; }, seconds(15));
    };

    // On, then off again: the listener follows both ways.
    ASSERT_TRUE(toggle(true)) << "the switch was not clicked";
    EXPECT_TRUE(waitFor([&] { return seen("hardware Snap listener enabled") == 1; }, seconds(15))) << readAll(logPath);
    EXPECT_TRUE(waitFor([&] { return seen("for hardware Snap listener") >= 1; }, seconds(15))) << readAll(logPath);
    ASSERT_TRUE(toggle(false));
    EXPECT_TRUE(waitFor([&] { return seen("hardware Snap listener disabled") == 1; }, seconds(15))) << readAll(logPath);

    // Off: with the window away, a press is left where it is.
    ASSERT_EQ(std::system(("xdotool windowunmap " + w).c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return seen("window on screen: 0") == 1; }, seconds(30))) << readAll(logPath);
    std::ofstream(trigger) << "press";
    std::this_thread::sleep_for(seconds(3));
    EXPECT_TRUE(std::filesystem::exists(trigger)) << "a press was read with the mode off";
    EXPECT_EQ(seen("hardware Snap decoded"), 0) << readAll(logPath);

    // On again: a press with the window away is a scan.
    ASSERT_EQ(std::system(("xdotool windowmap " + w).c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return seen("window on screen: 1") == 1; }, seconds(30))) << readAll(logPath);
    ASSERT_TRUE(toggle(true));
    EXPECT_TRUE(waitFor([&] { return seen("hardware Snap listener enabled") == 2; }, seconds(15))) << readAll(logPath);
    ASSERT_EQ(std::system(("xdotool windowunmap " + w).c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return seen("window on screen: 0") == 2; }, seconds(30))) << readAll(logPath);
    // The listener's camera opens on its own thread and forgets a press made before it opened (the
    // trigger is gone, yet never fired): such a press is made again, as the operator would.
    const int firedBefore = seen("snap trigger fired");
    std::ofstream(trigger) << "press";
    EXPECT_TRUE(waitFor(
        [&] {
            if (!std::filesystem::exists(trigger) && seen("snap trigger fired") == firedBefore)
                std::ofstream(trigger) << "press";
            return seen("hardware Snap decoded") == 1;
        },
        seconds(90)))
        << readAll(logPath);
    ::unsetenv("TARVEL_CAM_BACKEND");
    ::unsetenv("TARVEL_CAM_FAKE_VIDEO");
    ::unsetenv("TARVEL_CAM_FAKE_SNAP_FILE");
}

TEST_F(LedraDaemon, SecondDaemonHandsOffToTheFirst) {
    Ledractl cli(dir_);
    ASSERT_EQ(cli.run({"ping", "--require-ready", "--timeout", "60"}).code, 0);
    const std::uint64_t first = daemonPid();
    ASSERT_NE(first, 0u);
    pid_t second = -1;
    char* argv[] = {const_cast<char*>(kLedra.c_str()), const_cast<char*>("--daemon"), nullptr};
    ASSERT_EQ(::posix_spawn(&second, kLedra.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_TRUE(waitFor([&] { return ::waitpid(second, &status, WNOHANG) == second; }, seconds(30)));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(daemonPid(), first);  // the first one still serves
}

}  // namespace
}  // namespace daemontest
}  // namespace tarvel
