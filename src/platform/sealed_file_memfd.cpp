/*
 * Copies a program file into an anonymous memory file, seals it and hands out a read-only
 * descriptor. sealCopyOfFile works in a fixed order: open, check, copy, seal, reopen; the first
 * step that fails ends it with an error number. The SealedFile it returns owns the descriptor and
 * passes it on by move, and withSealedContent maps that same object for reading.
 */
#include "platform/sealed_file_memfd.h"

#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarvel::platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

constexpr std::size_t kCopyBlock = 65536;
// F_SEAL_SEAL locks the set itself, so no seal can be added later.
constexpr unsigned kAllSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

int makeMemfd() {
    // The content is a program that will be started from this very object, so ask for an executable
    // memory file where the kernel distinguishes them; older kernels do not know the flag.
    int fd = ::memfd_create("tarvel-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // EINVAL is the answer to an unknown flag; any other error is final.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tarvel-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

bool copyAll(int from, int to) {
    std::vector<char> buf(kCopyBlock);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        const char* p = buf.data();
        std::size_t left = static_cast<std::size_t>(n);
        // write may take fewer bytes than offered, so the rest of the block goes out before the
        // next read.
        while (left > 0) {
            const ssize_t w = ::write(to, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
}

}  // namespace

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and lose the file.
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void SealedFile::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

SealResult sealCopyOfFile(const std::string& path) {
    SealResult result;
    UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (source.get() < 0) {
        result.error = errno;
        return result;
    }
    struct stat st {};
    // Looks at the opened object, not at the path again, so a file swapped in meanwhile changes
    // nothing.
    if (::fstat(source.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = EINVAL;
        return result;
    }
    UniqueFd mem(makeMemfd());
    // Sealing follows the copy because it blocks writing, and precedes the reopening because
    // F_ADD_SEALS needs a writable descriptor.
    if (mem.get() < 0 || !copyAll(source.get(), mem.get()) || ::fcntl(mem.get(), F_ADD_SEALS, kAllSeals) != 0) {
        // EIO stands in for an errno of 0, which would read as success.
        result.error = errno ? errno : EIO;
        return result;
    }
    // Keep only a read-only descriptor: a program cannot be started from a file that is open for
    // writing, and nothing of ours needs to write it again.
    const std::string self = "/proc/self/fd/" + std::to_string(mem.get());
    // Opening through /proc gives a new access mode; a dup would share the writable one.
    const int readOnly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (readOnly < 0) {
        result.error = errno;
        return result;
    }
    result.file = SealedFile(readOnly);
    return result;
}

bool withSealedContent(const SealedFile& file, const std::function<void(const unsigned char*, std::size_t)>& fn) {
    if (!file.valid()) return false;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || st.st_size < 0) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0.
    if (size == 0) {
        fn(nullptr, 0);
        return true;
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
    if (map == MAP_FAILED) return false;
    // An exception from fn is passed on only after unmapping. The pointer is valid during the call
    // alone.
    try {
        fn(static_cast<const unsigned char*>(map), size);
    } catch (...) {
        ::munmap(map, size);
        throw;
    }
    ::munmap(map, size);
    return true;
}

}  // namespace tarvel::platform
