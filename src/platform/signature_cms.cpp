#include "platform/signature_cms.h"

// pem.h first: cms.h declares its PEM readers with a macro from it.
#include <openssl/pem.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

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
struct CertStackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct SignerStackFree {  // CMS_get0_signers: the stack is ours, the certificates are not
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;
using SignerStack = std::unique_ptr<STACK_OF(X509), SignerStackFree>;

constexpr char kPemPrefix[] = "-----BEGIN";

SignatureCheck result(SignatureStatus status, std::string detail) {
    SignatureCheck check;
    check.status = status;
    check.detail = std::move(detail);
    return check;
}

std::string lastOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

CertStack readCertificates(const std::string& pem) {
    CertStack certs(sk_X509_new_null());
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!certs || !bio) return certs;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (!sk_X509_push(certs.get(), cert)) X509_free(cert);
    }
    ERR_clear_error();  // the end of the text reads as an error
    return certs;
}

CmsPtr readSignature(const std::string& signature) {
    BioPtr bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    if (!bio) return nullptr;
    if (signature.compare(0, sizeof kPemPrefix - 1, kPemPrefix) == 0) {
        return CmsPtr(PEM_read_bio_CMS(bio.get(), nullptr, nullptr, nullptr));
    }
    return CmsPtr(d2i_CMS_bio(bio.get(), nullptr));
}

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

}  // namespace

SignatureCheck verifyDetachedSignature(const unsigned char* content, std::size_t length,
                                       const std::string& signature, const std::string& trustedPem) {
    ERR_clear_error();
    if (signature.empty()) return result(SignatureStatus::NoSignature, "no signature");

    CmsPtr cms = readSignature(signature);
    if (!cms) return result(SignatureStatus::Invalid, "unreadable signature: " + lastOpenSslError());
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
        return result(SignatureStatus::Invalid, "not a detached signed-data signature");
    }

    // The pinned certificates may also supply a signer certificate the signature does not carry.
    CertStack pinned = readCertificates(trustedPem);
    if (!pinned || sk_X509_num(pinned.get()) == 0) {
        return result(SignatureStatus::UntrustedRoot, "no pinned certificate configured");
    }

    static const unsigned char kEmpty = 0;
    BioPtr data(BIO_new_mem_buf(content ? content : &kEmpty, static_cast<int>(length)));
    if (!data || length > static_cast<std::size_t>(INT32_MAX)) {
        return result(SignatureStatus::Invalid, "content too large");
    }
    // First the content against the signature alone; the signer's chain is judged separately below
    // so that a changed file and an unknown signer are told apart.
    if (CMS_verify(cms.get(), pinned.get(), nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        const unsigned long code = ERR_peek_last_error();
        const std::string why = lastOpenSslError();
        if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) {
            return result(SignatureStatus::UntrustedRoot, why);
        }
        if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_NO_SIGNERS) {
            return result(SignatureStatus::NoSignature, why);
        }
        return result(SignatureStatus::BadDigest, why);
    }

    SignerStack signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0) return result(SignatureStatus::NoSignature, "no signer");

    StorePtr store(X509_STORE_new());
    if (!store) return result(SignatureStatus::Invalid, "out of memory");
    for (int i = 0; i < sk_X509_num(pinned.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(pinned.get(), i));
    // A pinned publisher certificate is an anchor by itself, without its issuer's.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    CertStack carried(CMS_get1_certs(cms.get()));

    for (int i = 0; i < sk_X509_num(signers.get()); ++i) {
        X509* signer = sk_X509_value(signers.get(), i);
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried.get()) != 1) {
            return result(SignatureStatus::Invalid, "out of memory");
        }
        if (X509_verify_cert(ctx.get()) != 1) {
            const int error = X509_STORE_CTX_get_error(ctx.get());
            ERR_clear_error();
            return result(statusForChainError(error), X509_verify_cert_error_string(error));
        }
        if (!mayAuthenticateCode(signer)) {
            return result(SignatureStatus::Invalid, "signer certificate is not for code signing");
        }
    }
    SignatureCheck ok = result(SignatureStatus::Ok, "");
    ok.signerName = commonName(sk_X509_value(signers.get(), 0));
    return ok;
}

}  // namespace tarvel::platform
