/*
 * Checks a detached CMS signature over a block of bytes against pinned certificates and reports a
 * status with a reason. verifyDetachedSignature works in stages, and the first that fails decides
 * the status: parse the signature, match it to the content, build each signer's chain to a pinned
 * certificate, check its purpose, then look at revocation. For that last stage checkRevocation has
 * gatherCrls collect CRLs from a file or over HTTP and verifies the chain once more with them.
 * OpenSSL's per-thread error queue runs through all of it, so a reason has to be read before the
 * queue is cleared.
 */
#include "platform/signature_cms.h"

// pem.h first: cms.h declares its PEM readers with a macro from it.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/http.h"

namespace tarvel::platform {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// For stacks that hold their own references, read from PEM or returned by a get1 call: releases
// each certificate and then the stack.
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct SignerStackFree {  // CMS_get0_signers: the stack is ours, the certificates are not
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct CrlStackFree {
    void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
struct DistPointsFree {
    void operator()(CRL_DIST_POINTS* p) const { CRL_DIST_POINTS_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using SignerStack = std::unique_ptr<STACK_OF(X509), SignerStackFree>;
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;
using DistPoints = std::unique_ptr<CRL_DIST_POINTS, DistPointsFree>;
using Clock = std::chrono::steady_clock;

constexpr char kPemPrefix[] = "-----BEGIN";
constexpr std::int64_t kMaxCrlBytes = 16 << 20;  // large public authorities publish CRLs of a few MiB
constexpr std::int32_t kCrlFetchTimeoutMs = 10000;

SignatureCheck result(SignatureStatus status, std::string detail) {
    SignatureCheck check;
    check.status = status;
    check.detail = std::move(detail);
    return check;
}

// Gives the text of the newest queue entry, or an empty string when there is none. It empties the
// whole queue, so a caller that also needs the code must peek at it first.
std::string lastOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Returns the certificates in the order of the text, up to its end or the first one that does not
// parse. The result may be null or empty, and verifyDetachedSignature tests for both.
CertStack readCertificates(const std::string& pem) {
    CertStack certs(sk_X509_new_null());
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certs || !bio) return certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // A successful push hands the certificate to the stack; after a failed one it is still
        // ours to free.
        if (!sk_X509_push(certs.get(), cert)) X509_free(cert);
    }
    ERR_clear_error();  // the end of the text reads as an error
    return certs;
}

CmsPtr readSignature(const std::string& signature) {
    BioPtr bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    if (!bio) return nullptr;
    // sizeof counts the closing zero, so this compares the 10 characters of the prefix. PEM must
    // begin at the first byte here; anything else is parsed as DER.
    if (signature.compare(0, sizeof kPemPrefix - 1, kPemPrefix) == 0) {
        return CmsPtr(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
    }
    return CmsPtr(d2i_CMS_bio(bio.get(), nullptr));
}

// A missing or unpinned issuer becomes UntrustedRoot, so that an unknown publisher is told apart
// from a damaged certificate. One that is not valid yet shares Expired with one past its end, and
// an error not listed is Invalid.
SignatureStatus statusForChainError(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return SignatureStatus::UntrustedRoot;
        case X509_V_ERR_CERT_REVOKED:
            return SignatureStatus::Revoked;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return SignatureStatus::Expired;
        default:
            return SignatureStatus::Invalid;
    }
}

// A certificate that lists its purposes must list code signing (or any purpose) to sign a program.
bool mayAuthenticateCode(X509* cert) {
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
    return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

// The subject's first common name in UTF-8, or an empty string when there is none or it cannot be
// converted. OpenSSL allocates the converted text, so it is copied and then freed.
std::string commonName(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0) return "";
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0 || !utf8) return "";
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return name;
}

// Outside text (addresses from certificates, file names) in a log line: printable ASCII only.
std::string printable(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte of 0x80 or more in a signed char would give a negative
    // index into kHex.
    for (unsigned char c : text) {
        // The backslash is escaped too, so a backslash in the output can only begin an escape. A
        // newline becomes \x0a and a backslash \x5c.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Every CRL in a PEM or DER text; none when it holds none.
void readCrls(const std::string& data, STACK_OF(X509_CRL) * out) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) return;
    // The prefix may stand anywhere, since PEM files can open with explanatory text. Without it
    // the data is read as a single DER CRL.
    if (data.find(kPemPrefix) != std::string::npos) {
        while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
            if (!sk_X509_CRL_push(out, crl)) X509_CRL_free(crl);
        }
    } else if (X509_CRL* crl = d2i_X509_CRL_bio(bio.get(), nullptr)) {
        if (!sk_X509_CRL_push(out, crl)) X509_CRL_free(crl);
    }
    ERR_clear_error();
}

bool readFileCapped(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // One byte over the cap makes a larger file show: 16777216 bytes pass, while a longer file
    // fills all 16777217 and is refused.
    data.assign(static_cast<std::size_t>(kMaxCrlBytes) + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    // A file shorter than the buffer sets the eof and fail bits, which is the normal case, so only
    // bad() counts as a read error.
    return !in.bad() && data.size() <= static_cast<std::size_t>(kMaxCrlBytes);
}

// Compares names only. Whether the CRL is really signed by that issuer and still current is left
// to X509_verify_cert in checkRevocation.
bool hasCrlOf(STACK_OF(X509_CRL) * crls, X509* issuer) {
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(sk_X509_CRL_value(crls, i)), X509_get_subject_name(issuer)) == 0)
            return true;
    }
    return false;
}

// The http(s) addresses of a certificate's CRL distribution points, in their order.
std::vector<std::string> distributionPoints(X509* cert) {
    std::vector<std::string> urls;
    // Null when the certificate has no such extension or it cannot be decoded; the loop then does
    // not run and the list stays empty.
    DistPoints points(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
        if (point->distpoint == nullptr || point->distpoint->type != 0) continue;  // 0: a full name
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI) continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<std::size_t>(ASN1_STRING_length(uri)));
            // Other schemes, such as ldap, are dropped because gatherCrls fetches with an HTTP
            // GET.
            if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) urls.push_back(std::move(url));
        }
    }
    ERR_clear_error();
    return urls;
}

// Gathers, for each certificate below the anchor, a CRL of its issuer. Returns false with the reason
// when one cannot be had; `used` names the sources that served.
bool gatherCrls(STACK_OF(X509) * chain, const RevocationSources& sources, STACK_OF(X509_CRL) * crls,
                std::string& used, std::string& missing) {
    // One deadline for the whole chain, not for each address: of 15000 ms, a first fetch that
    // takes 9000 leaves 6000 for all the others.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(sources.deadlineMs);
    if (!sources.crlFile.empty()) {
        std::string data;
        if (readFileCapped(sources.crlFile, data)) {
            // readCrls appends, so the counts tell whether the file held a CRL. A file that is
            // missing, too large or without CRLs is no error here; the distribution points are
            // tried instead.
            const int before = sk_X509_CRL_num(crls);
            readCrls(data, crls);
            if (sk_X509_CRL_num(crls) > before) used = "file " + printable(sources.crlFile);
        }
    }
    // The chain runs from the signer to the anchor. With three certificates below is 2: the signer
    // is paired with the intermediate, and the intermediate with the anchor.
    const int below = sk_X509_num(chain) - 1;  // the last one is the pinned anchor
    for (int i = 0; i < below; ++i) {
        X509* cert = sk_X509_value(chain, i);
        X509* issuer = sk_X509_value(chain, i + 1);
        // The file, or a fetch for an earlier certificate, may already have supplied it; no
        // request is made then.
        if (hasCrlOf(crls, issuer)) continue;
        const std::vector<std::string> urls = distributionPoints(cert);
        // Holds the reason of the last address tried and is used only when none of them served.
        std::string why = urls.empty() ? "no CRL distribution point" : "";
        for (const std::string& url : urls) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (sources.http == nullptr || left <= 0) {
                why = sources.http == nullptr ? "not fetched" : "fetch deadline passed";
                break;
            }
            HttpRequest request;
            request.method = "GET";
            request.url = url;
            request.deadlineMs = static_cast<std::int32_t>(left);
            // With 25000 ms left the request gets a timeout of 10000 and a deadline of 25000; with
            // 4000 left both are 4000.
            request.timeoutMs = static_cast<std::int32_t>(std::min<long long>(left, kCrlFetchTimeoutMs));
            request.maxBodyBytes = kMaxCrlBytes;
            const HttpResponse response = sources.http->send(request);
            if (!response.ok || response.status != 200) {
                why = printable(url) + ": " + (response.ok ? "http " + std::to_string(response.status) : response.error);
                continue;
            }
            readCrls(response.body, crls);
            // An answer with status 200 may still hold an error page or another authority's CRL,
            // so the issuer is looked for again before the address counts as used.
            if (hasCrlOf(crls, issuer)) {
                used += (used.empty() ? "" : ", ") + printable(url);
                break;
            }
            why = printable(url) + ": no CRL of the issuer";
        }
        // One gap ends the gathering, because the second verification asks for a CRL at each level
        // below the anchor and would fail on a partial set.
        if (!hasCrlOf(crls, issuer)) {
            missing = "no CRL for '" + printable(commonName(cert)) + "' (" + why + ")";
            return false;
        }
    }
    return true;
}

// Errors that concern the CRL and not the certificate. X509_V_ERR_CERT_REVOKED is not among them,
// so neither caller excuses a revocation.
bool isCrlError(int error) {
    switch (error) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
            return true;
        default:
            return false;
    }
}

// The pinned anchor is trusted as pinned: nothing above it vouches for a CRL of its own.
int skipAnchorRevocation(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    const STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    // Depth counts from the signer at 0, so in a chain of three the anchor is at depth 2. A CRL
    // error is forgiven there only; at depth 0 or 1 it stops the verification, and so does an
    // error of another kind at the anchor.
    const bool atAnchor = chain && X509_STORE_CTX_get_error_depth(ctx) == sk_X509_num(chain) - 1;
    return atAnchor && isCrlError(X509_STORE_CTX_get_error(ctx)) ? 1 : 0;
}

// The chain that verified without revocation, checked again against CRLs. Ok with revocationChecked,
// Revoked, or Ok without it when the revocation information could not be had or used.
SignatureCheck checkRevocation(X509_STORE* store, X509* signer, STACK_OF(X509) * carried, STACK_OF(X509) * chain,
                               const RevocationSources& sources) {
    SignatureCheck check = result(SignatureStatus::Ok, "");
    // A chain of one is signer and anchor at once, with no issuer above it whose CRL could be
    // consulted.
    if (sk_X509_num(chain) < 2) {
        check.revocation = "the signer's certificate is itself pinned: checked without revocation";
        return check;
    }
    // Declared before ctx and so destroyed after it: set0_crls only lends the stack to the
    // context.
    CrlStack crls(sk_X509_CRL_new_null());
    std::string used;
    std::string missing;
    if (!crls) return result(SignatureStatus::Invalid, "out of memory");
    if (!gatherCrls(chain, sources, crls.get(), used, missing)) {
        check.revocation = "revocation information unreachable, " + missing + ": checked without revocation";
        return check;
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, carried) != 1) {
        return result(SignatureStatus::Invalid, "out of memory");
    }
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    // CRL_CHECK alone covers the signer's certificate; CRL_CHECK_ALL extends it to the whole
    // chain, anchor included, which is why the callback is needed. The flags add to those taken
    // from the store, so partial chains stay allowed.
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_verify_cb(ctx.get(), skipAnchorRevocation);
    if (X509_verify_cert(ctx.get()) == 1) {
        check.revocationChecked = true;
        check.revocation = "chain checked against CRLs from " + used;
        return check;
    }
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (error == X509_V_ERR_CERT_REVOKED) {
        SignatureCheck revoked = result(SignatureStatus::Revoked, X509_verify_cert_error_string(error));
        // A revocation is an answer from the CRLs, so it counts as checked.
        revoked.revocationChecked = true;
        revoked.revocation = "certificate revoked according to CRLs from " + used;
        return revoked;
    }
    if (isCrlError(error)) {
        check.revocation = std::string("CRL unusable (") + X509_verify_cert_error_string(error) +
                           ") from " + used + ": checked without revocation";
        return check;
    }
    // What remains is a chain error the first pass did not meet, for instance a certificate that
    // expired between the two.
    return result(statusForChainError(error), X509_verify_cert_error_string(error));
}

}  // namespace

SignatureCheck verifyDetachedSignature(const unsigned char* content, std::size_t length,
                                       const std::string& signature, const std::string& trustedPem,
                                       const RevocationSources& revocation) {
    // Errors left by earlier OpenSSL work on this thread could otherwise be taken for the reason
    // of a failure here.
    ERR_clear_error();
    if (signature.empty()) return result(SignatureStatus::NoSignature, "no signature");

    CmsPtr cms = readSignature(signature);
    if (!cms) return result(SignatureStatus::Invalid, "unreadable signature: " + lastOpenSslError());
    // A signature with content of its own is refused, because the bytes to be judged are the
    // caller's.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
        return result(SignatureStatus::Invalid, "not a detached signed-data signature");
    }

    // The pinned certificates may also supply a signer certificate the signature does not carry.
    CertStack pinned = readCertificates(trustedPem);
    if (!pinned || sk_X509_num(pinned.get()) == 0) {
        return result(SignatureStatus::UntrustedRoot, "no pinned certificate configured");
    }

    // BIO_new_mem_buf refuses a null pointer, so empty content passed as null borrows this address
    // with a length of 0.
    static const unsigned char kEmpty = 0;
    BioPtr data(BIO_new_mem_buf(content ? content : &kEmpty, static_cast<int>(length)));
    if (!data || length > static_cast<std::size_t>(INT32_MAX)) {
        return result(SignatureStatus::Invalid, "content too large");
    }
    // First the content against the signature alone; the signer's chain is judged separately below
    // so that a changed file and an unknown signer are told apart.
    if (CMS_verify(cms.get(), pinned.get(), nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Peeked first because lastOpenSslError clears the queue.
        const unsigned long code = ERR_peek_last_error();
        const std::string why = lastOpenSslError();
        // The signer's certificate is neither carried nor pinned, so nothing can be said about the
        // content; this is a matter of trust and not of a changed file.
        if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) {
            return result(SignatureStatus::UntrustedRoot, why);
        }
        if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_NO_SIGNERS) {
            return result(SignatureStatus::NoSignature, why);
        }
        return result(SignatureStatus::BadDigest, why);
    }

    // CMS_verify attaches the certificate to each signer, so this call has to follow it.
    SignerStack signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) return result(SignatureStatus::NoSignature, "no signer");

    StorePtr store(X509_STORE_new());
    if (!store) return result(SignatureStatus::Invalid, "out of memory");
    for (int i = 0; i < sk_X509_num(pinned.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(pinned.get(), i));
    // A pinned publisher certificate is an anchor by itself, without its issuer's.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // These help to build a chain but give no trust: they enter the context as untrusted, and the
    // chain must still end at a certificate in the store.
    CertStack carried(CMS_get1_certs(cms.get()));

    // Combined by AND below, so one signer without a revocation check makes the whole result
    // unchecked.
    bool revocationChecked = true;
    std::string revocationText;
    // Each signer has to pass; the first that does not decides the result, whatever the others
    // are.
    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        X509* signer = sk_X509_value(signers.get(), i);
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried.get()) != 1) {
            return result(SignatureStatus::Invalid, "out of memory");
        }
        // First without revocation: a chain that fails here fails for its own reason, whatever the CRLs say.
        if (X509_verify_cert(ctx.get()) != 1) {
            const int error = X509_STORE_CTX_get_error(ctx.get());
            ERR_clear_error();
            return result(statusForChainError(error), X509_verify_cert_error_string(error));
        }
        if (!mayAuthenticateCode(signer)) {
            return result(SignatureStatus::Invalid, "signer certificate is not for code signing");
        }
        CertStack chain(X509_STORE_CTX_get1_chain(ctx.get()));
        if (!chain) return result(SignatureStatus::Invalid, "out of memory");
        SignatureCheck revoked = checkRevocation(store.get(), signer, carried.get(), chain.get(), revocation);
        if (revoked.status != SignatureStatus::Ok) return revoked;
        revocationChecked = revocationChecked && revoked.revocationChecked;
        // The first text stays unless a later signer went unchecked. With signer A checked and B
        // not, B's text is returned, so that text and flag agree.
        if (revocationText.empty() || !revoked.revocationChecked) revocationText = revoked.revocation;
    }
    SignatureCheck ok = result(SignatureStatus::Ok, "");
    // With several signers, the first one gives the name.
    ok.signerName = commonName(sk_X509_value(signers.get(), 0));
    ok.revocationChecked = revocationChecked;
    ok.revocation = revocationText;
    return ok;
}

}  // namespace tarvel::platform
