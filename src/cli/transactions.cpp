/*
 * Carries requests to a connected daemon and decides how long to keep asking. transact does a
 * single exchange; makeTransactor wraps it as a function, so the loops depend on no particular
 * connection. runScan and runPing repeat a ping through waitForReady, pause while the daemon is
 * starting or warming, and stop at a final state or at the deadline. A scan is sent only after a
 * ping reported a usable state.
 */
#include "cli/transactions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/codec.h"

namespace tarvel {
namespace cli {
namespace {

using std::chrono::nanoseconds;

constexpr int kProbeWaitCapMs = 2000;
constexpr int kProbeTimeoutMs = 2000;
// The client listens this much longer than the time it grants the daemon, so a reply sent at the
// very end of a scan can still arrive.
constexpr int kScanReplyGraceMs = 5000;
constexpr long long kNsPerMs = 1000000;
constexpr const char* kNotReadyPrefix = "daemon not ready: ";

// Zero or negative once the deadline is reached.
long long nsLeft(const WaitOptions& options) {
    return std::chrono::duration_cast<nanoseconds>(options.deadline - options.now()).count();
}

bool deadlinePassed(const WaitOptions& options) { return options.now() >= options.deadline; }

void pause(const WaitOptions& options) {
    if (options.sleep) {
        options.sleep(options.pollInterval);
    } else if (options.pollInterval.count() > 0) {
        std::this_thread::sleep_for(options.pollInterval);
    }
}

CommandResult failure(int exitCode, std::string message) {
    CommandResult r;
    r.ok = false;
    r.exitCode = exitCode;
    r.message = std::move(message);
    return r;
}

// Builds a reply from a state learned by ping. It counts as ok, so the caller derives the exit
// code from the status as for a real reply.
CommandResult answer(ipc::Status status, int state) {
    CommandResult r;
    r.ok = true;
    r.response.status = status;
    r.response.daemon_state = static_cast<ipc::DaemonState>(state);
    return r;
}

}  // namespace

bool transact(platform::IIpcClient& client, const ipc::Request& request, ipc::Response& response, int waitMs,
              int& exitCode) {
    if (!client.send(ipc::encodeRequest(request))) {
        std::fprintf(stderr, "send failed: %s\n", client.lastError().c_str());
        exitCode = 1;
        return false;
    }
    std::string text;
    // waitForReady passes 0 when less than a millisecond is left; the receive is still given 1.
    if (!client.recv(text, waitMs > 0 ? waitMs : 1)) {
        std::fprintf(stderr, "recv failed: %s\n", client.lastError().c_str());
        exitCode = 1;
        return false;
    }
    ipc::DecodeResult decoded;
    try {
        decoded = ipc::decodeResponse(text, response);
    } catch (const nlohmann::json::exception& e) {
        // A wrongly typed field (a daemon of another build) is a bad response like any other.
        decoded.error = e.what();
    }
    if (!decoded.ok) {
        std::fprintf(stderr, "bad response: %s\n", decoded.error.c_str());
        exitCode = 1;
        return false;
    }
    return true;
}

Transactor makeTransactor(platform::IIpcClient& client) {
    return [&client](const ipc::Request& request, ipc::Response& response, int waitMs) {
        // The exit code is dropped because the loops choose their own: 1 for a failed exchange, 4
        // when time ran out.
        int discarded = 0;
        return transact(client, request, response, waitMs, discarded);
    };
}

CommandResult makeNotReadyResponse(int state) {
    return failure(4, std::string("daemon did not become ready (last state: ") +
                          ipc::daemonStateName(static_cast<ipc::DaemonState>(state)) + ")");
}

// A scanning daemon counts as ready, so a scan request is still sent to it. Values outside the
// four named states, unknown numbers included, are terminal, which keeps the loops from waiting on
// them.
int classifyState(int state) {
    switch (static_cast<ipc::DaemonState>(state)) {
        case ipc::DaemonState::ready:
        case ipc::DaemonState::scanning:
            return kStateReady;
        case ipc::DaemonState::starting:
        case ipc::DaemonState::warming:
            return kStateWait;
        default:
            return kStateTerminal;
    }
}

ipc::Status statusForState(int state) {
    switch (static_cast<ipc::DaemonState>(state)) {
        case ipc::DaemonState::busy:
            return ipc::Status::busy;
        case ipc::DaemonState::updating:
            return ipc::Status::updating;
        case ipc::DaemonState::camera_error:
            return ipc::Status::camera_error;
        default:
            return ipc::Status::error;
    }
}

bool waitForReady(const Transactor& transactor, const WaitOptions& options, int& lastState, CommandResult& result) {
    const long long left = nsLeft(options);
    // Whole milliseconds, rounded down and capped: 999,999 ns gives 0, 1,500,000 ns gives 1, and
    // five seconds give 2000.
    const int waitMs = left <= kNsPerMs - 1 ? 0 : static_cast<int>(std::min<long long>(left / kNsPerMs, kProbeWaitCapMs));

    ipc::Request ping;
    ping.cmd = ipc::Command::ping;
    ping.timeout_ms = kProbeTimeoutMs;
    ipc::Response reply;
    if (!transactor(ping, reply, waitMs)) {
        // A lost ping at or after the deadline is reported as not ready, with the last known
        // state; before it, the exchange itself has failed and no retry follows.
        result = deadlinePassed(options) ? makeNotReadyResponse(lastState) : failure(1, "ping failed");
        return false;
    }
    // A refusal is a real answer: it goes back whole, and the command ends with its status.
    if (reply.status != ipc::Status::ok) {
        result.ok = true;
        result.response = std::move(reply);
        return false;
    }
    lastState = static_cast<int>(reply.daemon_state);
    const int cls = classifyState(lastState);
    // A terminal state is let through even when late, because it tells the user more than a
    // timeout would.
    if ((cls == kStateReady || cls == kStateWait) && deadlinePassed(options)) {
        result = makeNotReadyResponse(lastState);
        return false;
    }
    return true;
}

CommandResult runScan(const ipc::Request& scanRequest, const Transactor& transactor, const WaitOptions& options) {
    // Until a ping is answered, a timeout message names "starting" as the last state.
    int lastState = static_cast<int>(ipc::DaemonState::starting);
    while (true) {
        if (deadlinePassed(options)) return makeNotReadyResponse(lastState);
        CommandResult probe;
        if (!waitForReady(transactor, options, lastState, probe)) return probe;
        const int cls = classifyState(lastState);
        if (cls == kStateWait) {
            pause(options);
            continue;
        }
        if (cls == kStateTerminal) return answer(statusForState(lastState), lastState);

        // Measured again, since the ping used up part of the time.
        const long long left = nsLeft(options);
        if (left <= kNsPerMs - 1) return makeNotReadyResponse(lastState);
        // The upper bound leaves room for the grace added below, so the sum cannot exceed the int
        // range.
        const int leftMs = static_cast<int>(std::min<long long>(left / kNsPerMs, INT32_MAX - kScanReplyGraceMs));
        // Each attempt starts from a fresh copy: the request id stays the same, only the timeout
        // shrinks.
        ipc::Request request = scanRequest;
        request.timeout_ms = leftMs;
        ipc::Response reply;
        if (!transactor(request, reply, leftMs + kScanReplyGraceMs)) return failure(1, "scan transaction failed");
        // The daemon can leave the ready state between ping and scan. Such a refusal, known by the
        // 18 characters of the prefix, leads to another round instead of ending the command.
        if (reply.status == ipc::Status::error && reply.error.compare(0, 18, kNotReadyPrefix) == 0) {
            lastState = static_cast<int>(reply.daemon_state);
            pause(options);
            continue;
        }
        CommandResult done;
        done.ok = true;
        done.response = std::move(reply);
        return done;
    }
}

CommandResult runPing(const Transactor& transactor, const WaitOptions& options) {
    int lastState = static_cast<int>(ipc::DaemonState::starting);
    while (true) {
        if (deadlinePassed(options)) return makeNotReadyResponse(lastState);
        CommandResult probe;
        if (!waitForReady(transactor, options, lastState, probe)) return probe;
        switch (classifyState(lastState)) {
            case kStateWait:
                pause(options);
                // Inside the switch this continues the outer while loop, so the deadline is
                // checked again before the next ping.
                continue;
            case kStateReady:
                return answer(ipc::Status::ok, lastState);
            default:
                return answer(statusForState(lastState), lastState);
        }
    }
}

}  // namespace cli
}  // namespace tarvel
