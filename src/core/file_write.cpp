/*
 * Replaces a file through a temporary beside it, so a reader sees either the old content or the
 * new. writeFileReplacing writes, flushes, closes, reads back and renames, in that order, and
 * reports the step that failed with its errno. replaceFileOrThrow turns that report into an
 * exception.
 */
#include "core/file_write.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvel {

namespace {

constexpr std::size_t kCheckChunk = 64 * 1024;

// write may take fewer bytes than asked, so the loop goes on from done; a call interrupted by a
// signal is repeated.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the file back and compares it with what was meant to be written.
bool sameContent(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    std::string chunk(kCheckChunk, '\0');
    std::size_t offset = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        // The length test comes first and catches a file longer than bytes. It also keeps offset
        // within bytes, since compare throws when its start lies past the end.
        if (offset + static_cast<std::size_t>(n) > bytes.size() ||
            bytes.compare(offset, static_cast<std::size_t>(n), chunk.data(), static_cast<std::size_t>(n)) != 0) {
            errno = EIO;
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    // A file that ends early raises no system error, so EIO is set for the caller to report.
    if (offset != bytes.size()) errno = EIO;
    return offset == bytes.size();
}

void syncFolderOf(const std::filesystem::path& target) {
    // A bare name such as "config.json" has no parent path, so the current folder is opened.
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

FileWriteResult writeFileReplacing(const std::filesystem::path& target, std::string_view bytes,
                                   std::filesystem::perms mode) {
    FileWriteResult result;
    // Takes errno as it stands, so it must run before any other call can change it.
    auto fail = [&result](FileWriteStep step) {
        result.failedStep = step;
        result.errorNumber = errno;
        return result;
    };

    // A file the user made read-only is not replaced behind their back.
    if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
        return fail(FileWriteStep::Open);

    // Being in the same folder keeps the temporary on the target's file system, which rename
    // needs.
    const std::string tmp = target.native() + ".tmp";
    // A stale temporary (or anything planted in its place) is removed, never written through.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(FileWriteStep::Open);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 static_cast<mode_t>(mode & std::filesystem::perms::mask)));
    if (fd.get() < 0) return fail(FileWriteStep::Open);

    // unlink may overwrite errno, so the cause of the failure is saved around it.
    auto discard = [&tmp, &fail](FileWriteStep step) {
        const int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return fail(step);
    };
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content.
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) return discard(FileWriteStep::Write);
    if (!fd.close()) return discard(FileWriteStep::Write);
    if (!sameContent(tmp, bytes)) return discard(FileWriteStep::Check);
    // The target becomes the new file, with the permissions the temporary was created with; those
    // of the old file are not carried over. If the target is a symbolic link, the link itself is
    // replaced.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(FileWriteStep::Replace);
    // Flushing the folder makes the rename itself last through a crash. Its failure is not
    // reported, as the new content is already in place.
    syncFolderOf(target);
    return result;
}

void replaceFileOrThrow(const char* component, const std::string& path, const std::filesystem::path& target,
                        std::string_view bytes, std::filesystem::perms mode) {
    const FileWriteResult written = writeFileReplacing(target, bytes, mode);
    if (written.ok()) return;
    if (written.failedStep == FileWriteStep::Open)
        throw std::runtime_error(std::string(component) + ": cannot open file for writing: " + path);
    throw std::runtime_error(std::string(component) + ": cannot write file: " + path + ": " +
                             std::strerror(written.errorNumber));
}

}  // namespace tarvel
