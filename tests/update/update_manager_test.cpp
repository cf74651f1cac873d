/*
 * Drives UpdateManager from check to download to install against a loopback update server with
 * real signatures. UpdateServer signs a small shell script as the installer and serves it with its
 * manifest and signature; a test changes its fields to spoil one of them. The manager works in the
 * background, so each request is followed by settle, which polls until the state is neither
 * checking nor downloading. A started installer betrays itself by writing its arguments to a
 * marker file, and the refusal tests look for the absence of that file.
 */
#include "update/update_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "kit/http_server.h"
#include "platform/http.h"
#include "update/test_pki.h"

using namespace tarvel::update;
using tarvel::testing::TestPki;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fresh folder per object, removed with all its contents on destruction. Declare it before the
// manager that uses it, so that the manager is gone before the folder is.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "update_manager_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string sha(const std::string& bytes) { return tarvel::sha256Hex(bytes.data(), bytes.size()); }

// The update server: manifest, installer and its signature, each replaceable by a test.
struct UpdateServer {
    // Members are initialised in this order: marker is built from work's path, so work has to come
    // first.
    TempDir work;
    std::string marker = work.path() + "/started";
    std::string installer;
    std::string signature;
    std::string manifest;
    bool serveSignature = true;
    bool shortInstaller = false;
    bool cutInstaller = false;
    // Declared last, so the fields its handler reads exist before it starts and outlive it when it
    // stops. The handler holds this, so the object must stay where it was built. Its urls must be
    // https, or the parser would refuse the manifest built from them.
    LoopbackHttpServer server{[this](const HttpExchange& ex) { return handle(ex); }, true};

    UpdateServer(const std::string& signer = "publisher") {
        const std::string path = work.path() + "/setup.sh";
        // The script writes its arguments to the marker, which shows both that it ran and how it
        // was called. The stream closes with the statement, so signing sees the complete file.
        std::ofstream(path, std::ios::binary) << "#!/bin/sh\necho \"$*\" > '" << marker << "'\n";
        EXPECT_TRUE(TestPki::get().sign(path, path + ".sig", signer));
        installer = TestPki::readText(path);
        signature = TestPki::readText(path + ".sig");
        setManifest("1.4.0", sha(installer));
    }
    // Kept separate from the installer so that a test can announce any version or a digest that
    // does not match. The url's query tests two things: the file name must leave it out, and the
    // signature is asked for at /dl/setup.sh.sig?token=abc, with .sig added to the path and not to
    // the end.
    void setManifest(const std::string& version, const std::string& digest) {
        manifest = nlohmann::json{{"version", version},
                                  {"url", server.url("/dl/setup.sh?token=abc")},
                                  {"sha256", digest},
                                  {"notes", "Исправления"}}
                       .dump();
    }
    std::string manifestUrl() const { return server.url("/updates/scanner/manifest.json"); }

    // Fields are read at request time, so a change made between two requests shows in the next
    // answer.
    HttpReply handle(const HttpExchange& ex) {
        HttpReply r;
        if (ex.target == "/updates/scanner/manifest.json") {
            r.body = manifest;
        } else if (ex.target == "/dl/setup.sh?token=abc") {
            r.body = installer;
            if (shortInstaller) {  // the connection ends before the announced length
                r.headers = {{"Content-Length", std::to_string(installer.size())}};
                r.body.resize(installer.size() - 10);
            }
            if (cutInstaller) {  // chunked, and the connection ends before the tail and the last chunk
                r.body.resize(installer.size() - 10);
                r.framing = tarvel::testkit::BodyFraming::chunkedCut;
                r.pieceBytes = 100;
            }
        } else if (ex.target == "/dl/setup.sh.sig?token=abc" && serveSignature) {
            r.body = signature;
        } else {
            r.status = 404;
        }
        return r;
    }
};

std::shared_ptr<tarvel::platform::IHttpClient> trustingClient() {
    tarvel::platform::HttpClientOptions options;
    // The loopback server's certificate comes from the test kit's own authority, which the client
    // has to be told to trust.
    options.caFile = LoopbackHttpServer::certificateAuthorityFile();
    return tarvel::platform::makeHttpClient(options);
}

// Trusts the publisher name 'Norbask' under the test root. Downloads go below temp, where a test
// can inspect what is left.
std::unique_ptr<UpdateManager> manager(const std::string& temp) {
    auto m = std::make_unique<UpdateManager>(UpdateTrust{"Norbask", TestPki::get().rootPem, ""}, trustingClient());
    m->setTempFolderForTesting(temp);
    return m;
}

// Waits up to 2000 x 10 ms, about 20 seconds. If the manager is still busy then, the busy state is
// returned and the caller's comparison fails instead of the test hanging.
UpdateState settle(const UpdateManager& m) {
    for (int i = 0; i < 2000; ++i) {
        const UpdateState s = m.state();
        if (s != UpdateState::checking && s != UpdateState::downloading) return s;
        std::this_thread::sleep_for(10ms);
    }
    return m.state();
}

}  // namespace

TEST(UpdateManager, CheckDecidesByVersion) {
    struct Case {
        std::string offered;
        std::string running;
        UpdateState expected;
    };
    // A version that cannot be read, offered or running, counts as up to date and not as an error:
    // "beta" and "dev" give no numbers to compare.
    const Case cases[] = {
        {"1.4.0", "1.3.4", UpdateState::available},
        {"1.3.4", "1.3.4", UpdateState::up_to_date},
        {"1.3.0", "1.3.4", UpdateState::up_to_date},
        {"beta", "1.3.4", UpdateState::up_to_date},
        {"1.4.0", "dev", UpdateState::up_to_date},
    };
    UpdateServer srv;
    for (const auto& c : cases) {
        srv.setManifest(c.offered, sha(srv.installer));
        TempDir tmp;
        auto m = manager(tmp.path());
        m->startCheck(srv.manifestUrl(), c.running);
        EXPECT_EQ(settle(*m), c.expected) << c.offered << " vs " << c.running;
        EXPECT_TRUE(m->manifest().ok);
        EXPECT_EQ(m->manifest().notes, "Исправления");
        // Against 0.0.1 the offered 1.3.4 would be an update, so a second check that really ran
        // would change the result.
        m->startCheck(srv.manifestUrl(), "0.0.1");  // once per manager
        EXPECT_EQ(m->state(), c.expected);
    }
}

TEST(UpdateManager, FailedCheckKeepsTheEmptyManifest) {
    UpdateServer srv;
    TempDir tmp;
    auto m = manager(tmp.path());
    m->startCheck(srv.server.url("/nothing-here"), "1.0");
    EXPECT_EQ(settle(*m), UpdateState::error);
    EXPECT_EQ(m->errorText(), "http 404");
    EXPECT_FALSE(m->manifest().ok);
    EXPECT_FALSE(m->install());

    // Written by hand because setManifest always uses the server's own https url.
    srv.manifest = R"({"version":"9","url":"http://h/setup.exe","sha256":")" + sha("x") + "\"}";
    // A new manager is needed, as the first has already used its one check.
    auto plain = manager(tmp.path());
    plain->startCheck(srv.manifestUrl(), "1.0");
    EXPECT_EQ(settle(*plain), UpdateState::error);
    EXPECT_EQ(plain->errorText(), "manifest url is not https");
}

TEST(UpdateManager, PostponeAndTheStatesThatIgnoreRequests) {
    UpdateServer srv;
    TempDir tmp;
    auto m = manager(tmp.path());
    // Before any check there is nothing to postpone, download or install, and the state has to
    // stay idle.
    m->postpone();
    m->startDownload();
    EXPECT_FALSE(m->install());
    EXPECT_EQ(m->state(), UpdateState::idle);
    m->startCheck(srv.manifestUrl(), "1.0.0");
    ASSERT_EQ(settle(*m), UpdateState::available);
    EXPECT_FALSE(m->promptShown());
    m->markPromptShown();
    EXPECT_TRUE(m->promptShown());
    // Postponing an offered update ends in up_to_date, and from there a download request is
    // ignored.
    m->postpone();
    EXPECT_EQ(m->state(), UpdateState::up_to_date);
    m->startDownload();
    EXPECT_EQ(m->state(), UpdateState::up_to_date);
}

TEST(UpdateManager, VerifiedInstallerIsHeldAndStartedSilently) {
    UpdateServer srv;
    // The manifest's digest in capitals still matches.
    std::string upper = sha(srv.installer);
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    srv.setManifest("1.4.0", upper);
    TempDir tmp;
    auto m = manager(tmp.path());
    m->startCheck(srv.manifestUrl(), "1.3.4");
    ASSERT_EQ(settle(*m), UpdateState::available);
    // Capture starts before the download and ends after settle, because the verification messages
    // are written while the download is being handled.
    testing::internal::CaptureStderr();
    m->startDownload();
    const UpdateState s = settle(*m);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s, UpdateState::ready) << m->errorText();
    // The test authority publishes no CRLs: the chain is accepted without revocation, and the log says why.
    EXPECT_EQ(log,
              "[UpdateManager] revocation: revocation information unreachable, no CRL for 'Norbask' (no CRL "
              "distribution point): checked without revocation\n"
              "[UpdateManager] подпись OK: издатель 'Norbask', отзыв проверен=0, файл заблокирован от подмены\n");
    EXPECT_EQ(m->progress(), 1.0);
    // The name comes from the url's path without ?token=abc. The file sits in a subfolder of its
    // own below the temp folder, open to its owner alone (0700).
    const fs::path path(m->installerPath());
    EXPECT_EQ(path.filename(), "setup.sh");
    EXPECT_EQ(path.parent_path().parent_path(), fs::path(tmp.path()));
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Replacing the file after verification changes nothing: the held bytes are started.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\necho EVIL > '" << srv.marker << "'\n";
    ASSERT_TRUE(m->install());
    for (int i = 0; i < 1000 && !fs::exists(srv.marker); ++i) std::this_thread::sleep_for(10ms);
    // The shell creates the marker when it opens the redirection and fills it a moment later, so
    // the file existing is not enough; a second wait looks for content.
    for (int i = 0; i < 100 && TestPki::readText(srv.marker).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TestPki::readText(srv.marker), "/SILENT\n");
    EXPECT_EQ(m->state(), UpdateState::ready);
}

// Each row spoils one thing and expects that step's own error. Whatever the cause, the installer
// must not be reported, started or left on disk.
TEST(UpdateManager, RefusedInstallers) {
    struct Case {
        const char* name;
        std::string signer;
        // Runs after the server has signed its installer, so an edit here leaves the signature
        // behind. The tampered row also refreshes the digest, so that the sha256 check passes and
        // the signature check is what refuses it.
        std::function<void(UpdateServer&)> change;
        std::string error;
        bool logged;  // a refused signature is logged; a failed download or digest is not
    };
    const Case cases[] = {
        {"tampered", "publisher",
         [](UpdateServer& s) {
             s.installer += "# tampered\n";
             s.setManifest("1.4.0", sha(s.installer));
         },
         "authenticode: подпись не сходится с содержимым (0x80096010)", true},
        {"unsigned", "publisher", [](UpdateServer& s) { s.serveSignature = false; },
         "authenticode: файл не подписан (0x800B0100)", true},
        {"foreign publisher", "foreign", [](UpdateServer&) {},
         "authenticode: чужой издатель 'Someone Else' (ожидался 'Norbask')", true},
        {"untrusted", "rogue", [](UpdateServer&) {}, "authenticode: корень цепочки не доверен (0x800B0109)", true},
        {"bad digest", "publisher", [](UpdateServer& s) { s.setManifest("1.4.0", sha("something else")); },
         "sha256 mismatch", false},
        // The error names the byte counts, which depend on the installer: filled in below.
        {"short download", "publisher", [](UpdateServer& s) { s.shortInstaller = true; }, "incomplete download", false},
        {"cut download", "publisher", [](UpdateServer& s) { s.cutInstaller = true; }, "incomplete download", false},
    };
    for (const auto& c : cases) {
        UpdateServer srv(c.signer);
        c.change(srv);
        TempDir tmp;
        auto m = manager(tmp.path());
        m->startCheck(srv.manifestUrl(), "1.3.4");
        ASSERT_EQ(settle(*m), UpdateState::available) << c.name;
        testing::internal::CaptureStderr();
        m->startDownload();
        const UpdateState s = settle(*m);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s, UpdateState::error) << c.name;
        std::string expected = c.error;
        // With a declared length the error gives both counts: a 60-byte installer would read "50
        // of 60 bytes". A chunked answer announces no total, so only the received count appears.
        if (srv.shortInstaller) {
            expected += ": " + std::to_string(srv.installer.size() - 10) + " of " + std::to_string(srv.installer.size()) +
                        " bytes";
        }
        if (srv.cutInstaller) expected += ": " + std::to_string(srv.installer.size() - 10) + " bytes";
        EXPECT_EQ(m->errorText(), expected) << c.name;
        EXPECT_TRUE(m->installerPath().empty()) << c.name;
        EXPECT_FALSE(m->install()) << c.name;
        EXPECT_FALSE(fs::exists(srv.marker)) << c.name;
        if (c.logged) {
            // A chain that verified first says how its revocation was judged.
            const std::string refusal = "[UpdateManager] " + c.error + "\n";
            // Must stop the test here when it fails: with a shorter log the subtraction below
            // would wrap round to a huge offset.
            ASSERT_GE(log.size(), refusal.size()) << c.name;
            EXPECT_EQ(log.substr(log.size() - refusal.size()), refusal) << c.name;
            // Beyond the refusal at its end, the log may hold only text that begins with a
            // revocation message.
            EXPECT_TRUE(log == refusal || log.rfind("[UpdateManager] revocation: ", 0) == 0) << c.name << log;
        }
        // Whatever failed, neither the installer nor its signature stays; the folder does, for the
        // next download's clean-up.
        int folders = 0;
        for (const auto& folder : fs::directory_iterator(tmp.path())) {
            ++folders;
            EXPECT_TRUE(fs::is_empty(folder.path())) << c.name;
        }
        EXPECT_EQ(folders, 1) << c.name;
    }
}
