/*
 * Starts other programs through posix_spawn and reports how they ended. spawnApart, behind three
 * public wrappers, gives the child /dev/null streams and a session or process group of its own and
 * returns at once, while runAndWait shares our streams and blocks. A caller that receives a pid
 * has to reap it, which reapInBackground does on a detached thread with the same waitForChild that
 * runAndWait uses. posix_spawn does no PATH search, so findOnPath turns a bare name into a full
 * path first.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarvel {
namespace platform {
namespace {

constexpr int kFirstExtraFd = 3;
constexpr int kHeldFd = 3;  // where a held descriptor appears in the child
constexpr std::size_t kMaxPath = 4096;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The pointers borrow from path and args, which must outlive the returned vector. posix_spawn
// needs the closing null.
std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Pairs init with destroy, so that each return from spawnApart releases the actions.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

ProcessOutcome waitForChild(pid_t pid) {
    ProcessOutcome outcome;
    outcome.started = true;
    int status = 0;
    pid_t waited = 0;
    // A signal handled in this process can interrupt the wait; the child is then still there to be
    // collected.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Any other failure, such as a child already reaped elsewhere, gives started with neither exit
    // code nor signal.
    if (waited != pid) return outcome;
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace

std::string currentExecutablePath() {
    char buf[kMaxPath];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts a long result silently, so a completely filled buffer
    // counts as truncated.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// Detached from our standard streams and descriptors; in a session of its own, or in a process group
// of its own within our session.
bool spawnApart(const std::string& path, const std::vector<std::string>& args, int heldFd, bool ownSession,
                pid_t* pid, std::string* error) {
    FileActions fa;
    SpawnAttr sa;
    int rc = 0;
    // Must be the first action, because they run in the order added: if heldFd were 0, 1 or 2, the
    // opens below would replace it before it was copied.
    if (heldFd >= 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, heldFd, kHeldFd);
    for (int fd = 0; fd < kFirstExtraFd && rc == 0; ++fd) {
        rc = posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Descriptors without close-on-exec (ours or a library's) must not reach the child.
    const int firstClosed = heldFd >= 0 ? kHeldFd + 1 : kFirstExtraFd;
    // Closing starts at 4 with a held descriptor and at 3 without. It comes after the dup2, since
    // heldFd itself may lie in the closed range.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, firstClosed);
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    // Group 0 asks for a new group whose id is the child's own pid.
    if (rc == 0 && !ownSession) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
    pid_t child = 0;
    auto argv = argvOf(path, args);
    if (rc == 0) rc = posix_spawn(&child, path.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) {
        // These functions return the error number instead of setting errno, so rc is what strerror
        // needs.
        if (error != nullptr) *error = std::strerror(rc);
        return false;
    }
    if (pid != nullptr) *pid = child;
    return true;
}

}  // namespace

bool spawnDetachedProcess(const std::string& path, const std::vector<std::string>& args, int heldFd,
                          pid_t* pid, std::string* error) {
    return spawnApart(path, args, heldFd, true, pid, error);
}

bool spawnInOurSession(const std::string& path, const std::vector<std::string>& args, pid_t* pid,
                       std::string* error) {
    return spawnApart(path, args, -1, false, pid, error);
}

bool spawnDetached(const std::string& path, const std::vector<std::string>& args, std::string* error) {
    return spawnDetachedProcess(path, args, -1, nullptr, error);
}

ProcessOutcome runAndWait(const std::string& path, const std::vector<std::string>& args) {
    pid_t pid = 0;
    auto argv = argvOf(path, args);
    // A failed start returns the default outcome, with started false.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return ProcessOutcome{};
    return waitForChild(pid);
}

void reapInBackground(pid_t pid, std::function<void(const ProcessOutcome&)> onEnd) {
    // The thread outlives this call and is never joined, so whatever onEnd refers to must live
    // until the child has ended.
    std::thread([pid, onEnd = std::move(onEnd)] {
        const ProcessOutcome outcome = waitForChild(pid);
        if (onEnd) onEnd(outcome);
    }).detach();
}

std::string findOnPath(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return std::string();
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr && path[0] != '\0' ? path : kDefaultPath);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // A relative folder would depend on the working folder: not a place to take programs from.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        // stat follows symbolic links, so a link to a program counts. S_ISREG keeps out folders,
        // for which X_OK can hold as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string();
}

}  // namespace platform
}  // namespace tarvel
