/*
 * Drives verifyAuthenticode end to end on small shell scripts that play the installer: each is
 * written to its own temporary folder, signed with a certificate made for the test and then
 * checked against a pinned root. The tests compare the result's flags, the exact error text and
 * whether the FileHandle passed in ends up holding the verified bytes. The earlier tests use the
 * shared TestPki and pass no revocation settings. The later ones issue their own roots and
 * signers, and publish CRLs through a loopback HTTP server or a file, so that validity dates and
 * revocation can be varied case by case.
 */
#include "update/authenticode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kit/http_server.h"
#include "platform/http.h"
#include "platform/installer_spawn.h"
#include "update/test_pki.h"

using namespace tarvel::update;
using tarvel::testing::TestPki;
namespace fs = std::filesystem;

namespace {

// Owns a uniquely named folder for the length of a scope; the destructor removes it with
// everything inside, so tests need not clean up scripts or markers.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the trailing X's in place, so the template has to be
        // a named, writable string. The pointer it returns points into that string, which is why
        // path_ takes a copy before tmpl goes out of scope.
        std::string tmpl = (fs::temp_directory_path() / "authenticode_test_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A stand-in installer: a script that writes its arguments into a marker file.
std::string stubInstaller(const std::string& dir, const std::string& marker, const std::string& tag = "") {
    const std::string path = dir + "/setup.sh";
    // The stream is a temporary, closed at the end of this statement, so the whole script is on
    // disk before it is made executable, signed or run. With an empty tag and the single argument
    // /SILENT, the script leaves "/SILENT" and a newline in the marker.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\necho \"" << tag << "$*\" > '" << marker << "'\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

// Copies the sealed bytes out by pointer and length, so they can be compared in full with the text
// that was read from disk before verification.
std::string heldContent(const FileHandle& h) {
    std::string out;
    tarvel::platform::withSealedContent(h.file(), [&](const unsigned char* d, std::size_t n) {
        out.assign(reinterpret_cast<const char*>(d), n);
    });
    return out;
}

// An installer already signed by the named TestPki signer. dir is declared first, so the folder
// exists before the script is written and goes last.
struct Signed {
    TempDir dir;
    std::string marker;
    std::string installer;
    explicit Signed(const std::string& signer = "publisher") {
        marker = dir.path() + "/started";
        installer = stubInstaller(dir.path(), marker);
        // EXPECT rather than ASSERT, because gtest's fatal assertions return from the enclosing
        // function and cannot be used in a constructor.
        EXPECT_TRUE(TestPki::get().sign(installer, signaturePathFor(installer), signer));
    }
};

}  // namespace

TEST(Authenticode, AcceptsThePinnedPublisherAndHoldsTheVerifiedBytes) {
    const TestPki& pki = TestPki::get();
    Signed s;
    // Read before the file is overwritten further down, as the reference for what the held copy
    // must still contain.
    const std::string original = TestPki::readText(s.installer);
    FileHandle held;
    // The expected name is given in lower case with spaces around it. It must still match, while
    // r.publisher below has to carry the name with its capital letter.
    const AuthenticodeResult r = verifyAuthenticode(s.installer, " norbask ", pki.rootPem, &held);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.trusted);
    // No revocation settings were passed, so success here must not claim that revocation was
    // checked.
    EXPECT_FALSE(r.revocationChecked);
    EXPECT_EQ(r.publisher, "Norbask");
    EXPECT_TRUE(r.error.empty());
    ASSERT_TRUE(held.valid());

    // The held copy is sealed: even through a writable descriptor of its own it takes no write, no
    // shrink and no growth, and the seals cannot be lifted.
    const int seals = ::fcntl(held.file().fd(), F_GET_SEALS);
    // Fatal on purpose: a failed fcntl returns -1, which has all bits set and would satisfy the
    // mask comparison below.
    ASSERT_GE(seals, 0);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    {
        // Opening the /proc entry makes a new open file description with its own access mode. The
        // failures below therefore come from the seals and not from the held descriptor being
        // read-only.
        const std::string self = "/proc/self/fd/" + std::to_string(held.file().fd());
        const int writable = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writable, 0) << "a memfd can be opened again for writing; only the seals stop writes";
        // Cleared so that the EPERM checked next is known to come from pwrite.
        errno = 0;
        EXPECT_EQ(::pwrite(writable, "X", 1, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::ftruncate(writable, 1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::ftruncate(writable, static_cast<off_t>(original.size()) + 4096), -1);
        EXPECT_EQ(errno, EPERM);
        // F_SEAL_SEAL refuses any further change to the set of seals, including adding one.
        EXPECT_EQ(::fcntl(writable, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1);
        ::close(writable);
    }

    // Whatever happens to the file on disk, the held copy is what was verified.
    std::ofstream(s.installer, std::ios::binary | std::ios::trunc) << "#!/bin/sh\necho EVIL > '" << s.marker << "'\n";
    EXPECT_EQ(heldContent(held), original);

    pid_t pid = 0;
    std::string error;
    // The file on disk now holds the other script, so "/SILENT" in the marker shows that the
    // sealed bytes were the ones that ran.
    ASSERT_TRUE(tarvel::platform::spawnFromDescriptor(held.file().fd(), {"/SILENT"}, &pid, &error)) << error;
    int status = 0;
    // Waiting for the child also guarantees that the marker is complete before it is read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(TestPki::readText(s.marker), "/SILENT\n");

    // Pinning the publisher's own certificate works as well as pinning its authority.
    Signed again;
    // The holder is optional: with nullptr the verdict is still given.
    EXPECT_TRUE(verifyAuthenticode(again.installer, "Norbask", pki.publisherPem, nullptr).ok);
}

TEST(Authenticode, Refusals) {
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* name;
        std::string signer;  // "" : no signature file
        // Runs after signing and before verification, so whatever it changes is something the
        // signature does not cover.
        std::function<void(const std::string& installer)> after;
        // PEM text of the pinned certificate; empty means that nothing is pinned, which must
        // refuse even a properly signed installer.
        std::string trusted;
        std::string expected;
        std::string error;
        // Expected r.trusted. It is true in the cases where the chain reaches the pinned root and
        // only the publisher's name is wrong, so a caller can tell a foreign publisher from an
        // untrusted chain.
        bool trustedFlag;
    };
    const auto tamper = [](const std::string& installer) { std::ofstream(installer, std::ios::app) << "# changed\n"; };
    const auto garbage = [](const std::string& installer) {
        std::ofstream(signaturePathFor(installer), std::ios::binary | std::ios::trunc) << "not a signature";
    };
    const auto none = [](const std::string&) {};
    const Case cases[] = {
        {"unsigned", "", none, pki.rootPem, "Norbask", "authenticode: файл не подписан (0x800B0100)", false},
        {"tampered", "publisher", tamper, pki.rootPem, "Norbask",
         "authenticode: подпись не сходится с содержимым (0x80096010)", false},
        {"untrusted root", "rogue", none, pki.rootPem, "Norbask",
         "authenticode: корень цепочки не доверен (0x800B0109)", false},
        {"nothing pinned", "publisher", none, "", "Norbask", "authenticode: корень цепочки не доверен (0x800B0109)",
         false},
        {"foreign publisher", "foreign", none, pki.rootPem, "Norbask",
         "authenticode: чужой издатель 'Someone Else' (ожидался 'Norbask')", true},
        // A signer of the pinned authority whose name only starts with the publisher's.
        {"look-alike publisher", "lookalike", none, pki.rootPem, "Norbask",
         "authenticode: чужой издатель 'Norbask Ltd' (ожидался 'Norbask')", true},
        {"empty expected name", "publisher", none, pki.rootPem, "",
         "authenticode: чужой издатель 'Norbask' (ожидался '')", true},
        {"not for code", "mailonly", none, pki.rootPem, "Norbask",
         "authenticode: подпись не прошла проверку (0x800B0004)", false},
        {"garbage signature", "publisher", garbage, pki.rootPem, "Norbask",
         "authenticode: подпись не прошла проверку (0x800B0004)", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string installer = stubInstaller(dir.path(), dir.path() + "/m");
        if (!c.signer.empty()) {
            ASSERT_TRUE(pki.sign(installer, signaturePathFor(installer), c.signer)) << c.name;
        }
        c.after(installer);
        // A holder that held something is emptied whatever the outcome.
        Signed other;
        FileHandle held;
        // Fills the holder first. A fresh FileHandle would be invalid anyway and could not show
        // that a refusal empties it.
        ASSERT_TRUE(verifyAuthenticode(other.installer, "Norbask", pki.rootPem, &held).ok);
        const AuthenticodeResult r = verifyAuthenticode(installer, c.expected, c.trusted, &held);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.trusted, c.trustedFlag) << c.name;
        EXPECT_FALSE(held.valid()) << c.name;
        // Nothing stays open: the caller can delete the file at once.
        EXPECT_EQ(::unlink(installer.c_str()), 0) << c.name;
    }
}

TEST(Authenticode, PathErrors) {
    EXPECT_EQ(verifyAuthenticode("", "Norbask", "").error, "authenticode: пустой путь");
    EXPECT_EQ(verifyAuthenticode("/no/such/dir/setup.sh", "Norbask", "").error, "authenticode: файл не найден");
    TempDir dir;
    EXPECT_EQ(verifyAuthenticode(dir.path() + "/missing", "Norbask", "").error, "authenticode: файл не найден");
    // A link is not followed to whatever it names.
    Signed s;
    const std::string link = dir.path() + "/link.sh";
    ASSERT_EQ(::symlink(s.installer.c_str(), link.c_str()), 0);
    const AuthenticodeResult r = verifyAuthenticode(link, "Norbask", TestPki::get().rootPem);
    EXPECT_FALSE(r.ok);
    // The error number at the end is left open: rfind with position 0 returns 0 only when the text
    // starts with the given prefix.
    EXPECT_EQ(r.error.rfind("authenticode: файл не открывается монопольно на чтение (err ", 0), 0u) << r.error;
}

TEST(Authenticode, PublisherNames) {
    // Normalising trims the outer whitespace, tabs and newlines included, and lowers the case; the
    // space between the words stays.
    EXPECT_EQ(normalizePublisherName("\t Norbask LLC \n"), "norbask llc");
    EXPECT_TRUE(publisherMatches("Norbask", " NORBASK "));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbask2"));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbask Ltd"));
    EXPECT_FALSE(publisherMatches("Norbask Ltd", "Norbask"));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbas"));
    // Two empty names are equal as text but must not match, or a certificate without a name would
    // satisfy an empty expectation. Names made only of spaces trim down to the same case.
    EXPECT_FALSE(publisherMatches("", ""));
    EXPECT_FALSE(publisherMatches("  ", "  "));
    EXPECT_FALSE(publisherMatches("Nor bask", "Norbask"));
}

TEST(Authenticode, FileHandleMoves) {
    Signed s;
    FileHandle a;
    ASSERT_TRUE(verifyAuthenticode(s.installer, "Norbask", TestPki::get().rootPem, &a).ok);
    // The bare number is kept so that the descriptor can still be probed after its owner has
    // closed it.
    const int fd = a.file().fd();
    FileHandle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.file().fd(), fd);
    // Self-move must leave the handle as it was; releasing the old descriptor before taking the
    // new one would close the file it is meant to keep.
    b = std::move(b);
    EXPECT_TRUE(b.valid());
    b.reset();
    EXPECT_FALSE(b.valid());
    // F_GETFD fails on a closed descriptor. The probe comes straight after the reset, before
    // another open could reuse the number.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
}

namespace {

using tarvel::testing::CertSpec;
using tarvel::testing::IssuedCert;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;

// Seconds in a day, the unit of the validity offsets below.
constexpr long kDay = 24L * 3600;

// Issues a certificate authority. With no issuer it serves the tests as a root to pin, otherwise
// as an intermediate. crlUrls go into this certificate and so name the CRL of its issuer, not the
// one it will sign itself.
IssuedCert authority(const std::string& name, const IssuedCert* issuer = nullptr,
                     std::vector<std::string> crlUrls = {}) {
    CertSpec spec;
    spec.commonName = name;
    spec.authority = true;
    spec.crlUrls = std::move(crlUrls);
    return tarvel::testing::issueCertificate(spec, issuer);
}

// Issues a signer bearing the expected publisher name. By default it became valid an hour ago and
// runs out in two days; tests of the dates pass their own offsets.
IssuedCert publisher(const IssuedCert& issuer, std::vector<std::string> crlUrls = {}, long notBefore = -3600,
                     long notAfter = 2 * kDay) {
    CertSpec spec;
    spec.commonName = "Norbask";
    spec.crlUrls = std::move(crlUrls);
    spec.notBeforeSec = notBefore;
    spec.notAfterSec = notAfter;
    return tarvel::testing::issueCertificate(spec, &issuer);
}

// A stub installer signed by signer, carrying the certificates in `extra` as well.
struct SignedBy {
    TempDir dir;
    std::string installer;
    SignedBy(const IssuedCert& signer, const std::vector<const IssuedCert*>& extra = {}) {
        installer = stubInstaller(dir.path(), dir.path() + "/started");
        EXPECT_TRUE(tarvel::testing::signDetached(signer, extra, installer, signaturePathFor(installer)));
    }
};

// A CRL distribution point on 127.0.0.1: serves whatever CRLs the test gives it, by path.
class CrlServer {
public:
    CrlServer()
        : server_([this](const HttpExchange& ex) {
              // Requests are answered while the test may still be adding CRLs, so the handler and
              // serve() share this lock.
              std::lock_guard<std::mutex> lock(mutex_);
              const auto it = crls_.find(ex.target);
              // An unknown path gives 404, which the fallback test uses as a CRL that was not
              // published.
              return it == crls_.end() ? HttpReply{404, {}, ""} : HttpReply{200, {}, it->second};
          }) {}
    std::string url(const std::string& path) const { return server_.url(path); }
    void serve(const std::string& path, std::string der) {
        std::lock_guard<std::mutex> lock(mutex_);
        crls_[path] = std::move(der);
    }
    std::size_t requests() const { return server_.requests().size(); }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> crls_;
    // Declared last so that it is built after the mutex and the map its handler uses, and stopped
    // before they are destroyed.
    LoopbackHttpServer server_;
};

// Builds the settings that turn revocation checking on. An empty crlFile leaves only the
// distribution points named in the certificates; each call makes its own HTTP client.
RevocationSettings fetchedBy(std::string crlFile = "") {
    return RevocationSettings{std::move(crlFile), tarvel::platform::makeHttpClient()};
}

}  // namespace

// A signing certificate outside its validity dates signs nothing, whichever side it is on.
TEST(Authenticode, SignerOutsideItsValidityIsRefused) {
    const IssuedCert root = authority("Dated Root");
    struct Case {
        const char* name;
        long notBefore, notAfter;
        std::string error;
    };
    const Case cases[] = {
        {"valid", -kDay, kDay, ""},
        {"expired", -10 * kDay, -kDay, "authenticode: подпись не прошла проверку (0x800B0101)"},
        {"not yet valid", kDay, 10 * kDay, "authenticode: подпись не прошла проверку (0x800B0101)"},
    };
    for (const Case& c : cases) {
        // No CRL addresses are given, so the dates are the only thing that differs between the
        // cases.
        SignedBy s(publisher(root, {}, c.notBefore, c.notAfter));
        FileHandle held;
        const AuthenticodeResult r = verifyAuthenticode(s.installer, "Norbask", root.pem(), &held, fetchedBy());
        EXPECT_EQ(r.ok, c.error.empty()) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.trusted, c.error.empty()) << c.name;
        EXPECT_EQ(held.valid(), c.error.empty()) << c.name;
    }
}

// The whole chain below the pinned root is checked against the CRLs its certificates name; a revoked
// certificate anywhere in it refuses the installer.
TEST(Authenticode, ChainIsCheckedAgainstItsCrls) {
    // Comes first because the certificates need its addresses when they are issued. The CRLs
    // follow afterwards, since each needs its issuer and the certificates it revokes.
    CrlServer crls;
    const IssuedCert root = authority("Revoking Root");
    const IssuedCert intermediate = authority("Revoking Intermediate", &root, {crls.url("/root.crl")});
    const IssuedCert good = publisher(intermediate, {crls.url("/intermediate.crl")});
    const IssuedCert revoked = publisher(intermediate, {crls.url("/intermediate.crl")});
    const IssuedCert revokedIntermediate = authority("Revoked Intermediate", &root, {crls.url("/root.crl")});
    const IssuedCert underRevoked = publisher(revokedIntermediate, {crls.url("/revoked-intermediate.crl")});
    crls.serve("/root.crl", tarvel::testing::makeCrl(root, {&revokedIntermediate}));
    crls.serve("/intermediate.crl", tarvel::testing::makeCrl(intermediate, {&revoked}));
    // This CRL revokes nothing, so the refusal of underRevoked can only come from its issuer being
    // listed in the root's CRL.
    crls.serve("/revoked-intermediate.crl", tarvel::testing::makeCrl(revokedIntermediate, {}));

    const std::string revokedText = "authenticode: сертификат подписи отозван (0x800B010C)";
    struct Case {
        const char* name;
        const IssuedCert* signer;
        // The intermediate sent along with the signature: only the root is pinned, so the chain
        // could not be built without it.
        const IssuedCert* carried;
        std::string error;
    };
    const Case cases[] = {
        {"good chain", &good, &intermediate, ""},
        {"revoked signer", &revoked, &intermediate, revokedText},
        {"revoked intermediate", &underRevoked, &revokedIntermediate, revokedText},
    };
    for (const Case& c : cases) {
        SignedBy s(*c.signer, {c.carried});
        FileHandle held;
        const AuthenticodeResult r = verifyAuthenticode(s.installer, "Norbask", root.pem(), &held, fetchedBy());
        EXPECT_EQ(r.ok, c.error.empty()) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        // Holds for the refused cases too, since a revoked verdict is itself the outcome of a
        // completed check.
        EXPECT_TRUE(r.revocationChecked) << c.name;
        EXPECT_EQ(held.valid(), c.error.empty()) << c.name;
        EXPECT_NE(r.revocation.find(crls.url("/root.crl")), std::string::npos) << c.name << ": " << r.revocation;
    }
    // Each of the three chains has two links below the root, each naming its own CRL: 3 × 2 = 6
    // requests at the least.
    EXPECT_GE(crls.requests(), 6u);
}

// Without reachable revocation information the chain is judged without it, and the result says so.
TEST(Authenticode, UnreachableCrlFallsBackWithoutRevocation) {
    const std::string nowhere =
        "http://127.0.0.1:" + std::to_string(tarvel::testkit::unusedLoopbackPort()) + "/ca.crl";
    CrlServer crls;  // answers 404 for everything
    const IssuedCert root = authority("Offline Root");
    struct Case {
        const char* name;
        std::vector<std::string> points;
        std::string why;
    };
    const Case cases[] = {
        {"nothing listens", {nowhere}, "HttpSendRequest failed: 12029"},
        {"not published", {crls.url("/missing.crl")}, "http 404"},
        {"no distribution point", {}, "no CRL distribution point"},
    };
    for (const Case& c : cases) {
        SignedBy s(publisher(root, c.points));
        FileHandle held;
        const AuthenticodeResult r = verifyAuthenticode(s.installer, "Norbask", root.pem(), &held, fetchedBy());
        EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_FALSE(r.revocationChecked) << c.name;
        EXPECT_TRUE(held.valid()) << c.name;
        EXPECT_NE(r.revocation.find(c.why), std::string::npos) << c.name << ": " << r.revocation;
        EXPECT_NE(r.revocation.find("checked without revocation"), std::string::npos) << c.name;
    }
    // An expired CRL is no revocation information either.
    crls.serve("/stale.crl", tarvel::testing::makeCrl(root, {}, -3 * kDay, -kDay));
    SignedBy stale(publisher(root, {crls.url("/stale.crl")}));
    const AuthenticodeResult r = verifyAuthenticode(stale.installer, "Norbask", root.pem(), nullptr, fetchedBy());
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.revocationChecked);
    EXPECT_NE(r.revocation.find("CRL unusable"), std::string::npos) << r.revocation;
}

// The CRL file the deployment keeps serves without any network, and is preferred to it.
TEST(Authenticode, DeploymentCrlFile) {
    CrlServer crls;
    const IssuedCert root = authority("File Root");
    const IssuedCert good = publisher(root, {crls.url("/root.crl")});
    // Names no distribution point, so its revocation can be learned only from the file.
    const IssuedCert revoked = publisher(root);
    TempDir dir;
    const std::string file = dir.path() + "/signer.crl";
    std::ofstream(file, std::ios::binary) << tarvel::testing::makeCrl(root, {&revoked});

    SignedBy bad(revoked);
    AuthenticodeResult r = verifyAuthenticode(bad.installer, "Norbask", root.pem(), nullptr, fetchedBy(file));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "authenticode: сертификат подписи отозван (0x800B010C)");
    SignedBy fine(good);
    r = verifyAuthenticode(fine.installer, "Norbask", root.pem(), nullptr, fetchedBy(file));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.revocationChecked);
    EXPECT_EQ(r.revocation, "chain checked against CRLs from file " + file);
    // The good signer names an address on this server, yet nothing was asked of it: the file was
    // enough.
    EXPECT_EQ(crls.requests(), 0u);
    // A named file that is missing leaves the distribution points.
    r = verifyAuthenticode(bad.installer, "Norbask", root.pem(), nullptr, fetchedBy(dir.path() + "/none.crl"));
    // The same installer was refused above. Without the file, and with no distribution point in
    // its certificate, nothing tells of the revocation, so it passes and revocationChecked stays
    // false.
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.revocationChecked);
}
