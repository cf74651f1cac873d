#pragma once
// One scan request as the controller, the pipe's reader threads and the GUI thread share it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "giis/lookup_result.h"
#include "ipc/protocol.h"

namespace tarvel {
namespace gui {

struct ScanContext {
    std::uint64_t id = 0;  // scan number, from 1; never on the wire
    std::string req_id;
    std::chrono::steady_clock::time_point deadline{};
    bool auto_confirm = false;
    bool giis = true;
    std::optional<std::string> file;
    std::uint64_t connection_id = 0;  // 0: started inside the program, nobody to answer

    // Guards everything below. Writers check `done` first and write nothing once it is set, so the
    // first ending of a scan wins and a late UIN or card never changes an answered scan.
    std::mutex mutex;
    std::string uin;
    bool operator_acted = false;
    giis::LookupResult card;
    bool lookup_complete = false;
    std::string error;  // why a scan ended with `error`; sent only with that status
    ipc::Status status = ipc::Status::error;
    bool done = false;
};

// A value copy of an ended context, taken under its mutex, from which the reply is built unlocked.
struct ScanOutcome {
    std::uint64_t id = 0;
    std::string req_id;
    std::uint64_t connection_id = 0;
    std::string uin;
    bool operator_acted = false;
    giis::LookupResult card;
    bool lookup_complete = false;
    std::string error;
    ipc::Status status = ipc::Status::error;
    bool done = false;
};

// Copies the context under its mutex.
ScanOutcome snapshotOf(ScanContext& context);

struct ActiveScanSlot {
    std::mutex mutex;
    std::shared_ptr<ScanContext> scan;  // empty when no scan is in flight
};

}  // namespace gui
}  // namespace tarvel
