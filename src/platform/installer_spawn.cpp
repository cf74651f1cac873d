#include "platform/installer_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarvel::platform {
namespace {

// The held program appears at this descriptor in the child; everything above it is closed.
constexpr int kProgramFd = 3;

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

}  // namespace

bool spawnFromDescriptor(int fd, const std::vector<std::string>& args, pid_t* pid, std::string* error) {
    auto fail = [&](int rc) {
        if (error) *error = std::strerror(rc);
        return false;
    };
    if (fd < 0) return fail(EBADF);

    // The program is named by its descriptor in the child's own /proc entry: no path that anyone could
    // swap between our check and the start. A script's interpreter opens the same path, so the
    // descriptor stays open across exec (dup2 onto itself clears close-on-exec).
    const std::string program = "/proc/self/fd/" + std::to_string(kProgramFd);
    FileActions fa;
    SpawnAttr sa;
    int rc = posix_spawn_file_actions_adddup2(&fa.actions, fd, kProgramFd);
    for (int stdFd = 0; stdFd < kProgramFd && rc == 0; ++stdFd) {
        rc = posix_spawn_file_actions_addopen(&fa.actions, stdFd, "/dev/null", stdFd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, kProgramFd + 1);
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID);
    if (rc != 0) return fail(rc);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    rc = posix_spawn(&child, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (rc != 0) return fail(rc);
    if (pid) *pid = child;
    return true;
}

void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace tarvel::platform
