// A stand-in for `ledra --daemon` in the console client's tests: it serves the real endpoint with the
// real server and codec, and answers as its environment scripts it.
//
//   TARVEL_FAKE_STATES        daemon states for successive pings, comma-separated; the last repeats ("ready")
//   TARVEL_FAKE_STATUS        status of the scan reply ("ok")
//   TARVEL_FAKE_ERROR         error text of the scan reply
//   TARVEL_FAKE_UIN           UIN of the scan reply ("0104650000000017")
//   TARVEL_FAKE_CARD          "full" for a filled register card, else the default card
//   TARVEL_FAKE_NOT_READY     how many scans are first answered "daemon not ready: warming" (0)
//   TARVEL_FAKE_SCAN_DELAY_MS pause before the scan reply (0)
//   TARVEL_FAKE_START_DELAY_MS pause before the endpoint opens (0)
//   TARVEL_FAKE_RAW_REPLY     frame text sent as the scan reply instead of an encoded reply
//   TARVEL_FAKE_LOG           file that receives the arguments, process facts and every request
//   TARVEL_FAKE_PID_FILE      file that receives the process id
//   TARVEL_FAKE_EXIT_CODE     exit at once with this code, serving nothing
//   TARVEL_FAKE_LOG_LINE      before that exit, this line goes to scanner.log in the data folder
//   TARVEL_FAKE_DIE_IN_SCAN   "1": the process ends (exit code 70) when a scan request arrives
//   TARVEL_FAKE_SIGNAL        kill itself with this signal at once
//   TARVEL_FAKE_IDLE_MS       leave after this long without any client (20000)
//   TARVEL_FAKE_STAY          "1": keep serving after a scan reply's client has gone (the soak)
// It leaves after answering shutdown-for-update, and after a scan reply once that client has gone.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/codec.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_server.h"

namespace {

using namespace tarvel;

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string(fallback);
}

int envInt(const char* name, int fallback) {
    const std::string v = env(name);
    return v.empty() ? fallback : std::atoi(v.c_str());
}

void appendLog(const std::string& line) {
    const std::string path = env("TARVEL_FAKE_LOG");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

// Descriptors open at start beyond the standard three (the listing's own descriptor excluded).
int inheritedDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++count;
    }
    ::closedir(dir);
    return count;
}

std::string linkOf(const char* path) {
    char buf[512];
    const ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
}

giis::LookupResult fullCard() {
    giis::LookupResult c;
    c.ok = true;
    c.statusColor = "#1F8E42";
    c.statusText = "Продано";
    c.statusGood = true;
    c.itemName = "Кольцо";
    c.metal = "Золото";
    c.probe = "585";
    c.mass = "2.15";
    c.metals = {{"Золото", "585"}};
    c.alloy = {{"Золото", "1.26"}};
    c.sellerName = "ООО Ромашка";
    c.sellerInn = "7701234567";
    c.sellerAddress = "Москва";
    c.manufacturer = "Завод";
    c.country = "Россия";
    c.inserts = {{"Бриллиант", {{"Кол-во", "3"}}}};
    return c;
}

class FakeDaemon {
public:
    FakeDaemon() {
        std::stringstream states(env("TARVEL_FAKE_STATES", "ready"));
        std::string name;
        while (std::getline(states, name, ',')) {
            if (auto s = ipc::parseDaemonState(name)) states_.push_back(*s);
        }
        if (states_.empty()) states_.push_back(ipc::DaemonState::ready);
        notReadyLeft_ = envInt("TARVEL_FAKE_NOT_READY", 0);
    }

    void onFrame(platform::IIpcServerConnection& connection, const std::string& text) {
        appendLog("request: " + text);
        ipc::Request request;
        ipc::Response reply;
        const ipc::DecodeResult decoded = ipc::decodeRequest(text, request);
        reply.daemon_state = currentState();
        if (!decoded.ok) {
            reply.error = decoded.error;
            connection.send(ipc::encodeResponse(reply));
            return;
        }
        reply.req_id = request.req_id;
        switch (request.cmd) {
            case ipc::Command::ping:
                reply.status = ipc::Status::ok;
                reply.daemon_state = nextPingState();
                reply.has_ping_info = true;
                reply.session_id = platform::currentSessionId();
                reply.pid = platform::currentProcessId();
                break;
            case ipc::Command::scan:
                answerScan(connection, reply);
                return;
            case ipc::Command::shutdown_for_update:
                reply.status = ipc::Status::updating;
                reply.daemon_state = ipc::DaemonState::updating;
                connection.send(ipc::encodeResponse(reply));
                finish();
                return;
            default:
                reply.status = ipc::Status::ok;
                break;
        }
        connection.send(ipc::encodeResponse(reply));
    }

    void onDisconnect(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(m_);
        lastActivity_ = std::chrono::steady_clock::now();
        if (scanAnsweredOn_ == id && !stay_) done_ = true;
        cv_.notify_all();
    }

    // Returns when the script has run out or nobody came for too long.
    void waitDone() {
        const auto idle = std::chrono::milliseconds(envInt("TARVEL_FAKE_IDLE_MS", 20000));
        std::unique_lock<std::mutex> lock(m_);
        lastActivity_ = std::chrono::steady_clock::now();
        while (!done_) {
            if (cv_.wait_until(lock, lastActivity_ + idle) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= lastActivity_ + idle) {
                return;
            }
        }
    }

private:
    ipc::DaemonState nextPingState() {
        std::lock_guard<std::mutex> lock(m_);
        lastActivity_ = std::chrono::steady_clock::now();
        const ipc::DaemonState s = states_[std::min(pingIndex_, states_.size() - 1)];
        ++pingIndex_;
        return s;
    }

    ipc::DaemonState currentState() {
        std::lock_guard<std::mutex> lock(m_);
        return states_[std::min(pingIndex_ == 0 ? 0 : pingIndex_ - 1, states_.size() - 1)];
    }

    void answerScan(platform::IIpcServerConnection& connection, ipc::Response& reply) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (notReadyLeft_ > 0) {
                --notReadyLeft_;
                reply.status = ipc::Status::error;
                reply.daemon_state = ipc::DaemonState::warming;
                reply.error = "daemon not ready: warming";
                connection.send(ipc::encodeResponse(reply));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(envInt("TARVEL_FAKE_SCAN_DELAY_MS", 0)));
        if (env("TARVEL_FAKE_DIE_IN_SCAN") == "1") {
            appendLog("dying in scan");
            std::_Exit(70);
        }
        const std::string raw = env("TARVEL_FAKE_RAW_REPLY");
        if (!raw.empty()) {
            connection.send(raw);
        } else {
            reply.status = ipc::parseStatus(env("TARVEL_FAKE_STATUS", "ok")).value_or(ipc::Status::error);
            reply.error = env("TARVEL_FAKE_ERROR");
            if (reply.status == ipc::Status::ok || reply.status == ipc::Status::giis_partial) {
                reply.uin = env("TARVEL_FAKE_UIN", "0104650000000017");
                reply.has_giis = true;
                if (env("TARVEL_FAKE_CARD") == "full") reply.giis = fullCard();
                reply.giis_ok = reply.giis.ok;
            }
            connection.send(ipc::encodeResponse(reply));
        }
        std::lock_guard<std::mutex> lock(m_);
        scanAnsweredOn_ = connection.id();
    }

    void finish() {
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ipc::DaemonState> states_;
    std::size_t pingIndex_ = 0;
    int notReadyLeft_ = 0;
    std::uint64_t scanAnsweredOn_ = 0;
    bool done_ = false;
    const bool stay_ = env("TARVEL_FAKE_STAY") == "1";
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    const int inherited = inheritedDescriptors();
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
    appendLog("args: " + args);
    appendLog("stdin: " + linkOf("/proc/self/fd/0") + " stdout: " + linkOf("/proc/self/fd/1") +
              " stderr: " + linkOf("/proc/self/fd/2"));
    appendLog("session: " + std::to_string(::getsid(0)) +
              " own process group: " + std::to_string(::getpgrp() == ::getpid() ? 1 : 0));
    appendLog("inherited descriptors: " + std::to_string(inherited));
    {
        const std::string pidFile = env("TARVEL_FAKE_PID_FILE");
        if (!pidFile.empty()) std::ofstream(pidFile) << ::getpid() << "\n";
    }
    if (const int sig = envInt("TARVEL_FAKE_SIGNAL", 0)) {
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }
    const std::string exitCode = env("TARVEL_FAKE_EXIT_CODE");
    if (!exitCode.empty()) {
        const std::string line = env("TARVEL_FAKE_LOG_LINE");
        if (!line.empty()) {
            const std::string folder = env("XDG_CONFIG_HOME") + "/norbask-scanner";
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            std::ofstream(folder + "/scanner.log") << "[12:00:00.000] [scanner] starting\n[12:00:00.001] " << line << "\n";
        }
        return std::atoi(exitCode.c_str());
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(envInt("TARVEL_FAKE_START_DELAY_MS", 0)));
    FakeDaemon daemon;
    auto server = platform::makeIpcServer();
    platform::IpcServerCallbacks callbacks;
    callbacks.on_frame = [&daemon](platform::IIpcServerConnection& c, const std::string& text) {
        daemon.onFrame(c, text);
    };
    callbacks.on_disconnect = [&daemon](std::uint64_t id) { daemon.onDisconnect(id); };
    std::string error;
    if (!server->start(std::move(callbacks), &error)) {
        appendLog("start failed: " + error);
        return 3;
    }
    appendLog("serving");
    daemon.waitDone();
    server->stop();
    return 0;
}
