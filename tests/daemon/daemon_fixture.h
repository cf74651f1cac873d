#pragma once
// Shared pieces of the daemon tests: a private endpoint per test, a raw protocol client, the real
// ledractl as a child process, a scripted scan host and a ticking "frame loop".

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/codec.h"
#include "platform/ipc_transport.h"

extern char** environ;

namespace tarvel {
namespace daemontest {

using Clock = std::chrono::steady_clock;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until the condition holds or the limit passes; the result says which.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A private runtime folder, endpoint suffix and settings folder for every test.
class PrivateEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        char tmpl[] = "/tmp/daemon-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/run").c_str(), 0700);
        ::mkdir((dir_ + "/home").c_str(), 0700);
        ::mkdir((dir_ + "/config").c_str(), 0700);
        suffix_ = "-dmnt" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::setenv("TARVEL_IPC_TEST_SUFFIX", suffix_.c_str(), 1);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // A regular file that exists (the scripted host never decodes it).
    std::string makeFile(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "clip";
        return path;
    }

    std::string dir_;
    std::string suffix_;
};

// One connection speaking the protocol: raw frames or encoded requests.
class RawClient {
public:
    RawClient() : client_(platform::makeIpcClient()) {}
    bool connect() { return client_->connect(2000); }
    bool sendText(const std::string& text) { return client_->send(text); }
    bool send(const ipc::Request& request) { return client_->send(ipc::encodeRequest(request)); }
    // The next reply, or nullopt-like false when none came within the limit.
    bool recv(ipc::Response& out, int waitMs = 5000) {
        std::string text;
        if (!client_->recv(text, waitMs)) return false;
        last_text = text;
        return ipc::decodeResponse(text, out).ok;
    }
    ipc::Response call(const ipc::Request& request) {
        ipc::Response r;
        EXPECT_TRUE(send(request));
        EXPECT_TRUE(recv(r));
        return r;
    }
    void close() { client_->close(); }
    std::string last_text;

private:
    std::unique_ptr<platform::IIpcClient> client_;
};

inline ipc::Request scanRequest(const std::string& reqId, int timeoutMs = 30000, bool autoConfirm = true,
                                bool giis = false) {
    ipc::Request r;
    r.cmd = ipc::Command::scan;
    r.req_id = reqId;
    r.timeout_ms = timeoutMs;
    r.auto_confirm = autoConfirm;
    r.giis = giis;
    return r;
}

inline ipc::Request simpleRequest(ipc::Command cmd, const std::string& reqId = "") {
    ipc::Request r;
    r.cmd = cmd;
    r.req_id = reqId;
    return r;
}

// The real ledractl, run to its end (killed after the limit).
struct CliOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

class Ledractl {
public:
    explicit Ledractl(std::string dir) : dir_(std::move(dir)) {}

    pid_t start(const std::vector<std::string>& args) {
        static std::atomic<int> counter{0};
        const int n = counter++;
        outPath_ = dir_ + "/ledractl" + std::to_string(n) + ".out";
        errPath_ = dir_ + "/ledractl" + std::to_string(n) + ".err";
        std::vector<std::string> argvText{std::string(TARVEL_BIN_DIR) + "/ledractl"};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        pid_ = pid;
        return pid;
    }

    CliOutcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        CliOutcome o;
        const auto end = Clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            o.code = -2;  // did not end in time
        } else {
            o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        o.out = readAll(outPath_);
        o.err = readAll(errPath_);
        return o;
    }

    CliOutcome run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        start(args);
        return wait(limit);
    }

    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    std::string dir_;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
};

// A clock the test can move forward; otherwise the steady clock. Frozen, it moves only when the
// test says so, whatever the load on the machine.
class TestClock {
public:
    Clock::time_point now() const {
        return (frozen_ ? frozen_at_ : Clock::now()) + std::chrono::nanoseconds(offset_.load());
    }
    void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
    // Before anything reads the clock.
    void freeze() {
        frozen_at_ = Clock::now();
        frozen_ = true;
    }
    std::function<Clock::time_point()> fn() {
        return [this] { return now(); };
    }

private:
    std::atomic<long long> offset_{0};
    bool frozen_ = false;
    Clock::time_point frozen_at_{};
};

}  // namespace daemontest
}  // namespace tarvel
