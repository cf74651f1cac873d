#pragma once
// Where the daemon's local endpoint lives and who may use it. The endpoint is a Unix domain stream
// socket in a folder that only the current user can enter; both ends also check the peer's uid.

#include <cstdint>
#include <string>

namespace tarvel {
namespace platform {

// Windows error numbers that the transport texts carry.
enum : unsigned long {
    kWin32FileNotFound = 2,
    kWin32PathNotFound = 3,
    kWin32AccessDenied = 5,
    kWin32PipeBusy = 231,
};

// "\\.\pipe\NorbaskScanner-" + the user name (blanks and backslashes as underscores, "default"
// when it cannot be read) + TARVEL_IPC_TEST_SUFFIX when set and not empty. The display name of the
// endpoint; ipcSocketPath is where it really is.
std::string ipcEndpointName();

// The per-user private folder: $XDG_RUNTIME_DIR when it is a directory of ours closed to others,
// else /tmp/NorbaskScanner-<uid>, created 0700 and checked with lstat (a real directory, ours, no
// access for group or others). False with a Windows error number when no such folder can be had.
bool ipcRuntimeDir(std::string& dir, unsigned long& win32Code);

// The socket path: the private folder + "/NorbaskScanner-" + user + suffix, with every byte outside
// [A-Za-z0-9._-] made an underscore and the name shortened (keeping a hash of the whole name) to fit
// a socket address. False with a Windows error number when there is no usable folder.
bool ipcSocketPath(std::string& path, unsigned long& win32Code);

// The user name as the endpoint name uses it (already sanitised).
std::string ipcUserName();

// True when the process at the other end of a connected Unix socket runs as our effective uid.
// peerUid receives the peer's uid when it could be read.
bool ipcPeerIsSameUser(int fd, std::uint32_t* peerUid = nullptr);

// The login session of this process (/proc/self/sessionid; absent or unset gives 0). Not the
// process session: a daemon started in a new session still belongs to the same login.
std::uint32_t currentSessionId();
std::uint64_t currentProcessId();

// what + ": win32 error " + code in unsigned decimal.
std::string win32ErrorText(const std::string& what, unsigned long code);

// The Windows error number that stands for an errno value in the transport texts.
unsigned long win32CodeForErrno(int err);

}  // namespace platform
}  // namespace tarvel
