// A stand-in for the scanner program built from the shell services, for the process tests: the same
// start (test options, hardening, instance guards, log, crash handlers) followed by one scripted
// action chosen with "--probe <action>".

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/hardening.h"
#include "platform/termination_signals.h"
#include "shell/e2e.h"
#include "shell/instance_guards.h"
#include "shell/log_file.h"
#include "shell/shutdown.h"

namespace {

using namespace tarvel;

// Bounds both waits below, so a probe whose test never releases or signals it still ends by
// itself.
constexpr std::chrono::seconds kHoldLimit{30};
constexpr std::chrono::milliseconds kPoll{10};
constexpr std::int64_t kInjectedFrameMs = 100;  // the injected clock advances this much per frame

// The first match wins. The loop stops one short of the end, so a name in last place has no value
// and gives the fallback; a value that looks like an option is returned as it stands.
std::string argValue(int argc, char** argv, const char* name, const char* fallback = "") {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Written under a temporary name and then renamed, so a test polling for the path never meets a
// half-written file.
void touch(const std::string& path) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

// An empty path never exists, so "hold" without --probe-release waits out the whole limit.
void waitForFile(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + kHoldLimit;
    while (!exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
}

bool hasArg(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

// The frame loop's way of seeing a termination request: polled, never waited for.
void waitForTermination() {
    const auto until = std::chrono::steady_clock::now() + kHoldLimit;
    while (platform::terminationSignal() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPoll);
    std::fprintf(stderr, "[probe] ended by %s\n", platform::terminationSignalName(platform::terminationSignal()));
}

[[noreturn]] void sleepForever() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    e2e::Record record;
    std::string error;
    // Checked before the guards, so bad options are refused even while another instance runs. The
    // log is not set up yet at this point, hence the single appended line.
    if (!e2e::parseOptions(argc, argv, record.options, error)) {
        const std::string line = "[scanner] неверные e2e-аргументы: " + error + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        shell::appendLogLine(line);
        return e2e::kNotStarted;
    }
    const platform::HardeningResult hardening = platform::hardenProcess();

    shell::InstanceGuards guards;
    shell::GuardHooks hooks;
    hooks.e2eMode = record.options.enabled;
    hooks.e2e = &record;
    hooks.daemonSessionWanted = [&] { return shell::hasDaemonArg(argc, argv); };
    const shell::GuardDecision decision = shell::checkSingleInstance(argc, argv, guards, hooks);
    // A refused start leaves before the log set-up, which would otherwise rotate the log of the
    // instance still running.
    if (!decision.proceed) return decision.exitCode;

    shell::setupLogFile();
    shell::writeStartupLines(hardening.summary);
    shell::installCrashHandlers();
    // As started with nohup.
    if (hasArg(argc, argv, "--probe-ignore-hup")) ::signal(SIGHUP, SIG_IGN);
    platform::installTerminationHandlers();

    // An action that matches no branch, such as "none", goes straight to the teardown and gives a
    // plain clean run.
    const std::string action = argValue(argc, argv, "--probe", "hold");
    const auto deadline = std::chrono::milliseconds(
        std::atoi(argValue(argc, argv, "--probe-deadline-ms", "15000").c_str()));
    const std::string readyFile = argValue(argc, argv, "--probe-ready");
    const std::string releaseFile = argValue(argc, argv, "--probe-release");
    std::fprintf(stderr, "[probe] action %s\n", action.c_str());
    // Comes after the guards, the log and the signal handlers: a test that sees this file may
    // start a rival or send a signal at once.
    touch(readyFile);

    // The volatile keeps the compiler from dropping the store, so the process really faults, at
    // address 0.
    if (action == "segv-now") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (action == "throw") throw std::runtime_error("probe failure");
    if (action == "wait-signal") sleepForever();
    if (action == "hold") waitForFile(releaseFile);
    if (action == "until-signal" || action == "until-signal-hang-step") waitForTermination();

    if (action == "e2e") {
        // Frames count from 1, so the default -1 matches none and only checkFrame's own limits can
        // end the loop.
        const int decodeAt = std::atoi(argValue(argc, argv, "--probe-decode-at", "-1").c_str());
        const std::string uin = argValue(argc, argv, "--probe-decode-uin");
        const std::int64_t startMs = 1000000;
        record.outcome.startMs = startMs;
        // Time comes from the frame number, not a clock: frame 4 is checked at 1000000 + 4 * 100 =
        // 1000400, which is 400 ms after the start on any machine.
        for (std::int64_t frame = 1;; ++frame) {
            const std::string decoded = frame == decodeAt ? uin : std::string();
            if (e2e::checkFrame(record, decoded, frame, startMs + frame * kInjectedFrameMs)) break;
        }
        std::fprintf(stderr, "[e2e] выход: code=%d %s\n", record.outcome.code, record.outcome.reason.c_str());
    }

    // The daemon enable request as the frame loop would take it.
    std::fprintf(stderr, "[probe] enable flag taken=%d\n", guards.enableFlag.consume() ? 1 : 0);

    shell::TeardownPlan plan;
    plan.hideWindow = [] {};
    plan.closeFile = [] {};
    // Runs under the deadline given to runNormalTeardown; the sleep and the throw stand for a step
    // that hangs or fails there.
    plan.appShutdown = [&] {
        if (action == "hang-step" || action == "until-signal-hang-step") sleepForever();
        if (action == "throw-step") throw std::runtime_error("step failure");
    };
    plan.imguiCleanup = [&] {
        if (action == "hang-gui-step") sleepForever();
    };
    // The guards are given back as a teardown step, so a run that hangs earlier keeps them until
    // the process itself ends.
    plan.releaseNamedObjects = [&] {
        guards.enableFlag.close();
        shell::releaseInstanceGuards(guards);
    };
    plan.e2e = &record;
    return shell::runNormalTeardown(plan, deadline);
}
