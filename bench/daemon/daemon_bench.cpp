// Time of one console scan against a running daemon: `ledractl scan --file CLIP --auto-confirm
// --no-giis`, from the command's start to its output, repeated; prints the median and the p95.
//
//   bench_daemon [--runs N] [--clip FILE]
//
// Starts a private Xvfb and `ledra --daemon` (private runtime folder, endpoint suffix and data
// folder), waits until it is ready, scans once to warm up, then measures. Without --clip it makes a
// short clip with the project's generator when that is built (the symbol in view from the first
// frames), else it uses the bundled sample clip (whose item slides in over its first second).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = TARVEL_BIN_DIR;

// Runs a program to its end with stdout to a file; the exit code (-1 when it could not run).
int runTo(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string startXvfb(pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char buf[32];
    pollfd p{fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    return number.empty() ? "" : ":" + number;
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

    char tmpl[] = "/tmp/bench-daemon-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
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
            runTo({kBin + "/sample_clip", "--min-pitch", "7", "--fps", "10", "--seconds", "0.8", generated},
                  dir + "/uin.txt") == 0) {
            clip = generated;
        } else {
            clip = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
        }
    }

    pid_t xvfb = -1;
    const std::string display = startXvfb(xvfb);
    if (display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ::setenv("DISPLAY", display.c_str(), 1);

    const std::string ctl = kBin + "/ledractl";
    const std::string out = dir + "/out.json";
    int code = runTo({ctl, "ping", "--require-ready", "--timeout", "120"}, out);
    if (code != 0) {
        std::fprintf(stderr, "daemon did not become ready (ledractl exit %d)\n", code);
    }
    const std::vector<std::string> scan{ctl, "scan", "--file", clip, "--auto-confirm", "--no-giis", "--timeout", "30"};
    std::vector<double> ms;
    int failures = 0;
    if (code == 0) {
        runTo(scan, out);  // warm-up: the first scan opens the decoder and fills caches
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            const int rc = runTo(scan, out);
            const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (rc == 0) {
                ms.push_back(elapsed);
            } else {
                ++failures;
            }
        }
    }
    runTo({ctl, "shutdown-for-update"}, dir + "/shutdown.txt");
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(-1, &status, WNOHANG) >= 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 0) ::kill(xvfb, SIGTERM);
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    std::printf("clip: %s\n", clip.c_str());
    if (ms.empty()) {
        std::printf("no successful scans (%d failed)\n", failures);
        return 1;
    }
    std::printf("ledractl scan --file: runs %zu, failed %d, median %.1f ms, p95 %.1f ms\n", ms.size(), failures,
                percentile(ms, 0.5), percentile(ms, 0.95));
    return failures == 0 ? 0 : 1;
}
