/*
 * Answers client requests and keeps the one scan slot that reader threads and the GUI thread
 * share. A frame is decoded and judged on its reader thread: refusals and simple commands are
 * answered there, while an accepted scan fills the slot and goes through the queue to the GUI
 * thread. Whichever of result, cancel, disconnect, timeout or stop comes first sets done under the
 * locks, and later ones find the scan ended and do nothing. Scan replies are built from a snapshot
 * and pass through the outbox to the sender thread. Stopping closes admission before the last scan
 * is ended, then flushes the outbox.
 */
#include "daemon/daemon_controller.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "daemon/daemon_log.h"
#include "giis/utf8.h"
#include "ipc/scan_file_check.h"
#include "ipc/codec.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace gui {
namespace {

using ipc::DaemonState;
using ipc::Status;

// How long stop waits for queued scan replies to reach their clients before it closes them.
constexpr auto kReplyFlushBudget = std::chrono::seconds(2);

// An error text may quote what was sent (an unknown command, the JSON parser's message with the
// token it stopped at, a refused path), and a request may be as long as a frame: quoted whole, the
// reply could not be sent at all. It goes out as valid UTF-8 (every byte that is not part of a
// well-formed sequence becomes '?'), cut after at most this many bytes at a character's end.
constexpr std::size_t kMaxErrorTextBytes = 240;
constexpr char kCutMark[] = "...";

// Walks the text one character at a time, so the cut cannot split a multi-byte sequence. With 239
// bytes written and a two-byte character next, 239 + 2 is over 240: the character is left out and
// the mark is added, 242 bytes in all. The mark is not counted in the limit.
std::string replyErrorText(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = giis::utf8CharacterLength(text.c_str() + i);
        const std::size_t taken = length == 0 ? 1 : length;
        if (out.size() + taken > kMaxErrorTextBytes) {
            out += kCutMark;
            break;
        }
        if (length == 0) out.push_back('?');
        else out.append(text, i, length);
        i += taken;
    }
    return out;
}

// The codec ignores a "file" that is not a string; a scan would then silently use the camera.
bool fileFieldWellTyped(const std::string& text) {
    // Text that does not parse, or is not an object, passes here because judging it is the
    // decoder's job. A missing field passes too, but a JSON null is not a string and is refused.
    nlohmann::json obj;
    if (!parseJson(text, obj) || !obj.is_object()) return true;
    const auto it = obj.find("file");
    return it == obj.end() || it->is_string();
}

// The reply's text; one that would not fit in a frame (it echoes a request id as long as the
// request could hold) becomes an error reply without the echoed texts, so the requester still
// hears back.
std::string encodeToFit(const ipc::Response& reply, std::uint64_t connectionId) {
    std::string text = ipc::encodeResponse(reply);
    if (text.size() <= platform::kIpcMaxFrame) return text;
    daemonLog("reply of %zu bytes is longer than a frame (conn %llu); an error without the request's texts is sent",
              text.size(), static_cast<unsigned long long>(connectionId));
    // Built from fixed text and the daemon state alone, so its length does not depend on the
    // request. The request id is among what is dropped, and the requester has to match the reply
    // by its connection.
    ipc::Response plain;
    plain.status = Status::error;
    plain.daemon_state = reply.daemon_state;
    plain.error = "reply too long for a frame";
    return ipc::encodeResponse(plain);
}

void logUnsent(std::uint64_t connectionId, std::size_t bytes) {
    daemonLog("reply of %zu bytes not sent (conn %llu): the connection is gone or the frame was refused", bytes,
              static_cast<unsigned long long>(connectionId));
}

// Writes on the calling reader thread, unlike sendResponse, which queues. If encoding throws, the
// second reply holds none of the request's texts, so whatever could not be encoded is not in it.
void replyOn(platform::IIpcServerConnection& connection, const ipc::Response& reply) {
    std::string text;
    try {
        text = encodeToFit(reply, connection.id());
    } catch (const std::exception&) {
        ipc::Response plain;
        plain.status = Status::error;
        plain.daemon_state = reply.daemon_state;
        plain.error = "malformed request";
        text = ipc::encodeResponse(plain);
    }
    if (!connection.send(text)) logUnsent(connection.id(), text.size());
}

}  // namespace

// Copies everything a reply needs in one go under the context's lock, so building and encoding the
// reply can run without it. The mutex is not recursive: a caller that already holds it would
// deadlock.
ScanOutcome snapshotOf(ScanContext& context) {
    std::lock_guard<std::mutex> lock(context.mutex);
    ScanOutcome o;
    o.id = context.id;
    o.req_id = context.req_id;
    o.connection_id = context.connection_id;
    o.uin = context.uin;
    o.operator_acted = context.operator_acted;
    o.card = context.card;
    o.lookup_complete = context.lookup_complete;
    o.error = context.error;
    o.status = context.status;
    o.done = context.done;
    return o;
}

DaemonController::DaemonController(std::function<void()> wakeFn, std::function<void()> onForeground, ClockFn clock)
    : wake(std::move(wakeFn)), on_foreground(std::move(onForeground)), now(std::move(clock)) {
    if (!now) now = [] { return Clock::now(); };
    // Started in the body, once all members exist, because the loop uses the mutexes, the outbox
    // and the connection map at once.
    sender = std::thread([this] { senderLoop(); });
}

// The order matters: stop needs a running sender to flush the last replies, and the sender thread
// must be joined before the members it uses are destroyed.
DaemonController::~DaemonController() {
    stop();
    stopSender();
}

bool DaemonController::start(std::string* error) {
    // The old server goes before the new one is made, so two servers of this controller never
    // exist side by side. The callbacks hold a bare this, which is why the destructor stops the
    // server first.
    server.reset();
    server = platform::makeIpcServer();
    platform::IpcServerCallbacks callbacks;
    callbacks.on_frame = [this](platform::IIpcServerConnection& connection, const std::string& text) {
        onFrame(connection, text);
    };
    callbacks.on_disconnect = [this](std::uint64_t id) { onDisconnect(id); };
    return server->start(std::move(callbacks), error);
}

void DaemonController::setState(DaemonState next) {
    std::lock_guard<std::mutex> stateLock(state_mutex);
    std::lock_guard<std::mutex> activeLock(active.mutex);
    // Every write to the state happens under active.mutex, so this test and the store act as one
    // step and no writer can replace updating.
    if (state.load() != DaemonState::updating) state.exchange(next);
}

void DaemonController::enterUpdating() { setState(DaemonState::updating); }

// Callers hold active.mutex, which is what protects the plain id counter; the first scan gets id
// 1. The deadline runs from admission, not from when the GUI thread picks the scan up: a
// timeout_ms of 30000 includes the time spent in the queue.
std::shared_ptr<ScanContext> DaemonController::newContext(const ipc::Request& request, std::uint64_t connectionId) {
    auto context = std::make_shared<ScanContext>();
    context->id = ++next_scan_id;
    context->req_id = request.req_id;
    context->auto_confirm = request.auto_confirm;
    context->giis = request.giis;
    context->file = request.file;
    context->connection_id = connectionId;
    context->deadline = now() + std::chrono::milliseconds(request.timeout_ms);
    return context;
}

void DaemonController::endLocked(ScanContext& context, Status status) {
    context.status = status;
    context.done = true;
    active.scan.reset();
    if (state.load() != DaemonState::updating) state.exchange(DaemonState::ready);
}

// Call it after the scan has been ended and with no lock on the context, since the snapshot takes
// that lock itself. A local scan has connection id 0, and its reply is dropped in sendResponse.
void DaemonController::answer(ScanContext& context) {
    const ScanOutcome outcome = snapshotOf(context);
    sendResponse(outcome.connection_id, makeScanResponse(outcome));
}

void DaemonController::onFrame(platform::IIpcServerConnection& connection, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        // The shared handle is stored before the request is decoded, so a scan admitted below can
        // later be answered by connection id from the sender thread. A repeated frame on the same
        // connection just stores the handle again.
        connections[connection.id()] = connection.share();
    }

    ipc::Request request;
    ipc::DecodeResult decoded;
    try {
        decoded = ipc::decodeRequest(text, request);
        if (decoded.ok && request.cmd == ipc::Command::scan && !fileFieldWellTyped(text)) {
            decoded = ipc::DecodeResult{false, "field 'file' is not a string"};
        }
    } catch (const std::exception& e) {
        // A wrongly typed field: the client gets the reason, and the connection stays usable.
        decoded = ipc::DecodeResult{false, std::string("malformed request: ") + e.what()};
    }

    ipc::Response reply;
    if (!decoded.ok) {
        // The request id is left out here: a request that failed to decode has no id that can be
        // relied on.
        reply.status = Status::error;
        reply.daemon_state = state.load();
        reply.error = replyErrorText(decoded.error);
        replyOn(connection, reply);
        return;
    }

    switch (request.cmd) {
    case ipc::Command::ping:
        reply.status = Status::ok;
        reply.req_id = request.req_id;
        reply.daemon_state = state.load();
        reply.has_ping_info = true;
        reply.min_v = ipc::kProtocolVersion;
        reply.max_v = ipc::kProtocolVersion;
        reply.session_id = platform::currentSessionId();
        reply.pid = platform::currentProcessId();
        replyOn(connection, reply);
        return;

    case ipc::Command::cancel: {
        std::shared_ptr<ScanContext> cancelled;
        {
            std::lock_guard<std::mutex> activeLock(active.mutex);
            if (active.scan && active.scan->req_id == request.req_id) {
                // The local copy keeps the context alive, because endLocked empties the slot. It
                // is declared before the lock guard, so the mutex is released before the last
                // reference can go.
                auto context = active.scan;
                std::lock_guard<std::mutex> contextLock(context->mutex);
                if (!context->done) {
                    endLocked(*context, Status::cancelled);
                    cancelled = context;
                }
            }
        }
        // Runs after both locks are released, as answer locks the context again. The scan's
        // requester gets cancelled through the outbox, while the canceller gets its own ok below,
        // also when no active scan had that id.
        if (cancelled) {
            daemonLog("scan cancelled req_id=%s", cancelled->req_id.c_str());
            answer(*cancelled);
            if (wake) wake();
        }
        reply.status = Status::ok;
        reply.req_id = request.req_id;
        reply.daemon_state = state.load();
        replyOn(connection, reply);
        return;
    }

    case ipc::Command::shutdown_for_update:
        // Admission is closed before the client hears of it, so no scan can be accepted after this
        // reply. The stopping flag follows the reply because the frame loop starts to drain once
        // it is set.
        enterUpdating();
        reply.status = Status::updating;
        reply.daemon_state = DaemonState::updating;
        reply.req_id = request.req_id;
        replyOn(connection, reply);
        stopping.exchange(true);
        if (wake) wake();
        return;

    case ipc::Command::foreground:
        if (on_foreground) on_foreground();
        reply.status = Status::ok;
        reply.req_id = request.req_id;
        reply.daemon_state = state.load();
        replyOn(connection, reply);
        if (wake) wake();
        return;

    case ipc::Command::scan: {
        // Stays true on every refusal. An admitted scan clears it, and the requester then hears
        // nothing until the scan ends and answer queues the result.
        bool replyNow = true;
        admitScan(connection, request, reply, replyNow);
        if (replyNow) {
            replyOn(connection, reply);
        } else if (wake) {
            wake();
        }
        return;
    }
    }
}

void DaemonController::admitScan(platform::IIpcServerConnection& connection, const ipc::Request& request,
                                 ipc::Response& reply, bool& replyNow) {
    reply.req_id = request.req_id;
    // The file is checked before anything is admitted: a path that cannot be played is answered at
    // once instead of holding the only scan slot until the time-out.
    if (request.file && !request.file->empty()) {
        std::string reason;
        if (!ipc::checkScanFile(*request.file, reason)) {
            reply.status = Status::error;
            reply.daemon_state = state.load();
            reply.error = replyErrorText(reason);
            daemonLog("scan refused req_id=%s: %s", request.req_id.c_str(), reply.error.c_str());
            return;
        }
    }

    // Held from the state check to the store of scanning below. Entering updating needs the same
    // mutex, so a shutdown cannot slip in between and have a scan admitted behind it.
    std::lock_guard<std::mutex> stateLock(state_mutex);
    const DaemonState current = state.load();
    switch (current) {
    case DaemonState::ready:
    // Scanning passes this check on purpose: whether the daemon is busy is decided by the slot
    // further down, under the lock that guards it.
    case DaemonState::scanning:
        break;
    case DaemonState::updating:
        reply.status = Status::updating;
        reply.daemon_state = DaemonState::updating;
        return;
    case DaemonState::camera_error:
        reply.status = Status::camera_error;
        reply.daemon_state = DaemonState::camera_error;
        return;
    default:
        reply.status = Status::error;
        reply.daemon_state = current;
        reply.error = std::string("daemon not ready: ") + ipc::daemonStateName(current);
        return;
    }

    const std::uint64_t connectionId = connection.id();
    std::shared_ptr<ScanContext> context;
    {
        std::lock_guard<std::mutex> activeLock(active.mutex);
        if (active.scan) {
            reply.status = Status::busy;
            reply.daemon_state = state.load();
            return;
        }
        context = newContext(request, connectionId);
        // The slot is filled before the queue, so a cancel or disconnect that arrives between the
        // two finds the scan and ends it. The context is then queued already done, and
        // takeQueuedScan drops it.
        active.scan = context;
        state.exchange(DaemonState::scanning);
    }
    {
        std::lock_guard<std::mutex> queueLock(queue_mutex);
        queue.push_back(std::move(context));
    }
    replyNow = false;
}

// A scan whose requester has gone is ended without a reply, and the GUI thread is woken so that it
// lets go of its side. The connection is forgotten last, after the active lock is released, since
// connections_mutex is taken alone.
void DaemonController::onDisconnect(std::uint64_t connectionId) {
    bool ended = false;
    {
        std::lock_guard<std::mutex> activeLock(active.mutex);
        if (active.scan && active.scan->connection_id == connectionId) {
            auto context = active.scan;
            std::lock_guard<std::mutex> contextLock(context->mutex);
            if (!context->done) {
                endLocked(*context, Status::cancelled);
                ended = true;
            }
        }
    }
    if (ended) {
        daemonLog("client gone, scan cancelled (conn %llu)", static_cast<unsigned long long>(connectionId));
        if (wake) wake();
    }
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.erase(connectionId);
}

std::shared_ptr<ScanContext> DaemonController::takeQueuedScan() {
    std::lock_guard<std::mutex> queueLock(queue_mutex);
    // Skips scans that ended while they waited. If A is cancelled before the GUI thread looks and
    // B is then admitted, the queue holds A and B: A is popped and dropped, and B is returned.
    while (!queue.empty()) {
        auto context = std::move(queue.front());
        queue.pop_front();
        bool done = false;
        {
            std::lock_guard<std::mutex> contextLock(context->mutex);
            done = context->done;
        }
        if (!done) return context;
    }
    return nullptr;
}

// The context goes straight to the caller and not through the queue, so it must be begun by that
// caller. Both locks are held across check and store, as in admitScan, and a second scan cannot
// get in between.
std::shared_ptr<ScanContext> DaemonController::admitLocalScan(const ipc::Request& request) {
    std::lock_guard<std::mutex> stateLock(state_mutex);
    std::lock_guard<std::mutex> activeLock(active.mutex);
    if (state.load() != DaemonState::ready || active.scan) return nullptr;
    auto context = newContext(request, 0);
    active.scan = context;
    state.exchange(DaemonState::scanning);
    return context;
}

bool DaemonController::completeScan(const std::shared_ptr<ScanContext>& context, Status status) {
    std::lock_guard<std::mutex> stateLock(state_mutex);
    std::lock_guard<std::mutex> activeLock(active.mutex);
    // Compares the pointer, not the id: a caller with an older context cannot end the scan that
    // has since taken the slot.
    if (!context || active.scan != context) return false;
    std::lock_guard<std::mutex> contextLock(context->mutex);
    if (context->done) return false;
    endLocked(*context, status);
    return true;
}

bool DaemonController::finishScan(const std::shared_ptr<ScanContext>& context, Status status) {
    if (!context) return false;
    {
        std::lock_guard<std::mutex> activeLock(active.mutex);
        if (active.scan != context) return false;
        std::lock_guard<std::mutex> contextLock(context->mutex);
        if (context->done) return false;
        endLocked(*context, status);
    }
    // The locks are gone by now, which answer needs. Since done was set above by this call, no
    // other path will queue a second reply for the same scan.
    answer(*context);
    return true;
}

bool DaemonController::checkExpired() {
    const auto at = now();
    std::shared_ptr<ScanContext> context;
    {
        std::lock_guard<std::mutex> activeLock(active.mutex);
        // The deadline itself counts as expired: with a deadline of 30.000 s, a check at 29.999 s
        // returns false and one at 30.000 s ends the scan.
        if (!active.scan || at < active.scan->deadline) return false;
        context = active.scan;
        std::lock_guard<std::mutex> contextLock(context->mutex);
        if (context->done) return false;
        endLocked(*context, Status::timeout);
    }
    answer(*context);
    return true;
}

bool DaemonController::hasActiveScan() {
    std::lock_guard<std::mutex> activeLock(active.mutex);
    return static_cast<bool>(active.scan);
}

void DaemonController::abortActiveScan(Status status) {
    std::shared_ptr<ScanContext> context;
    {
        std::lock_guard<std::mutex> activeLock(active.mutex);
        context = active.scan;
    }
    // The slot was read under a lock that is released by now, and finishScan checks it again. If
    // the scan ended by itself in between, the call changes nothing.
    if (context) finishScan(context, status);
    std::lock_guard<std::mutex> queueLock(queue_mutex);
    queue.clear();
}

void DaemonController::stop(Status scanStatus) {
    // The first pass gives a running scan the owner's status. Updating then shuts admission, and
    // the second pass catches a scan that was admitted between the two, which is answered with
    // updating.
    if (scanStatus != Status::updating) abortActiveScan(scanStatus);
    enterUpdating();
    stopping.exchange(true);
    abortActiveScan(Status::updating);
    // A second stop, such as the destructor's after an explicit one, ends here because the server
    // is already gone.
    if (!server) return;
    {
        // Let the last replies reach their clients before the connections are closed.
        std::unique_lock<std::mutex> lock(sender_mutex);
        // An empty outbox is not enough: the sender takes an item out before writing it, and
        // sender_busy covers that gap. A client that does not read can delay the shutdown here by
        // two seconds at most.
        sender_wake.wait_for(lock, kReplyFlushBudget, [this] { return outbox.empty() && !sender_busy; });
    }
    server->stop();
    server.reset();
}

void DaemonController::stopSender() {
    {
        std::lock_guard<std::mutex> lock(sender_mutex);
        sender_quit = true;
    }
    sender_wake.notify_all();
    if (sender.joinable()) sender.join();
}

void DaemonController::sendResponse(std::uint64_t connectionId, const ipc::Response& response) {
    if (connectionId == 0) return;
    std::string text;
    try {
        text = encodeToFit(response, connectionId);
    } catch (const std::exception& e) {
        // A card text that is not UTF-8 must not leave the requester without an answer: the UIN
        // still goes out, without the card.
        daemonLog("reply not encoded (conn %llu): %s; sent without the card",
                  static_cast<unsigned long long>(connectionId), e.what());
        // Everything but the card is kept. A status of ok is lowered to giis_partial so that the
        // client does not take the missing card for a complete answer; other statuses stay as they
        // are.
        ipc::Response plain = response;
        plain.has_giis = false;
        plain.giis_ok = false;
        plain.giis = giis::LookupResult();
        if (plain.status == Status::ok) plain.status = Status::giis_partial;
        plain.error = replyErrorText(plain.error);
        try {
            text = encodeToFit(plain, connectionId);
        } catch (const std::exception& again) {
            daemonLog("reply not sent (conn %llu): %s", static_cast<unsigned long long>(connectionId), again.what());
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(sender_mutex);
        // Once quitting is set the sender thread may have returned, and an item added now might
        // stay in the outbox for good.
        if (sender_quit) return;
        outbox.emplace_back(connectionId, std::move(text));
    }
    sender_wake.notify_all();
}

// Takes one reply at a time in the order queued. The mutex is released for the lookup and the
// write, so a slow client holds up later replies but not the threads that add them.
void DaemonController::senderLoop() {
    std::unique_lock<std::mutex> lock(sender_mutex);
    for (;;) {
        sender_wake.wait(lock, [this] { return sender_quit || !outbox.empty(); });
        // The wait ends on quit or on work, and work is tested first: replies still queued at quit
        // are handled before the thread returns.
        if (outbox.empty()) return;  // quitting with nothing left
        auto item = std::move(outbox.front());
        outbox.pop_front();
        sender_busy = true;
        lock.unlock();

        std::shared_ptr<platform::IIpcServerConnection> connection;
        {
            std::lock_guard<std::mutex> connectionsLock(connections_mutex);
            const auto it = connections.find(item.first);
            // The copied handle keeps the connection object alive during the write even if
            // onDisconnect erases the entry meanwhile. With no entry, the reply is dropped without
            // a log line.
            if (it != connections.end()) connection = it->second;
        }
        if (connection && !connection->send(item.second)) logUnsent(item.first, item.second.size());

        lock.lock();
        sender_busy = false;
        // The condition variable serves stop as well as this loop, so stop learns here that the
        // last write is over.
        sender_wake.notify_all();
    }
}

std::size_t DaemonController::knownConnections() {
    std::lock_guard<std::mutex> lock(connections_mutex);
    return connections.size();
}

ipc::Response DaemonController::makeScanResponse(const ScanOutcome& outcome) const {
    ipc::Response r;
    r.v = ipc::kProtocolVersion;
    r.req_id = outcome.req_id;
    r.status = outcome.status;
    r.daemon_state = state.load();
    if (outcome.status == Status::ok || outcome.status == Status::giis_partial) {
        r.uin = outcome.uin;
        r.has_giis = true;
        r.giis = outcome.card;
        // Both parts are needed: a card marked ok whose lookup did not complete is sent with
        // giis_ok false. The card fields are filled for ok and giis_partial alike.
        r.giis_ok = outcome.card.ok && outcome.lookup_complete;
    }
    if (outcome.status == Status::error) r.error = replyErrorText(outcome.error);
    return r;
}

}  // namespace gui
}  // namespace tarvel
