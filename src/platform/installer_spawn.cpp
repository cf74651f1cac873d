#include "platform/installer_spawn.h"

#include "platform/process_spawn.h"

#include <cerrno>
#include <cstring>

namespace tarvel::platform {
namespace {

// The held program appears at this descriptor in the child (see spawnDetachedProcess).
constexpr int kProgramFd = 3;

}  // namespace

bool spawnFromDescriptor(int fd, const std::vector<std::string>& args, pid_t* pid, std::string* error) {
    if (fd < 0) {
        if (error) *error = std::strerror(EBADF);
        return false;
    }
    // The program is named by its descriptor in the child's own /proc entry: no path that anyone could
    // swap between our check and the start. A script's interpreter opens the same path, so the
    // descriptor stays open across exec (dup2 onto itself clears close-on-exec).
    const std::string program = "/proc/self/fd/" + std::to_string(kProgramFd);
    return spawnDetachedProcess(program, args, fd, pid, error);
}

}  // namespace tarvel::platform
