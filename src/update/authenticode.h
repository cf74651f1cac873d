#pragma once
// Whether a downloaded installer may be started: its detached signature "<installer>.sig" must match
// its bytes, chain to a pinned certificate and name the expected publisher. The bytes that passed are
// kept in a sealed in-memory copy, which is what gets started.

#include <string>

#include "platform/sealed_file_memfd.h"

namespace tarvel::update {

struct AuthenticodeResult {
    bool ok = false;
    bool trusted = false;            // the signature and its chain were accepted
    bool revocationChecked = false;  // no revocation source is consulted here: always false
    std::string publisher;           // signer's common name
    std::string error;               // "authenticode: ..." when !ok
};

// Owner of the verified installer (a sealed in-memory copy); movable, not copyable.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(platform::SealedFile file) : file_(std::move(file)) {}
    FileHandle(FileHandle&&) noexcept = default;
    FileHandle& operator=(FileHandle&&) noexcept = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool valid() const { return file_.valid(); }
    void reset() { file_.reset(); }
    const platform::SealedFile& file() const { return file_; }

private:
    platform::SealedFile file_;
};

// trustedCertsPem: the pinned certificates (a deployment setting). With a holder, whatever it held is
// released first and it receives the verified copy only when ok.
AuthenticodeResult verifyAuthenticode(const std::string& path, const std::string& expectedPublisher,
                                      const std::string& trustedCertsPem, FileHandle* holder);
AuthenticodeResult verifyAuthenticode(const std::string& path, const std::string& expectedPublisher,
                                      const std::string& trustedCertsPem);

// The signature file that belongs to an installer.
std::string signaturePathFor(const std::string& installerPath);

// Blanks (isspace) cut at both ends, ASCII letters lower-cased.
std::string normalizePublisherName(const std::string& name);
// Both normalised names non-empty and equal.
bool publisherMatches(const std::string& a, const std::string& b);

}  // namespace tarvel::update
