#pragma once
// A throwaway signing world made at test time with the openssl command: a root authority, the
// publisher's code-signing certificate, a foreign publisher under the same root, and a look-alike
// publisher under a root nobody trusts.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tarvel::testing {

struct TestPki {
    std::string dir;
    std::string rootPem;         // trusted authority
    std::string publisherPem;    // CN "Norbask", code signing, issued by the root
    std::string foreignPem;      // CN "Someone Else", issued by the root
    std::string lookalikePem;    // CN "Norbask Ltd", issued by the root: only starts like the publisher
    std::string roguePem;        // CN "Norbask", issued by an authority that is not trusted
    std::string mailOnlyPem;     // CN "Norbask", issued by the root, e-mail protection only

    // Made once per test program; removed at exit.
    static const TestPki& get();

    // Writes a detached DER signature of file to sigPath with the given signer ("publisher",
    // "foreign", "lookalike", "rogue", "mailonly"); false when openssl failed.
    bool sign(const std::string& file, const std::string& sigPath, const std::string& signer) const;
    static std::string readText(const std::string& path);
};

}  // namespace tarvel::testing

// Certificates, CRLs and signatures made in the test with OpenSSL's own calls, for what the fixed set
// above cannot show: validity dates, CRL distribution points and revocation.
namespace tarvel::testing {

struct IssuedCert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string pem() const;
};

struct CertSpec {
    std::string commonName;
    bool authority = false;             // may issue certificates and CRLs; else a code-signing leaf
    long notBeforeSec = -3600;          // from now
    long notAfterSec = 2L * 24 * 3600;  // from now
    std::vector<std::string> crlUrls;   // CRL distribution points
};

// Signed by issuer, or by itself when issuer is null. Throws when OpenSSL fails.
IssuedCert issueCertificate(const CertSpec& spec, const IssuedCert* issuer);
// A DER CRL of issuer listing the revoked certificates, valid from lastUpdateSec to nextUpdateSec.
std::string makeCrl(const IssuedCert& issuer, const std::vector<const IssuedCert*>& revoked,
                    long lastUpdateSec = -60, long nextUpdateSec = 24L * 3600);
// A detached DER signature of file written to sigPath, carrying the signer's certificate and `extra`.
bool signDetached(const IssuedCert& signer, const std::vector<const IssuedCert*>& extra, const std::string& file,
                  const std::string& sigPath);

}  // namespace tarvel::testing
