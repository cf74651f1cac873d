// The daemon's frame reader on a real socket: whatever a local client writes, the reader returns
// whole frames or a failure, never reads past the length it checked, and never hangs.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ipc_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The input is written (as much as the socket buffer takes) before anything is read.
    const int buffer = static_cast<int>(size + 65536);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // The kernel may cap the buffer below the input: what does not fit is left out, never waited for.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fds[0], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);  // a truncated frame ends in end-of-stream, not in a wait
    std::string frame;
    for (;;) {
        const auto r = tarvel::platform::readFrame(fds[1], frame, 0);
        if (r != tarvel::platform::FrameReadResult::ok) break;
        if (frame.empty() || frame.size() > tarvel::platform::kIpcMaxFrame) __builtin_trap();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
