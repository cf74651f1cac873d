#include "update/installer_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "core/sha256.h"
#include "platform/http.h"
#include "platform/installer_folders.h"
#include "platform/random.h"
#include "platform/sealed_file_memfd.h"
#include "update/manifest.h"

namespace tarvel::update {
namespace {

constexpr char kFallbackName[] = "tarvel_setup.exe";
constexpr char kFolderPrefix[] = "tarvel_update";
constexpr char kFolderPrefixFull[] = "tarvel_update_";
constexpr std::size_t kFolderRandomBytes = 8;
constexpr std::size_t kReadBlock = 65536;
constexpr std::int32_t kHttpOk = 200;

// The installer as it arrives, written to its file through one 64 KiB buffer, so that no more of it
// than that is ever held in memory. The file is made only once the server has answered 200.
class FileBody final : public platform::IHttpBodySink {
public:
    FileBody(const std::string& path, const std::function<void(double)>& progress)
        : path_(path), progress_(progress) {}
    ~FileBody() override {
        if (fd_ >= 0) ::close(fd_);
    }
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    bool begin(std::int32_t status, std::int64_t contentLength) override {
        if (status != kHttpOk) return false;
        total_ = contentLength;
        // The folder is ours alone (0700), so nothing else can have planted a link at this name;
        // O_NOFOLLOW all the same.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return false;
        buffer_.reserve(kReadBlock);
        return true;
    }

    bool write(const char* data, std::size_t size) override {
        while (size > 0) {
            const std::size_t take = std::min(size, kReadBlock - buffer_.size());
            buffer_.insert(buffer_.end(), data, data + take);
            data += take;
            size -= take;
            if (buffer_.size() == kReadBlock && !flush()) return false;
        }
        return true;
    }

    // Writes what is left and closes the file; false when a write failed at any point.
    bool finish() {
        if (fd_ < 0) return !writeFailed_;
        if (!writeFailed_) flush();
        ::close(fd_);
        fd_ = -1;
        return !writeFailed_;
    }

    bool created() const { return created_ || fd_ >= 0; }
    std::int64_t count() const { return written_; }

private:
    bool flush() {
        created_ = true;
        std::size_t done = 0;
        while (done < buffer_.size()) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed_ = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        written_ += static_cast<std::int64_t>(buffer_.size());
        buffer_.clear();
        if (progress_ && total_ > 0) progress_(std::min(1.0, static_cast<double>(written_) / total_));
        return true;
    }

    std::string path_;
    const std::function<void(double)>& progress_;
    std::vector<char> buffer_;
    int fd_ = -1;
    bool created_ = false;
    bool writeFailed_ = false;
    std::int64_t total_ = -1;
    std::int64_t written_ = 0;
};

std::string installerName(const std::string& url) {
    std::string name = url.substr(0, url.find('?'));
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) {
        return kFallbackName;
    }
    return name;
}

// Why a download that was answered 200 is not the whole installer in its file; empty when it is.
std::string checkDownload(const upload::HttpResult& answer, const FileBody& file, const std::string& url,
                          const std::string& path, bool flushed) {
    // A presigned address carries its secret in the query: the text names the address without it.
    if (answer.readError != 0) {
        return "read failed: " + upload::redactUrl(url) + " (err " + std::to_string(answer.readError) + ")";
    }
    if (!file.created()) return "cannot create file: " + path;
    if (!flushed) return "write failed: " + path;
    const std::string count = std::to_string(file.count());
    const bool knownTotal = answer.contentLength > 0;
    // The connection closed before the body's end; a chunked body has no total to name.
    if (answer.incomplete && !knownTotal) return std::string(platform::kIncompleteDownload) + ": " + count + " bytes";
    if (!answer.incomplete && file.count() == 0) return "empty download";
    if (knownTotal && (answer.incomplete || answer.contentLength != file.count())) {
        return std::string(platform::kIncompleteDownload) + ": " + count + " of " + std::to_string(answer.contentLength) + " bytes";
    }
    return "";
}

}  // namespace

std::string tempFolder() { return platform::userTempFolder(); }

void removeStaleUpdateFolders(const std::string& tempDir) { platform::removeOwnedFolders(tempDir, kFolderPrefix); }

std::string makeDownloadPath(const std::string& url) { return makeDownloadPath(url, tempFolder()); }

std::string makeDownloadPath(const std::string& url, const std::string& tempDir) {
    if (tempDir.empty()) return "";
    const std::string name = installerName(url);
    unsigned char random[kFolderRandomBytes];
    if (!platform::osRandomBytes(random, sizeof random)) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : random) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xf];
    }
    removeStaleUpdateFolders(tempDir);
    const std::string folder = tempDir + "/" + kFolderPrefixFull + hex;
    if (!platform::createPrivateFolder(folder)) return "";  // also when it exists already
    return folder + "/" + name;
}

bool downloadToFile(const std::string& url, const std::string& path, const std::function<void(double)>& progress,
                    std::string* error) {
    return downloadToFile(*upload::defaultHttpClient(), url, path, progress, error);
}

bool downloadToFile(platform::IHttpClient& http, const std::string& url, const std::string& path,
                    const std::function<void(double)>& progress, std::string* error) {
    return downloadToFile(http, url, path, progress, error, upload::RequestKind::installer);
}

bool downloadToFile(platform::IHttpClient& http, const std::string& url, const std::string& path,
                    const std::function<void(double)>& progress, std::string* error, upload::RequestKind kind) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const upload::UrlParts parts = upload::splitUrl(url);
    if (!parts.ok) return fail("invalid url: " + upload::redactUrl(url));

    FileBody file(path, progress);
    upload::RequestOptions options;
    options.kind = kind;
    options.bodySink = &file;
    upload::HttpResult answer;
    std::string getError;
    const bool answered = openGet(http, parts, options, &answer, &getError);
    const bool flushed = file.finish();
    const std::string failure = answered ? checkDownload(answer, file, url, path, flushed) : getError;
    if (failure.empty()) {
        if (progress) progress(1.0);
        return true;
    }
    // Part of an installer is of no use to anyone, and it may be large: it goes now rather than at
    // the next download's clean-up.
    if (file.created()) ::unlink(path.c_str());
    return fail(failure);
}

bool computeFileSha256(const std::string& path, std::string* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    Sha256Ctx ctx;
    sha256Init(ctx);
    std::vector<char> buf(kReadBlock);
    // A failed read ends the data: the digest then does not match.
    while (file.read(buf.data(), static_cast<std::streamsize>(buf.size())) || file.gcount() > 0) {
        sha256Update(ctx, buf.data(), static_cast<std::size_t>(file.gcount()));
    }
    std::uint8_t digest[32];
    sha256Final(ctx, digest);
    if (out) *out = digestToHex(digest);
    return true;
}

bool computeSealedSha256(const platform::SealedFile& file, std::string* out) {
    std::string hex;
    const bool mapped = platform::withSealedContent(file, [&](const unsigned char* data, std::size_t n) {
        hex = sha256Hex(n ? data : reinterpret_cast<const unsigned char*>(""), n);
    });
    if (!mapped) return false;
    if (out) *out = std::move(hex);
    return true;
}

}  // namespace tarvel::update
