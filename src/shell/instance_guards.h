#pragma once
// One scanner per user session and one per machine, decided at start-up before the log is set up;
// a second start with "--daemon" asks the running instance to switch its daemon on instead.

#include <functional>
#include <string>

#include "platform/single_instance.h"
#include "shell/e2e.h"
#include "shell/message_box.h"

namespace tarvel {
namespace shell {

// The first of "--daemon" / "--no-daemon" after the program name decides; neither: the settings'
// "daemon_enabled".
bool ipcDaemonRequested(int argc, const char* const* argv);

// ipcDaemonRequested, or the settings' "snap_background_enabled" (the snapshot button served in the
// background needs the daemon session too).
bool daemonSessionWanted(int argc, const char* const* argv);

// True when an argument after the program name is exactly "--daemon".
bool hasDaemonArg(int argc, const char* const* argv);

// Appends "[scanner] <kind> instance refused: <reason>" to the data folder's log (the running
// instance's log: this one has not set its own up yet). A log that cannot be opened is ignored.
void noteInstanceRefused(const char* kind, const std::string& reason);

// The named objects the first instance keeps for its whole life.
struct InstanceGuards {
    platform::SessionInstanceLock session;
    platform::MachineInstanceLock machine;
    platform::DaemonEnableFlag enableFlag;
};

// Releases the machine lock and the session lock (idempotent).
void releaseInstanceGuards(InstanceGuards& guards);

// What the start-up decision needs from the program (the daemon's start-up hand-off, the box).
struct GuardHooks {
    // Wanted daemon session for this start; empty: daemonSessionWanted of the arguments.
    std::function<bool()> daemonSessionWanted;
    // The daemon's hand-off: 0 nobody answered, 1 a daemon of this session took over, 2 another
    // session holds the endpoint; the text describes it. Empty: no daemon to ask (result 0).
    std::function<int(std::string& detail)> discoverRunningInstance;
    MessageBoxFn messageBox;
    bool e2eMode = false;  // no box may block
    // In test mode a start that does not go on ran no test: the outcome is "not_started" (its
    // result file written, exit code 12), never a code that reads as a decode.
    e2e::Record* e2e = nullptr;
};

struct GuardDecision {
    bool proceed = false;  // this is the only instance: start-up goes on with the guards held
    int exitCode = 0;      // otherwise the process exit code
    std::string refusal;   // otherwise why not: the test mode's result file gives it
};

// Takes the session lock (clearing a stale enable flag once it holds it) and then the machine lock,
// or decides how this start ends: 0 after a refusal that only informs or a hand-off, 1 when the
// guards could not be checked or a quiet "--daemon" start was refused; 12 for every refusal in
// test mode.
GuardDecision checkSingleInstance(int argc, const char* const* argv, InstanceGuards& guards, const GuardHooks& hooks);

}  // namespace shell
}  // namespace tarvel
