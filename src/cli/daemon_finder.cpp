#include "cli/daemon_finder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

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

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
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
    if (exe.empty() || !platform::spawnDetached(exe, {kDaemonArgument}, &spawnError)) {
        std::fputs("cannot find/start daemon exe\n", stderr);
        exitCode = 4;
        return nullptr;
    }
    while (std::chrono::steady_clock::now() < deadline) {
        client = platform::makeIpcClient();
        if (client->connect(kPollConnectMs)) return client;
        client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollPauseMs));
    }
    std::fprintf(stderr, "daemon did not come up within %d s\n", options.timeoutSec);
    exitCode = 4;
    return nullptr;
}

}  // namespace cli
}  // namespace tarvel
