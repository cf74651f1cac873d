/*
 * Checks the path's text first and the file system second, stopping at the first failure and
 * storing its reason; on success reason is left untouched.
 */
#include "ipc/scan_file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvel {
namespace ipc {

bool checkScanFile(const std::string& path, std::string& reason) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested first because later reasons quote the path. This also catches an embedded NUL, at
        // which c_str() would appear to end.
        if (byte < 0x20 || byte == 0x7F) {
            reason = "file path contains control characters";
            return false;
        }
    }
    if (path.empty() || path[0] != '/') {
        reason = "file path must be absolute: " + path;
        return false;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) {
        reason = (errno == ENOENT || errno == ENOTDIR) ? "file not found: " + path : "file not accessible: " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file: " + path;
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        reason = "file not readable: " + path;
        return false;
    }
    return true;
}

}  // namespace ipc
}  // namespace tarvel
