#pragma once
// Frames on the daemon's local endpoint and the client end of it. A frame is a 32-bit little-endian
// length N (1 to 1 MiB) followed by N bytes of message text. Transport objects never throw for I/O
// failures: they return false and keep a short last-error text.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace tarvel {
namespace platform {

constexpr std::size_t kIpcMaxFrame = 1048576;   // largest frame text
constexpr std::size_t kIpcChunk = 65536;        // one read or write never asks for more
constexpr int kIpcChunkDeadlineMs = 10000;      // each chunk must complete within this
constexpr int kIpcWaitSliceMs = 200;            // longest single wait; keep-going flag read between

class IIpcClient {
public:
    virtual ~IIpcClient() = default;
    // Drops an open connection, then tries to connect until timeout_ms after the call (one attempt
    // at least). Refuses an endpoint whose listener runs as another user.
    virtual bool connect(int timeout_ms) = 0;
    // Writes one frame; "not connected" or "send failed".
    virtual bool send(const std::string& text) = 0;
    // Reads one frame. timeout_ms bounds the wait for its first byte only (negative: no limit).
    // "not connected", "recv timeout", "connection closed by the scanner" (the other end went away
    // before the frame began), "recv failed" or "bad frame".
    virtual bool recv(std::string& out, int timeout_ms) = 0;
    virtual void close() = 0;
    // The most recent failure; a later success does not clear it.
    virtual std::string lastError() const = 0;
};

// A new, unconnected client of this user's daemon endpoint.
std::unique_ptr<IIpcClient> makeIpcClient();

// One read or write of at most kIpcChunk bytes on a non-blocking socket within the chunk deadline.
// A read succeeds only when at least one byte arrived. Gives up when keepGoing reads false.
bool overlappedTransfer(int fd, bool write, void* buffer, std::size_t count, std::size_t& transferred,
                        const std::atomic<bool>* keepGoing = nullptr);

// Reads exactly one byte, waiting up to timeoutMs (negative: no limit, in slices while keepGoing).
// *endOfStream (when given) tells a peer that closed the connection from a byte that did not come.
bool waitFirstByte(int fd, char* byte, std::size_t& transferred, int timeoutMs,
                   const std::atomic<bool>* keepGoing = nullptr, bool* endOfStream = nullptr);

// Writes one whole frame; refuses an empty text or one over kIpcMaxFrame without writing anything.
bool writeFrame(int fd, const std::string& text);

// closed: the other end closed the connection before the frame began.
enum class FrameReadResult { ok, noFirstByte, closed, failed, badLength };

// Reads one whole frame into out (resized to its length). badLength leaves the text unread.
FrameReadResult readFrame(int fd, std::string& out, int firstByteTimeoutMs,
                          const std::atomic<bool>* keepGoing = nullptr);

}  // namespace platform
}  // namespace tarvel
