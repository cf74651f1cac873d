#pragma once
// Small helpers shared by the fuzz targets: an HTTP client that answers with the fuzzer's bytes, and
// a path that reads back given bytes without touching the disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http.h"

namespace tarvel::fuzz {

// Answers every request with one status and the given body, its end shown by its length or ended
// by a plain close.
class CannedHttpClient final : public platform::IHttpClient {
public:
    CannedHttpClient(int status, std::string body, bool endShown = true)
        : status_(status), body_(std::move(body)), endShown_(endShown) {}
    platform::HttpResponse send(const platform::HttpRequest&) override {
        platform::HttpResponse r;
        r.ok = true;
        r.status = status_;
        r.body = body_;
        // A whole answer, as its length shows it, so that the body reaches the readers; or one that
        // only the close ended, which only a whole JSON value makes whole.
        r.contentLength = endShown_ ? static_cast<std::int64_t>(body_.size()) : -1;
        r.bodyEndShown = endShown_;
        return r;
    }

private:
    int status_;
    std::string body_;
    bool endShown_;
};

// An in-memory file holding the bytes, reachable by path while the object lives.
class MemoryFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) {
        fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
        std::size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// The first bytes of the input steer a target; the rest is the text under test.
inline std::uint8_t takeByte(const std::uint8_t*& data, std::size_t& size) {
    if (size == 0) return 0;
    const std::uint8_t b = *data;
    ++data;
    --size;
    return b;
}

}  // namespace tarvel::fuzz
