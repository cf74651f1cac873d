/*
 * Runs one console command from its arguments to an exit code. run() parses the options and hands
 * them to one command function, which prints its result to standard output and its failures to
 * standard error. Scan and ping first get a connected client from ensureDaemon, under a deadline
 * fixed before that call, so time spent reaching the daemon is taken from the time left for
 * waiting. Shutdown talks only to a daemon that already answers, and the daemon command runs the
 * executable itself and waits for its end.
 */
#include "cli/run.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/daemon_finder.h"
#include "cli/dbf.h"
#include "core/file_write.h"
#include "cli/transactions.h"
#include "ipc/card_json.h"
#include "ipc/scan_file_check.h"
#include "platform/ipc_transport.h"
#include "platform/process_spawn.h"
#include "platform/random.h"

namespace tarvel {
namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMsPerSec = 1000;
constexpr int kShutdownConnectMs = 500;
constexpr int kJsonIndent = 2;
// Mode 0644: the owner may write the result file, group and others may read it.
constexpr auto kResultFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// Leaves now and sleep at their defaults, so the loops use the real steady clock and really pause
// the thread.
WaitOptions waitOptionsFor(Clock::time_point deadline) {
    WaitOptions w;
    w.deadline = deadline;
    w.pollInterval = std::chrono::milliseconds(100);
    return w;
}

// A request id nobody else can guess, so that only this client can cancel its own scan.
std::string randomRequestId() {
    unsigned char bytes[8] = {};
    platform::osRandomBytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        // High half first, so byte 0x3f gives "3f" and the eight bytes give 16 digits.
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0F]);
    }
    return id;
}

// The daemon runs in another folder and takes absolute paths only: send what the user meant.
std::string absolutePath(const std::string& path) {
    // A relative path is resolved against this client's current folder: "a.png" in /home/u becomes
    // "/home/u/a.png". If the current folder cannot be determined, the path goes on as typed.
    if (path.empty() || path[0] == '/') return path;
    std::error_code ec;
    const auto full = std::filesystem::absolute(std::filesystem::path(path), ec);
    return ec ? path : full.string();
}

// The "giis" member appears only when the reply carries a lookup, while the other three are there
// in every result. The strict handler makes dump throw on text that is not valid UTF-8 instead of
// altering it.
std::string resultJson(const ipc::Response& reply) {
    nlohmann::json obj;
    if (reply.has_giis) obj["giis"] = ipc::lookupResultToJson(reply.giis);
    obj["giis_ok"] = reply.giis_ok;
    obj["status"] = ipc::statusName(reply.status);
    obj["uin"] = reply.uin;
    return obj.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::strict);
}

// Standard output receives nothing but the result, so a script can read it directly; failures go
// to standard error and show in the exit code.
int commandScan(const Options& options) {
    int exitCode = 0;
    // A file the daemon would refuse is refused here, before a daemon is started for nothing.
    if (!options.file.empty()) {
        std::string reason;
        if (!ipc::checkScanFile(absolutePath(options.file), reason)) {
            std::fprintf(stderr, "scan: %s (%s)\n", ipc::statusName(ipc::Status::error), reason.c_str());
            return 1;
        }
    }
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSec);
    auto client = ensureDaemon(deadline, options, exitCode);
    if (!client) return exitCode;

    const WaitOptions wait = waitOptionsFor(deadline);
    // The transactor keeps a reference to the client, which is declared earlier and so is still
    // alive whenever it is called.
    const Transactor transactor = makeTransactor(*client);
    const CommandResult result = runScan(buildScanRequest(options), transactor, wait);
    // Not ok means there is no reply to print, only a reason and an exit code; a refusal by the
    // daemon comes back as ok and is handled through its status below.
    if (!result.ok) {
        if (!result.message.empty()) std::fprintf(stderr, "scan: %s\n", result.message.c_str());
        return result.exitCode;
    }
    const ipc::Response& reply = result.response;
    const int code = ipc::exitCodeForStatus(reply.status);
    // giis_partial still carries a result worth writing; its exit code is taken from the status
    // all the same, so a caller can tell it from a full success.
    if (reply.status != ipc::Status::ok && reply.status != ipc::Status::giis_partial) {
        if (!reply.error.empty()) {
            std::fprintf(stderr, "scan: %s (%s)\n", ipc::statusName(reply.status), reply.error.c_str());
        } else {
            std::fprintf(stderr, "scan: %s\n", ipc::statusName(reply.status));
        }
        return code;
    }
    if (options.format == "dbf") {
        // Without a lookup the file is still written, from an empty result and the reply's uin.
        const giis::LookupResult card = reply.has_giis ? reply.giis : giis::LookupResult();
        if (!writeDbfFile(card, reply.uin, options.out)) {
            std::fprintf(stderr, "cannot write dbf: %s\n", options.out.c_str());
            return 1;
        }
        return code;
    }
    const std::string text = resultJson(reply);
    if (options.out.empty()) {
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
        return code;
    }
    // The file gets the JSON text exactly, without the line end added on standard output.
    if (!writeFileReplacing(options.out, text, kResultFileMode).ok()) {
        std::fprintf(stderr, "cannot write out: %s\n", options.out.c_str());
        return 1;
    }
    return code;
}

// With requireReady the command polls until the daemon is ready, reports a state that waiting will
// not change, or the deadline passes. Without it, one exchange is enough and whatever state the
// daemon names is printed.
int commandPing(const Options& options) {
    int exitCode = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSec);
    auto client = ensureDaemon(deadline, options, exitCode);
    if (!client) return exitCode;

    if (options.requireReady) {
        const WaitOptions wait = waitOptionsFor(deadline);
        const CommandResult result = runPing(makeTransactor(*client), wait);
        if (!result.ok) {
            if (!result.message.empty()) std::fprintf(stderr, "ping: %s\n", result.message.c_str());
            return result.exitCode;
        }
        std::fprintf(stdout, "%s\n", ipc::daemonStateName(result.response.daemon_state));
        std::fflush(stdout);
        return ipc::exitCodeForStatus(result.response.status);
    }
    ipc::Request ping;
    ping.cmd = ipc::Command::ping;
    ipc::Response reply;
    if (!transact(*client, ping, reply, options.timeoutSec * kMsPerSec, exitCode)) return exitCode;
    std::fprintf(stdout, "%s\n", ipc::daemonStateName(reply.daemon_state));
    std::fflush(stdout);
    return ipc::exitCodeForStatus(reply.status);
}

// Connects directly instead of through ensureDaemon, which could start a daemon only to stop it.
// No daemon within half a second counts as success, since nothing has to be shut down.
int commandShutdownForUpdate(const Options& options) {
    int exitCode = 0;
    auto client = platform::makeIpcClient();
    if (!client->connect(kShutdownConnectMs)) {
        std::fputs("daemon not running\n", stderr);
        return 0;
    }
    ipc::Request request;
    request.cmd = ipc::Command::shutdown_for_update;
    ipc::Response reply;
    if (!transact(*client, request, reply, options.timeoutSec * kMsPerSec, exitCode)) return exitCode;
    return ipc::exitCodeForStatus(reply.status);
}

// Stays until the daemon ends and passes its exit code on. Code 4 means it was not found or not
// started.
int commandDaemon() {
    const std::string exe = findDaemonExe();
    if (exe.empty()) {
        std::fputs("cannot find daemon exe (set TARVEL_DAEMON_EXE)\n", stderr);
        return 4;
    }
    // The checks go in this order because each later field has meaning only once the earlier one
    // holds: started, then exited, then code.
    const platform::ProcessOutcome outcome = platform::runAndWait(exe, {"--daemon"});
    if (!outcome.started) {
        std::fputs("cannot start daemon\n", stderr);
        return 4;
    }
    // A program killed by a signal did not succeed, whatever it would have returned.
    if (!outcome.exited) {
        std::fprintf(stderr, "daemon ended by signal %d\n", outcome.signal);
        return 1;
    }
    return outcome.code;
}

}  // namespace

ipc::Request buildScanRequest(const Options& options) {
    ipc::Request r;
    r.v = ipc::kProtocolVersion;
    r.cmd = ipc::Command::scan;
    // 30 seconds become 30000 here, but runScan replaces the value with the time really left
    // before each send.
    r.timeout_ms = options.timeoutSec * kMsPerSec;
    r.auto_confirm = options.autoConfirm;
    r.giis = options.giis;
    r.req_id = randomRequestId();
    if (!options.file.empty()) r.file = absolutePath(options.file);
    return r;
}

int run(int argc, const char* const* argv) {
    Options options;
    std::string message;
    if (!parseArgs(argc, argv, options, message)) {
        // A bare call with no arguments gets the usage text alone, without an error line above it.
        if (message != "no command") std::fprintf(stderr, "%s\n", message.c_str());
        printUsage();
        return 1;
    }
    if (options.help) {
        printUsage();
        return 0;
    }
    if (options.command == "scan") return commandScan(options);
    if (options.command == "ping") return commandPing(options);
    if (options.command == "shutdown-for-update") return commandShutdownForUpdate(options);
    if (options.command == "daemon") return commandDaemon();
    std::fprintf(stderr, "unknown command: %s\n", options.command.c_str());
    printUsage();
    return 1;
}

}  // namespace cli
}  // namespace tarvel
