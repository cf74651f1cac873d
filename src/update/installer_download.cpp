#include "update/installer_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/sha256.h"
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
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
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

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Empties and removes one earlier download folder, working through a descriptor of the folder itself
// so that nothing can redirect us elsewhere between the check and the removal.
void removeOneFolder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return;
    }
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd));  // owns fd from here
    if (!dir) {
        ::close(fd);
        return;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat est {};
        if (::fstatat(fd, entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode)) continue;  // subfolders are neither entered nor removed
        ::unlinkat(fd, entry->d_name, 0);    // a link is removed itself, never what it points to
    }
    dir.reset();
    ::unlinkat(parent, name, AT_REMOVEDIR);  // fails, harmlessly, when a subfolder is left
}

}  // namespace

std::string tempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    struct stat st {};
    if (tmp && tmp[0] == '/' && ::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string dir = tmp;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }
    return "/tmp";
}

void removeStaleUpdateFolders(const std::string& tempDir) {
    const int parent = ::open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(parent));
    if (!dir) {
        ::close(parent);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        if (startsWith(entry->d_name, kFolderPrefix)) names.emplace_back(entry->d_name);
    }
    for (const auto& name : names) removeOneFolder(parent, name.c_str());
}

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
    if (::mkdir(folder.c_str(), kFolderMode) != 0) return "";  // also when it exists already
    return folder + "/" + name;
}

bool downloadToFile(const std::string& url, const std::string& path, const std::function<void(double)>& progress,
                    std::string* error) {
    return downloadToFile(*upload::defaultHttpClient(), url, path, progress, error);
}

bool downloadToFile(platform::IHttpClient& http, const std::string& url, const std::string& path,
                    const std::function<void(double)>& progress, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const upload::UrlParts parts = upload::splitUrl(url);
    if (!parts.ok) return fail("invalid url: " + upload::redactUrl(url));

    std::string body;
    std::string getError;
    if (!openGet(http, parts, &body, &getError)) return fail(getError);

    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (file.get() < 0) return fail("cannot create file: " + path);
    const char* p = body.data();
    std::size_t left = body.size();
    while (left > 0) {
        const ssize_t n = ::write(file.get(), p, std::min(left, kReadBlock));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("write failed: " + path);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (body.empty()) return fail("empty download");
    if (progress) progress(1.0);
    return true;
}

bool computeFileSha256(const std::string& path, std::string* out) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    Sha256Ctx ctx;
    sha256Init(ctx);
    std::vector<unsigned char> buf(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(file.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a failed read ends the data: the digest then does not match
        sha256Update(ctx, buf.data(), static_cast<std::size_t>(n));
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
