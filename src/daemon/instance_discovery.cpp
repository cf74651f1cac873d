/*
 * Probes the daemon endpoint over one client connection and reports whether the caller may take
 * it. The exchange has two steps in fixed order: a ping learns which login session the other side
 * runs in, and only a match with ours leads to a foreground request. Each failure returns at once
 * with its own outcome and log text.
 */
#include "daemon/instance_discovery.h"

#include <string>

#include "ipc/codec.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace gui {
namespace {

// Limits in milliseconds: one connect and two receives can wait 500 + 1000 + 1000 = 2500 ms in
// total.
constexpr int kConnectMs = 500;
constexpr int kReplyMs = 1000;
constexpr const char* kRequestId = "discovery";

int outcome(std::string* message, int result, const std::string& text) {
    if (message != nullptr) *message = text;
    return result;
}

}  // namespace

int discoverRunningInstance(std::string* message) {
    auto client = platform::makeIpcClient();
    if (!client->connect(kConnectMs)) {
        return outcome(message, kDiscoveryFree, "эндпоинт свободен (" + client->lastError() + ")");
    }

    ipc::Request ping;
    ping.cmd = ipc::Command::ping;
    ping.req_id = kRequestId;
    if (!client->send(ipc::encodeRequest(ping))) {
        return outcome(message, kDiscoveryFree, "ping не ушёл: " + client->lastError());
    }
    std::string text;
    // The ping has gone out by now, so silence means held, not free: something accepted the
    // connection.
    if (!client->recv(text, kReplyMs)) {
        return outcome(message, kDiscoveryHeld, "на эндпоинте не ответили на ping: " + client->lastError());
    }
    ipc::Response reply;
    ipc::DecodeResult decoded;
    // A decoder exception becomes a failed decode, so a malformed reply yields the held outcome
    // instead of escaping to the caller.
    try {
        decoded = ipc::decodeResponse(text, reply);
    } catch (const std::exception& e) {
        decoded = ipc::DecodeResult{false, e.what()};
    }
    if (!decoded.ok) {
        return outcome(message, kDiscoveryHeld, "ответ на ping не разобран: " + decoded.error);
    }

    const std::uint32_t ours = platform::currentSessionId();
    // The session id counts only when the reply carries ping info.
    if (!reply.has_ping_info || reply.session_id != ours) {
        return outcome(message, kDiscoveryHeld,
                       "эндпоинт занят демоном сессии " + std::to_string(reply.session_id) + " (наша " +
                           std::to_string(ours) + "), pid " + std::to_string(reply.pid));
    }

    ipc::Request foreground;
    foreground.cmd = ipc::Command::foreground;
    foreground.req_id = kRequestId;
    if (!client->send(ipc::encodeRequest(foreground))) {
        return outcome(message, kDiscoveryHeld, "foreground не ушёл: " + client->lastError());
    }
    // Any reply counts: the running instance has seen the request.
    if (!client->recv(text, kReplyMs)) {
        // The text is overwritten but not decoded; the pid logged below still comes from the ping
        // reply.
        return outcome(message, kDiscoveryHeld, "foreground без ответа: " + client->lastError());
    }
    return outcome(message, kDiscoveryHandedOff,
                   "управление передано живому экземпляру (pid " + std::to_string(reply.pid) + ")");
}

}  // namespace gui
}  // namespace tarvel
