#pragma once
// The daemon end of the local endpoint: an accept thread, one reader thread per client, each
// complete frame handed to on_frame, each ended connection reported through on_disconnect.
// Connections from another user are refused before a byte is read.
//
// Lifetime: the server forgets a connection once its on_disconnect has returned, so a daemon that
// runs all day does not grow with every client it has seen. A plain reference to a connection is
// valid until its on_disconnect returns; an owner that answers later (from another thread) keeps
// the connection by share(), and a send on a forgotten connection simply fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvel {
namespace platform {

class IIpcServerConnection {
public:
    virtual ~IIpcServerConnection() = default;
    // Ids start at 1 and are never reused within one server's life.
    virtual std::uint64_t id() const = 0;
    // Writes one frame under the connection's write lock; false once the connection is closed.
    virtual bool send(const std::string& text) = 0;
    // Asks the reader to end the connection.
    virtual void close() = 0;
    // An owning handle to this connection object (not to the socket), valid for as long as it is held.
    virtual std::shared_ptr<IIpcServerConnection> share() = 0;
};

struct IpcServerCallbacks {
    std::function<void(IIpcServerConnection&, const std::string&)> on_frame;  // on the reader thread
    std::function<void(std::uint64_t)> on_disconnect;                         // once per connection
};

class IIpcServer {
public:
    virtual ~IIpcServer() = default;
    // Takes the endpoint and starts accepting. On failure *error (when given) holds
    // "ipc server already started", "build pipe DACL: win32 error N",
    // "endpoint busy: daemon already running at <endpoint>" or "CreateNamedPipe: win32 error N".
    virtual bool start(IpcServerCallbacks callbacks, std::string* error) = 0;
    // Ends every connection and waits for all threads. Safe to call when not running and from
    // several threads at once. Never call it from a callback.
    virtual void stop() = 0;
    // True from a successful start until stop, or until the accept loop ended on an error it could
    // not recover from (the endpoint is then closed, every connection ended, and stop still cleans up).
    virtual bool running() const = 0;
};

// A new, stopped server of this user's endpoint.
std::unique_ptr<IIpcServer> makeIpcServer();

// "[ipc] exception in <where> (conn <id>): <message>" on standard error, flushed at once.
void logIpcException(const char* where, std::uint64_t connectionId, const std::string& message);

}  // namespace platform
}  // namespace tarvel
