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

#include <cstdio>
#include <filesystem>

#include "daemon_fixture.h"
#include "kit/clips.h"
#include "kit/http_server.h"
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

    // What the daemon wrote to its log so far (shown when an expectation fails).
    std::string scannerLog() { return readAll(dir_ + "/config/norbask-scanner/scanner.log"); }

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
    EXPECT_EQ(cli.run({"ping", "--no-autostart"}).out, "ready\n");
}

TEST_F(LedraDaemon, CardFromTheLoopbackRegister) {
    testkit::LoopbackHttpServer site(
        [](const testkit::HttpExchange& request) {
            testkit::HttpReply reply;
            if (request.method == "POST") {
                reply.body = readAll(std::string(TARVEL_FIXTURES_DIR) + "/giis/card_full.html");
            } else {
                reply.body = "<html><body><form><input type=\"hidden\" name=\"sessid\" value=\"e2e\">"
                             "<input name=\"id\"></form></body></html>";
            }
            return reply;
        },
        /*tls=*/true);
    ::setenv("TARVEL_GIIS_SITE_URL", site.baseUrl().c_str(), 1);
    ::setenv("TARVEL_GIIS_CA_FILE", testkit::LoopbackHttpServer::certificateAuthorityFile().c_str(), 1);
    Ledractl cli(dir_);
    const CliOutcome o = cli.run(scan({"--file", clip_, "--auto-confirm"}), seconds(90));
    ::unsetenv("TARVEL_GIIS_SITE_URL");
    ::unsetenv("TARVEL_GIIS_CA_FILE");
    ASSERT_EQ(o.code, 0) << o.err;
    const auto json = nlohmann::json::parse(o.out);
    EXPECT_EQ(json.at("uin"), kSampleUin);
    EXPECT_EQ(json.at("giis_ok"), true);
    EXPECT_FALSE(json.at("giis").at("item_name").get<std::string>().empty()) << o.out;
    bool asked = false;
    for (const auto& r : site.requests()) asked = asked || r.body.find("id=" + kSampleUin) != std::string::npos;
    EXPECT_TRUE(asked);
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
    // confirm key); the press waits in the trigger file until the listener's camera reads it.
    const std::string logPath = dataDir + "/scanner.log";
    ASSERT_TRUE(waitFor([&] { return readAll(logPath).find("window on screen: 0") != std::string::npos; },
                        seconds(30)))
        << readAll(logPath);
    std::ofstream(trigger) << "press";
    EXPECT_TRUE(waitFor([&] { return readAll(logPath).find("hardware Snap decoded") != std::string::npos; },
                        seconds(30)))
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
