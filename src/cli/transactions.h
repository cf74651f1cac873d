#pragma once
// The console client's conversation with a connected daemon: one request/response exchange, the
// readiness probe and the waiting loops of "scan" and "ping --require-ready" under one deadline.

#include <functional>
#include <string>

#include "cli/options.h"
#include "ipc/protocol.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace cli {

// One exchange: true when a well-formed reply was decoded into the response.
using Transactor = std::function<bool(const ipc::Request&, ipc::Response&, int waitMs)>;

struct CommandResult {
    bool ok = false;         // response holds a reply (or one made up from a reported state)
    ipc::Response response;
    int exitCode = 0;        // used when ok is false: 1 failed exchange, 4 not ready in time
    std::string message;     // why, when ok is false
};

// State classes of the waiting loops.
enum : int { kStateReady = 0, kStateWait = 1, kStateTerminal = 2 };

// Sends, receives (waitMs, at least 1) and decodes. On failure writes "send failed: ",
// "recv failed: " or "bad response: " with the reason to standard error, sets exitCode to 1.
bool transact(platform::IIpcClient& client, const ipc::Request& request, ipc::Response& response, int waitMs,
              int& exitCode);

// A transactor over the client, which must outlive it.
Transactor makeTransactor(platform::IIpcClient& client);

// ok false, exit code 4, "daemon did not become ready (last state: <name>)".
CommandResult makeNotReadyResponse(int state);

int classifyState(int state);
// The status reported for a terminal state: busy, updating, camera_error, else error.
ipc::Status statusForState(int state);

// One readiness probe. True: the daemon answered "ok" and lastState holds its state. False: the
// command ends with result.
bool waitForReady(const Transactor& transactor, const WaitOptions& options, int& lastState, CommandResult& result);

CommandResult runScan(const ipc::Request& scanRequest, const Transactor& transactor, const WaitOptions& options);
CommandResult runPing(const Transactor& transactor, const WaitOptions& options);

}  // namespace cli
}  // namespace tarvel
