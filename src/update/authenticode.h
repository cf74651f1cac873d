#pragma once
// Whether a downloaded installer may be started: its detached signature "<installer>.sig" must match
// its bytes, chain to a pinned certificate whose chain is not revoked and name the expected publisher. The bytes that passed are
// kept in a sealed in-memory copy, which is what gets started.

#include <memory>
#include <string>

#include "platform/sealed_file_memfd.h"

namespace tarvel::platform {
class IHttpClient;
}

namespace tarvel::update {

struct AuthenticodeResult {
    bool ok = false;
    bool trusted = false;  // the signature and its chain were accepted
    // The chain was checked against CRLs; false when they could not be had and it was accepted without.
    bool revocationChecked = false;
    std::string publisher;   // signer's common name
    std::string error;       // "authenticode: ..." when !ok
    std::string revocation;  // for the log: the CRLs used, or why the check went without them
};

// Where the revocation lists come from (see platform::RevocationSources).
struct RevocationSettings {
    std::string crlFile;  // a deployment setting; empty: the distribution points alone
    std::shared_ptr<platform::IHttpClient> http;  // fetches the distribution points; null: the default client
};
// The values this build was deployed with.
RevocationSettings deployedRevocationSettings();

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
                                      const std::string& trustedCertsPem, FileHandle* holder,
                                      const RevocationSettings& revocation);
// The same with the deployed revocation settings.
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
