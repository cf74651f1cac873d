#pragma once
// Vocabulary of the local request/response protocol between the daemon and its clients:
// commands, statuses, daemon states with their wire names, and the two message records.

#include <cstdint>
#include <optional>
#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace ipc {

// The only protocol version this build speaks.
constexpr std::int32_t kProtocolVersion = 1;

enum class Command : std::int32_t {
    scan = 0,
    ping = 1,
    cancel = 2,
    shutdown_for_update = 3,
    foreground = 4,
};

enum class Status : std::int32_t {
    ok = 0,
    cancelled = 1,
    timeout = 2,
    busy = 3,
    giis_partial = 4,
    camera_error = 7,
    updating = 8,
    error = 9,
};

enum class DaemonState : std::int32_t {
    starting = 0,
    warming = 2,
    ready = 3,
    scanning = 4,
    busy = 5,
    updating = 7,
    camera_error = 8,
};

struct Request {
    std::int32_t v = kProtocolVersion;
    Command cmd = Command::ping;
    std::int32_t timeout_ms = 30000;  // scan only; a decoded request always holds a positive value
    bool auto_confirm = false;        // scan only
    bool giis = true;                 // scan only: look the code up in the register
    std::string req_id;
    std::optional<std::string> file;  // scan only: read this video file instead of the camera
};

struct Response {
    std::int32_t v = kProtocolVersion;
    std::string req_id;
    Status status = Status::error;
    DaemonState daemon_state = DaemonState::starting;
    std::string uin;
    bool giis_ok = false;   // a card was collected and its own ok is true
    bool has_giis = false;  // giis and giis_ok are meaningful
    giis::LookupResult giis;
    std::string error;
    bool has_ping_info = false;  // the four fields below are meaningful
    std::int32_t min_v = kProtocolVersion;
    std::int32_t max_v = kProtocolVersion;
    std::uint32_t session_id = 0;
    std::uint64_t pid = 0;
};

// Wire names. Values outside the tables give "ping", "error" and "starting" respectively.
const char* commandName(Command c) noexcept;
const char* statusName(Status s) noexcept;
const char* daemonStateName(DaemonState s) noexcept;

// Exact, case-sensitive matches of whole wire names; empty for anything else.
std::optional<Command> parseCommand(const std::string& text);
std::optional<Status> parseStatus(const std::string& text);
std::optional<DaemonState> parseDaemonState(const std::string& text);

// The console client's process exit code for a reply status; 1 for error and unknown values.
int exitCodeForStatus(Status s) noexcept;

}  // namespace ipc
}  // namespace tarvel
