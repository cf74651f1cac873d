/*
 * Carries messages as length-prefixed frames over a non-blocking Unix domain stream socket and
 * provides the client that connects to the daemon. readFrame and writeFrame cut a frame into
 * chunks for overlappedTransfer, which alternates a short poll with one transfer attempt until
 * bytes move, a deadline passes or the keep-going flag drops. The wait for a frame's first byte is
 * the caller's choice, through waitFirstByte; the rest runs under the chunk deadline.
 * SocketIpcClient owns one descriptor, with -1 for no connection, and turns the outcomes into
 * error texts.
 */
#include "platform/ipc_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/ipc_endpoint.h"

namespace tarvel {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kHeaderBytes = 4;
constexpr int kPipeBusyWaitMs = 200;
constexpr int kRetryPauseMs = 100;

// Rounds toward zero and goes negative after the deadline, so callers treat a value below 1 as
// expired.
long long msLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
}

// A null flag reads as keep going: the wait then ends by its deadline or its result alone.
bool stopped(const std::atomic<bool>* keepGoing) { return keepGoing != nullptr && !keepGoing->load(); }

// One non-blocking read or write. 1: done, 0: try again later, -1: failed (or end of stream).
int transferOnce(int fd, bool write, void* buffer, std::size_t count, std::size_t& transferred) {
    // Without MSG_NOSIGNAL, writing to a socket whose peer has gone would raise SIGPIPE, which by
    // default ends the process; with it the call fails and gives -1.
    const ssize_t n = write ? ::send(fd, buffer, count, MSG_NOSIGNAL) : ::recv(fd, buffer, count, 0);
    // On 0 and -1 transferred keeps its old value, which is why both callers clear it first.
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    if (!write && n == 0) return -1;
    transferred = static_cast<std::size_t>(n);
    return 1;
}

// Waits for readiness; true when poll reported anything (including hang-up and error, which the
// following transfer then reports).
bool waitReady(int fd, bool write, int ms) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // An interrupted poll counts as not ready, so the callers go round again and look at their
    // flag and deadline.
    const int rc = ::poll(&p, 1, ms);
    return rc > 0;
}

class SocketIpcClient final : public IIpcClient {
public:
    ~SocketIpcClient() override { close(); }

    bool connect(int timeout_ms) override {
        close();
        // The cast widens before the multiplication: 3000 ms is already 3000000000 ns, more than a
        // 32-bit int holds.
        const auto deadline = Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(timeout_ms) * 1000000);
        while (true) {
            unsigned long code = 0;
            if (tryConnect(code)) return true;
            lastError_ = win32ErrorText("CreateFile(pipe)", code);
            // Tested only after an attempt, so a timeout of 0 still gives one try. With 150 ms and
            // pauses of 100, quick failures fall at about 0, 100 and 200 ms, and the last one
            // returns.
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(code == kWin32PipeBusy ? kPipeBusyWaitMs : kRetryPauseMs));
        }
    }

    bool send(const std::string& text) override {
        if (fd_ < 0) {
            lastError_ = "not connected";
            return false;
        }
        if (!writeFrame(fd_, text)) {
            lastError_ = "send failed";
            return false;
        }
        return true;
    }

    bool recv(std::string& out, int timeout_ms) override {
        if (fd_ < 0) {
            lastError_ = "not connected";
            return false;
        }
        switch (readFrame(fd_, out, timeout_ms)) {
            case FrameReadResult::ok:
                return true;
            case FrameReadResult::noFirstByte:
                lastError_ = "recv timeout";
                return false;
            case FrameReadResult::closed:
                lastError_ = "connection closed by the scanner";
                return false;
            case FrameReadResult::badLength:
                lastError_ = "bad frame";
                return false;
            // Leaves the switch for the common text below it.
            case FrameReadResult::failed:
                break;
        }
        lastError_ = "recv failed";
        return false;
    }

    void close() override {
        // The -1 set afterwards makes a second call do nothing; connect() and the destructor rely
        // on that.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string lastError() const override { return lastError_; }

private:
    // One attempt. fd_ is set only after the peer check has passed, so a failure leaves the client
    // unconnected. code goes back to connect(), which uses it for the error text and the length of
    // the pause.
    bool tryConnect(unsigned long& code) {
        std::string path;
        if (!ipcSocketPath(path, code)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            code = win32CodeForErrno(errno);
            return false;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // errno is read before close(), which may overwrite it.
            code = win32CodeForErrno(errno);
            ::close(fd);
            return false;
        }
        // Only a daemon of our own user may receive our requests and answer them.
        if (!ipcPeerIsSameUser(fd)) {
            code = kWin32AccessDenied;
            ::close(fd);
            return false;
        }
        fd_ = fd;
        return true;
    }

    int fd_ = -1;
    std::string lastError_;
};

}  // namespace

std::unique_ptr<IIpcClient> makeIpcClient() { return std::make_unique<SocketIpcClient>(); }

// Returns after the first transfer that moves bytes, which may be fewer than count, so callers
// loop for the rest.
bool overlappedTransfer(int fd, bool write, void* buffer, std::size_t count, std::size_t& transferred,
                        const std::atomic<bool>* keepGoing) {
    transferred = 0;
    const auto deadline = Clock::now() + milliseconds(kIpcChunkDeadlineMs);
    while (true) {
        if (stopped(keepGoing)) return false;
        const long long left = msLeft(deadline);
        if (left < 1) return false;
        // With 10000 ms left the slice is 200 ms, with 50 left it is 50. The short slice lets a
        // dropped flag be noticed soon.
        if (!waitReady(fd, write, static_cast<int>(std::min<long long>(kIpcWaitSliceMs, left)))) continue;
        const int rc = transferOnce(fd, write, buffer, count, transferred);
        if (rc != 0) return rc > 0;
    }
}

bool waitFirstByte(int fd, char* byte, std::size_t& transferred, int timeoutMs, const std::atomic<bool>* keepGoing,
                   bool* endOfStream) {
    transferred = 0;
    if (endOfStream != nullptr) *endOfStream = false;
    const auto deadline = Clock::now() + milliseconds(std::max(timeoutMs, 0));
    while (true) {
        if (stopped(keepGoing)) return false;
        const long long left = msLeft(deadline);
        // With 500 ms left this waits 200, with 50 left 50, and past the deadline 0, which is a
        // plain look at the socket. A negative timeout uses full slices.
        const int wait = timeoutMs < 0 ? kIpcWaitSliceMs
                                       : static_cast<int>(std::clamp<long long>(left, 0, kIpcWaitSliceMs));
        // A byte that is already there is taken even when no time is left.
        if (waitReady(fd, false, wait)) {
            const int rc = transferOnce(fd, false, byte, 1, transferred);
            if (rc > 0) return transferred == 1;
            // An orderly close and a recv error both land here, and readFrame reports either as
            // closed.
            if (rc < 0) {
                if (endOfStream != nullptr) *endOfStream = true;
                return false;
            }
        }
        if (timeoutMs >= 0 && msLeft(deadline) < 1) return false;
    }
}

bool writeFrame(int fd, const std::string& text) {
    const std::size_t n = text.size();
    if (n == 0 || n > kIpcMaxFrame) return false;
    unsigned char header[kHeaderBytes];
    // Least significant byte first, whatever the machine's own order: a text of 300 bytes gives 2c
    // 01 00 00.
    for (std::size_t i = 0; i < kHeaderBytes; ++i) header[i] = static_cast<unsigned char>((n >> (8 * i)) & 0xFF);

    auto writeAll = [fd](const char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            std::size_t wrote = 0;
            const std::size_t ask = std::min(kIpcChunk, size - done);
            // The const_cast serves the buffer parameter shared by both directions; a write only
            // reads it. If each send takes all it is offered, 150000 bytes go out as 65536, 65536
            // and 18928.
            if (!overlappedTransfer(fd, true, const_cast<char*>(data + done), ask, wrote) || wrote == 0) return false;
            done += wrote;
        }
        return true;
    };
    return writeAll(reinterpret_cast<const char*>(header), kHeaderBytes) && writeAll(text.data(), n);
}

FrameReadResult readFrame(int fd, std::string& out, int firstByteTimeoutMs, const std::atomic<bool>* keepGoing) {
    unsigned char header[kHeaderBytes];
    std::size_t got = 0;
    bool endOfStream = false;
    // noFirstByte covers both a timeout and a keep-going flag that dropped.
    if (!waitFirstByte(fd, reinterpret_cast<char*>(header), got, firstByteTimeoutMs, keepGoing, &endOfStream)) {
        return endOfStream ? FrameReadResult::closed : FrameReadResult::noFirstByte;
    }
    auto readAll = [fd, keepGoing](char* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            std::size_t n = 0;
            const std::size_t ask = std::min(kIpcChunk, size - done);
            if (!overlappedTransfer(fd, false, data + done, ask, n, keepGoing) || n == 0) return false;
            done += n;
        }
        return true;
    };
    // waitFirstByte has stored header[0], so three bytes remain. From here on an end of stream
    // cuts a frame short and is failed, no longer closed.
    if (!readAll(reinterpret_cast<char*>(header) + 1, kHeaderBytes - 1)) return FrameReadResult::failed;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < kHeaderBytes; ++i) n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    // One unsigned comparison checks both ends: for 0, n - 1u wraps to 4294967295 and is refused
    // like 1048577, while 1048576 passes. It comes before the resize, so a bad length causes no
    // allocation.
    if (n - 1u > kIpcMaxFrame - 1u) return FrameReadResult::badLength;
    out.resize(n);
    if (!readAll(&out[0], n)) return FrameReadResult::failed;
    return FrameReadResult::ok;
}

}  // namespace platform
}  // namespace tarvel
