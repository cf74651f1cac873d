#include "update/installer_download.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

#include "kit/http_server.h"
#include "platform/http.h"
#include "upload/http_request_testing.h"

using namespace tarvel::update;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "installer_download_XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A client that trusts the loopback server's certificate, for its TLS answers.
std::unique_ptr<tarvel::platform::IHttpClient> loopbackTlsClient() {
    tarvel::platform::HttpClientOptions options;
    options.caFile = LoopbackHttpServer::certificateAuthorityFile();
    return tarvel::platform::makeHttpClient(options);
}

}  // namespace

TEST(InstallerDownload, PathNamesAndPrivateFolder) {
    struct Case {
        std::string url;
        std::string name;
    };
    const Case cases[] = {
        {"https://h.example/dir/setup.exe?x=1#y", "setup.exe"},
        {"https://h.example/dir/", "tarvel_setup.exe"},
        {"https://h.example/dir/a\\b.exe", "tarvel_setup.exe"},
        {"https://h.example/dir/c:d.exe", "tarvel_setup.exe"},
        {"https://h.example/dir/..", "tarvel_setup.exe"},
        {"https://h.example/setup.sh#frag", "setup.sh#frag"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        const std::string path = makeDownloadPath(c.url, tmp.path());
        ASSERT_FALSE(path.empty()) << c.url;
        const fs::path p(path);
        EXPECT_EQ(p.filename().string(), c.name) << c.url;
        const std::string folder = p.parent_path().filename().string();
        EXPECT_EQ(folder.rfind("tarvel_update_", 0), 0u);
        EXPECT_EQ(folder.size(), std::string("tarvel_update_").size() + 16);
        struct stat st {};
        ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // Each new download cleared away the folder of the one before.
    int folders = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) folders += e.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(makeDownloadPath("https://h/x", ""), "");
}

TEST(InstallerDownload, CleaningTouchesOnlyOurOwnRealFolders) {
    TempDir tmp;
    TempDir elsewhere;
    const std::string t = tmp.path() + "/";
    // An earlier download: removed with its files, and a link inside goes without its target.
    fs::create_directory(t + "tarvel_update_0001");
    std::ofstream(t + "tarvel_update_0001/setup.exe") << "x";
    std::ofstream(elsewhere.path() + "/precious") << "keep";
    fs::create_symlink(elsewhere.path() + "/precious", t + "tarvel_update_0001/link");
    // A folder holding a subfolder loses its files but stays.
    fs::create_directories(t + "tarvel_update_0002/sub");
    std::ofstream(t + "tarvel_update_0002/setup.exe") << "x";
    std::ofstream(t + "tarvel_update_0002/sub/inner") << "x";
    // A link that looks like ours leads somewhere else: never followed.
    fs::create_directory(elsewhere.path() + "/victim");
    std::ofstream(elsewhere.path() + "/victim/file") << "keep";
    fs::create_directory_symlink(elsewhere.path() + "/victim", t + "tarvel_update_link");
    // A plain file with our prefix and a folder with another name stay.
    std::ofstream(t + "tarvel_update_file") << "x";
    fs::create_directory(t + "other");
    std::ofstream(t + "other/setup.exe") << "x";

    removeStaleUpdateFolders(tmp.path());

    EXPECT_FALSE(fs::exists(t + "tarvel_update_0001"));
    EXPECT_EQ(read(elsewhere.path() + "/precious"), "keep");
    EXPECT_TRUE(fs::exists(t + "tarvel_update_0002/sub/inner"));
    EXPECT_FALSE(fs::exists(t + "tarvel_update_0002/setup.exe"));
    EXPECT_TRUE(fs::is_symlink(t + "tarvel_update_link"));
    EXPECT_EQ(read(elsewhere.path() + "/victim/file"), "keep");
    EXPECT_TRUE(fs::exists(t + "tarvel_update_file"));
    EXPECT_TRUE(fs::exists(t + "other/setup.exe"));
}

TEST(InstallerDownload, DownloadsOverTheWire) {
    const std::string payload(200000, 'p');
    LoopbackHttpServer server(
        [&](const HttpExchange& ex) {
            HttpReply r;
            if (ex.target == "/setup.exe") {
                r.body = payload;
            } else if (ex.target == "/empty") {
                r.body = "";
            } else if (ex.target == "/short") {
                r.headers = {{"Content-Length", "1000"}};
                r.body = std::string(999, 's');
            } else {
                r.status = 404;
            }
            return r;
        },
        true);
    auto http = loopbackTlsClient();
    TempDir tmp;
    const std::string path = tmp.path() + "/setup.exe";

    double last = -1;
    std::string error;
    ASSERT_TRUE(downloadToFile(*http, server.url("/setup.exe"), path, [&](double p) { last = p; }, &error)) << error;
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(read(path), payload);
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "TARVELScanner-Updater/1.0");
    std::string digest;
    ASSERT_TRUE(computeFileSha256(path, &digest));
    EXPECT_EQ(digest.size(), 64u);
    ASSERT_TRUE(computeFileSha256(path, nullptr));

    EXPECT_FALSE(downloadToFile(*http, server.url("/missing"), path, nullptr, &error));
    EXPECT_EQ(error, "http 404");
    EXPECT_FALSE(downloadToFile(*http, server.url("/empty"), path, nullptr, &error));
    EXPECT_EQ(error, "empty download");
    // A body that ends short of its declared length is no installer, says so and leaves no file.
    EXPECT_FALSE(downloadToFile(*http, server.url("/short"), path, nullptr, &error));
    EXPECT_EQ(error, "incomplete download: 999 of 1000 bytes");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(downloadToFile(*http, "https://", path, nullptr, &error));
    EXPECT_EQ(error, "invalid url: https://");
    EXPECT_FALSE(downloadToFile(*http, server.url("/setup.exe"), tmp.path() + "/no/dir/x", nullptr, &error));
    EXPECT_EQ(error, "cannot create file: " + tmp.path() + "/no/dir/x");
    // Plain http to a remote host is refused before anything is sent.
    EXPECT_FALSE(downloadToFile(*http, "http://updates.example.test/setup.exe", path, nullptr, &error));
}

// A body cut before its end (a chunked one without its last chunk, one shorter than its Content-Length,
// a connection reset half-way) is refused and leaves no file, however much of it was written; a body
// whose end is shown (by its length, its last chunk or, without either, the close) is the installer.
TEST(InstallerDownload, BodyCutShortIsRefusedAndRemoved) {
    using tarvel::testkit::BodyFraming;
    const std::string payload(300000, 'i');  // several 64 KiB buffers reach the file before the cut
    struct Case {
        const char* name;
        BodyFraming framing;
        std::string declaredLength;  // empty: the server's own
        std::string error;           // empty: the whole installer
        std::size_t resetAfter = std::string::npos;  // body bytes sent before the connection is reset
    };
    constexpr std::size_t kHalf = 150000;
    const Case cases[] = {
        {"chunked without its last chunk", BodyFraming::chunkedCut, "", "incomplete download: 300000 bytes"},
        {"shorter than its Content-Length", BodyFraming::contentLength, "300001",
         "incomplete download: 300000 of 300001 bytes"},
        {"chunked", BodyFraming::chunked, "", ""},
        {"ended by the close", BodyFraming::byClose, "", ""},
        // A reset is no end of the body, though without a length the close is one.
        {"reset half-way, no length", BodyFraming::byClose, "", "", kHalf},
        {"reset half-way, with its length", BodyFraming::contentLength, "", "", kHalf},
        {"reset half-way, chunked", BodyFraming::chunked, "", "", kHalf},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server(
            [&](const HttpExchange&) {
                HttpReply r = tarvel::testkit::framedReply(payload, c.framing, 100000, c.declaredLength);
                r.resetAfterBodyBytes = c.resetAfter;
                return r;
            },
            true);
        auto http = loopbackTlsClient();
        TempDir tmp;
        const std::string path = tmp.path() + "/setup.exe";
        const std::string resetError = "read failed: " + server.url("/setup.exe") + " (err 12030)";
        std::string error;
        const bool done = downloadToFile(*http, server.url("/setup.exe"), path, nullptr, &error);
        if (c.resetAfter != std::string::npos) {
            EXPECT_FALSE(done) << c.name;
            EXPECT_EQ(error, resetError) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
        } else if (c.error.empty()) {
            EXPECT_TRUE(done) << c.name << " " << error;
            EXPECT_EQ(read(path), payload) << c.name;
        } else {
            EXPECT_FALSE(done) << c.name;
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_FALSE(fs::exists(path)) << c.name;
        }
    }
}

// A disk that takes no more (here the process's file size limit) fails the download, and what was
// written goes.
TEST(InstallerDownload, FullDiskLeavesNoFile) {
    const std::string payload(300000, 'd');
    LoopbackHttpServer server([&](const HttpExchange&) {
        HttpReply r;
        r.body = payload;
        return r;
    });
    auto http = tarvel::platform::makeHttpClient();
    TempDir tmp;
    const std::string path = tmp.path() + "/setup.exe";
    // The limit holds for every file this process writes, so only while the download runs; past
    // it a write fails with EFBIG instead of raising SIGXFSZ.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool done = downloadToFile(*http, server.url("/setup.exe"), path, nullptr, &error);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(done);
    EXPECT_EQ(error, "write failed: " + path);
    EXPECT_FALSE(fs::exists(path));
}

// The installer goes to its file through one 64 KiB buffer: the file grows, and the bar moves, a whole
// buffer at a time, and no more of the body than that is held.
TEST(InstallerDownload, StreamsToTheFileThroughOneBuffer) {
    const std::string payload((3 << 20) + 12345, 'b');
    LoopbackHttpServer server([&](const HttpExchange&) {
        HttpReply r;
        r.body = payload;
        r.pieceBytes = 1000;  // the client sees many small pieces
        return r;
    });
    auto http = tarvel::platform::makeHttpClient();
    TempDir tmp;
    const std::string path = tmp.path() + "/setup.exe";
    std::vector<double> seen;
    std::vector<std::uintmax_t> fileSizes;
    std::string error;
    ASSERT_TRUE(downloadToFile(*http, server.url("/setup.exe"), path,
                               [&](double p) {
                                   seen.push_back(p);
                                   fileSizes.push_back(fs::file_size(path));
                               },
                               &error))
        << error;
    EXPECT_EQ(read(path), payload);
    ASSERT_EQ(seen.size(), payload.size() / 65536 + 2);  // each full buffer, the rest, then 1.0
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        const std::uintmax_t written = i + 2 < seen.size() ? (i + 1) * 65536 : payload.size();
        EXPECT_EQ(fileSizes[i], written) << i;
        EXPECT_DOUBLE_EQ(seen[i], static_cast<double>(written) / payload.size()) << i;
    }
    EXPECT_EQ(seen.back(), 1.0);
}

// A server that trickles the installer cannot hold the download beyond its deadline, nor can one
// that never ends it fill the disk beyond its cap; what came does not stay.
TEST(InstallerDownload, TricklingAndEndlessBodiesAreBounded) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(name);
    using tarvel::upload::RequestKind;
    constexpr std::int32_t kShortDeadlineMs = 800;
    constexpr std::int64_t kSmallCap = 1 << 20;
    struct Case {
        const char* name;
        RequestKind kind;
        tarvel::upload::RequestLimits limits;  // set for the test
        bool endless;
        std::string error;
        std::uintmax_t maxFile;
    };
    const Case cases[] = {
        {"installer trickle", RequestKind::installer, {kShortDeadlineMs, 0}, false, "(err 12002)", 100},
        {"installer endless", RequestKind::installer, {0, kSmallCap}, true, "(err 8)", kSmallCap},
        {"signature trickle", RequestKind::signature, {kShortDeadlineMs, 0}, false, "(err 12002)", 100},
        // The signature's own cap is small enough to be met as it is.
        {"signature endless", RequestKind::signature, {}, true, "(err 8)", (1 << 20) + 1},
    };
    for (const Case& c : cases) {
        tarvel::upload::setRequestLimitsForTesting(c.kind, c.limits);
        std::future<bool> result;  // destroyed after the server, whose stop ends a stuck download
        LoopbackHttpServer server([&](const HttpExchange&) {
            HttpReply r;
            if (c.endless) {
                r.body = std::string(16384, 'e');
                r.endlessBody = true;
            } else {
                r.body = std::string(100000, 't');
                r.pieceBytes = 1;
                r.pieceGap = std::chrono::milliseconds(150);
            }
            return r;
        });
        auto http = tarvel::platform::makeHttpClient();
        TempDir tmp;
        const std::string path = tmp.path() + "/setup.exe";
        const std::string url = server.url("/setup.exe?sig=secret");
        std::string error;
        result = std::async(std::launch::async,
                            [&] { return downloadToFile(*http, url, path, nullptr, &error, c.kind); });
        // The file is gone at the end: its size is watched while it is written.
        std::uintmax_t largest = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < giveUp) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(path, ec);
            if (!ec) largest = std::max(largest, size);
        }
        ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
        EXPECT_FALSE(result.get()) << c.name;
        EXPECT_EQ(error, "read failed: " + server.url("/setup.exe") + " " + c.error) << c.name;
        EXPECT_LE(largest, c.maxFile) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
        EXPECT_LT(server.bodyBytesSent(), 64u << 20) << c.name;
        tarvel::upload::resetRequestLimitsForTesting();
    }
}

TEST(InstallerDownload, ReportsProgressWhileTheBodyArrives) {
    const std::string payload(4 << 20, 'q');
    LoopbackHttpServer server([&](const HttpExchange&) {
        HttpReply r;
        r.body = payload;
        return r;
    });
    auto http = tarvel::platform::makeHttpClient();
    TempDir tmp;
    std::vector<double> seen;
    std::string error;
    ASSERT_TRUE(downloadToFile(*http, server.url("/setup.exe"), tmp.path() + "/setup.exe",
                               [&](double p) { seen.push_back(p); }, &error))
        << error;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1.0);
    // The bar moves through the download instead of jumping from 0 to 1 at its end.
    std::size_t between = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] > 0.0 && seen[i] < 1.0) ++between;
        if (i > 0) {
            EXPECT_GE(seen[i], seen[i - 1]);
        }
    }
    EXPECT_GE(between, 2u);
}

TEST(InstallerDownload, DigestOfKnownText) {
    TempDir tmp;
    const std::string path = tmp.path() + "/abc";
    std::ofstream(path) << "abc";
    std::string digest;
    ASSERT_TRUE(computeFileSha256(path, &digest));
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(computeFileSha256(tmp.path() + "/none", &digest));
}
