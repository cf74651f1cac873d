/*
 * Decides whether an installer's bytes carry an acceptable signature from the expected publisher.
 * verifyAuthenticode() first takes a sealed copy of the file, then reads the signature beside it,
 * verifies the copy against that signature and the pinned certificates, and last compares the
 * signer's name. Each step returns early with its own error text, and ok is set after all of them
 * passed. The shorter overloads fill in a null holder and the deployed revocation settings, then
 * call the full one.
 */
#include "update/authenticode.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/signature_cms.h"
#include "update/update_trust_values.h"
#include "upload/http_request.h"

namespace tarvel::update {
namespace {

using platform::SignatureStatus;

// The failure codes are those the Windows trust check reports, so that logs and support texts read
// the same on every platform.
constexpr unsigned long kNoSignature = 0x800B0100;
constexpr unsigned long kBadDigest = 0x80096010;
constexpr unsigned long kRevoked = 0x800B010C;
constexpr unsigned long kUntrustedRoot = 0x800B0109;
constexpr unsigned long kExpired = 0x800B0101;
constexpr unsigned long kNotTrusted = 0x800B0004;
// 1,048,576 bytes (1 MiB); a file of exactly this size is still accepted.
constexpr std::size_t kMaxSignatureBytes = 1 << 20;
constexpr char kSignatureSuffix[] = ".sig";

// The prefix must end with an open bracket, which is closed here. "0x", eight digits and the
// terminator take 11 of the 16 bytes.
std::string statusText(const char* prefix, unsigned long status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", status);
    return std::string(prefix) + code + ")";
}

std::string trustError(SignatureStatus status) {
    switch (status) {
        case SignatureStatus::NoSignature:
            return statusText("authenticode: файл не подписан (", kNoSignature);
        case SignatureStatus::BadDigest:
            return statusText("authenticode: подпись не сходится с содержимым (", kBadDigest);
        case SignatureStatus::Revoked:
            return statusText("authenticode: сертификат подписи отозван (", kRevoked);
        case SignatureStatus::UntrustedRoot:
            return statusText("authenticode: корень цепочки не доверен (", kUntrustedRoot);
        // Shares its wording with the default case, so the code alone tells an expired signature
        // from other refusals.
        case SignatureStatus::Expired:
            return statusText("authenticode: подпись не прошла проверку (", kExpired);
        default:
            return statusText("authenticode: подпись не прошла проверку (", kNotTrusted);
    }
}

// The signature file; absent, unreadable or oversized reads as no signature.
std::string readSignature(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // One byte over the limit is asked for, so that an oversized file shows itself: 1,048,577
    // bytes read means too large, and the result is empty rather than cut short.
    std::string data(kMaxSignatureBytes + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // A file shorter than the buffer puts the stream in a failed state, so the byte count is used
    // and not the stream's state.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxSignatureBytes) return "";
    data.resize(got);
    return data;
}

}  // namespace

std::string signaturePathFor(const std::string& installerPath) { return installerPath + kSignatureSuffix; }

// Inner blanks stay: " Example  Org\t" becomes "example  org", which differs from "example org".
// The casts to unsigned char are needed because isspace and tolower are undefined for negative
// char values.
std::string normalizePublisherName(const std::string& name) {
    std::size_t b = 0;
    std::size_t e = name.size();
    while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
    std::string out = name.substr(b, e - b);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool publisherMatches(const std::string& a, const std::string& b) {
    const std::string na = normalizePublisherName(a);
    const std::string nb = normalizePublisherName(b);
    // The emptiness tests keep a blank expected name from matching a signer whose name is blank
    // too.
    return !na.empty() && !nb.empty() && na == nb;
}

RevocationSettings deployedRevocationSettings() { return RevocationSettings{deployedUpdateSignerCrlFile(), nullptr}; }

AuthenticodeResult verifyAuthenticode(const std::string& path, const std::string& expectedPublisher,
                                      const std::string& trustedCertsPem) {
    // Without a holder the caller gets the verdict alone; the sealed copy is released on return.
    return verifyAuthenticode(path, expectedPublisher, trustedCertsPem, nullptr);
}

AuthenticodeResult verifyAuthenticode(const std::string& path, const std::string& expectedPublisher,
                                      const std::string& trustedCertsPem, FileHandle* holder) {
    return verifyAuthenticode(path, expectedPublisher, trustedCertsPem, holder, deployedRevocationSettings());
}

AuthenticodeResult verifyAuthenticode(const std::string& path, const std::string& expectedPublisher,
                                      const std::string& trustedCertsPem, FileHandle* holder,
                                      const RevocationSettings& revocation) {
    AuthenticodeResult result;
    // Done before any check, so a refused file cannot leave an earlier installer in the holder.
    if (holder) holder->reset();
    if (path.empty()) {
        result.error = "authenticode: пустой путь";
        return result;
    }

    // Sealed before verification, so the bytes checked below are the same ones handed to the
    // holder, even if the file on disk changes meanwhile.
    platform::SealResult sealed = platform::sealCopyOfFile(path);
    if (!sealed.file.valid()) {
        if (sealed.error == ENOENT || sealed.error == ENOTDIR) {
            result.error = "authenticode: файл не найден";
        } else {
            result.error = "authenticode: файл не открывается монопольно на чтение (err " +
                           std::to_string(sealed.error) + ") — возможно, его уже держит другой процесс";
        }
        return result;
    }

    const std::string signature = readSignature(signaturePathFor(path));
    // This local shared pointer keeps the client alive while sources holds just a raw pointer to
    // it.
    std::shared_ptr<platform::IHttpClient> http = revocation.http ? revocation.http : upload::defaultHttpClient();
    platform::RevocationSources sources;
    sources.crlFile = revocation.crlFile;
    sources.http = http.get();
    platform::SignatureCheck check;
    const bool mapped =
        platform::withSealedContent(sealed.file, [&](const unsigned char* data, std::size_t n) {
            check = platform::verifyDetachedSignature(data, n, signature, trustedCertsPem, sources);
        });
    // If the copy could not be mapped there is no verdict to rely on, so the status is forced to a
    // refusal.
    if (!mapped) check.status = SignatureStatus::Invalid;
    // Copied before the status is tested, so that a refusal carries the revocation details for the
    // log as well.
    result.revocation = check.revocation;
    result.revocationChecked = check.revocationChecked;
    if (check.status != SignatureStatus::Ok) {
        result.error = trustError(check.status);
        return result;
    }
    // From here trusted stays true even when the name is unreadable or belongs to someone else;
    // callers must test ok before starting anything.
    result.trusted = true;
    if (check.signerName.empty()) {
        result.error = "authenticode: не удалось прочитать имя издателя";
        return result;
    }
    result.publisher = check.signerName;
    if (!publisherMatches(result.publisher, expectedPublisher)) {
        result.error = "authenticode: чужой издатель '" + result.publisher + "' (ожидался '" + expectedPublisher + "')";
        return result;
    }
    result.ok = true;
    // Moves the sealed copy out, so this must stay the last use of sealed.
    if (holder) *holder = FileHandle(std::move(sealed.file));
    return result;
}

}  // namespace tarvel::update
