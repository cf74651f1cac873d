#include "platform/ipc_server.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_server_testing.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 16;
constexpr mode_t kSocketMode = 0600;
constexpr mode_t kLockMode = 0600;
constexpr int kFlushWaitMs = 200;
constexpr int kFlushPollMs = 5;

// What a test may make the next accept return, to reach the accept loop's failure path.
std::atomic<int> gInjectedAcceptErrno{0};

// One accepted client. Lock order: writeMutex_ before fdMutex_. The descriptor is closed only by the
// reader and only while it holds both locks, so a send that holds the write lock always writes to
// this connection's own socket, never to a reused descriptor number.
class ServerConnection final : public IIpcServerConnection,
                               public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(std::uint64_t id, int fd) : id_(id), fd_(fd) {}
    ~ServerConnection() override {
        if (fd_ >= 0) ::close(fd_);
    }

    std::uint64_t id() const override { return id_; }

    bool send(const std::string& text) override {
        std::lock_guard<std::mutex> lock(writeMutex_);
        if (closed_.load()) return false;
        if (writeFrame(fd_, text)) return true;
        // The client is gone or stuck: end the connection so its reader lets the socket go.
        if (!closed_.exchange(true)) cancelIo();
        return false;
    }

    void close() override {
        if (!closed_.exchange(true)) cancelIo();
    }

    std::shared_ptr<IIpcServerConnection> share() override { return shared_from_this(); }

    // Reader side only.
    int fd() const { return fd_; }
    bool closed() const { return closed_.load(); }

    void finishFromReader() {
        if (!closed_.exchange(true)) cancelIo();
        std::lock_guard<std::mutex> writeLock(writeMutex_);
        std::lock_guard<std::mutex> fdLock(fdMutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // True once the client has taken everything written to it (or the socket is gone).
    bool drained() {
        int pending = 0;
        std::lock_guard<std::mutex> fdLock(fdMutex_);
        return fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &pending) != 0 || pending <= 0;
    }

    // Wakes a reader or writer blocked on the socket: both see end of stream or an error at once.
    void cancelIo() {
        std::lock_guard<std::mutex> fdLock(fdMutex_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    const std::uint64_t id_;
    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex writeMutex_;
    std::mutex fdMutex_;
};

// Waits a little (one wait for all of them together) for the clients to take what was written to
// them, so a reply sent just before a stop still arrives.
void waitDrained(std::vector<std::shared_ptr<ServerConnection>> connections) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kFlushWaitMs);
    while (!connections.empty()) {
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const std::shared_ptr<ServerConnection>& c) { return c->drained(); }),
                          connections.end());
        if (connections.empty() || Clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(kFlushPollMs));
    }
}

struct ConnectionEntry {
    std::shared_ptr<ServerConnection> connection;
    std::thread reader;
};

class SocketIpcServer final : public IIpcServer {
public:
    SocketIpcServer() { table_.max_load_factor(1.0f); }
    ~SocketIpcServer() override { stop(); }

    bool start(IpcServerCallbacks callbacks, std::string* error) override {
        auto fail = [error](std::string text) {
            if (error != nullptr) *error = std::move(text);
            return false;
        };
        std::lock_guard<std::mutex> life(lifecycleMutex_);
        if (acceptThread_.joinable()) return fail("ipc server already started");

        unsigned long code = 0;
        std::string path;
        // The private folder stands where the pipe's access list stood: nobody else may enter it.
        if (!ipcSocketPath(path, code)) return fail(win32ErrorText("build pipe DACL", code));

        // The first-instance rule: whoever holds the lock beside the socket owns the endpoint.
        UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockMode));
        if (lock.get() < 0) return fail(win32ErrorText("CreateNamedPipe", win32CodeForErrno(errno)));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return fail("endpoint busy: daemon already running at " + path);
            return fail(win32ErrorText("CreateNamedPipe", win32CodeForErrno(errno)));
        }

        // We hold the lock, so a socket file left at the path belongs to a daemon that died.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());

        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listener.get() < 0) return fail(win32ErrorText("CreateNamedPipe", win32CodeForErrno(errno)));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            const unsigned long bindCode = win32CodeForErrno(errno);
            if (bindCode == kWin32PipeBusy || bindCode == kWin32AccessDenied) {
                return fail("endpoint busy: daemon already running at " + path);
            }
            return fail(win32ErrorText("CreateNamedPipe", bindCode));
        }
        if (::chmod(path.c_str(), kSocketMode) != 0 || ::listen(listener.get(), kListenBacklog) != 0) {
            const unsigned long failCode = win32CodeForErrno(errno);
            ::unlink(path.c_str());
            return fail(win32ErrorText("CreateNamedPipe", failCode));
        }
        struct stat bound {};
        ::lstat(path.c_str(), &bound);

        callbacks_ = std::move(callbacks);
        socketPath_ = path;
        socketIno_ = bound.st_ino;
        listener_ = std::move(listener);
        lock_ = std::move(lock);
        running_.store(true);
        accepting_.store(true);
        acceptThread_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop() override {
        std::lock_guard<std::mutex> life(lifecycleMutex_);
        if (!acceptThread_.joinable()) return;
        running_.store(false);
        accepting_.store(false);
        // The drain wait runs outside the table lock, so readers that end meanwhile can leave.
        std::vector<std::shared_ptr<ServerConnection>> open = openConnections();
        waitDrained(open);
        for (auto& c : open) c->close();
        acceptThread_.join();
        listener_.reset();
        // Remove our socket (not one somebody put there since) while we still hold the lock.
        struct stat st {};
        if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketIno_) {
            ::unlink(socketPath_.c_str());
        }
        socketPath_.clear();
        lock_.reset();
    }

    bool running() const override { return accepting_.load(); }

private:
    std::vector<std::shared_ptr<ServerConnection>> openConnections() {
        std::vector<std::shared_ptr<ServerConnection>> open;
        std::lock_guard<std::mutex> lock(tableMutex_);
        open.reserve(table_.size());
        for (auto& kv : table_) open.push_back(kv.second.connection);
        return open;
    }

    void acceptLoop() {
        try {
            acceptLoopInner();
        } catch (const std::exception& e) {
            logIpcException("acceptLoop", 0, e.what());
        } catch (...) {
            logIpcException("acceptLoop", 0, "unknown exception");
        }
        if (running_.exchange(false)) {
            // Ended by itself: nobody will be accepted any more, so say so, refuse new clients at
            // once instead of leaving them in the backlog, and end the clients already served.
            accepting_.store(false);
            listener_.reset();
            tarvel::logf("[ipc] the accept loop ended on an error; the endpoint is closed\n");
            for (auto& c : openConnections()) c->close();
        }
        std::unordered_map<std::uint64_t, ConnectionEntry> drained;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            drained.swap(table_);
        }
        for (auto& kv : drained) {
            if (kv.second.reader.joinable()) kv.second.reader.join();
        }
        joinFinishedReaders();
    }

    // Returns on an error accept cannot recover from.
    void acceptLoopInner() {
        while (running_.load()) {
            joinFinishedReaders();
            pollfd p{listener_.get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, kIpcWaitSliceMs);
            if (rc < 0 && errno != EINTR) return;
            if (rc <= 0) continue;
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (const int injected = gInjectedAcceptErrno.exchange(0)) {
                client.reset();
                errno = injected;
            }
            if (client.get() < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory for now: the pending client stays in the backlog,
                    // so wait a slice instead of spinning on a listener that stays readable.
                    std::this_thread::sleep_for(std::chrono::milliseconds(kIpcWaitSliceMs));
                    continue;
                }
                return;
            }
            std::uint32_t peerUid = 0;
            if (!ipcPeerIsSameUser(client.get(), &peerUid)) {
                tarvel::logf("[ipc] refused a connection from uid %u\n", static_cast<unsigned>(peerUid));
                continue;
            }
            const std::uint64_t id = nextId_.fetch_add(1);
            auto connection = std::make_shared<ServerConnection>(id, client.release());
            std::lock_guard<std::mutex> lock(tableMutex_);
            ConnectionEntry& entry = table_[id];
            entry.connection = connection;
            entry.reader = std::thread([this, connection] { readerLoop(*connection); });
        }
    }

    // Threads of readers that have forgotten their connections; they are at their very end, so
    // joining them takes no time.
    void joinFinishedReaders() {
        std::vector<std::thread> finished;
        {
            std::lock_guard<std::mutex> lock(tableMutex_);
            finished.swap(finished_);
        }
        for (auto& t : finished) t.join();
    }

    // After its disconnect handler the connection is nobody's business of the server any more: the
    // entry goes, the thread waits in finished_ to be joined, and the object lives on only while an
    // owner holds a share() of it.
    void forget(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = table_.find(id);
        if (it == table_.end()) return;  // the drain at the end of the accept loop owns it now
        finished_.push_back(std::move(it->second.reader));
        table_.erase(it);
    }

    void readerLoop(ServerConnection& connection) {
        std::string frame;
        while (running_.load() && !connection.closed()) {
            if (readFrame(connection.fd(), frame, -1, &running_) != FrameReadResult::ok) break;
            if (!callbacks_.on_frame) continue;
            try {
                callbacks_.on_frame(connection, frame);
            } catch (const std::exception& e) {
                logIpcException("on_frame", connection.id(), e.what());
                break;
            } catch (...) {
                logIpcException("on_frame", connection.id(), "unknown exception");
                break;
            }
        }
        connection.finishFromReader();
        if (callbacks_.on_disconnect) {
            try {
                callbacks_.on_disconnect(connection.id());
            } catch (const std::exception& e) {
                logIpcException("on_disconnect", connection.id(), e.what());
            } catch (...) {
                logIpcException("on_disconnect", connection.id(), "unknown exception");
            }
        }
        forget(connection.id());
    }

    // Lock order: lifecycleMutex_ (start and stop) before tableMutex_.
    std::mutex lifecycleMutex_;
    IpcServerCallbacks callbacks_;
    std::atomic<bool> running_{false};    // keep-going flag of the accept loop and every reader
    std::atomic<bool> accepting_{false};  // what running() reports
    std::thread acceptThread_;
    std::mutex tableMutex_;  // guards table_ and finished_; never held while a callback runs
    std::unordered_map<std::uint64_t, ConnectionEntry> table_{1};
    std::vector<std::thread> finished_;
    std::atomic<std::uint64_t> nextId_{1};
    UniqueFd listener_;
    UniqueFd lock_;
    std::string socketPath_;
    ino_t socketIno_ = 0;
};

}  // namespace

std::unique_ptr<IIpcServer> makeIpcServer() { return std::make_unique<SocketIpcServer>(); }

void injectIpcAcceptErrorForTest(int err) { gInjectedAcceptErrno.store(err); }

void logIpcException(const char* where, std::uint64_t connectionId, const std::string& message) {
    std::fprintf(stderr, "[ipc] exception in %s (conn %llu): %s\n", where,
                 static_cast<unsigned long long>(connectionId), message.c_str());
    std::fflush(stderr);
}

}  // namespace platform
}  // namespace tarvel
