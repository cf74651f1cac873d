#pragma once
// Shared pieces of the daemon tests: a private endpoint per test, a raw protocol client, the real
// ledractl as a child process, a scripted scan host and a ticking "frame loop".

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/codec.h"
#include "kit/program_run.h"
#include "kit/wait_until.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace daemontest {

using Clock = std::chrono::steady_clock;

inline std::string readAll(const std::string& path) { return testkit::readText(path); }

// Polls until the condition holds or the limit passes; the result says which.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return testkit::waitUntil(condition, limit, std::chrono::milliseconds(2));
}

// A private runtime folder, endpoint suffix and settings folder for every test.
class PrivateEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        folder_ = std::make_unique<testkit::TempFolder>();
        ASSERT_FALSE(folder_->path().empty());
        dir_ = folder_->path();
        ::mkdir((dir_ + "/run").c_str(), 0700);
        ::mkdir((dir_ + "/home").c_str(), 0700);
        ::mkdir((dir_ + "/config").c_str(), 0700);
        suffix_ = "-dmnt" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::setenv("TARVEL_IPC_TEST_SUFFIX", suffix_.c_str(), 1);
        ::setenv("HOME", (dir_ + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    }
    void TearDown() override { folder_.reset(); }

    // A regular file that exists (the scripted host never decodes it).
    std::string makeFile(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "clip";
        return path;
    }

    std::unique_ptr<testkit::TempFolder> folder_;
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

// The real ledractl, run to its end (killed after the limit). The limit is never shorter than the
// command's own deadline (its "--timeout", or ledractl's 30 s) with room for ledractl's reply grace and
// a slow start beside it: a test that kills it earlier reports the harness, not the product.
struct CliOutcome {
    int code = -1;
    std::string out;
    std::string err;
};

class Ledractl {
public:
    explicit Ledractl(std::string dir) : dir_(std::move(dir)) {}

    pid_t start(const std::vector<std::string>& args) {
        floor_ = commandDeadline(args) + kRoomBeyondTheDeadline;
        std::vector<std::string> argv{std::string(TARVEL_BIN_DIR) + "/ledractl"};
        argv.insert(argv.end(), args.begin(), args.end());
        program_ = std::make_unique<testkit::BackgroundProgram>(argv, std::map<std::string, std::string>{}, dir_);
        return program_->pid();
    }

    CliOutcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        CliOutcome o;
        if (!program_) return o;
        const testkit::ProgramRun r = program_->wait(std::max(limit, floor_));
        o.code = r.timedOut ? -2 : r.exitCode;  // -2: did not end in time
        o.out = r.output;
        o.err = r.error;
        return o;
    }

    CliOutcome run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        start(args);
        return wait(limit);
    }

    void kill() {
        if (program_) program_->kill();
    }

    // The deadline ledractl itself keeps for these arguments.
    static std::chrono::milliseconds commandDeadline(const std::vector<std::string>& args) {
        std::chrono::milliseconds deadline = std::chrono::seconds(30);
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--timeout") deadline = std::chrono::seconds(std::atoi(args[i + 1].c_str()));
        }
        return deadline;
    }

private:
    // ledractl waits for a scan's reply 5 s beyond the deadline; the rest is for starting and ending.
    static constexpr std::chrono::milliseconds kRoomBeyondTheDeadline{std::chrono::seconds(30)};
    std::string dir_;
    std::unique_ptr<testkit::BackgroundProgram> program_;
    std::chrono::milliseconds floor_{0};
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
