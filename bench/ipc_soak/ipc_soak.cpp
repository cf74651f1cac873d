// Soak of the local endpoint. Starts the scripted fake daemon (the real socket server and codec),
// warms it up, then lets 16 client threads send 20,000 requests of every kind (ping, scan, cancel,
// an unknown command, text that is not a request) while some connections misbehave: a client that
// leaves in the middle of a frame, one that announces an oversized frame, one whose frame is cut
// short. Checks that every complete request got exactly one reply, with its own req_id (none lost,
// none crossed), and that the daemon's open descriptors and resident memory are the same at the end
// as after the warm-up. Exits 1 on any failure.
//
//   bench_ipc_soak [--requests N] [--clients N]

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/codec.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_transport.h"

extern char** environ;

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

// The warm-up is a soak of the same size and mix, so the allocator's per-thread arenas and the
// kernel's socket buffers have reached their working size before the first measurement.
constexpr int kRecvTimeoutMs = 20000;       // one reply; only reached when something is wrong
constexpr int kMisbehaveEvery = 13;         // every so many requests a thread misbehaves once
constexpr int kReconnectEvery = 5;          // and opens a fresh connection this often
constexpr long kRssToleranceKb = 512;  // allocator noise stays under 200 kB; keeping every connection adds over 1 MB

std::mutex gFailMutex;
std::vector<std::string> gFailures;

void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(gFailMutex);
    if (gFailures.size() < 20) gFailures.push_back(what);
}

int countFds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

int threadCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

int rawConnect() {
    std::string path;
    unsigned long code = 0;
    if (!platform::ipcSocketPath(path, code)) return -1;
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

std::string le32(std::uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
}

// One misbehaving connection, then gone: no reply is expected from any of these.
void misbehave(int kind) {
    const int fd = rawConnect();
    if (fd < 0) {
        fail("raw connect failed");
        return;
    }
    const std::string request = ipc::encodeRequest(ipc::Request());
    std::string bytes;
    switch (kind % 4) {
        case 0: bytes = le32(static_cast<std::uint32_t>(request.size())).substr(0, 2); break;   // half a length
        case 1: bytes = le32(static_cast<std::uint32_t>(request.size())) + request.substr(0, request.size() / 2); break;
        case 2: bytes = le32(static_cast<std::uint32_t>(platform::kIpcMaxFrame + 1)) + "{}"; break;  // oversized
        default: bytes = le32(0); break;                                                              // empty frame
    }
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (kind % 4 >= 2) {
        // The server drops these at once; it must not answer them.
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n > 0) fail("the server answered a bad frame");
    }
    ::close(fd);
}

struct Counters {
    std::atomic<long> sent{0};
    std::atomic<long> replied{0};
    std::atomic<long> misbehaved{0};
};

// Sends one request of the kind chosen by n and checks its one reply.
bool exchange(platform::IIpcClient& client, int thread, long n, Counters& counters) {
    const std::string reqId = "t" + std::to_string(thread) + "-" + std::to_string(n);
    std::string text;
    bool expectReqId = true;
    ipc::Request request;
    request.req_id = reqId;
    switch (n % 5) {
        case 0: request.cmd = ipc::Command::ping; text = ipc::encodeRequest(request); break;
        case 1:
            request.cmd = ipc::Command::scan;
            request.timeout_ms = 1000;
            text = ipc::encodeRequest(request);
            break;
        case 2: request.cmd = ipc::Command::cancel; text = ipc::encodeRequest(request); break;
        case 3: text = R"({"cmd":"dance","req_id":")" + reqId + R"(","v":1})"; expectReqId = false; break;
        default: text = "not a request " + reqId; expectReqId = false; break;
    }
    if (!client.send(text)) {
        fail("send failed: " + client.lastError());
        return false;
    }
    counters.sent++;
    std::string reply;
    if (!client.recv(reply, kRecvTimeoutMs)) {
        fail("lost reply to " + reqId + ": " + client.lastError());
        return false;
    }
    counters.replied++;
    ipc::Response response;
    if (!ipc::decodeResponse(reply, response).ok) {
        fail("undecodable reply to " + reqId);
        return false;
    }
    if (expectReqId && response.req_id != reqId) {
        fail("crossed reply: sent " + reqId + ", got " + response.req_id);
        return false;
    }
    if (!expectReqId && response.status == ipc::Status::ok) {
        fail("a bad request was answered ok: " + reqId);
        return false;
    }
    return true;
}

// A client thread: requests[from, to) with reconnects and misbehaving connections in between. Before
// each reconnect a final ping shows that no extra reply was waiting on the old connection.
void clientLoop(int thread, long from, long to, Counters& counters) {
    auto client = platform::makeIpcClient();
    if (!client->connect(5000)) {
        fail("connect failed: " + client->lastError());
        return;
    }
    for (long n = from; n < to; ++n) {
        if (!exchange(*client, thread, n, counters)) return;
        if (n % kMisbehaveEvery == 0) {
            misbehave(static_cast<int>(n / kMisbehaveEvery));
            counters.misbehaved++;
        }
        if (n % kReconnectEvery == 0) {
            std::string extra;
            if (client->recv(extra, 0)) fail("an extra reply was waiting: " + extra);
            client = platform::makeIpcClient();
            if (!client->connect(5000)) {
                fail("reconnect failed: " + client->lastError());
                return;
            }
        }
    }
    std::string extra;
    if (client->recv(extra, 50)) fail("an extra reply was waiting at the end: " + extra);
}

void runClients(int clients, long total, long base, Counters& counters) {
    std::vector<std::thread> threads;
    const long per = total / clients;
    for (int t = 0; t < clients; ++t) {
        const long from = base + t * per;
        const long to = t == clients - 1 ? base + total : from + per;
        threads.emplace_back([t, from, to, &counters] { clientLoop(t, from, to, counters); });
    }
    for (auto& th : threads) th.join();
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 20000;
    int clients = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--requests") == 0) requests = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
    }
    char dir[] = "/tmp/ipc-soak-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 2;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("TARVEL_IPC_TEST_SUFFIX", ("-soak" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TARVEL_FAKE_STAY", "1", 1);
    ::setenv("TARVEL_FAKE_CARD", "full", 1);
    ::setenv("TARVEL_FAKE_IDLE_MS", "60000", 1);

    const std::string daemonPath = std::string(TARVEL_BIN_DIR) + "/ledra_fake_daemon";
    char* args[] = {const_cast<char*>(daemonPath.c_str()), nullptr};
    pid_t daemon = 0;
    if (::posix_spawn(&daemon, daemonPath.c_str(), nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", daemonPath.c_str());
        return 2;
    }
    {
        auto probe = platform::makeIpcClient();
        if (!probe->connect(10000)) {
            std::fprintf(stderr, "the fake daemon did not come up: %s\n", probe->lastError().c_str());
            ::kill(daemon, SIGKILL);
            return 2;
        }
    }

    Counters warm;
    runClients(clients, requests, 0, warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ended connections are forgotten
    const int fdsBefore = countFds(daemon);
    const long rssBefore = rssKb(daemon);
    const int threadsBefore = threadCount(daemon);

    Counters soak;
    const auto start = Clock::now();
    runClients(clients, requests, 1000000, soak);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int fdsAfter = countFds(daemon);
    const long rssAfter = rssKb(daemon);
    const int threadsAfter = threadCount(daemon);

    {
        auto bye = platform::makeIpcClient();
        ipc::Request r;
        r.cmd = ipc::Command::shutdown_for_update;
        std::string reply;
        if (!bye->connect(5000) || !bye->send(ipc::encodeRequest(r)) || !bye->recv(reply, kRecvTimeoutMs)) {
            fail("shutdown request failed");
        }
    }
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (::waitpid(daemon, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            fail("the daemon did not stop");
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());

    std::printf("ipc soak: %d clients, %ld requests sent, %ld replies, %ld misbehaving connections, %.1f s (%.0f req/s)\n",
                clients, soak.sent.load(), soak.replied.load(), soak.misbehaved.load(), seconds,
                soak.sent.load() / seconds);
    std::printf("daemon after warm-up: %d fds, %ld kB RSS, %d threads; at the end: %d fds, %ld kB RSS, %d threads\n",
                fdsBefore, rssBefore, threadsBefore, fdsAfter, rssAfter, threadsAfter);
    if (soak.sent.load() != requests || soak.replied.load() != requests) fail("not every request was answered");
    if (fdsAfter != fdsBefore) fail("open descriptors changed");
    if (threadsAfter != threadsBefore) fail("thread count changed");
    if (rssAfter - rssBefore > kRssToleranceKb) fail("resident memory grew");
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) fail("the daemon did not exit cleanly");
    for (const auto& f : gFailures) std::printf("FAIL: %s\n", f.c_str());
    std::printf("%s\n", gFailures.empty() ? "PASS" : "FAIL");
    return gFailures.empty() ? 0 : 1;
}
