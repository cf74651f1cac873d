/*
 * Decides whether this process may run, using non-blocking exclusive flock locks on a machine-wide
 * file in /tmp and a per-session file in the runtime folder, and passes a request between
 * processes through a flag file. Both locks follow the same path: open without following symlinks,
 * check the open descriptor, lock it, and only then store it in the member, so held() stays false
 * after a failed attempt. The flag takes no lock; its state is the presence of the file, and its
 * path must be found with create() before the other calls have any effect.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/ipc_endpoint.h"

namespace tarvel {
namespace platform {

namespace {

constexpr const char* kMachineLockBase = "/tmp/NorbaskScannerMachineV1";
constexpr const char* kSessionLockName = "NorbaskScannerMutex";
constexpr const char* kEnableFlagName = "NorbaskScannerEnableDaemon";
constexpr mode_t kMachineLockMode = 0644;  // everybody may lock it, nobody but its owner may write it
constexpr mode_t kPrivateFileMode = 0600;
constexpr int kOpenRetries = 3;  // another starter may create or remove the file between our two opens

std::string testSuffix() {
    const char* raw = std::getenv("TARVEL_IPC_TEST_SUFFIX");
    std::string suffix = raw != nullptr ? raw : "";
    for (char& c : suffix) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool safe = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '.' || u == '_' || u == '-';
        // A slash is replaced too, so the suffix cannot add a path component: "../x" becomes
        // ".._x" and the file stays in its folder.
        if (!safe) c = '_';
    }
    return suffix;
}

std::string unsafeText(unsigned long code) {
    char text[96];
    std::snprintf(text, sizeof text, "machine mutex cannot be opened safely (win32=%lu)", code);
    return text;
}

int unsafe(std::string* error, unsigned long code) {
    if (error != nullptr) *error = unsafeText(code);
    return MachineInstanceLock::kUnsafe;
}

// On failure path is left untouched, so a caller that cleared it first can take an empty path to
// mean failure.
bool runtimeFile(const char* name, const char* extension, std::string& path, unsigned long* win32Code) {
    std::string dir;
    unsigned long code = 0;
    if (!ipcRuntimeDir(dir, code)) {
        if (win32Code != nullptr) *win32Code = code;
        return false;
    }
    path = dir + "/" + name + testSuffix() + extension;
    return true;
}

}  // namespace

std::string machineLockPath() { return kMachineLockBase + testSuffix() + ".lock"; }

int MachineInstanceLock::acquire(std::string* error) {
    // flock conflicts between separate opens even within one process, so a lock still held here
    // would make the new attempt return kExists.
    fd_.reset();
    const std::string path = path_.empty() ? machineLockPath() : path_;

    UniqueFd fd;
    // Example of a race: the first open gives ENOENT, the exclusive create gives EEXIST because
    // another starter was faster, and the next round opens that starter's file.
    for (int attempt = 0; attempt < kOpenRetries && !fd.valid(); ++attempt) {
        // O_NONBLOCK: a FIFO planted under our name must not hang the start.
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.valid()) break;
        if (errno == ELOOP) return unsafe(error, kWin32AccessDenied);  // a symlink in our place
        if (errno != ENOENT) return unsafe(error, win32CodeForErrno(errno));
        fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kMachineLockMode));
        if (fd.valid()) {
            // The umask may have taken bits away; the mode is part of the contract.
            if (::fchmod(fd.get(), kMachineLockMode) != 0) return unsafe(error, win32CodeForErrno(errno));
            break;
        }
        if (errno != EEXIST) return unsafe(error, win32CodeForErrno(errno));
    }
    if (!fd.valid()) return unsafe(error, kWin32AccessDenied);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unsafe(error, win32CodeForErrno(errno));
    // The check uses the descriptor, not the path, so the file examined is the one locked below.
    // Mode 0666 has the 0002 bit and is refused; 0644 passes.
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0) return unsafe(error, kWin32AccessDenied);

    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            if (error != nullptr) *error = "machine mutex already exists";
            return kExists;
        }
        return unsafe(error, win32CodeForErrno(errno));
    }
    fd_ = std::move(fd);
    return kAcquired;
}

SessionLockResult SessionInstanceLock::acquire(unsigned long* win32Code) {
    fd_.reset();
    std::string path;
    if (!runtimeFile(kSessionLockName, ".lock", path, win32Code)) return SessionLockResult::Failed;
    // Without O_EXCL one call opens or creates the file, so no retry loop is needed here.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode));
    if (!fd.valid()) {
        if (win32Code != nullptr) *win32Code = errno == ELOOP ? kWin32AccessDenied : win32CodeForErrno(errno);
        return SessionLockResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (win32Code != nullptr) *win32Code = kWin32AccessDenied;
        return SessionLockResult::Failed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return SessionLockResult::AlreadyExists;
        if (win32Code != nullptr) *win32Code = win32CodeForErrno(errno);
        return SessionLockResult::Failed;
    }
    fd_ = std::move(fd);
    return SessionLockResult::Created;
}

bool DaemonEnableFlag::create(unsigned long* win32Code) {
    path_.clear();
    return runtimeFile(kEnableFlagName, "", path_, win32Code);
}

bool DaemonEnableFlag::set() {
    if (path_.empty()) return false;
    UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateFileMode));
    // An existing file is neither truncated nor an error, so repeated calls are harmless. If the
    // open fails, a regular file already there still counts as set.
    return fd.valid() || isSet();
}

bool DaemonEnableFlag::isSet() const {
    if (path_.empty()) return false;
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void DaemonEnableFlag::reset() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

bool DaemonEnableFlag::consume() {
    if (path_.empty()) return false;
    // The unlink is both test and removal: of two concurrent callers one succeeds and the other
    // gets ENOENT. Calling isSet() first would let both see the request.
    return ::unlink(path_.c_str()) == 0;
}

}  // namespace platform
}  // namespace tarvel
