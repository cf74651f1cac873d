#include "cli/daemon_finder.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "core/data_folder.h"
#include "platform/process_spawn.h"

namespace tarvel {
namespace cli {
namespace {

constexpr const char* kDaemonExeVariable = "TARVEL_DAEMON_EXE";
// File names of the GUI program tried beside this program, in order.
constexpr const char* kDaemonFileNames[] = {"ledra"};
constexpr const char* kDaemonArgument = "--daemon";
constexpr int kFirstConnectMs = 300;
constexpr int kPollConnectMs = 500;
constexpr int kPollPauseMs = 300;
constexpr const char* kLogName = "scanner.log";
// "[HH:MM:SS.mmm] " in front of every log line.
constexpr std::size_t kStampLength = 15;
constexpr std::size_t kMaxReasonBytes = 300;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The last line the program wrote to its log since `since`, without the time stamp; empty when
// there is none (an older log speaks of an earlier run).
std::string lastLogLine(const std::string& logPath, std::time_t since) {
    struct stat st {};
    if (::stat(logPath.c_str(), &st) != 0 || st.st_mtime < since) return std::string();
    std::ifstream in(logPath, std::ios::binary);
    std::string line, last;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) last = line;
    }
    if (last.size() > kStampLength && last[0] == '[' && last[kStampLength - 2] == ']') last.erase(0, kStampLength);
    if (last.size() > kMaxReasonBytes) last = last.substr(0, kMaxReasonBytes) + "...";
    return last;
}

// One line: how the started program ended, its last word and where to read more.
std::string startFailure(const std::string& exe, int status, std::time_t startedAt) {
    std::string how = WIFEXITED(status) ? "exited with code " + std::to_string(WEXITSTATUS(status))
                                        : "was ended by signal " + std::to_string(WTERMSIG(status));
    const std::string folder = dataFolder();
    const std::string logPath = (folder.empty() ? std::string() : folder + "/") + kLogName;
    const std::string last = lastLogLine(logPath, startedAt);
    return "daemon " + exe + " " + how + " before it came up" + (last.empty() ? std::string() : ": " + last) +
           " (log: " + logPath + ")";
}

}  // namespace

std::string findDaemonExe() {
    const char* fromEnv = std::getenv(kDaemonExeVariable);
    if (fromEnv != nullptr && fromEnv[0] != '\0') return fromEnv;
    const std::string self = platform::currentExecutablePath();
    const auto slash = self.rfind('/');
    if (self.empty() || slash == std::string::npos) return std::string();
    const std::string folder = self.substr(0, slash + 1);
    for (const char* name : kDaemonFileNames) {
        const std::string candidate = folder + name;
        if (exists(candidate)) return candidate;
    }
    return std::string();
}

std::unique_ptr<platform::IIpcClient> ensureDaemon(std::chrono::steady_clock::time_point deadline,
                                                   const Options& options, int& exitCode) {
    auto client = platform::makeIpcClient();
    if (client->connect(kFirstConnectMs)) return client;
    client.reset();

    if (options.noAutostart) {
        std::fputs("daemon not running (--no-autostart)\n", stderr);
        exitCode = 4;
        return nullptr;
    }
    const std::string exe = findDaemonExe();
    std::string spawnError;
    pid_t started = -1;
    // Whole seconds: a log written in the second of the start counts.
    const std::time_t startedAt = std::time(nullptr);
    // In our session, not one of its own: a session of its own is a scheduling group of its own, and
    // on a busy two-core machine such a group went without a CPU for tens of seconds while the busy
    // programs of the caller's session ran, so the daemon missed the 2 s a ping is given.
    if (exe.empty() || !platform::spawnInOurSession(exe, {kDaemonArgument}, &started, &spawnError)) {
        std::fputs("cannot find/start daemon exe\n", stderr);
        exitCode = 4;
        return nullptr;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        client = platform::makeIpcClient();
        if (client->connect(kPollConnectMs)) return client;
        client.reset();
        // A program that failed at start (no display, say) will never answer: tell why now rather
        // than wait out the deadline. One that handed over to a running instance leaves with 0.
        if (started > 0) {
            int status = 0;
            if (::waitpid(started, &status, WNOHANG) == started) {
                started = -1;
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                    client = platform::makeIpcClient();
                    if (client->connect(kFirstConnectMs)) return client;
                    std::fprintf(stderr, "%s\n", startFailure(exe, status, startedAt).c_str());
                    exitCode = 4;
                    return nullptr;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    }
    std::fprintf(stderr, "daemon did not come up within %d s\n", options.timeoutSec);
    exitCode = 4;
    return nullptr;
}

}  // namespace cli
}  // namespace tarvel
