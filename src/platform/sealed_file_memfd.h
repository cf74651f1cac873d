#pragma once
// A file's bytes held in memory that nobody can change any more: the object that is hashed, verified
// and started is one and the same, whatever happens to the file on disk afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvel::platform {

// Owns one read-only descriptor of a sealed in-memory file (no write, grow or shrink).
class SealedFile {
public:
    SealedFile() = default;
    explicit SealedFile(int fd) : fd_(fd) {}
    ~SealedFile() { reset(); }
    SealedFile(SealedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SealedFile& operator=(SealedFile&& other) noexcept;
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

struct SealResult {
    SealedFile file;
    int error = 0;  // errno of the step that failed; 0 on success
};

// Copies the regular file at path (a symbolic link is refused) into a new sealed in-memory file.
SealResult sealCopyOfFile(const std::string& path);

// Maps the whole content read-only and hands it to fn once (nullptr and 0 for an empty file).
// False when the content cannot be mapped.
bool withSealedContent(const SealedFile& file, const std::function<void(const unsigned char*, std::size_t)>& fn);

}  // namespace tarvel::platform
