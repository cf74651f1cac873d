#include "update/test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvel::testing {
namespace {

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Cleanup {
    std::string dir;
    ~Cleanup() {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace

std::string TestPki::readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const TestPki& TestPki::get() {
    static Cleanup cleanup;
    static const TestPki pki = [] {
        TestPki p;
        std::string tmpl = (std::filesystem::temp_directory_path() / "test_pki_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("test pki: mkdtemp");
        p.dir = tmpl;
        cleanup.dir = tmpl;
        const std::string d = p.dir + "/";
        write(d + "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        write(d + "code.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
        write(d + "mail.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=emailProtection\n");
        const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
        auto root = [&](const std::string& name, const std::string& cn) {
            return run(key + d + name + ".key") == 0 &&
                   run("openssl req -x509 -new -key " + d + name + ".key -out " + d + name + ".pem -days 2 -subj '/CN=" +
                       cn + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") == 0;
        };
        auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer,
                        const std::string& ext) {
            return run(key + d + name + ".key") == 0 &&
                   run("openssl req -new -key " + d + name + ".key -out " + d + name + ".csr -subj '/CN=" + cn + "'") == 0 &&
                   run("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer +
                       ".key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + ext) == 0;
        };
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

bool TestPki::sign(const std::string& file, const std::string& sigPath, const std::string& signer) const {
    const std::string d = dir + "/";
    return run("openssl cms -sign -binary -md sha256 -in " + file + " -signer " + d + signer + ".pem -inkey " + d +
               signer + ".key -outform DER -out " + sigPath) == 0;
}

}  // namespace tarvel::testing
