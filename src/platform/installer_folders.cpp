/*
 * Picks the user's temporary folder, makes private folders and clears matching ones out of a
 * parent folder. Clearing gathers the matching names, then takes them one at a time: open the
 * folder, check its owner through the descriptor, delete its non-folder entries, remove the folder
 * itself. A folder that fails a step is passed over without a report, and the others still get
 * their turn.
 */
#include "platform/installer_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tarvel::platform {
namespace {

constexpr mode_t kPrivateFolderMode = 0700;

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Works through a descriptor of the folder itself, so nothing can redirect us elsewhere between the
// ownership check and the removal.
void removeOneFolder(int parent, const char* name) {
    // A link or a plain file fails to open here and is left alone.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    DirPtr dir(::fdopendir(fd));  // owns fd from here
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat est {};
        if (::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode)) continue;
        ::unlinkat(fd, entry->d_name, 0);
    }
    dir.reset();
    ::unlinkat(parent, name, AT_REMOVEDIR);  // fails, harmlessly, when a subfolder is left
}

}  // namespace

std::string userTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    struct stat st {};
    if (tmp && tmp[0] == '/' && ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) {
        // Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", while "/" keeps its one
        // character.
        std::string dir = tmp;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return "/tmp";
}

bool createPrivateFolder(const std::string& path) {
    // mkdir fails on a name already taken, even by a link, so true means this call made the
    // folder.
    return !path.empty() && ::mkdir(path.c_str(), kPrivateFolderMode) == 0;
}

void removeOwnedFolders(const std::string& parent, const std::string& prefix) {
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return;
    }
    // The names are gathered before any removal, so the parent is not changed while readdir is
    // still walking it.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(entry->d_name);
    }
    for (const auto& name : names) removeOneFolder(fd, name.c_str());
}

}  // namespace tarvel::platform
