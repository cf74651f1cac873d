#pragma once
// Verification of a detached CMS (PKCS#7) signature over a program we are about to start.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvel::platform {

class IHttpClient;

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
    // Every certificate below the pinned one was checked against its issuer's CRL. False when the
    // revocation information could not be had and the chain was accepted without it.
    bool revocationChecked = false;
    std::string revocation;  // for the log: the CRLs used, or why the check went without them
};

// Where revocation lists come from. Each certificate of the signer's chain below the pinned one needs
// its issuer's CRL: from the file, else from the certificate's CRL distribution points.
struct RevocationSources {
    std::string crlFile;            // CRLs (PEM or DER) the deployment keeps; read at each check; may be empty
    IHttpClient* http = nullptr;    // fetches the distribution points; null: none are fetched
    std::int32_t deadlineMs = 15000;  // all fetches of one check together
};

// signature: DER or PEM. trustedPem: the pinned certificates (the publisher's own certificate or the
// authority that issues it); they are the only trust anchors, the system store is not consulted.
// A revoked certificate in the chain refuses the signature; when no usable CRL can be had for every
// certificate, the chain is judged without revocation and revocationChecked says so.
SignatureCheck verifyDetachedSignature(const unsigned char* content, std::size_t length,
                                       const std::string& signature, const std::string& trustedPem,
                                       const RevocationSources& revocation);

}  // namespace tarvel::platform
