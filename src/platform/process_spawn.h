#pragma once
// Starting other programs: detached (in a session of their own, or in a process group of their own in
// ours), or in the foreground and waited for.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvel {
namespace platform {

// The path of the running executable; empty when it cannot be read.
std::string currentExecutablePath();

// Starts path with the arguments (argv[0] is path) in a new session, with standard input, output
// and error on /dev/null and no other descriptor of ours. Neither waited for nor ended by us.
// False with *error set when the program could not be started.
bool spawnDetached(const std::string& path, const std::vector<std::string>& args, std::string* error);

// The same, keeping one descriptor of ours: heldFd (when >= 0) appears in the child as descriptor 3,
// open across exec. *pid (when given) receives the child's id; the caller reaps it.
bool spawnDetachedProcess(const std::string& path, const std::vector<std::string>& args, int heldFd,
                          pid_t* pid, std::string* error);

// Started as spawnDetachedProcess, but within our session, in a process group of its own: the
// terminal's interrupt and hang-up reach neither it nor its group, and it stays in our session's
// scheduling group (the scheduler groups processes by session) instead of forming one of its own.
bool spawnInOurSession(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
                       std::string* error);

struct ProcessOutcome {
    bool started = false;    // the program ran
    bool exited = false;     // it ended normally; code holds its exit code
    int code = 0;
    int signal = 0;          // the signal that ended it, when it did not exit normally
};

// Starts path with the arguments, sharing our terminal and standard streams, and waits for it.
ProcessOutcome runAndWait(const std::string& path, const std::vector<std::string>& args);

// Collects the child's end on a thread of its own, so that it never lingers as a zombie; onEnd (when
// given) then learns how it ended, on that thread.
void reapInBackground(pid_t pid, std::function<void(const ProcessOutcome&)> onEnd = {});

// The first executable file named program in a folder of PATH (a default list when PATH is unset or
// empty); empty when there is none.
std::string findOnPath(const std::string& program);

}  // namespace platform
}  // namespace tarvel
