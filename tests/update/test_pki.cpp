/*
 * Makes the keys, certificates, CRLs and detached signatures that the update tests verify against.
 * TestPki::get runs the openssl command once, keeps the files in a temporary folder and holds the
 * certificates as PEM text; sign later picks a key pair from that folder by name. The second half
 * builds certificates in memory with the OpenSSL library: issueCertificate makes a root or a leaf
 * under an earlier one, and makeCrl and signDetached take the results. Failures throw while
 * material is being made, whereas both signing functions return false when the signing itself
 * fails.
 */
#include "update/test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvel::testing {
namespace {

// Returns the status from std::system, so 0 means the command succeeded. Its output is discarded
// to keep test logs readable.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// openssl command reads it.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Removes the folder at program exit. An empty dir means none was created, and nothing is removed.
struct Cleanup {
    std::string dir;
    ~Cleanup() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace

// A file that cannot be opened reads as an empty string, not an error; callers that poll for a
// file's content can rely on that.
std::string TestPki::readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const TestPki& TestPki::get() {
    // Constructed before pki and so destroyed after it. Its dir is set as soon as the folder
    // exists, which means a later openssl failure still leaves the folder to be removed.
    static Cleanup cleanup;
    static const TestPki pki = [] {
        TestPki p;
        std::string tmpl = (std::filesystem::temp_directory_path() / "test_pki_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("test pki: mkdtemp");
        p.dir = tmpl;
        cleanup.dir = tmpl;
        const std::string d = p.dir + "/";
        write(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        // The two leaf profiles differ only in the extended key usage. With mail.ext a certificate
        // has the right name and the right root but the wrong purpose.
        write(d + "code.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
        write(d + "mail.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=emailProtection\n");
        const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
        // Makes a key and then a certificate signed with that same key; the && skips the second
        // step when the first fails.
        auto root = [&](const std::string& name, const std::string& cn) {
            return run(key + d + name + ".key") == 0 &&
                   run("openssl req -x509 -new -key " + d + name + ".key -out " + d + name + ".pem -days 2 -subj '/CN=" +
                       cn + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") == 0;
        };
        // Three steps: a key, a signing request carrying the name, and a certificate issued from
        // that request. The issuer's .pem and .key must already be in the folder.
        auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer,
                        const std::string& ext) {
            return run(key + d + name + ".key") == 0 &&
                   run("openssl req -new -key " + d + name + ".key -out " + d + name + ".csr -subj '/CN=" + cn + "'") == 0 &&
                   run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
                       ".key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + ext) == 0;
        };
        // Both roots come first because the leaves are signed with their keys. They share one
        // common name but have different keys, so the rogue chain names the expected root and only
        // the key tells them apart.
        const bool ok = root("root", "Test Update Root") && root("rogueroot", "Test Update Root") &&
                        leaf("publisher", "Norbask", "root", "code.ext") &&
                        leaf("foreign", "Someone Else", "root", "code.ext") &&
                        leaf("lookalike", "Norbask Ltd", "root", "code.ext") &&
                        leaf("rogue", "Norbask", "rogueroot", "code.ext") &&
                        leaf("mailonly", "Norbask", "root", "mail.ext");
        if (!ok) throw std::runtime_error("test pki: openssl failed");
        p.rootPem = readText(d + "root.pem");
        p.publisherPem = readText(d + "publisher.pem");
        p.foreignPem = readText(d + "foreign.pem");
        p.lookalikePem = readText(d + "lookalike.pem");
        p.roguePem = readText(d + "rogue.pem");
        p.mailOnlyPem = readText(d + "mailonly.pem");
        return p;
    }();
    return pki;
}

// The signer's name selects <name>.pem and <name>.key in the folder. -binary keeps line endings
// untranslated, so the signature covers the file's exact bytes.
bool TestPki::sign(const std::string& file, const std::string& sigPath, const std::string& signer) const {
    const std::string d = dir + "/";
    return run("openssl cms -sign -binary -md sha256 -in " + file + " -signer " + d + signer + ".pem -inkey " + d +
               signer + ".key -outform DER -out " + sigPath) == 0;
}

}  // namespace tarvel::testing

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace tarvel::testing {
namespace {

// Turns a failed OpenSSL call into an exception that names the step.
void need(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// worked out from those certificates. X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    need(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Starts at 1001 and never repeats within a run. A CRL names certificates by serial number, so two
// sharing one would be revoked together.
long nextSerial() {
    static long serial = 1000;
    return ++serial;
}

}  // namespace

std::string IssuedCert::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    need(bio && PEM_write_bio_X509(bio, cert.get()) == 1, "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
}

// The order matters. The public key must be set before the subject key identifier, which is a hash
// of it; the subject before the issuer name, which a self-signed certificate copies from itself;
// and the signature last, since it covers everything before it.
IssuedCert issueCertificate(const CertSpec& spec, const IssuedCert* issuer) {
    IssuedCert out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    need(out.key && out.cert, "new certificate");
    X509* cert = out.cert.get();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial());
    X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeSec);
    X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterSec);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    X509* signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (spec.authority) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "codeSigning");
    }
    if (!spec.crlUrls.empty()) {
        std::string points;
        // Two addresses a and b become "URI:a,URI:b".
        for (const std::string& url : spec.crlUrls) points += (points.empty() ? "URI:" : ",URI:") + url;
        addExtension(cert, signer, NID_crl_distribution_points, points);
    }
    // X509_sign returns the signature's size, hence the test for more than 0.
    need(X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign certificate");
    return out;
}

std::string makeCrl(const IssuedCert& issuer, const std::vector<const IssuedCert*>& revoked, long lastUpdateSec,
                    long nextUpdateSec) {
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    need(crl != nullptr, "new CRL");
    // Also counted from zero: 1 means a version 2 CRL, the one that may carry extensions.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
    // Given a null time, X509_gmtime_adj allocates a new one. The set1 calls below copy it, so
    // these pointers keep ownership and free it.
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, lastUpdateSec), ASN1_TIME_free);
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(X509_gmtime_adj(nullptr, nextUpdateSec), ASN1_TIME_free);
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const IssuedCert* r : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        need(entry != nullptr, "revoked entry");
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r->cert.get()));
        X509_REVOKED_set_revocationDate(entry, last.get());
        // add0 hands the entry to the CRL, which frees it; freeing it here as well would be a
        // double free.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    X509_CRL_sort(crl.get());
    need(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "sign CRL");
    // A null pointer makes i2d_X509_CRL allocate the buffer, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl.get(), &der);
    need(n > 0, "encode CRL");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

bool signDetached(const IssuedCert& signer, const std::vector<const IssuedCert*>& extra, const std::string& file,
                  const std::string& sigPath) {
    const std::string content = TestPki::readText(file);
    // The BIO reads content in place without copying, so content has to live until the BIO is
    // freed.
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    STACK_OF(X509)* certs = sk_X509_new_null();
    // Pushing takes no reference. The list is therefore released with sk_X509_free, which leaves
    // the certificates to their shared_ptr owners.
    for (const IssuedCert* c : extra) sk_X509_push(certs, c->cert.get());
    CMS_ContentInfo* cms = CMS_sign(signer.cert.get(), signer.key.get(), certs, data, CMS_DETACHED | CMS_BINARY);
    bool ok = false;
    if (cms) {
        BIO* out = BIO_new_file(sigPath.c_str(), "wb");
        ok = out && i2d_CMS_bio(out, cms) == 1;
        BIO_free(out);
        CMS_ContentInfo_free(cms);
    }
    sk_X509_free(certs);
    BIO_free(data);
    return ok;
}

}  // namespace tarvel::testing
