#pragma once
// The daemon's side of the local request/response protocol: the endpoint's server, the daemon state
// every reply carries, the decisions on each request (made on the requesting connection's reader
// thread) and the one active scan, handed to the GUI thread through a queue.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "daemon/scan_context.h"
#include "ipc/protocol.h"
#include "platform/ipc_server.h"

namespace tarvel {
namespace gui {

class DaemonController {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    // wake pulls the GUI thread out of its event wait; on_foreground serves a "foreground" request.
    // Both are called with no controller lock held. An empty clock is the steady clock.
    DaemonController(std::function<void()> wake, std::function<void()> on_foreground, ClockFn now = ClockFn());
    ~DaemonController();
    DaemonController(const DaemonController&) = delete;
    DaemonController& operator=(const DaemonController&) = delete;

    // Creates and starts the endpoint's server (replacing one already there). False with the reason.
    bool start(std::string* error);

    // Stored unless the state is already updating, which is final.
    void setState(ipc::DaemonState state);
    void enterUpdating();
    ipc::DaemonState currentState() const { return state.load(); }

    // GUI thread: the next admitted scan that has not ended yet, or empty.
    std::shared_ptr<ScanContext> takeQueuedScan();
    // A scan started inside the program (no requester); empty unless ready and idle.
    std::shared_ptr<ScanContext> admitLocalScan(const ipc::Request& request);
    // Ends the active scan without a reply. True when this call ended it.
    bool completeScan(const std::shared_ptr<ScanContext>& context, ipc::Status status);
    // Ends the active scan and answers its requester. True when this call ended it.
    bool finishScan(const std::shared_ptr<ScanContext>& context, ipc::Status status);
    // True when the active scan's deadline has passed now; it is then answered with `timeout`.
    bool checkExpired();
    bool hasActiveScan();
    // Ends the active scan with the status (answered) and empties the queue.
    void abortActiveScan(ipc::Status status);
    // Final: updating, `stopping` set, the active scan answered, the server stopped and gone. A scan
    // still running is answered with scanStatus first (updating unless the owner says otherwise).
    void stop(ipc::Status scanStatus = ipc::Status::updating);

    // Queues the reply for the connection; unknown ids (closed, or 0 for a local scan) get nothing.
    // Never blocks on the client.
    void sendResponse(std::uint64_t connectionId, const ipc::Response& response);
    ipc::Response makeScanResponse(const ScanOutcome& outcome) const;

    // Connections the controller still remembers (each is forgotten when it closes).
    std::size_t knownConnections();

    // Set once a shutdown-for-update has been answered or stop ran; the frame loop drains then.
    std::atomic<bool> stopping{false};

private:
    void onFrame(platform::IIpcServerConnection& connection, const std::string& text);
    void onDisconnect(std::uint64_t connectionId);
    void admitScan(platform::IIpcServerConnection& connection, const ipc::Request& request, ipc::Response& reply,
                   bool& replyNow);
    // Marks the context ended with the status, empties the slot, returns to ready unless updating.
    // The caller holds active.mutex and the context's mutex and has checked `done`.
    void endLocked(ScanContext& context, ipc::Status status);
    void answer(ScanContext& context);
    std::shared_ptr<ScanContext> newContext(const ipc::Request& request, std::uint64_t connectionId);
    void senderLoop();
    void stopSender();

    // Lock order: state_mutex, then active.mutex, then a context's mutex; state_mutex before
    // queue_mutex; queue_mutex before a context's mutex. connections_mutex and sender_mutex are taken
    // alone. No lock is held while a frame is written to a client.
    std::function<void()> wake;
    std::function<void()> on_foreground;
    ClockFn now;
    std::unique_ptr<platform::IIpcServer> server;
    ActiveScanSlot active;
    std::uint64_t next_scan_id = 0;
    std::atomic<ipc::DaemonState> state{ipc::DaemonState::starting};
    std::mutex state_mutex;

    // Shared handles: a reply written after the lock is released still has its connection object.
    std::mutex connections_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<platform::IIpcServerConnection>> connections;

    std::mutex queue_mutex;
    std::deque<std::shared_ptr<ScanContext>> queue;

    // Scan replies go out on their own thread, so a client that stops reading stalls neither the GUI
    // thread nor the reader thread of a canceller.
    std::mutex sender_mutex;
    std::condition_variable sender_wake;
    std::deque<std::pair<std::uint64_t, std::string>> outbox;
    bool sender_busy = false;
    bool sender_quit = false;
    std::thread sender;
};

}  // namespace gui
}  // namespace tarvel
