/*
 * Works out the name and socket path of the per-user endpoint, checks who is at the other end of a
 * connection, and turns errno values into Windows error numbers and texts. The path is put
 * together from a private folder, the cleaned user name and an optional suffix from the
 * environment. Nothing is remembered between calls, so two processes arrive at the same path when
 * their user, folder choice and suffix agree. The folder and path functions report failure as a
 * Windows number, which win32ErrorText can put into words.
 */
#include "platform/ipc_endpoint.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace tarvel {
namespace platform {
namespace {

constexpr const char* kEndpointPrefix = "\\\\.\\pipe\\NorbaskScanner-";
constexpr const char* kSocketPrefix = "NorbaskScanner-";
constexpr const char* kTmpFolderPrefix = "/tmp/NorbaskScanner-";
constexpr const char* kSuffixVariable = "TARVEL_IPC_TEST_SUFFIX";
constexpr const char* kDefaultUser = "default";
constexpr std::uint32_t kUnsetSessionId = 4294967295u;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kGroupOtherBits = 077;
constexpr std::size_t kHashDigits = 16;

struct ErrnoMapping {
    int err;
    unsigned long code;
};

// One table for every errno the transport turns into a Windows number.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, kWin32FileNotFound},  // no such endpoint
    {ECONNREFUSED, kWin32FileNotFound},  // a socket file nobody listens on: no daemon
    {ENOTDIR, kWin32PathNotFound},
    {EACCES, kWin32AccessDenied},
    {EPERM, kWin32AccessDenied},
    {EAGAIN, kWin32PipeBusy},  // listen backlog full
    {EADDRINUSE, kWin32PipeBusy},
    {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {ENOMEM, 8},          // ERROR_NOT_ENOUGH_MEMORY
    {ENOBUFS, 8},
    {EINVAL, 87},         // ERROR_INVALID_PARAMETER
    {ECONNRESET, 109},    // ERROR_BROKEN_PIPE
    {EPIPE, 232},         // ERROR_NO_DATA: the pipe is being closed
    {ETIMEDOUT, 121},     // ERROR_SEM_TIMEOUT
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {EROFS, 19},          // ERROR_WRITE_PROTECT
    {ENOSPC, 112},        // ERROR_DISK_FULL
};
constexpr unsigned long kWin32GenFailure = 31;

// lstat looks at the entry itself, so a link fails S_ISDIR even when it names a folder of ours.
// Mode 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and fails.
bool isPrivateDirOfOurs(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kGroupOtherBits) == 0;
}

std::string rawUserName() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small, so it doubles and asks again. From 16384 bytes,
        // six doublings reach 1048576, where a further ERANGE gives the default name.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_name == nullptr || pw.pw_name[0] == '\0') return kDefaultUser;
        return pw.pw_name;
    }
}

std::string suffix() {
    const char* s = std::getenv(kSuffixVariable);
    return (s != nullptr && s[0] != '\0') ? std::string(s) : std::string();
}

bool isSafeFileByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::uint64_t fnv1a64(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string ipcUserName() {
    std::string name = rawUserName();
    // Other bytes stay as they are here, and ipcSocketPath replaces more of them for the file
    // name. For example "lab\jo smith" becomes "lab_jo_smith".
    for (char& c : name) {
        if (c == ' ' || c == '\\') c = '_';
    }
    return name;
}

std::string ipcEndpointName() { return kEndpointPrefix + ipcUserName() + suffix(); }

bool ipcRuntimeDir(std::string& dir, unsigned long& win32Code) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/' && isPrivateDirOfOurs(xdg)) {
        dir = xdg;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return true;
    }
    const std::string fallback = kTmpFolderPrefix + std::to_string(::geteuid());
    if (::mkdir(fallback.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) {
        win32Code = win32CodeForErrno(errno);
        return false;
    }
    // Somebody else may have made the folder first (or put a link there): never use it then.
    if (!isPrivateDirOfOurs(fallback)) {
        win32Code = kWin32AccessDenied;
        return false;
    }
    dir = fallback;
    return true;
}

bool ipcSocketPath(std::string& path, unsigned long& win32Code) {
    std::string dir;
    if (!ipcRuntimeDir(dir, win32Code)) return false;
    std::string name = kSocketPrefix + ipcUserName() + suffix();
    for (char& c : name) {
        if (!isSafeFileByte(static_cast<unsigned char>(c))) c = '_';
    }
    // On Linux sun_path holds 108 bytes, so 107 remain beside the closing null. With the folder
    // "/run/user/1000" (14 bytes) and the slash, the name has room for 92.
    const std::size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    const std::size_t room = limit > dir.size() + 1 ? limit - dir.size() - 1 : 0;
    if (name.size() > room) {
        // The least a shortened name can be is one byte of the name, a dash and 16 digits, 18
        // bytes in all.
        if (room < kHashDigits + 2) {
            win32Code = win32CodeForErrno(ENAMETOOLONG);
            return false;
        }
        char hash[kHashDigits + 1];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a64(name)));
        // With room for 92 bytes this keeps the first 75, then adds the dash and 16 digits.
        // Cutting alone would give two long names with the same start one path, so the hash covers
        // the full name, taken after its bytes were replaced.
        name = name.substr(0, room - kHashDigits - 1) + "-" + hash;
    }
    path = dir + "/" + name;
    return true;
}

bool ipcPeerIsSameUser(int fd, std::uint32_t* peerUid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    // Stored before the comparison, so a caller that refuses the peer can still log its uid. When
    // getsockopt fails it is left untouched.
    if (peerUid != nullptr) *peerUid = cred.uid;
    return cred.uid == ::geteuid();
}

std::uint32_t currentSessionId() {
    std::ifstream in("/proc/self/sessionid");
    unsigned long long id = 0;
    // A missing file, text that is not a number and the unset value (all 32 bits set) end alike in
    // 0.
    if (!(in >> id) || id >= kUnsetSessionId) return 0;
    return static_cast<std::uint32_t>(id);
}

std::uint64_t currentProcessId() { return static_cast<std::uint64_t>(::getpid()); }

std::string win32ErrorText(const std::string& what, unsigned long code) {
    return what + ": win32 error " + std::to_string(code);
}

unsigned long win32CodeForErrno(int err) {
    for (const auto& m : kErrnoTable) {
        if (m.err == err) return m.code;
    }
    return kWin32GenFailure;
}

}  // namespace platform
}  // namespace tarvel
