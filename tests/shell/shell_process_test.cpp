// The shell services in real processes: the probe program stands in for the scanner, each test with
// its own runtime folder, data folder and name suffix.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/program_run.h"
#include "shell/log_file.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

const std::string kProbe = std::string(TARVEL_BIN_DIR) + "/shell_probe";
// Shorter than the 30 seconds the probe holds by itself, so a holder nobody released shows up as a
// failure instead of ending quietly in time.
constexpr std::chrono::seconds kExitLimit{20};

std::string readFile(const std::string& path) { return tarvel::testkit::readText(path); }

// Uses lstat, so a link counts as present even when it dangles. The link tests ask about the
// target's own path to learn whether anything was created there.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives an empty list. The names come in the order readdir returns
// them, so callers must not rely on it.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// The defaults describe a probe that never ended: not exited, code -1, no signal. wait() returns
// them unchanged after a timeout, with the failure already recorded.
struct Exit {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::chrono::milliseconds took{0};
};

// Gives each test a root folder holding its runtime and data folders, and a suffix for its lock
// names. A probe goes through start(), which records its pid, and wait(), which reaps it and drops
// the pid; what is still recorded at the end is killed in TearDown.
class ShellProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid separates test processes running side by side and the counter separates tests
        // within one process: pid 4242 gives -shellt4242-0, then -shellt4242-1.
        static std::atomic<int> counter{0};
        folder_ = std::make_unique<tarvel::testkit::TempFolder>();
        ASSERT_FALSE(folder_->path().empty());
        root_ = folder_->path();
        runtime_ = root_ + "/rt";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        // Only the paths are set here. The program creates the folders when it first logs, so a
        // test that plants something there beforehand has to make them itself.
        config_ = root_ + "/cfg";
        dataDir_ = config_ + "/norbask-scanner";
        suffix_ = "-shellt" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // This lock lies outside the test's root, so removing the folder does not remove it and
        // TearDown unlinks it by name.
        machineLock_ = "/tmp/NorbaskScannerMachineV1" + suffix_ + ".lock";
    }

    void TearDown() override {
        // Leftover probes go before the files do: a live one could still hold the lock or write
        // into the folder while it is being deleted. The waitpid also keeps them from staying
        // behind as zombies.
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::unlink(machineLock_.c_str());
        folder_.reset();
    }

    // Starts from this process's own environment and overrides what ties a probe to the test.
    // Passing another runtime folder plays a second login session, while the suffix, and with it
    // the machine lock, stays the same.
    std::map<std::string, std::string> env(const std::string& runtime = "") const {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) all[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
        }
        // Without a display the message boxes are logged instead of blocking the run. The
        // hardening variable is erased rather than emptied, because an empty value still switches
        // hardening off.
        for (const char* drop : {"APPDATA", "DISPLAY", "WAYLAND_DISPLAY", "TARVEL_NO_HARDENING"}) all.erase(drop);
        all["HOME"] = root_;
        all["XDG_CONFIG_HOME"] = config_;
        all["XDG_RUNTIME_DIR"] = runtime.empty() ? runtime_ : runtime;
        all["TARVEL_IPC_TEST_SUFFIX"] = suffix_;
        return all;
    }

    pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment,
                const std::string& errName) {
        std::vector<std::string> argvText{kProbe};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // Pointers are taken only once argvText is complete, since a growing vector may move its
        // strings. Both argvText and envText must stay alive until posix_spawn returns.
        for (auto& a : argvText) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (const auto& kv : environment) envText.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string errPath = root_ + "/" + errName;
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // Output and errors are two separate opens of one file; O_APPEND makes each write land at
        // the end, so they do not overwrite each other. Starts that reuse an errName therefore add
        // to the same file.
        posix_spawn_file_actions_addopen(&fa, 1, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The termination signals at their defaults, whatever this test inherited (a background job
        // of a shell ignores SIGINT, nohup SIGHUP): the program keeps an ignored one ignored.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The signal set above has no effect unless this flag is set.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, kProbe.c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        // Recorded only when the spawn succeeded, so TearDown never sends a signal to pid -1.
        if (rc == 0) children_.push_back(pid);
        return pid;
    }

    // Polls with WNOHANG instead of blocking, so a hung probe becomes a test failure after the
    // limit and is then killed. The time in took runs from this call, not from the start of the
    // process.
    Exit wait(pid_t pid, std::chrono::milliseconds limit = kExitLimit) {
        Exit out;
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                out.exited = WIFEXITED(status);
                out.code = out.exited ? WEXITSTATUS(status) : -1;
                out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
                // Once reaped, the pid may be given to an unrelated process, so TearDown must no
                // longer know it.
                forget(pid);
                return out;
            }
            if (std::chrono::steady_clock::now() - begin > limit) {
                ADD_FAILURE() << "probe " << pid << " did not end in time";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                forget(pid);
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Starts a first instance that holds the guards until released.
    pid_t startHolder(const std::string& name, const std::vector<std::string>& extra = {}) {
        // The probe writes this file after passing the guards, so when startHolder returns the
        // locks are held and a second start is sure to meet them.
        const std::string ready = root_ + "/" + name + ".ready";
        std::vector<std::string> args{"--probe", "hold", "--probe-ready", ready, "--probe-release", releaseFile()};
        args.insert(args.end(), extra.begin(), extra.end());
        const pid_t pid = start(args, env(), name + ".err");
        waitFor(ready);
        return pid;
    }

    std::string releaseFile() const { return root_ + "/release"; }
    // The file stays for the rest of the test: a holder started after this call would end its hold
    // at once.
    void release() { std::ofstream(releaseFile()) << "go\n"; }

    // The ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    void waitFor(const std::string& path) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exists(path) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(exists(path)) << path;
    }

    // Reads the current log only. A full start rotates it, so the text belongs to the latest such
    // start plus the lines that refused starts appended.
    std::string log() const { return readFile(dataDir_ + "/scanner.log"); }
    std::string err(const std::string& name) const { return readFile(root_ + "/" + name); }

    std::unique_ptr<tarvel::testkit::TempFolder> folder_;
    std::string root_, runtime_, config_, dataDir_, suffix_, machineLock_;

private:
    void forget(pid_t pid) {
        for (auto it = children_.begin(); it != children_.end(); ++it) {
            if (*it == pid) {
                children_.erase(it);
                return;
            }
        }
    }
    std::vector<pid_t> children_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ShellProcess, SecondInstanceInTheSessionIsRefusedWithoutABlockingBox) {
    const pid_t first = startHolder("first");
    // An ordinary second start counts as harmless and ends with 0. Its refusal line is appended to
    // the running instance's log, which is why log() shows both processes.
    const Exit second = wait(start({}, env(), "second.err"));
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.code, 0);
    EXPECT_TRUE(contains(log(), "[scanner] second instance refused (NorbaskScannerMutex already exists)\n")) << log();
    // No display: the information box is logged instead of shown.
    EXPECT_TRUE(contains(err("second.err"), "message box skipped (no display)")) << err("second.err");
    EXPECT_TRUE(contains(err("second.err"), "Сканер уже запущен."));

    release();
    const Exit done = wait(first);
    EXPECT_EQ(done.code, 0);
    // Nobody asked for the daemon in this test, so the holder finds no request when it looks after
    // its release.
    EXPECT_TRUE(contains(log(), "[probe] enable flag taken=0"));
}

TEST_F(ShellProcess, SecondInstanceOnTheMachineIsRefused) {
    const pid_t first = startHolder("first");
    // Another login session: its own runtime folder, so the session lock is free; the machine lock is not.
    const std::string otherRuntime = root_ + "/rt2";
    ASSERT_EQ(::mkdir(otherRuntime.c_str(), 0700), 0);
    // The same refusal ends differently by kind of start: an interactive one gets the box and code
    // 0, a --daemon one gets no box and code 1.
    const Exit shown = wait(start({}, env(otherRuntime), "other.err"));
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(contains(err("other.err"), "Сканер уже запущен на этом компьютере.")) << err("other.err");
    const Exit quiet = wait(start({"--daemon"}, env(otherRuntime), "quiet.err"));
    EXPECT_EQ(quiet.code, 1);
    EXPECT_FALSE(contains(err("quiet.err"), "message box"));
    EXPECT_TRUE(contains(log(), "[scanner] machine instance refused: machine mutex already exists\n")) << log();
    release();
    EXPECT_EQ(wait(first).code, 0);
}

TEST_F(ShellProcess, DaemonStartAsksTheRunningInstanceToEnableIpc) {
    const pid_t first = startHolder("first");
    // The runtime folder is the holder's own, so this meets the session lock; a --daemon start
    // refused there passes its request on and ends with 0.
    const Exit second = wait(start({"--daemon"}, env(), "second.err"));
    EXPECT_EQ(second.code, 0);
    EXPECT_TRUE(contains(log(), "[scanner] second instance, resident mode: ")) << log();
    EXPECT_TRUE(contains(log(), "[scanner] --daemon autostart: running instance asked to enable IPC (signalled=1)\n"));
    EXPECT_FALSE(contains(err("second.err"), "message box"));
    release();
    EXPECT_EQ(wait(first).code, 0);
    // The holder looks at the flag only after its hold ends, so the request must outlast the
    // process that made it.
    EXPECT_TRUE(contains(log(), "[probe] enable flag taken=1")) << log();
}

TEST_F(ShellProcess, StaleEnableFlagOfAKilledHolderDoesNotSwitchTheDaemonOn) {
    const pid_t first = startHolder("first");
    // Leaves a request behind that the holder, still waiting for its release, has not looked at.
    ASSERT_EQ(wait(start({"--daemon"}, env(), "second.err")).code, 0);
    const std::string flag = runtime_ + "/NorbaskScannerEnableDaemon" + suffix_;
    ASSERT_TRUE(exists(flag));
    // The holder dies before it takes the request: the flag file stays behind.
    ::kill(first, SIGKILL);
    EXPECT_EQ(wait(first).signal, SIGKILL);
    ASSERT_TRUE(exists(flag));

    const pid_t next = startHolder("next");
    // startHolder returns only after the new instance has passed the guards, so the leftover flag
    // must be gone by now. Otherwise the new holder would take a request meant for the dead one.
    EXPECT_FALSE(exists(flag));
    release();
    EXPECT_EQ(wait(next).code, 0);
    EXPECT_TRUE(contains(log(), "[probe] enable flag taken=0")) << log();
}

TEST_F(ShellProcess, UnsafeMachineLockRefusesTheStart) {
    // Two kinds of file at the lock's path that the program must not accept: a link leading
    // elsewhere, and a regular file that anyone may write.
    struct Case {
        const char* name;
        bool symlink;
    };
    for (const Case& c : {Case{"symlink", true}, Case{"world-writable", false}}) {
        SCOPED_TRACE(c.name);
        ::unlink(machineLock_.c_str());
        if (c.symlink) {
            const std::string target = root_ + "/elsewhere";
            std::ofstream(target) << "x";
            ASSERT_EQ(::symlink(target.c_str(), machineLock_.c_str()), 0);
        } else {
            std::ofstream(machineLock_) << "";
            // Set explicitly because the umask would normally strip the write bits from a newly
            // created file.
            ASSERT_EQ(::chmod(machineLock_.c_str(), 0666), 0);
        }
        // The session lock is free here, so the start gets past it and fails at the machine lock,
        // with code 1 and a message of its own instead of "already running".
        const Exit out = wait(start({}, env(), std::string(c.name) + ".err"));
        EXPECT_EQ(out.code, 1);
        EXPECT_TRUE(contains(err(std::string(c.name) + ".err"), "Не удалось проверить единственность Сканера"));
        EXPECT_TRUE(contains(log(), "[scanner] machine instance refused: machine mutex cannot be opened safely (win32=5)"))
            << log();
        // The session lock was given back: a start after the fault is cleared succeeds.
        ::unlink(machineLock_.c_str());
        const Exit clean = wait(start({"--probe", "none"}, env(), std::string(c.name) + ".clean.err"));
        EXPECT_EQ(clean.code, 0);
    }
}

// "YYYYMMDD-HHMMSS" of a UTC time shifted by the given hours.
std::string stampAt(std::time_t utc, int hours) {
    // Shifting the time first and then formatting it as UTC avoids touching this process's own
    // time zone. For example, utc 0 with 10 hours becomes 36000 seconds and gives 19700101-100000.
    const std::time_t shifted = utc + hours * 3600;
    std::tm tm {};
    ::gmtime_r(&shifted, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}

TEST_F(ShellProcess, KillSegvWritesAReportAndDiesBySegv) {
    const std::string ready = root_ + "/ready";
    auto environment = env();
    // In a POSIX TZ string the number counts hours west of UTC, so the minus sign means east.
    environment["TZ"] = "ABC-10";  // ten hours east of UTC: the report's name carries local time
    const pid_t pid = start({"--probe", "wait-signal", "--probe-ready", ready}, environment, "segv.err");
    waitFor(ready);
    // Taken just before the signal and again after the process is reaped, so the report's stamp
    // must lie between the two, whole seconds included.
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(::kill(pid, SIGSEGV), 0);
    const Exit out = wait(pid);
    const std::time_t after = std::time(nullptr);
    // The handler writes its report and then lets the signal end the process, so the parent sees a
    // death by SIGSEGV and not an exit code.
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.signal, SIGSEGV);

    const auto dumps = listDir(dataDir_ + "/dumps");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0];
    ASSERT_TRUE(std::regex_match(name, std::regex("scanner-crash-[0-9]{8}-[0-9]{6}-pid[0-9]+\\.dmp"))) << name;
    EXPECT_EQ(name.substr(name.find("-pid") + 4), std::to_string(pid) + ".dmp");
    // "scanner-crash-" is 14 characters long and the stamp 15. Its fields have fixed widths,
    // largest unit first, so comparing the strings compares the times.
    const std::string stamp = name.substr(14, 15);
    EXPECT_GE(stamp, stampAt(before, 10)) << name;
    EXPECT_LE(stamp, stampAt(after, 10)) << name;
    const std::string report = readFile(dataDir_ + "/dumps/" + dumps[0]);
    EXPECT_TRUE(contains(report, "[FATAL] SIGSEGV\n")) << report;
    EXPECT_TRUE(contains(report, "signal=SIGSEGV (11)"));
    // The signal came from the kill above, so the sender is this test process.
    EXPECT_TRUE(contains(report, "sender_pid=" + std::to_string(::getpid())));
    EXPECT_TRUE(contains(report, "[BT] thread="));
    EXPECT_TRUE(contains(report, "[BT]  0: "));
    EXPECT_FALSE(contains(report, "address="));  // a signal sent by kill has no faulting address
    EXPECT_TRUE(contains(log(), "[FATAL] fatal signal SIGSEGV sent by pid " + std::to_string(::getpid()))) << log();
    EXPECT_TRUE(contains(log(), "[FATAL] dump written: " + dataDir_ + "/dumps/" + dumps[0] + " (SIGSEGV)"));
}

TEST_F(ShellProcess, FaultingAccessNamesTheProgramFrameInTheBacktrace) {
    // Here the fault comes from the probe's own write through a null pointer, so unlike a signal
    // sent by kill the report has an address, and it is 0x0.
    const Exit out = wait(start({"--probe", "segv-now"}, env(), "fault.err"));
    EXPECT_EQ(out.signal, SIGSEGV);
    const auto dumps = listDir(dataDir_ + "/dumps");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string report = readFile(dataDir_ + "/dumps/" + dumps[0]);
    EXPECT_TRUE(contains(report, "address=0x0\n")) << report;
    EXPECT_TRUE(contains(log(), "[FATAL] fatal signal SIGSEGV at 0x0\n")) << log();
    // A frame in the program's own image: its base name and the offset from where it is loaded.
    EXPECT_TRUE(contains(report, ": shell_probe+0x")) << report;
    EXPECT_TRUE(contains(report, "main+0x")) << report;
}

TEST_F(ShellProcess, UncaughtExceptionEndsWithCode3AndTwoReports) {
    const Exit out = wait(start({"--probe", "throw"}, env(), "throw.err"));
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.code, 3);
    const std::string text = log();
    EXPECT_TRUE(contains(text, "[FATAL] terminate: probe failure\n")) << text;
    EXPECT_TRUE(contains(text, "[FATAL] SIGABRT — вызван abort()"));
    // The terminate handler has to log before the abort does, since only its line carries the
    // exception's text.
    EXPECT_LT(text.find("[FATAL] terminate"), text.find("[FATAL] SIGABRT"));
    // One report from the terminate handler, one from the abort that follows it.
    const auto dumps = listDir(dataDir_ + "/dumps");
    ASSERT_EQ(dumps.size(), 2u);
    std::string reports;
    // Joined before searching, because listDir gives no fixed order and either file may be the one
    // from the abort.
    for (const auto& name : dumps) reports += readFile(dataDir_ + "/dumps/" + name);
    EXPECT_TRUE(contains(reports, "[FATAL] terminate\n"));
    EXPECT_TRUE(contains(reports, "[FATAL] SIGABRT\n"));
}

TEST_F(ShellProcess, ShutdownStepFaultsEndTheProcessWithTheirCodes) {
    // A step that overruns the deadline ends the process with 5, one that throws with 4. The
    // expected line also names the phase that was running.
    struct Case {
        const char* action;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"hang-step", 5, "[shutdown] teardown TIMED OUT after "},
        {"hang-gui-step", 5, "[shutdown] ImGui cleanup TIMED OUT after "},
        {"throw-step", 4, "[shutdown] teardown FAILED after "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Each start rotates the log, so the text read below is from this run alone, although
        // step.err collects all the cases.
        const Exit out = wait(start({"--probe", c.action, "--probe-deadline-ms", "400"}, env(), "step.err"));
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.code, c.code);
        // Below the probe's default deadline of 15 seconds, so a run that ignored the 400 ms
        // passed in would fail here.
        EXPECT_LT(out.took, std::chrono::seconds(10));
        const std::string text = log();
        EXPECT_TRUE(contains(text, c.line)) << text;
        EXPECT_FALSE(contains(text, "main cleanup complete"));
        if (c.code == 4) {
            EXPECT_TRUE(contains(text, "ms: step failure\n"));
        }
        // The hang is in the phase before the ImGui cleanup, so the process must end without
        // entering that one.
        if (std::string(c.action) == "hang-step") {
            EXPECT_FALSE(contains(text, "ImGui cleanup..."));
        }
        // The process is gone and so are its locks: the next start is the only instance.
        EXPECT_EQ(wait(start({"--probe", "none"}, env(), "next.err")).code, 0);
    }
}

TEST_F(ShellProcess, NormalShutdownRunsInOrderAndTheLogRotates) {
    const Exit first = wait(start({"--probe", "none"}, env(), "first.err"));
    ASSERT_EQ(first.code, 0);
    const std::string firstLog = log();
    const char* order[] = {"[scanner] starting...", "[scanner] hardening: dll_dirs api=0 applied=0; extension_points api=0 applied=0",
                           "[scanner] version 1.3.4", "[scanner] crash dumps: ", "[shutdown] main loop exited",
                           "[shutdown] glfwHideWindow...", "[shutdown] glfwHideWindow done\n", "[shutdown] closeFile...",
                           "[shutdown] closeFile done\n", "[shutdown] ImGui cleanup...", "[shutdown] ImGui cleanup done\n",
                           "[shutdown] main cleanup complete"};
    // Each search begins where the previous line was found, so a line that appears only earlier in
    // the log counts as missing. This checks the order as well as the presence.
    std::size_t at = 0;
    for (const char* line : order) {
        const std::size_t found = firstLog.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << firstLog;
        at = found;
    }
    // No recording and no daemon session in this run: their steps are absent.
    EXPECT_FALSE(contains(firstLog, "stopRecording"));
    EXPECT_FALSE(contains(firstLog, "daemon.stop"));

    const Exit second = wait(start({"--probe", "none"},
                                   [&] {
                                       auto e = env();
                                       // Set but empty: the variable's presence alone switches
                                       // hardening off.
                                       e["TARVEL_NO_HARDENING"] = "";
                                       return e;
                                   }(),
                                   "second.err"));
    ASSERT_EQ(second.code, 0);
    // The whole text must match, so the rotation keeps the previous run's log intact, down to its
    // last shutdown line.
    EXPECT_EQ(readFile(dataDir_ + "/scanner.prev.log"), firstLog);
    EXPECT_TRUE(contains(log(), "[scanner] hardening: выключено через TARVEL_NO_HARDENING")) << log();
    struct stat st {};
    ASSERT_EQ(::stat((dataDir_ + "/scanner.log").c_str(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log set-up or an appended line never writes through a link planted where the log or the previous
// log lives: the file the link names keeps its content (or stays absent), and the log is a file of
// its own.
TEST_F(ShellProcess, ALinkAtTheLogsPlaceIsNeverFollowed) {
    struct Case {
        const char* name;
        const char* linkName;  // in the data folder
        bool victimExists;     // else the link dangles: nothing may be created at its target
        bool appendOnly;       // a refused start appends one line; else a full start rotates and opens
    };
    const Case cases[] = {
        {"log link, start", "scanner.log", true, false},
        {"dangling log link, start", "scanner.log", false, false},
        {"previous log link, start", "scanner.prev.log", true, false},
        {"dangling previous log link, start", "scanner.prev.log", false, false},
        {"log link, appended line", "scanner.log", true, true},
        {"dangling log link, appended line", "scanner.log", false, true},
    };
    const std::string victimText = "the victim's own text\n";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case, so a file wrongly created at one case's target cannot
        // influence the next.
        const std::string victim = root_ + "/victim" + std::to_string(run++) + ".txt";
        if (c.victimExists) std::ofstream(victim) << victimText;
        // Folders left by the previous case are fine; any other error stops the test.
        ASSERT_TRUE(::mkdir(config_.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_TRUE(::mkdir(dataDir_.c_str(), 0700) == 0 || errno == EEXIST);
        // unlink removes a link itself and not its target. With both names cleared, the planted
        // link is the only thing in the log's way.
        for (const char* name : {"scanner.log", "scanner.prev.log"}) ::unlink((dataDir_ + "/" + name).c_str());
        const std::string link = dataDir_ + "/" + c.linkName;
        ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

        // The short UIN is refused during option parsing, before the log is set up, so that run
        // does nothing but append one line and end with 12. The other run goes through rotation,
        // open and a normal shutdown.
        const Exit out = c.appendOnly ? wait(start({"--expect-uin", "12345"}, env(), "link.err"))
                                      : wait(start({"--probe", "none"}, env(), "link.err"));
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.code, c.appendOnly ? 12 : 0) << err("link.err");
        if (c.victimExists) {
            struct stat st {};
            // lstat looks at the path itself, so a victim that had been replaced by a link would
            // be noticed too.
            ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(victim), victimText);
        } else {
            EXPECT_FALSE(exists(victim));
        }
        if (!c.appendOnly) {
            // The run logged into a fresh file of its own.
            struct stat st {};
            ASSERT_EQ(::lstat((dataDir_ + "/scanner.log").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(contains(log(), "[scanner] starting...")) << log();
            EXPECT_TRUE(contains(log(), "[shutdown] main cleanup complete"));
        }
    }
}

// The log's own open refuses a link, not only the rotation before it: a folder with a file in it at
// the previous log's place can be neither removed nor replaced, so the link planted at the log's place
// stays there. The set-up then says the log is unavailable, the streams stay where they were, and the
// file the link names keeps its content (or stays absent). Run in a child, since a set-up that
// succeeded would take over this process's output.
TEST_F(ShellProcess, TheLogOpenRefusesALinkTheRotationCouldNotMove) {
    // Both kinds of target are tried, because an open that followed the link would change the file
    // in one case and create it in the other.
    struct Case {
        const char* name;
        bool victimExists;  // else the link dangles: nothing may be created at its target
    };
    const Case cases[] = {{"link to a file", true}, {"dangling link", false}};
    const std::string victimText = "the victim's own text\n";
    const std::string logPath = dataDir_ + "/scanner.log";
    const std::string prevPath = dataDir_ + "/scanner.prev.log";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(run++);
        const std::string victim = root_ + "/victim" + tag + ".txt";
        const std::string errPath = root_ + "/open" + tag + ".err";
        if (c.victimExists) std::ofstream(victim) << victimText;
        ASSERT_TRUE(::mkdir(config_.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_TRUE(::mkdir(dataDir_.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_TRUE(::mkdir(prevPath.c_str(), 0700) == 0 || errno == EEXIST);
        // A folder that is not empty can be neither removed by rmdir nor replaced by a rename,
        // which is what keeps the rotation from moving the log's link aside.
        std::ofstream(prevPath + "/kept") << "keeps the folder from being removed\n";
        ::unlink(logPath.c_str());
        ASSERT_EQ(::symlink(victim.c_str(), logPath.c_str()), 0);

        // What the set-up said, written by the child to a file of its own.
        const std::string reportName = "open" + tag + ".report";
        const std::string reportPath = root_ + "/" + reportName;
        std::fflush(nullptr);  // nothing of this process's buffered output is written twice
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child's streams go to a file first. If the set-up leaves them alone, the
            // start-up lines end up there and the parent can read them.
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child leaves through _exit throughout, so it runs neither the rest of the test
            // nor the fixture's clean-up. Code 100 means its streams could not be set, 101 that
            // the report could not be written.
            if (err < 0 || ::dup2(err, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(100);
            ::unsetenv("APPDATA");
            ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
            const tarvel::shell::LogSetup setup = tarvel::shell::setupLogFile();
            tarvel::shell::writeStartupLines("test");
            std::ofstream report(reportPath, std::ios::binary);
            report << (setup.redirected ? "1" : "0") << "\n" << setup.logPath << "\n" << setup.error;
            // Closing flushes the text, which _exit would not do, and lets the stream's state tell
            // whether the write worked.
            report.close();
            ::_exit(report ? 0 : 101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << err("open" + tag + ".err");

        const std::string text = err(reportName);
        // The report is flag, path and error text, split at the first two newlines. For
        // "0\n/a/b\nwhy" they are at 1 and 6, so the path is the 4 characters from 2 and the rest
        // from 7 is the error.
        const std::size_t first = text.find('\n');
        const std::size_t second = text.find('\n', first + 1);
        ASSERT_NE(second, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, first), "0");  // not redirected
        EXPECT_EQ(text.substr(first + 1, second - first - 1), logPath);
        EXPECT_FALSE(text.substr(second + 1).empty());  // and why not

        // The rotation could not move the link away, so it was the log's own open that refused it.
        struct stat st {};
        // The link must still be there: had the rotation moved it, this test would not have
        // reached the log's own open.
        ASSERT_EQ(::lstat(logPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(::lstat(prevPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        if (c.victimExists) {
            ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(victim), victimText);
        } else {
            EXPECT_FALSE(exists(victim));
        }
        // The start-up lines went to the streams the process already had.
        const std::string said = err("open" + tag + ".err");
        EXPECT_TRUE(contains(said, "[scanner] log file unavailable: " + logPath + ": ")) << said;
        EXPECT_TRUE(contains(said, "[scanner] starting...")) << said;
    }
}

// A termination signal asks for the orderly end: the program sees the request, takes itself apart in
// order and ends with 0.
TEST_F(ShellProcess, ATerminationSignalEndsInOrderWithCodeZero) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
        SCOPED_TRACE(name);
        // One ready file per signal: a file left from the previous round would let waitFor return
        // before the new probe has its handlers in place.
        const std::string ready = root_ + "/ready-" + name;
        const pid_t pid = start({"--probe", "until-signal", "--probe-ready", ready}, env(), "term.err");
        waitFor(ready);
        ASSERT_EQ(::kill(pid, sig), 0);
        const Exit out = wait(pid);
        EXPECT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_EQ(out.code, 0);
        const std::string text = log();
        // The first line comes from the probe after it saw the request, the others from the
        // teardown, so finding them in this order shows that the signal led into the normal
        // shutdown and did not cut it short.
        const std::string order[] = {"[probe] ended by " + name + "\n", "[shutdown] main loop exited\n",
                                     "[shutdown] teardown done: ", "[shutdown] main cleanup complete\n"};
        std::size_t at = 0;
        for (const std::string& line : order) {
            const std::size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << text;
            at = found;
        }
    }
}

// A second signal while the orderly end runs (here wedged in a step) ends the process at once, by
// that signal, long before the step's deadline.
TEST_F(ShellProcess, ASecondSignalDuringTheShutdownEndsAtOnce) {
    const std::string ready = root_ + "/ready";
    // Two minutes is far beyond the 20 seconds wait() allows, so the end seen below cannot come
    // from the deadline.
    const pid_t pid = start({"--probe", "until-signal-hang-step", "--probe-ready", ready, "--probe-deadline-ms", "120000"},
                            env(), "second.err");
    waitFor(ready);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The second signal may go out only once the teardown has entered the hanging step; sent
    // earlier, it could arrive before the shutdown has begun.
    while (!contains(log(), "app.shutdown...") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(contains(log(), "app.shutdown...")) << log();
    // A different signal from the first, so the exit status shows which of the two ended the
    // process.
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const Exit out = wait(pid);
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.signal, SIGINT);
    const std::string text = log();
    EXPECT_TRUE(contains(text, "[shutdown] second SIGINT — ending at once\n")) << text;
    EXPECT_FALSE(contains(text, "main cleanup complete"));
    // The locks went with the process.
    EXPECT_EQ(wait(start({"--probe", "none"}, env(), "next.err")).code, 0);
}

// Started with hang-ups ignored (nohup), the program keeps ignoring them; other requests still count.
TEST_F(ShellProcess, AnIgnoredHangUpStaysIgnored) {
    const std::string ready = root_ + "/ready";
    // The probe ignores SIGHUP by its own switch, because start() resets that signal to its
    // default and an inherited setting would be lost.
    const pid_t pid = start({"--probe", "until-signal", "--probe-ready", ready, "--probe-ignore-hup"}, env(), "hup.err");
    waitFor(ready);
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    // Long enough for many of the probe's 10 ms polls, so a hang-up that had been noticed would
    // show in the log by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    // With WNOHANG a return of 0 means the child exists and has not changed state, so it is still
    // running and still has to be reaped by wait().
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the hang-up ended the program";
    EXPECT_FALSE(contains(log(), "[probe] ended by"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const Exit out = wait(pid);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(contains(log(), "[probe] ended by SIGTERM\n")) << log();
}

TEST_F(ShellProcess, InvalidTestOptionsExit12BeforeAnyGuard) {
    const pid_t holder = startHolder("first");
    // Even with an instance running, bad options are refused first, with the line in the log.
    const Exit out = wait(start({"--expect-uin", "12345"}, env(), "bad.err"));
    EXPECT_EQ(out.code, 12);
    const std::string expected = "[scanner] неверные e2e-аргументы: --expect-uin должен быть ровно 16 цифр, получено: 12345\n";
    EXPECT_TRUE(contains(err("bad.err"), expected)) << err("bad.err");
    EXPECT_TRUE(contains(log(), expected)) << log();
    // The holder has the session lock, so this line would appear if the guards had been asked
    // before the options were checked.
    EXPECT_FALSE(contains(log(), "second instance refused"));
    release();
    EXPECT_EQ(wait(holder).code, 0);
}

// A refused test run says which guard refused it: the one in this session, or another session's
// scanner holding the machine lock.
TEST_F(ShellProcess, RefusedTestRunNeverReadsAsADecode) {
    const pid_t holder = startHolder("first");
    const std::string otherRuntime = root_ + "/rt2";
    ASSERT_EQ(::mkdir(otherRuntime.c_str(), 0700), 0);
    // The holder's own runtime folder meets the session lock first. The other folder gets past
    // that one and is stopped by the machine lock, whose path the reason must name.
    const struct {
        const char* name;
        std::string runtime;
        std::string reason;
    } cases[] = {
        {"session", runtime_, "запуск отклонён: Сканер уже запущен в этом сеансе"},
        {"machine", otherRuntime,
         "запуск отклонён: Сканер уже запущен на этом компьютере (занята блокировка " + machineLock_ + ")"},
    };
    for (const auto& c : cases) {
        const std::string resultPath = root_ + "/refused-" + c.name + ".txt";
        const std::string errName = std::string(c.name) + ".err";
        const Exit out =
            wait(start({"--expect-uin", "1234567890123456", "--e2e-result", resultPath}, env(c.runtime), errName));
        // An ordinary refused start may end with 0, which is also the code of a successful decode,
        // so a test run needs 12 to be told apart.
        EXPECT_EQ(out.code, 12) << c.name;
        const std::string file = readFile(resultPath);
        // rfind with position 0 can match only at the very start, so this tests that the file
        // begins with the text.
        EXPECT_EQ(file.rfind("result=not_started\ncode=12\n", 0), 0u) << file;
        EXPECT_TRUE(contains(file, "\nreason=" + c.reason + "\n")) << file;
        EXPECT_TRUE(contains(err(errName), "message box skipped (e2e mode)")) << err(errName);
    }
    release();
    EXPECT_EQ(wait(holder).code, 0);
}

TEST_F(ShellProcess, TestModeWritesItsResultFileAndExitsWithTheOutcome) {
    struct Case {
        const char* decodeAt;
        const char* uin;
        int code;
        const char* result;
        const char* frames;
        const char* elapsed;
        const char* reason;
    };
    const char* expect = "1234567890123456";
    // The times follow from the probe's 100 ms per frame: a decode at frame 4 gives 400, one at
    // frame 2 gives 200. With no decode, the budget of 7 frames runs out at 700.
    const Case cases[] = {
        {"4", "1234567890123456", 0, "decoded", "4", "400", "распознан ожидаемый UIN"},
        {"2", "6543210987654321", 10, "foreign", "2", "200", "распознан чужой UIN: 6543210987654321"},
        {"-1", "", 11, "no_decode", "7", "700", "исчерпан бюджет кадров"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const std::string resultPath = root_ + "/result-" + c.result + ".txt";
        const Exit out = wait(start({"--expect-uin", expect, "--max-frames", "7", "--e2e-result", resultPath, "--probe",
                                     "e2e", "--probe-decode-at", c.decodeAt, "--probe-decode-uin", c.uin},
                                    env(), "e2e.err"));
        EXPECT_EQ(out.code, c.code);
        std::ostringstream want;
        // Stops after "pid=" because the number differs from run to run; the lines that follow it
        // are checked separately below.
        want << "result=" << c.result << "\ncode=" << c.code << "\nuin=" << c.uin << "\nexpect=" << expect
             << "\nframes=" << c.frames << "\nelapsed_ms=" << c.elapsed << "\npid=";
        const std::string file = readFile(resultPath);
        EXPECT_EQ(file.rfind(want.str(), 0), 0u) << file;
        EXPECT_TRUE(contains(file, "\nversion=1.3.4\nreason=" + std::string(c.reason) + "\n")) << file;
        // Lines must end in a bare newline, with no carriage return anywhere in the file.
        EXPECT_FALSE(contains(file, "\r"));
    }
}

}  // namespace
