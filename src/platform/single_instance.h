#pragma once
// One scanner per user session and one per machine. The guards are advisory locks (flock) on lock
// files that are never deleted while held: the kernel drops a lock with its last descriptor, so a
// crashed holder never leaves a stale lock. Every name takes TARVEL_IPC_TEST_SUFFIX, so parallel
// tests never meet each other or a running scanner.

#include <string>

#include "core/unique_fd.h"

namespace tarvel {
namespace platform {

// "/tmp/NorbaskScannerMachineV1" + suffix + ".lock" (suffix bytes outside [A-Za-z0-9._-] become '_').
std::string machineLockPath();

// The machine-wide guard. Results of acquire():
//   0 acquired; 1 another instance (any user) holds it: "machine mutex already exists";
//   2 unsafe: "machine mutex cannot be opened safely (win32=<code>)". A symlink in place of the
//     file, a file that is not a regular file, or one that everybody may write counts as unsafe.
// The file is opened first without O_CREAT (it may belong to another user: read access is enough
// to lock it), else created with O_EXCL and O_NOFOLLOW, mode 0644.
class MachineInstanceLock {
public:
    enum : int { kAcquired = 0, kExists = 1, kUnsafe = 2 };

    MachineInstanceLock() = default;
    // A lock on another path (tests); the default constructor uses machineLockPath().
    explicit MachineInstanceLock(std::string path) : path_(std::move(path)) {}
    MachineInstanceLock(const MachineInstanceLock&) = delete;
    MachineInstanceLock& operator=(const MachineInstanceLock&) = delete;

    // Releases a lock held before, then tries once. Never blocks.
    int acquire(std::string* error = nullptr);
    void release() { fd_.reset(); }
    bool held() const { return fd_.valid(); }

private:
    std::string path_;
    UniqueFd fd_;
};

enum class SessionLockResult {
    Created = 0,        // this is the first instance of the session; the lock is held
    AlreadyExists = 1,  // another instance of this user session holds it
    Failed = 2,         // no private runtime folder or no lock file; win32 code set
};

// The per-session guard: "NorbaskScannerMutex" + suffix + ".lock" in the private runtime folder
// ($XDG_RUNTIME_DIR, else the 0700 folder under /tmp that the IPC endpoint uses).
class SessionInstanceLock {
public:
    SessionInstanceLock() = default;
    SessionInstanceLock(const SessionInstanceLock&) = delete;
    SessionInstanceLock& operator=(const SessionInstanceLock&) = delete;

    SessionLockResult acquire(unsigned long* win32Code = nullptr);
    void release() { fd_.reset(); }
    bool held() const { return fd_.valid(); }

private:
    UniqueFd fd_;
};

// The "enable the daemon" request from a second start with --daemon: a flag file beside the session
// lock (present = signalled). A file outlives its writer, unlike a kernel event, so the holder of
// the session lock clears a stale one right after taking the lock.
class DaemonEnableFlag {
public:
    // Finds the flag's path; false (with a win32 code) when there is no private runtime folder.
    bool create(unsigned long* win32Code = nullptr);
    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    bool set();             // creates the file; true when it exists afterwards
    bool isSet() const;     // a regular file is there
    void reset();           // removes it (missing is fine)
    bool consume();         // removes it and says whether it was there (one taker wins)
    void close() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace platform
}  // namespace tarvel
