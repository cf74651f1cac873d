#include "platform/termination_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tarvel {
namespace platform {

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler: only a lock-free atomic may be touched there.
std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free, "the termination request is set in a signal handler");

void writeText(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

void onTermination(int sig) {
    int none = 0;
    if (g_first.compare_exchange_strong(none, sig)) return;
    // Asked again while the orderly end runs (or is wedged): the person or the session means it.
    // Only calls that are safe in a handler from here on.
    writeText("[shutdown] second ");
    writeText(terminationSignalName(sig));
    writeText(" — ending at once\n");
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its handler runs: unblock it, so the raise ends the process here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of all three ends the process
}

}  // namespace

bool installTerminationHandlers() {
    bool ok = true;
    for (int sig : kTerminationSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) {
            ok = false;
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = onTermination;
        // Blocking calls of other threads go on as if nothing happened: the request is polled.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        for (int other : kTerminationSignals) sigaddset(&sa.sa_mask, other);
        ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    }
    return ok;
}

int terminationSignal() { return g_first.load(); }

const char* terminationSignalName(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

}  // namespace platform
}  // namespace tarvel
