// Time of one console scan against a running daemon: `ledractl scan --file CLIP --auto-confirm
// --no-giis`, from the command's start to its output, repeated; prints the median and the p95.
//
//   bench_daemon [--runs N] [--clip FILE]
//
// Starts a private Xvfb and `ledra --daemon` (private runtime folder, endpoint suffix and data
// folder), waits until it is ready, scans once to warm up, then measures. Without --clip it makes a
// short clip with the project's generator when that is built (the symbol in view from the first
// frames), else it uses the bundled sample clip (whose item slides in over its first second).

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit/program_run.h"
#include "kit/x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = TARVEL_BIN_DIR;

// Longer than any ledractl call below may take (its own --timeout at most 120 s), so a hang ends.
constexpr auto kRunLimit = std::chrono::minutes(4);

// Runs a program to its end; the exit code (-1 when it could not run or did not end in time).
int runTo(const std::vector<std::string>& args) {
    return tarvel::testkit::runProgram(args, {}, kRunLimit).exitCode;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const auto n = static_cast<double>(v.size());
    auto i = static_cast<long>(std::ceil(q * n)) - 1;
    i = std::max(0L, std::min(i, static_cast<long>(v.size()) - 1));
    return v[static_cast<std::size_t>(i)];
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    std::string clip;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--clip" && i + 1 < argc) clip = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_daemon [--runs N] [--clip FILE]\n");
            return 2;
        }
    }

    const tarvel::testkit::TempFolder folder;
    if (folder.path().empty()) return 1;
    const std::string& dir = folder.path();
    ::mkdir((dir + "/run").c_str(), 0700);
    ::mkdir((dir + "/config").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("TARVEL_IPC_TEST_SUFFIX", ("-bench" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TARVEL_DAEMON_EXE", (kBin + "/ledra").c_str(), 1);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    if (clip.empty()) {
        const std::string generated = dir + "/clip.avi";
        if (::access((kBin + "/sample_clip").c_str(), X_OK) == 0 &&
            runTo({kBin + "/sample_clip", "--min-pitch", "7", "--fps", "10", "--seconds", "0.8", generated}) == 0) {
            clip = generated;
        } else {
            clip = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
        }
    }

    tarvel::testkit::XServerOptions x;
    x.screen = "1280x800x24";
    x.exportDisplay = true;
    tarvel::testkit::XServer server(x);
    if (!server.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }

    const std::string ctl = kBin + "/ledractl";
    int code = runTo({ctl, "ping", "--require-ready", "--timeout", "120"});
    if (code != 0) {
        std::fprintf(stderr, "daemon did not become ready (ledractl exit %d)\n", code);
    }
    const std::vector<std::string> scan{ctl, "scan", "--file", clip, "--auto-confirm", "--no-giis", "--timeout", "30"};
    std::vector<double> ms;
    int failures = 0;
    if (code == 0) {
        runTo(scan);  // warm-up: the first scan opens the decoder and fills caches
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            const int rc = runTo(scan);
            const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (rc == 0) {
                ms.push_back(elapsed);
            } else {
                ++failures;
            }
        }
    }
    runTo({ctl, "shutdown-for-update"});
    server.stop();
    // The daemon is ours as the subreaper: reap it (at most 30 s).
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) >= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::printf("clip: %s\n", clip.c_str());
    if (ms.empty()) {
        std::printf("no successful scans (%d failed)\n", failures);
        return 1;
    }
    std::printf("ledractl scan --file: runs %zu, failed %d, median %.1f ms, p95 %.1f ms\n", ms.size(), failures,
                percentile(ms, 0.5), percentile(ms, 0.95));
    return failures == 0 ? 0 : 1;
}
