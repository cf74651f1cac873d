/*
 * Supplies the bearer token for the proxy lookup as a callable that keeps no state between calls.
 * Building the config reads no token; the environment or file is consulted when the lookup asks.
 * Both sources pass through cleanToken, and a refusal comes out as an empty string.
 */
#include "giis/proxy_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/data_folder.h"
#include "core/deployment.h"
#include "core/log.h"
#include "giis/log_text.h"

namespace tarvel {
namespace giis {
namespace {

constexpr std::size_t kMaxTokenBytes = 4096;
constexpr mode_t kForeignAccess = S_IRWXG | S_IRWXO;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The token up to the first line break, without surrounding blanks; empty when it holds any other
// control character (it goes into a header line).
std::string cleanToken(const std::string& raw) {
    // Without a line break the search gives npos and substr keeps the whole text; " abc \r\n"
    // becomes "abc".
    std::string t = raw.substr(0, raw.find_first_of("\r\n"));
    const std::size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    t = t.substr(b, t.find_last_not_of(" \t") - b + 1);
    for (unsigned char c : t) {
        if (c < 0x20 || c == 0x7F) return {};
    }
    return t;
}

std::string readTokenFile(const std::string& path) {
    Fd f;
    // O_NONBLOCK keeps a FIFO at this path from hanging the open before the type check can refuse
    // it.
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) return {};
    struct stat st {};
    // Checking the open descriptor, not the path, ties the checks to the very file that is read.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0.
    if (st.st_uid != ::geteuid() || (st.st_mode & kForeignAccess) != 0) {
        logf("[giis] proxy token file %s is not private to this user (needs mode 0600); ignored\n",
             escapeForLog(path).c_str());
        return {};
    }
    std::string raw(kMaxTokenBytes, '\0');
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::read(f.fd, &raw[got], raw.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    raw.resize(got);
    return cleanToken(raw);
}

}  // namespace

std::function<std::string(bool)> makeProxyTokenSource(const std::string& tokenFile) {
    return [tokenFile](bool) {
        const char* env = std::getenv(kProxyTokenEnv);
        // A value of blanks alone still wins over the file and yields an empty token.
        if (env && *env) return cleanToken(env);
        return tokenFile.empty() ? std::string() : readTokenFile(tokenFile);
    };
}

ProxyConfig defaultProxyConfig() {
    const std::string folder = dataFolder();
    // With no data folder, the file is looked for in the working directory.
    const std::string file = (std::filesystem::path(folder.empty() ? "." : folder) / kProxyTokenFileName).string();
    return ProxyConfig{deployment::giisProxyBaseUrl(), makeProxyTokenSource(file)};
}

}  // namespace giis
}  // namespace tarvel
