#include "update/installer_download.h"

#include <fstream>
#include <vector>

#include "core/sha256.h"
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

std::string installerName(const std::string& url) {
    std::string name = url.substr(0, url.find('?'));
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) {
        return kFallbackName;
    }
    return name;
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
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const upload::UrlParts parts = upload::splitUrl(url);
    if (!parts.ok) return fail("invalid url: " + upload::redactUrl(url));

    std::string body;
    std::string getError;
    if (!openGet(http, parts, &body, &getError, progress)) return fail(getError);

    // The folder is ours alone (0700), so nothing else can have planted a link at this name.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return fail("cannot create file: " + path);
    file.write(body.data(), static_cast<std::streamsize>(body.size()));
    file.close();
    if (!file) return fail("write failed: " + path);
    if (body.empty()) return fail("empty download");
    if (progress) progress(1.0);
    return true;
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
