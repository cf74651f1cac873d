#pragma once
// Verification of a detached CMS (PKCS#7) signature over a program we are about to start.

#include <cstddef>
#include <string>

namespace tarvel::platform {

enum class SignatureStatus {
    Ok,
    NoSignature,    // no signature at all
    BadDigest,      // the signature does not match the content
    UntrustedRoot,  // the signer does not chain to a pinned certificate
    Revoked,
    Expired,
    Invalid,        // anything else: unreadable signature, signer not allowed to sign code, ...
};

struct SignatureCheck {
    SignatureStatus status = SignatureStatus::Invalid;
    std::string signerName;  // common name of the (first) signer; set once the signature is trusted
    std::string detail;      // a short technical reason for the log
};

// signature: DER or PEM. trustedPem: the pinned certificates (the publisher's own certificate or the
// authority that issues it); they are the only trust anchors, the system store is not consulted.
SignatureCheck verifyDetachedSignature(const unsigned char* content, std::size_t length,
                                       const std::string& signature, const std::string& trustedPem);

}  // namespace tarvel::platform
