/*
 * Hands a file, folder or address to xdg-open as a separate process and reports how that went.
 * openWithDesktop checks the target, the desktop and the opener in that order, starts the process,
 * and leaves a background reaper to collect it and log a bad ending. A true result therefore means
 * that the opener started, not that the target was shown.
 */
#include "platform/desktop_open.h"

#include "core/log.h"
#include "platform/process_spawn.h"

#include <cstdlib>

namespace tarvel::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

// A variable that is set but empty counts as absent.
bool nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

bool desktopPresent() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

bool openWithDesktop(const std::string& target, const char* tag) {
    // xdg-open reads a leading dash as one of its own options.
    if (target.empty() || target[0] == '-') {
        logf("%s nothing to open: \"%s\"\n", tag, target.c_str());
        return false;
    }
    if (!desktopPresent()) {
        logf("%s no desktop to open %s on\n", tag, target.c_str());
        return false;
    }
    const std::string opener = findOnPath(kOpener);
    if (opener.empty()) {
        logf("%s %s not found: cannot open %s\n", tag, kOpener, target.c_str());
        return false;
    }
    pid_t pid = 0;
    std::string error;
    // The program goes in as argv[0] by itself: the target is the one and only argument.
    if (!spawnDetachedProcess(opener, {target}, -1, &pid, &error)) {
        logf("%s %s could not be started for %s: %s\n", tag, kOpener, target.c_str(), error.c_str());
        return false;
    }
    logf("%s opening %s with %s\n", tag, target.c_str(), kOpener);
    // The callback can run after this function has returned, so it owns copies of the tag and the
    // target instead of keeping the caller's pointer and reference.
    reapInBackground(pid, [tagText = std::string(tag), target](const ProcessOutcome& end) {
        // xdg-open reports refusal through its exit code, so zero is the one ending that needs no
        // log line.
        if (end.exited && end.code == 0) return;
        if (end.exited) {
            logf("%s %s could not open %s (exit code %d)\n", tagText.c_str(), kOpener, target.c_str(), end.code);
        } else if (end.signal != 0) {
            logf("%s %s ended by signal %d while opening %s\n", tagText.c_str(), kOpener, end.signal, target.c_str());
        }
    });
    return true;
}

}  // namespace tarvel::platform
