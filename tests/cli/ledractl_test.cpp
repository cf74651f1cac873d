// The real ledractl binary against the scripted fake daemon: exit codes, output, files, autostart.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/scan_file_check.h"
#include "platform/ipc_transport.h"

// POSIX leaves this declaration to the program; envFor copies the test's own environment from it.
extern char** environ;

namespace tarvel {
namespace cli {
namespace {

// Both programs are taken from the build's output folder, whose path the build passes in as a
// macro.
const std::string kLedractl = std::string(TARVEL_BIN_DIR) + "/ledractl";
const std::string kFakeDaemon = std::string(TARVEL_BIN_DIR) + "/ledra_fake_daemon";

// A file that is missing reads as an empty string. reapAutostarted relies on this to tell that no
// daemon has written its process id.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// access follows links, so a link whose target is gone counts as absent; the test with the planted
// link uses lstat for that reason.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The code stays -1 when the program could not be started or was ended by a signal, so it can't be
// mistaken for an exit code.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

using Env = std::map<std::string, std::string>;

// Gives each test an endpoint and a folder of its own. Daemons come about in two ways: startFake
// spawns them and keeps their ids in fakes_, or ledractl starts them and they are found through
// fake.pid. Both kinds write to the same fake.log, which is appended to for the whole test, so it
// holds the requests of every fake that the test has run.
class Ledractl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Daemons that ledractl starts detached become ours when ledractl ends, so we can reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    // The process id and the counter together keep parallel and successive tests off each other's
    // endpoint. The suffix is set in this process too, and not just in base_, because startFake
    // connects from here.
    void SetUp() override {
        static std::atomic<int> counter{0};
        suffix_ = "-clit" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("TARVEL_IPC_TEST_SUFFIX", suffix_.c_str(), 1);
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/ledractl-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The variables every spawned program gets unless a test overrides them. The idle limit
        // makes a fake that nobody talks to end by itself after 15 seconds, should the clean-up
        // miss it.
        base_ = {{"TARVEL_IPC_TEST_SUFFIX", suffix_},
                 {"TARVEL_DAEMON_EXE", kFakeDaemon},
                 {"TARVEL_FAKE_LOG", dir_ + "/fake.log"},
                 {"TARVEL_FAKE_PID_FILE", dir_ + "/fake.pid"},
                 {"TARVEL_FAKE_IDLE_MS", "15000"}};
    }

    // The folder goes last: reapAutostarted still needs fake.pid from it, and a live daemon could
    // still be writing its log there.
    void TearDown() override {
        for (pid_t pid : fakes_) reap(pid);
        reapAutostarted();
        ::unsetenv("TARVEL_IPC_TEST_SUFFIX");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Also right for a process that has already ended: it stays a zombie until waitpid collects
    // it, and the signal then does nothing. The wait has no time limit, so the process must be one
    // that SIGTERM ends.
    static void reap(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Ends the daemon that ledractl started, which is known just by the id it wrote. An id that is
    // also in fakes_ is left alone, because TearDown has already collected it and the system may
    // have given the number to another process.
    void reapAutostarted() {
        const std::string pidText = readFile(dir_ + "/fake.pid");
        if (pidText.empty()) return;
        const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
        for (pid_t known : fakes_) {
            if (known == pid) return;
        }
        // atoi gives 0 for text that is no number, and kill with 0 would signal the test's whole
        // process group.
        if (pid > 0) reap(pid);
        // Without this a later call would signal an id that is already collected.
        std::remove((dir_ + "/fake.pid").c_str());
    }

    // Merges through a map so that an override replaces the inherited value and each name occurs
    // once. An override can empty a variable but not remove it: {"APPDATA", ""} passes on
    // "APPDATA=".
    static std::vector<std::string> envFor(const Env& overrides) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
        }
        for (const auto& kv : overrides) all[kv.first] = kv.second;
        std::vector<std::string> out;
        for (const auto& kv : all) out.push_back(kv.first + "=" + kv.second);
        return out;
    }

    // Starts a program without waiting for it and returns its id, or -1 on failure. The caller has
    // to collect the process with waitpid. Descriptors of the test without close-on-exec are
    // passed on, which the autostart test makes use of.
    static pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
                       const std::string& outPath = "", const std::string& errPath = "") {
        std::vector<std::string> argvText{exe};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken once the strings are all in place, since a growing vector would
        // move them, and argvText and envText must stay alive until posix_spawn returns.
        for (auto& a : argvText) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envText = envFor(env);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Truncating matters because all runs of one test share the same two output files; a short
        // output would otherwise keep the tail of a longer one before it.
        posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        // posix_spawn returns the error number itself and leaves pid without a usable value, hence
        // the check of rc.
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << exe;
        return rc == 0 ? pid : -1;
    }

    // Runs the program to its end and collects its exit code and both outputs. The extra variables
    // win over base_. Output goes to files rather than pipes, so a long one can't fill a pipe and
    // block the program while we wait for it.
    Outcome ledractl(const std::vector<std::string>& args, const Env& extra = {}, const std::string& exe = kLedractl) {
        Env env = base_;
        for (const auto& kv : extra) env[kv.first] = kv.second;
        const std::string outPath = dir_ + "/stdout.txt";
        const std::string errPath = dir_ + "/stderr.txt";
        const pid_t pid = spawn(exe, args, env, outPath, errPath);
        Outcome o;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
        o.out = readFile(outPath);
        o.err = readFile(errPath);
        return o;
    }

    // Ends every fake daemon this test started, so the next one gets the endpoint.
    void stopFakes() {
        for (pid_t pid : fakes_) reap(pid);
        // Forgetting the ids keeps TearDown from signalling processes that are already collected.
        fakes_.clear();
    }

    // Starts the fake daemon ourselves (after the previous ones are gone) and waits until it serves.
    void startFake(const Env& extra) {
        // All fakes of one test use the same endpoint suffix, so the old one has to be gone before
        // the new one can serve.
        stopFakes();
        Env env = base_;
        for (const auto& kv : extra) env[kv.first] = kv.second;
        const pid_t pid = spawn(kFakeDaemon, {"--daemon"}, env);
        ASSERT_GT(pid, 0);
        fakes_.push_back(pid);
        // Connecting without sending a request shows that the endpoint is open and uses up none of
        // the scripted ping states. A failed ASSERT leaves this helper but not the test that
        // called it.
        auto probe = platform::makeIpcClient();
        ASSERT_TRUE(probe->connect(10000)) << probe->lastError();
    }

    std::string fakeLog() const { return readFile(dir_ + "/fake.log"); }

    // Picks the request lines out of the fake's log, in order of arrival. The 9 is the length of
    // "request: ". Since the log spans all fakes of a test, back() is the latest request, while
    // the first entries may belong to an earlier fake.
    std::vector<nlohmann::json> requestsSeen() const {
        std::vector<nlohmann::json> out;
        const std::string log = fakeLog();
        std::size_t pos = 0;
        while ((pos = log.find("request: ", pos)) != std::string::npos) {
            const std::size_t end = log.find('\n', pos);
            out.push_back(nlohmann::json::parse(log.substr(pos + 9, end - pos - 9)));
            pos = end;
        }
        return out;
    }

    // Set once in SetUp and shared by all programs of the test, this is how client and daemon find
    // each other.
    std::string suffix_;
    std::string dir_;
    Env base_;
    // Just the fakes that startFake spawned and that have not been collected yet.
    std::vector<pid_t> fakes_;
};

TEST_F(Ledractl, ExitCodeOfEveryReplyStatus) {
    const struct {
        const char* status;
        int code;
        const char* err;
    } table[] = {
        {"ok", 0, ""},
        {"cancelled", 2, "scan: cancelled (abc)\n"},
        {"timeout", 3, "scan: timeout (abc)\n"},
        {"busy", 5, "scan: busy (abc)\n"},
        {"giis_partial", 6, ""},
        {"camera_error", 8, "scan: camera_error (abc)\n"},
        {"updating", 4, "scan: updating (abc)\n"},
        {"error", 1, "scan: error (abc)\n"},
    };
    for (const auto& row : table) {
        // Each row needs a fresh fake, because the fake ends once the client of its scan reply has
        // gone. The error text goes into every reply, so the rows for ok and giis_partial also
        // show that it is not printed there.
        startFake({{"TARVEL_FAKE_STATUS", row.status}, {"TARVEL_FAKE_ERROR", "abc"}});
        const Outcome o = ledractl({"scan", "--no-autostart", "--timeout", "20"});
        EXPECT_EQ(o.code, row.code) << row.status << ": " << o.err;
        EXPECT_EQ(o.err, row.err) << row.status;
        // Just these two statuses come with a card, and so with JSON on standard output.
        if (row.code == 0 || row.code == 6) {
            const auto j = nlohmann::json::parse(o.out);
            EXPECT_EQ(j.at("status"), row.status);
        } else {
            EXPECT_TRUE(o.out.empty()) << row.status;
        }
    }
}

TEST_F(Ledractl, ScanPrintsTheResultObject) {
    startFake({{"TARVEL_FAKE_CARD", "full"}, {"TARVEL_FAKE_STATES", "warming,ready"}});
    // The name isn't ASCII, so it also shows that a path gets through the command line and the
    // request unchanged.
    const std::string clip = dir_ + "/клип.avi";
    { std::ofstream(clip) << "frames"; }
    const Outcome o = ledractl({"scan", "--no-autostart", "--auto-confirm", "--file", clip});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_EQ(o.out.rfind("{\n  \"giis\": {\n    \"alloy\": [", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("\"status_text\": \"Продано\""), std::string::npos);
    const auto j = nlohmann::json::parse(o.out);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"giis", "giis_ok", "status", "uin"}));
    EXPECT_EQ(j.at("uin"), "0104650000000017");
    EXPECT_EQ(j.at("giis_ok"), true);
    EXPECT_EQ(j.at("giis").size(), 17u);

    // What the daemon was asked: probes until ready, then one scan with the options.
    const auto requests = requestsSeen();
    // At least two pings, answered warming and ready, and then the scan.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].at("cmd"), "ping");
    const auto& scan = requests.back();
    EXPECT_EQ(scan.at("cmd"), "scan");
    EXPECT_EQ(scan.at("auto_confirm"), true);
    EXPECT_EQ(scan.at("giis"), true);
    EXPECT_EQ(scan.at("file"), clip);
    EXPECT_GT(scan.at("timeout_ms").get<int>(), 0);
    EXPECT_LE(scan.at("timeout_ms").get<int>(), 30000);
}

// The fake sends a card whether or not one was asked for, so the effect of --no-giis shows in the
// request, which is checked last.
TEST_F(Ledractl, NoGiisStillPrintsTheDefaultCard) {
    startFake({});
    const Outcome o = ledractl({"scan", "--no-autostart", "--no-giis"});
    ASSERT_EQ(o.code, 0) << o.err;
    const auto j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j.at("giis").at("ok"), false);
    EXPECT_EQ(j.at("giis").at("inserts"), nlohmann::json::array());
    EXPECT_EQ(j.at("giis_ok"), false);
    EXPECT_EQ(requestsSeen().back().at("giis"), false);
}

// The old content is longer than the new, so a file overwritten in place without truncation would
// keep a tail and fail to parse. A partial result has exit code 6 but is still written.
TEST_F(Ledractl, OutFilesAreReplacedWhole) {
    const std::string out = dir_ + "/result.json";
    { std::ofstream(out) << "an older, longer result that must go away entirely"; }
    startFake({{"TARVEL_FAKE_STATUS", "giis_partial"}});
    Outcome o = ledractl({"scan", "--no-autostart", "--out", out});
    EXPECT_EQ(o.code, 6) << o.err;
    EXPECT_TRUE(o.out.empty());
    const std::string text = readFile(out);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');  // no line break at the end
    EXPECT_EQ(nlohmann::json::parse(text).at("status"), "giis_partial");
    EXPECT_FALSE(exists(out + ".tmp"));

    const std::string dbf = dir_ + "/result.dbf";
    startFake({{"TARVEL_FAKE_CARD", "full"}});
    o = ledractl({"scan", "--no-autostart", "--format", "dbf", "--out", dbf});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(o.out.empty());
    const std::string image = readFile(dbf);
    ASSERT_EQ(image.size(), 1781u);
    EXPECT_EQ(image[0], '\x03');
    // The record starts at 545. One deletion mark further is the UIN of 16 characters with the OK
    // flag right behind it, and the status text follows at 563.
    EXPECT_EQ(image.substr(546, 17), "0104650000000017T");
    EXPECT_EQ(image.substr(563, 7), "\x8F\xE0\xAE\xA4\xA0\xAD\xAE");  // Продано
    EXPECT_FALSE(exists(dbf + ".tmp"));
}

// A link planted where the temporary output goes is removed, never written through.
TEST_F(Ledractl, LinkPlantedAtTheTemporaryOutputIsNotFollowed) {
    const std::string victim = dir_ + "/victim";
    { std::ofstream(victim) << "precious"; }
    for (const char* format : {"json", "dbf"}) {
        const std::string out = dir_ + "/linked." + format;
        ASSERT_EQ(::symlink(victim.c_str(), (out + ".tmp").c_str()), 0);
        startFake({{"TARVEL_FAKE_CARD", "full"}});
        const Outcome o = ledractl({"scan", "--no-autostart", "--format", format, "--out", out});
        EXPECT_EQ(o.code, 0) << format << " " << o.err;
        EXPECT_EQ(readFile(victim), "precious") << format;
        EXPECT_FALSE(readFile(out).empty()) << format;
        struct stat st {};
        // lstat looks at the name itself, so a link left behind would show whatever became of its
        // target.
        EXPECT_NE(::lstat((out + ".tmp").c_str(), &st), 0) << format;
    }
}

// The scan itself succeeds here, so the 1 comes from the failed write alone, and the result isn't
// printed to standard output instead. The two formats have different messages.
TEST_F(Ledractl, UnwritableOutputIsAnError) {
    startFake({});
    const std::string missing = dir_ + "/no/such/folder/result.json";
    Outcome o = ledractl({"scan", "--no-autostart", "--out", missing});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "cannot write out: " + missing + "\n");
    EXPECT_TRUE(o.out.empty());

    startFake({});
    o = ledractl({"scan", "--no-autostart", "--format", "dbf", "--out", missing});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "cannot write dbf: " + missing + "\n");
}

TEST_F(Ledractl, DaemonNotRunning) {
    Outcome o = ledractl({"scan", "--no-autostart"});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, "daemon not running (--no-autostart)\n");

    // With nothing running there is nothing to shut down, so this counts as success, unlike the
    // scan above. The fake logs its arguments soon after it starts, so a missing log means that
    // none was started.
    o = ledractl({"shutdown-for-update"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "daemon not running\n");
    EXPECT_FALSE(exists(dir_ + "/fake.log")) << "no daemon is started for shutdown-for-update";

    o = ledractl({"ping"}, {{"TARVEL_DAEMON_EXE", dir_ + "/missing-program"}});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, "cannot find/start daemon exe\n");
}

TEST_F(Ledractl, AutostartsTheDaemonDetached) {
    // A descriptor without close-on-exec that ledractl inherits must not reach the daemon.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    // Takes the client through each stage: no endpoint for 700 ms, then pings answered starting,
    // warming and ready, then a scan that is refused once although the last ping said ready, then
    // more pings and the scan that succeeds.
    const Outcome o = ledractl({"scan", "--timeout", "20"},
                               {{"TARVEL_FAKE_STATES", "starting,warming,ready"}, {"TARVEL_FAKE_START_DELAY_MS", "700"},
                                {"TARVEL_FAKE_NOT_READY", "1"}});
    ::close(stray);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(nlohmann::json::parse(o.out).at("status"), "ok");
    const std::string log = fakeLog();
    EXPECT_NE(log.find("args: --daemon\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stdin: /dev/null stdout: /dev/null stderr: /dev/null\n"), std::string::npos) << log;
    // In our session (our scheduling group), away from the terminal's job control in a group of its own.
    EXPECT_NE(log.find("session: " + std::to_string(::getsid(0)) + " own process group: 1\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("inherited descriptors: 0\n"), std::string::npos) << log;
    // Two scans: the first answered "daemon not ready: warming" sends the client back to probing.
    int scans = 0;
    // The comparison counts as 1 or 0.
    for (const auto& r : requestsSeen()) scans += r.at("cmd") == "scan";
    EXPECT_EQ(scans, 2);
}

// The fake sleeps far beyond the one-second limit. It writes its id before that sleep, so TearDown
// can still find and end it.
TEST_F(Ledractl, DaemonThatNeverComesUp) {
    const Outcome o = ledractl({"ping", "--timeout", "1"}, {{"TARVEL_FAKE_START_DELAY_MS", "60000"}});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, "daemon did not come up within 1 s\n");
}

// A started program that ends at once is reported at once, with its last log line and the log's
// place, not after the whole wait. One that ends well (it handed over to a running instance) is
// waited for as before.
TEST_F(Ledractl, DaemonThatDiesAtStartIsReportedAtOnce) {
    const std::string log = dir_ + "/config/norbask-scanner/scanner.log";
    // The fake writes scanner.log under this folder, and ledractl has to name the same path in its
    // message.
    const Env folder = {{"XDG_CONFIG_HOME", dir_ + "/config"}, {"APPDATA", ""}};
    struct Case {
        const char* label;
        Env script;
        const char* how;
        bool withLogLine;
    };
    const Case cases[] = {
        {"exit",
         {{"TARVEL_FAKE_EXIT_CODE", "1"},
          {"TARVEL_FAKE_LOG_LINE", "[glfw] 65544: X11: The DISPLAY environment variable is missing"}},
         "exited with code 1", true},
        {"signal", {{"TARVEL_FAKE_SIGNAL", std::to_string(SIGABRT)}}, "was ended by signal 6", false},
    };
    for (const auto& c : cases) {
        // Otherwise the signal case would find the line that the exit case left behind.
        std::remove(log.c_str());
        Env env = folder;
        for (const auto& kv : c.script) env[kv.first] = kv.second;
        for (const char* command : {"ping", "scan"}) {
            const auto begun = std::chrono::steady_clock::now();
            const Outcome o = ledractl({command, "--timeout", "60"}, env);
            EXPECT_EQ(o.code, 4) << c.label << " " << command << ": " << o.err;
            // Half of the 60 seconds allowed: staying below it proves that the wait was cut short,
            // with room for a slow machine.
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30)) << c.label;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_NE(o.err.find(c.how), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("(log: " + log + ")"), std::string::npos) << o.err;
            // The time stamp in front of the log line is dropped, while the bracketed [glfw]
            // behind it stays.
            EXPECT_EQ(o.err.find("[12:00:00.001]"), std::string::npos) << o.err;
            if (c.withLogLine) {
                EXPECT_NE(o.err.find(": [glfw] 65544: X11: The DISPLAY environment variable is missing (log: "),
                          std::string::npos)
                    << o.err;
            }
            // The next run overwrites fake.pid, and the id of this ended daemon would be lost with
            // it, leaving a zombie.
            reapAutostarted();
        }
    }
    const Outcome handedOver = ledractl({"ping", "--timeout", "2"}, {{"TARVEL_FAKE_EXIT_CODE", "0"}});
    EXPECT_EQ(handedOver.code, 4);
    EXPECT_EQ(handedOver.err, "daemon did not come up within 2 s\n");
}

// A file the daemon would refuse is refused by the client itself, with the daemon's words, and no
// daemon is started or asked.
TEST_F(Ledractl, FileTheDaemonWouldRefuseIsRefusedFirst) {
    // Opening a FIFO for reading blocks until somebody writes, so a check that simply opened the
    // file would hang on this case.
    const std::string fifo = dir_ + "/fifo.avi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    char cwd[4096];
    // A relative name is resolved against the client's working folder, so the message must speak
    // of the absolute path.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const struct {
        std::string given;
        std::string sent;  // what the daemon would have been asked about
    } cases[] = {
        {dir_ + "/missing.avi", dir_ + "/missing.avi"},
        {"no-such-clip.avi", std::string(cwd) + "/no-such-clip.avi"},
        {dir_, dir_},
        {fifo, fifo},
        {"/dev/null", "/dev/null"},
    };
    for (const auto& c : cases) {
        std::string reason;
        // The expected words come from the shared check itself, so this test follows any change of
        // wording.
        ASSERT_FALSE(ipc::checkScanFile(c.sent, reason)) << c.sent;
        // Autostart is left on deliberately: that is what makes the missing log below mean that
        // the refusal came first.
        const Outcome o = ledractl({"scan", "--auto-confirm", "--file", c.given});
        EXPECT_EQ(o.code, 1) << c.given;
        EXPECT_EQ(o.err, "scan: error (" + reason + ")\n") << c.given;
        EXPECT_TRUE(o.out.empty());
        EXPECT_FALSE(exists(dir_ + "/fake.log")) << c.given << ": a daemon was started";
    }
}

// The scanner ending in the middle of a scan is said as such, not as a time-out, and is an error.
TEST_F(Ledractl, ScannerThatDiesMidScan) {
    startFake({{"TARVEL_FAKE_DIE_IN_SCAN", "1"}});
    const auto begun = std::chrono::steady_clock::now();
    const Outcome o = ledractl({"scan", "--no-autostart", "--timeout", "60"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "recv failed: connection closed by the scanner\nscan: scan transaction failed\n");
    EXPECT_TRUE(o.out.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    // Makes sure that the connection was lost during the scan and not before it.
    EXPECT_NE(fakeLog().find("dying in scan"), std::string::npos);
}

TEST_F(Ledractl, PingAndReadiness) {
    // The first command uses up one warming and is content with it. The second gets the other
    // warming and must ask again until ready. Pings don't end the fake, so one serves both.
    startFake({{"TARVEL_FAKE_STATES", "warming,warming,ready"}});
    Outcome o = ledractl({"ping", "--no-autostart"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "warming\n");
    o = ledractl({"ping", "--no-autostart", "--require-ready"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "ready\n");

    // The single state repeats for every ping. The fake would answer a scan with ok, so the 8
    // comes from the daemon's state and not from a scan reply.
    startFake({{"TARVEL_FAKE_STATES", "camera_error"}});
    o = ledractl({"scan", "--no-autostart"});
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(o.err, "scan: camera_error\n");
    o = ledractl({"ping", "--no-autostart", "--require-ready"});
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(o.out, "camera_error\n");
    // The fake answers updating, which has the code 4 here as it has for a scan; 0 is for when no
    // daemon runs.
    o = ledractl({"shutdown-for-update"});
    EXPECT_EQ(o.code, 4);
    EXPECT_TRUE(o.out.empty());
}

TEST_F(Ledractl, BadReplyAndBadCommandLine) {
    // Valid JSON that lacks a required member. It replaces the scan reply alone, so the pings
    // before it still work.
    startFake({{"TARVEL_FAKE_RAW_REPLY", R"({"status":"ok"})"}});
    Outcome o = ledractl({"scan", "--no-autostart"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "bad response: missing or unknown 'daemon_state'\nscan: scan transaction failed\n");

    o = ledractl({"scan", "--bogus"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.rfind("unknown flag: --bogus\n", 0), 0u);
    o = ledractl({"frobnicate"});
    EXPECT_EQ(o.code, 1);
}

// This command waits for the daemon and hands on its exit code. A daemon ended by a signal has
// none, so the result is 1.
TEST_F(Ledractl, DaemonCommandPassesTheExitCodeAndFailsOnASignal) {
    Outcome o = ledractl({"daemon"}, {{"TARVEL_FAKE_EXIT_CODE", "7"}});
    EXPECT_EQ(o.code, 7);
    EXPECT_NE(fakeLog().find("args: --daemon\n"), std::string::npos);

    o = ledractl({"daemon"}, {{"TARVEL_FAKE_SIGNAL", std::to_string(SIGKILL)}});
    EXPECT_EQ(o.code, 1);

    o = ledractl({"daemon"}, {{"TARVEL_DAEMON_EXE", dir_ + "/missing-program"}});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, "cannot start daemon\n");

    // Without the variable the program beside ledractl is used, and none there is an error. A copy,
    // not a link: the program's own path is where it really lies.
    const std::string lonely = dir_ + "/bin";
    ASSERT_EQ(::mkdir(lonely.c_str(), 0700), 0);
    std::filesystem::copy_file(kLedractl, lonely + "/ledractl");
    // The empty value counts as not set, which matters because envFor can't remove a variable.
    o = ledractl({"daemon"}, {{"TARVEL_DAEMON_EXE", ""}}, lonely + "/ledractl");
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, "cannot find daemon exe (set TARVEL_DAEMON_EXE)\n");

    // Under this name beside ledractl the fake is found without the variable, and the scripted
    // code 3 proves that it was this program that ran.
    std::filesystem::copy_file(kFakeDaemon, lonely + "/ledra");
    o = ledractl({"daemon"}, {{"TARVEL_DAEMON_EXE", ""}, {"TARVEL_FAKE_EXIT_CODE", "3"}}, lonely + "/ledractl");
    EXPECT_EQ(o.code, 3) << o.err;
}

}  // namespace
}  // namespace cli
}  // namespace tarvel
