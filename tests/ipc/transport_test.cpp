#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_endpoint.h"
#include "platform/ipc_server.h"
#include "platform/ipc_server_testing.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerousWait = 10s;  // only bounds a broken test; never reached when things work
constexpr uid_t kNobody = 65534;
constexpr int kCannotChangeUser = 100;  // exit code of a child that could not become kNobody

// Every test gets its own endpoint, so tests never meet each other or a real daemon.
class IpcTransport : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        suffix_ = "-ipct" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("TARVEL_IPC_TEST_SUFFIX", suffix_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TARVEL_IPC_TEST_SUFFIX"); }

    static std::string socketPath() {
        std::string path;
        unsigned long code = 0;
        EXPECT_TRUE(ipcSocketPath(path, code));
        return path;
    }

    std::string suffix_;
};

// What the server's callbacks saw.
struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::uint64_t, std::string>> frames;
    std::vector<std::uint64_t> disconnects;

    IpcServerCallbacks echo() {
        IpcServerCallbacks cb;
        cb.on_frame = [this](IIpcServerConnection& c, const std::string& text) {
            c.send(text);  // first, so a recorded frame has had its reply written
            record(c.id(), text);
        };
        cb.on_disconnect = [this](std::uint64_t id) {
            std::lock_guard<std::mutex> lock(m);
            disconnects.push_back(id);
            cv.notify_all();
        };
        return cb;
    }
    void record(std::uint64_t id, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        frames.emplace_back(id, text);
        cv.notify_all();
    }
    bool waitDisconnects(std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGenerousWait, [&] { return disconnects.size() >= n; });
    }
    bool waitFrames(std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGenerousWait, [&] { return frames.size() >= n; });
    }
};

int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string le32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

TEST_F(IpcTransport, EndpointNameAndSocketPath) {
    EXPECT_EQ(ipcEndpointName(), "\\\\.\\pipe\\NorbaskScanner-" + ipcUserName() + suffix_);
    ::setenv("TARVEL_IPC_TEST_SUFFIX", "", 1);
    EXPECT_EQ(ipcEndpointName(), "\\\\.\\pipe\\NorbaskScanner-" + ipcUserName());

    // Outside text never leaves the private folder, and long names still fit a socket address.
    ::setenv("TARVEL_IPC_TEST_SUFFIX", "/../../etc/x y", 1);
    std::string dir;
    unsigned long code = 0;
    ASSERT_TRUE(ipcRuntimeDir(dir, code));
    std::string path = socketPath();
    EXPECT_EQ(path.rfind('/'), dir.size());

    ::setenv("TARVEL_IPC_TEST_SUFFIX", std::string(300, 'a').c_str(), 1);
    const std::string longA = socketPath();
    ::setenv("TARVEL_IPC_TEST_SUFFIX", (std::string(299, 'a') + "b").c_str(), 1);
    const std::string longB = socketPath();
    EXPECT_LT(longA.size(), sizeof(sockaddr_un{}.sun_path));
    EXPECT_NE(longA, longB);

    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(IpcTransport, ConnectWithoutDaemonFailsWithFileNotFound) {
    auto client = makeIpcClient();
    EXPECT_FALSE(client->connect(0));
    EXPECT_EQ(client->lastError(), "CreateFile(pipe): win32 error 2");
    EXPECT_FALSE(client->send("x"));
    EXPECT_EQ(client->lastError(), "not connected");
    std::string out;
    EXPECT_FALSE(client->recv(out, 0));
    EXPECT_EQ(client->lastError(), "not connected");
}

TEST_F(IpcTransport, FramesFromOneByteToOneMiB) {
    Recorder rec;
    auto server = makeIpcServer();
    std::string error;
    ASSERT_TRUE(server->start(rec.echo(), &error)) << error;
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000)) << client->lastError();

    // Refused frames never reach the endpoint: the next frame the server sees is the valid one.
    EXPECT_FALSE(client->send(""));
    EXPECT_EQ(client->lastError(), "send failed");
    EXPECT_FALSE(client->send(std::string(kIpcMaxFrame + 1, 'x')));
    EXPECT_EQ(client->lastError(), "send failed");

    for (std::size_t size : {std::size_t{1}, kIpcChunk, kIpcChunk + 1, kIpcMaxFrame}) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
        ASSERT_TRUE(client->send(text)) << size;
        std::string back;
        ASSERT_TRUE(client->recv(back, 10000)) << client->lastError();
        EXPECT_EQ(back, text) << size;
    }
    ASSERT_TRUE(rec.waitFrames(4));
    EXPECT_EQ(rec.frames[0].second.size(), 1u);
    server->stop();
}

TEST_F(IpcTransport, ServerDropsBadLengthsWithoutReply) {
    for (std::uint32_t bad : {0u, static_cast<std::uint32_t>(kIpcMaxFrame + 1)}) {
        Recorder rec;
        auto server = makeIpcServer();
        ASSERT_TRUE(server->start(rec.echo(), nullptr));
        const int fd = rawConnect(socketPath());
        ASSERT_GE(fd, 0);
        writeRaw(fd, le32(bad) + "{}");
        char byte = 0;
        // End of stream, or a reset because the daemon left our unread text behind: no reply.
        EXPECT_LE(::read(fd, &byte, 1), 0) << "closed without a reply";
        ::close(fd);
        ASSERT_TRUE(rec.waitDisconnects(1));
        EXPECT_EQ(rec.disconnects[0], 1u);
        EXPECT_TRUE(rec.frames.empty());
        server->stop();
    }
}

TEST_F(IpcTransport, ClientRejectsBadLengthsAndTellsAClosedPipeFromALateReply) {
    const std::string path = socketPath();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    const std::string replies[] = {le32(0), le32(kIpcMaxFrame + 1) + "xx", ""};
    // A closed connection is told apart from a reply that is only late.
    const char* expected[] = {"bad frame", "bad frame", "connection closed by the scanner"};
    for (int i = 0; i < 3; ++i) {
        auto client = makeIpcClient();
        ASSERT_TRUE(client->connect(1000)) << client->lastError();
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        if (!replies[i].empty()) writeRaw(peer, replies[i]);
        ::close(peer);  // the last case: the daemon closes while the client waits
        std::string out;
        EXPECT_FALSE(client->recv(out, 60000));
        EXPECT_EQ(client->lastError(), expected[i]);
    }
    {
        auto client = makeIpcClient();
        ASSERT_TRUE(client->connect(1000)) << client->lastError();
        const int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        std::string out;
        EXPECT_FALSE(client->recv(out, 300));
        EXPECT_EQ(client->lastError(), "recv timeout");
        ::close(peer);
    }
    ::close(listener);
    ::unlink(path.c_str());
}

TEST_F(IpcTransport, IdsRiseAndClientsAreServedSideBySide) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    std::vector<std::unique_ptr<IIpcClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(makeIpcClient());
        ASSERT_TRUE(clients.back()->connect(2000));
        ASSERT_TRUE(clients.back()->send("hello " + std::to_string(i)));
        std::string back;
        ASSERT_TRUE(clients.back()->recv(back, 10000));
        EXPECT_EQ(back, "hello " + std::to_string(i));
    }
    ASSERT_TRUE(rec.waitFrames(3));
    // Each reader records its frame after the echo went out, so the records of two clients may land
    // in either order; the id goes with the client, by the order in which they connected.
    for (int i = 0; i < 3; ++i) {
        const auto frame = std::find_if(rec.frames.begin(), rec.frames.end(),
                                        [&](const auto& f) { return f.second == "hello " + std::to_string(i); });
        ASSERT_NE(frame, rec.frames.end()) << i;
        EXPECT_EQ(frame->first, static_cast<std::uint64_t>(i + 1)) << i;
    }

    // A client that leaves without a word: exactly one disconnect, no frame.
    clients[1].reset();
    ASSERT_TRUE(rec.waitDisconnects(1));
    EXPECT_EQ(rec.disconnects[0], 2u);
    EXPECT_EQ(rec.frames.size(), 3u);

    // The others are still served.
    ASSERT_TRUE(clients[2]->send("again"));
    std::string back;
    ASSERT_TRUE(clients[2]->recv(back, 10000));
    EXPECT_EQ(back, "again");
    server->stop();
    EXPECT_TRUE(rec.waitDisconnects(3));
}

TEST_F(IpcTransport, StartTwiceAndSecondDaemon) {
    Recorder rec;
    auto server = makeIpcServer();
    std::string error;
    ASSERT_TRUE(server->start(rec.echo(), &error));
    EXPECT_FALSE(server->start(rec.echo(), &error));
    EXPECT_EQ(error, "ipc server already started");

    auto second = makeIpcServer();
    EXPECT_FALSE(second->start(rec.echo(), &error));
    // The text names the socket where it really is, not a Windows pipe name.
    EXPECT_EQ(error, "endpoint busy: daemon already running at " + socketPath());

    // The first keeps serving.
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000));
    ASSERT_TRUE(client->send("still here"));
    std::string back;
    ASSERT_TRUE(client->recv(back, 10000));
    EXPECT_EQ(back, "still here");
    server->stop();
    server->stop();

    // After a stop the endpoint is free again, and its socket is gone.
    struct stat st {};
    EXPECT_NE(::lstat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(second->start(rec.echo(), &error)) << error;
    second->stop();

    auto never = makeIpcServer();
    never->stop();
}

TEST_F(IpcTransport, StaleSocketOfADeadDaemonIsRecovered) {
    const std::string path = socketPath();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays, nobody listens

    auto client = makeIpcClient();
    EXPECT_FALSE(client->connect(0));
    EXPECT_EQ(client->lastError(), "CreateFile(pipe): win32 error 2");

    Recorder rec;
    auto server = makeIpcServer();
    std::string error;
    ASSERT_TRUE(server->start(rec.echo(), &error)) << error;
    ASSERT_TRUE(client->connect(2000));
    // The failure before the success is still the last error.
    EXPECT_EQ(client->lastError(), "CreateFile(pipe): win32 error 2");
    server->stop();
}

TEST_F(IpcTransport, ThrowingHandlerEndsOnlyItsConnection) {
    Recorder rec;
    IpcServerCallbacks cb = rec.echo();
    cb.on_frame = [&rec](IIpcServerConnection& c, const std::string& text) {
        if (text == "boom") throw std::runtime_error("handler failed");
        rec.record(c.id(), text);
        c.send(text);
    };
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(std::move(cb), nullptr));
    auto good = makeIpcClient();
    auto bad = makeIpcClient();
    ASSERT_TRUE(good->connect(2000));
    ASSERT_TRUE(good->send("first"));
    std::string back;
    ASSERT_TRUE(good->recv(back, 10000));
    ASSERT_TRUE(bad->connect(2000));

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(bad->send("boom"));
    EXPECT_FALSE(bad->recv(back, 10000));
    EXPECT_EQ(bad->lastError(), "connection closed by the scanner");  // the server ended that connection
    ASSERT_TRUE(rec.waitDisconnects(1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ipc] exception in on_frame (conn 2): handler failed\n"), std::string::npos) << log;

    ASSERT_TRUE(good->send("second"));
    ASSERT_TRUE(good->recv(back, 10000));
    EXPECT_EQ(back, "second");
    server->stop();
}

TEST_F(IpcTransport, SendToAGoneClientFailsFromThenOn) {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<IIpcServerConnection> conn;
    bool gone = false;
    IpcServerCallbacks cb;
    cb.on_frame = [&](IIpcServerConnection& c, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        if (conn == nullptr) {
            conn = c.share();
            cv.notify_all();
        } else {
            c.send(text);
        }
    };
    cb.on_disconnect = [&](std::uint64_t) {
        std::lock_guard<std::mutex> lock(m);
        gone = true;
        cv.notify_all();
    };
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(std::move(cb), nullptr));
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000));
    ASSERT_TRUE(client->send("hi"));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kGenerousWait, [&] { return conn != nullptr; }));
    }
    client.reset();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kGenerousWait, [&] { return gone; }));
    }
    // A new client most likely gets the old descriptor number: a late reply on the old connection
    // must fail and never reach it.
    auto next = makeIpcClient();
    ASSERT_TRUE(next->connect(2000));
    ASSERT_TRUE(next->send("echo me"));
    std::string back;
    ASSERT_TRUE(next->recv(back, 10000));
    EXPECT_EQ(back, "echo me");

    // The shared connection object stays valid after the server forgot it; its socket is closed.
    EXPECT_FALSE(conn->send("late reply"));
    EXPECT_FALSE(conn->send("later reply"));
    ASSERT_TRUE(next->send("echo again"));
    ASSERT_TRUE(next->recv(back, 10000));
    EXPECT_EQ(back, "echo again");
    server->stop();
}

TEST_F(IpcTransport, ReplyWrittenJustBeforeStopArrives) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000));
    ASSERT_TRUE(client->send("bye"));
    ASSERT_TRUE(rec.waitFrames(1));
    server->stop();
    std::string back;
    ASSERT_TRUE(client->recv(back, 1000)) << client->lastError();
    EXPECT_EQ(back, "bye");
    EXPECT_FALSE(client->recv(back, 1000));
}

// A daemon runs all day: a connection that has ended must not stay with the server until it stops.
TEST_F(IpcTransport, FinishedConnectionsAreForgotten) {
    std::mutex m;
    std::vector<std::weak_ptr<IIpcServerConnection>> seen;
    IpcServerCallbacks cb;
    cb.on_frame = [&](IIpcServerConnection& c, const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(c.share());
        }
        c.send(text);
    };
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(std::move(cb), nullptr));
    constexpr int kClients = 8;
    for (int i = 0; i < kClients; ++i) {
        auto client = makeIpcClient();
        ASSERT_TRUE(client->connect(2000));
        ASSERT_TRUE(client->send("hello"));
        std::string back;
        ASSERT_TRUE(client->recv(back, 10000));
    }
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    auto alive = [&] {
        std::lock_guard<std::mutex> lock(m);
        std::size_t n = 0;
        for (auto& w : seen) n += w.expired() ? 0 : 1;
        return n;
    };
    while (alive() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(alive(), 0u) << "ended connections are still held by the running server";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClients));
    EXPECT_TRUE(server->running());
    server->stop();
    EXPECT_FALSE(server->running());
}

// Clients that never read their last reply each hold the drain wait for its full length; waiting for
// them one after another made a stop take that wait times the number of clients.
TEST_F(IpcTransport, StopWaitsForAllClientsTogether) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<IIpcClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(makeIpcClient());
        ASSERT_TRUE(clients.back()->connect(2000));
        ASSERT_TRUE(clients.back()->send("unread reply"));
    }
    ASSERT_TRUE(rec.waitFrames(kClients));
    const auto before = std::chrono::steady_clock::now();
    server->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // One drain wait is 200 ms; twenty of them in a row would be four seconds.
    EXPECT_LT(took, 2s);
    std::string back;
    EXPECT_TRUE(clients.front()->recv(back, 1000));
    EXPECT_EQ(back, "unread reply");
}

TEST_F(IpcTransport, AcceptLoopEndingOnAnErrorIsReportedAndCleansUp) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    auto served = makeIpcClient();
    ASSERT_TRUE(served->connect(2000));
    ASSERT_TRUE(served->send("one"));
    std::string back;
    ASSERT_TRUE(served->recv(back, 10000));
    EXPECT_TRUE(server->running());

    ::testing::internal::CaptureStderr();
    injectIpcAcceptErrorForTest(EINVAL);
    auto refused = makeIpcClient();
    (void)refused->connect(2000);  // queued in the backlog, then the accept "fails"
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (server->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(server->running());
    // The clients already served are ended, and nobody new waits in a dead backlog.
    EXPECT_FALSE(served->recv(back, 5000));
    EXPECT_TRUE(rec.waitDisconnects(1));
    auto late = makeIpcClient();
    EXPECT_FALSE(late->connect(0));
    server->stop();
    ::testing::internal::GetCapturedStderr();
    // The endpoint is free again for a new server.
    auto again = makeIpcServer();
    std::string error;
    EXPECT_TRUE(again->start(rec.echo(), &error)) << error;
    again->stop();
}

TEST_F(IpcTransport, ConcurrentStopsBothReturnAfterTheServerEnded) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000));
    ASSERT_TRUE(client->send("x"));
    ASSERT_TRUE(rec.waitFrames(1));  // accepted and served, so its end must be reported
    std::atomic<int> returned{0};
    std::thread a([&] { server->stop(); returned++; });
    std::thread b([&] { server->stop(); returned++; });
    a.join();
    b.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_FALSE(server->running());
    EXPECT_TRUE(rec.waitDisconnects(1));
}

// Runs fn in a forked child as the unprivileged user; returns its exit code.
template <typename Fn>
int runAsNobody(Fn fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kCannotChangeUser);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class IpcForeignUser : public IpcTransport {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        IpcTransport::SetUp();
        char tmpl[] = "/tmp/ipc-foreign-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) oldXdg_ = old;
        hadXdg_ = old != nullptr;
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (dir_.empty()) return;
        if (hadXdg_) ::setenv("XDG_RUNTIME_DIR", oldXdg_.c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        std::system(("rm -rf '" + dir_ + "'").c_str());
        IpcTransport::TearDown();
    }
    std::string dir_;
    std::string oldXdg_;
    bool hadXdg_ = false;
};

TEST_F(IpcForeignUser, ServerRefusesAnotherUserBeforeReadingAFrame) {
    Recorder rec;
    auto server = makeIpcServer();
    ASSERT_TRUE(server->start(rec.echo(), nullptr));
    const std::string path = socketPath();
    ASSERT_EQ(path.compare(0, dir_.size(), dir_), 0);

    // Open the way to the socket so that only the peer check stands between the user and the daemon.
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ::testing::internal::CaptureStderr();
    const int outcome = runAsNobody([&path] {
        const int fd = rawConnect(path);
        if (fd < 0) return 3;
        const std::string frame = le32(2) + "{}";
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return 0;  // already closed by the daemon
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        return n > 0 ? 1 : 0;  // 0: closed (or reset) without a reply
    });
    ::chmod(dir_.c_str(), 0700);
    if (outcome == kCannotChangeUser) {
        server->stop();
        ::testing::internal::GetCapturedStderr();
        GTEST_SKIP() << "this system does not let root act as another user";
    }
    EXPECT_EQ(outcome, 0);

    // A client of our own user is still served, and got the first connection id.
    auto client = makeIpcClient();
    ASSERT_TRUE(client->connect(2000));
    ASSERT_TRUE(client->send("{}"));
    std::string back;
    ASSERT_TRUE(client->recv(back, 10000));
    server->stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ipc] refused a connection from uid 65534"), std::string::npos) << log;
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_EQ(rec.frames[0].first, 1u);
}

TEST_F(IpcForeignUser, ClientRefusesAnEndpointOfAnotherUser) {
    const std::string path = socketPath();
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(kCannotChangeUser);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(101);
        char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(102);
        (void)::read(release[0], &byte, 1);  // serve until the test is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(release[1]);
        ::close(ready[0]);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotChangeUser) {
            GTEST_SKIP() << "this system does not let root act as another user";
        }
        FAIL() << "the other user's endpoint did not come up";
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

    auto client = makeIpcClient();
    EXPECT_FALSE(client->connect(0));
    EXPECT_EQ(client->lastError(), "CreateFile(pipe): win32 error 5");

    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(IpcForeignUser, RuntimeFolderOpenToOthersIsNotUsed) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::string dir;
    unsigned long code = 0;
    ASSERT_TRUE(ipcRuntimeDir(dir, code));
    EXPECT_NE(dir, dir_);
    EXPECT_EQ(dir, "/tmp/NorbaskScanner-" + std::to_string(::geteuid()));
}

// The /tmp fallback folder is used only when it is a real directory of ours that nobody else may
// enter. Checked as nobody (whose fallback folder no other test touches), with the folder prepared by
// root beforehand: owned by another user, open to the group, a link, and the sound case.
TEST_F(IpcForeignUser, TmpFallbackFolderOfAnotherUserOrOpenToTheGroupIsRefused) {
    const std::string fallback = "/tmp/NorbaskScanner-" + std::to_string(kNobody);
    const std::string target = dir_ + "/link-target";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        int expected;  // 0: refused with access denied, 1: used
    } cases[] = {
        {"owned by another user", [&] { ::mkdir(fallback.c_str(), 0700); }, 0},
        {"group-writable", [&] {
             ::mkdir(fallback.c_str(), 0700);
             (void)!::chown(fallback.c_str(), kNobody, kNobody);
             ::chmod(fallback.c_str(), 0770);
         }, 0},
        {"open to others", [&] {
             ::mkdir(fallback.c_str(), 0700);
             (void)!::chown(fallback.c_str(), kNobody, kNobody);
             ::chmod(fallback.c_str(), 0705);
         }, 0},
        {"a link to a private folder of the user", [&] {
             ::mkdir(target.c_str(), 0700);
             (void)!::chown(target.c_str(), kNobody, kNobody);
             (void)!::symlink(target.c_str(), fallback.c_str());
         }, 0},
        {"private and the user's own", [&] {
             ::mkdir(fallback.c_str(), 0700);
             (void)!::chown(fallback.c_str(), kNobody, kNobody);
         }, 1},
        {"missing: made private", [] {}, 1},
    };
    ::chmod(dir_.c_str(), 0711);  // the link target must be reachable for the link case to mean anything
    for (const auto& c : cases) {
        std::system(("rm -rf '" + fallback + "' '" + target + "'").c_str());
        c.prepare();
        const int outcome = runAsNobody([] {
            ::unsetenv("XDG_RUNTIME_DIR");
            std::string dir;
            unsigned long code = 0;
            if (ipcRuntimeDir(dir, code)) return dir == "/tmp/NorbaskScanner-65534" ? 1 : 3;
            return code == kWin32AccessDenied ? 0 : 2;
        });
        if (outcome == kCannotChangeUser) GTEST_SKIP() << "this system does not let root act as another user";
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder the user makes is private";
    std::system(("rm -rf '" + fallback + "' '" + target + "'").c_str());
    ::chmod(dir_.c_str(), 0700);
}

}  // namespace
}  // namespace platform
}  // namespace tarvel
