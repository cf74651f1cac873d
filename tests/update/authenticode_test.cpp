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
#include <thread>

#include "platform/installer_spawn.h"
#include "update/test_pki.h"

using namespace tarvel::update;
using tarvel::testing::TestPki;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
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
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\necho \"" << tag << "$*\" > '" << marker << "'\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

std::string heldContent(const FileHandle& h) {
    std::string out;
    tarvel::platform::withSealedContent(h.file(), [&](const unsigned char* d, std::size_t n) {
        out.assign(reinterpret_cast<const char*>(d), n);
    });
    return out;
}

struct Signed {
    TempDir dir;
    std::string marker;
    std::string installer;
    explicit Signed(const std::string& signer = "publisher") {
        marker = dir.path() + "/started";
        installer = stubInstaller(dir.path(), marker);
        EXPECT_TRUE(TestPki::get().sign(installer, signaturePathFor(installer), signer));
    }
};

}  // namespace

TEST(Authenticode, AcceptsThePinnedPublisherAndHoldsTheVerifiedBytes) {
    const TestPki& pki = TestPki::get();
    Signed s;
    const std::string original = TestPki::readText(s.installer);
    FileHandle held;
    const AuthenticodeResult r = verifyAuthenticode(s.installer, " norbask ", pki.rootPem, &held);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.trusted);
    EXPECT_FALSE(r.revocationChecked);
    EXPECT_EQ(r.publisher, "Norbask");
    EXPECT_TRUE(r.error.empty());
    ASSERT_TRUE(held.valid());

    // The held copy is sealed: even through a writable descriptor of its own it takes no write, no
    // shrink and no growth, and the seals cannot be lifted.
    const int seals = ::fcntl(held.file().fd(), F_GET_SEALS);
    ASSERT_GE(seals, 0);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    {
        const std::string self = "/proc/self/fd/" + std::to_string(held.file().fd());
        const int writable = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writable, 0) << "a memfd can be opened again for writing; only the seals stop writes";
        errno = 0;
        EXPECT_EQ(::pwrite(writable, "X", 1, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::ftruncate(writable, 1), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::ftruncate(writable, static_cast<off_t>(original.size()) + 4096), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(::fcntl(writable, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1);
        ::close(writable);
    }

    // Whatever happens to the file on disk, the held copy is what was verified.
    std::ofstream(s.installer, std::ios::binary | std::ios::trunc) << "#!/bin/sh\necho EVIL > '" << s.marker << "'\n";
    EXPECT_EQ(heldContent(held), original);

    pid_t pid = 0;
    std::string error;
    ASSERT_TRUE(tarvel::platform::spawnFromDescriptor(held.file().fd(), {"/SILENT"}, &pid, &error)) << error;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(TestPki::readText(s.marker), "/SILENT\n");

    // Pinning the publisher's own certificate works as well as pinning its authority.
    Signed again;
    EXPECT_TRUE(verifyAuthenticode(again.installer, "Norbask", pki.publisherPem, nullptr).ok);
}

TEST(Authenticode, Refusals) {
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* name;
        std::string signer;  // "" : no signature file
        std::function<void(const std::string& installer)> after;
        std::string trusted;
        std::string expected;
        std::string error;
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
    EXPECT_EQ(r.error.rfind("authenticode: файл не открывается монопольно на чтение (err ", 0), 0u) << r.error;
}

TEST(Authenticode, PublisherNames) {
    EXPECT_EQ(normalizePublisherName("\t Norbask LLC \n"), "norbask llc");
    EXPECT_TRUE(publisherMatches("Norbask", " NORBASK "));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbask2"));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbask Ltd"));
    EXPECT_FALSE(publisherMatches("Norbask Ltd", "Norbask"));
    EXPECT_FALSE(publisherMatches("Norbask", "Norbas"));
    EXPECT_FALSE(publisherMatches("", ""));
    EXPECT_FALSE(publisherMatches("  ", "  "));
    EXPECT_FALSE(publisherMatches("Nor bask", "Norbask"));
}

TEST(Authenticode, FileHandleMoves) {
    Signed s;
    FileHandle a;
    ASSERT_TRUE(verifyAuthenticode(s.installer, "Norbask", TestPki::get().rootPem, &a).ok);
    const int fd = a.file().fd();
    FileHandle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.file().fd(), fd);
    b = std::move(b);
    EXPECT_TRUE(b.valid());
    b.reset();
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
}
