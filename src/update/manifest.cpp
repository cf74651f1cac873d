/*
 * Fetches the update manifest, turns its JSON into a checked UpdateManifest, and reads and orders
 * version texts. A fetch splits the URL, sends a GET through openGet with a bounded sink
 * collecting the body, and passes the text to parseManifest only if it arrived whole. Failures
 * found on the way come back as text in the error field; ok is set only after the last check.
 */
#include "update/manifest.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "platform/http.h"

namespace tarvel::update {
namespace {

using json = nlohmann::json;

constexpr std::size_t kManifestReadLimit = 1048576;
constexpr std::size_t kMaxManifestBytes = kManifestReadLimit + 4096;
constexpr std::size_t kDigestChars = 64;
constexpr int kVersionComponents = 3;
constexpr std::int32_t kHttpOk = 200;
constexpr char kUserAgent[] = "TARVELScanner-Updater/1.0";
constexpr char kHttpsPrefix[] = "https://";

// A key that is absent and one whose value is not a string both read as empty, so a numeric
// "version": 2 is later reported as missing. The type test also keeps get from throwing on a
// mismatch.
std::string stringMember(const json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The manifest as it arrives, bounded while it is read: reading stops once the text is past 1 MiB,
// and it never holds more than 1 MiB + 4096 bytes.
class ManifestBody final : public platform::IHttpBodySink {
public:
    std::string text;

    bool begin(std::int32_t status, std::int64_t) override { return status == kHttpOk; }
    bool write(const char* data, std::size_t size) override {
        // text never exceeds kMaxManifestBytes, so the unsigned subtraction cannot wrap. With
        // 1048000 bytes held and 65536 arriving, only 1052672 - 1048000 = 4672 are appended; that
        // puts the text past the read limit, and false ends the reading.
        text.append(data, std::min(size, kMaxManifestBytes - text.size()));
        return text.size() <= kManifestReadLimit;
    }
};

}  // namespace

bool openGet(platform::IHttpClient& http, const upload::UrlParts& url, const upload::RequestOptions& options,
             upload::HttpResult* result, std::string* error) {
    const std::string headers = std::string("User-Agent: ") + kUserAgent + "\r\n";
    upload::HttpResult r = upload::sendRequest(http, url, "GET", headers, nullptr, 0, options);
    bool ok = true;
    if (!r.ok) {
        if (error) *error = r.error;
        ok = false;
    } else if (r.status != kHttpOk) {
        if (error) *error = "http " + std::to_string(r.status);
        ok = false;
    }
    // Handed over on failure too, so a caller can still look at the status. The error text has to
    // be taken from r before this move.
    if (result) *result = std::move(r);
    return ok;
}

UpdateManifest fetchManifest(const std::string& url) { return fetchManifest(*upload::defaultHttpClient(), url); }

UpdateManifest fetchManifest(platform::IHttpClient& http, const std::string& url) {
    UpdateManifest manifest;
    const upload::UrlParts parts = upload::splitUrl(url);
    if (!parts.ok) {
        manifest.error = "invalid manifest url: " + url;
        return manifest;
    }
    ManifestBody body;
    upload::RequestOptions options;
    options.kind = upload::RequestKind::manifest;
    options.bodySink = &body;
    std::string error;
    upload::HttpResult answer;
    if (!openGet(http, parts, options, &answer, &error)) {
        manifest.error = error;
        return manifest;
    }
    // A document that did not arrive whole is refused, whatever part of it came. Our own stop past
    // the read limit is no cut: that text is parsed as it is.
    if (answer.incomplete || answer.readError != 0) {
        manifest.error = platform::kIncompleteDownload;
        return manifest;
    }
    return parseManifest(body.text);
}

UpdateManifest parseManifest(const std::string& text) {
    UpdateManifest m;
    json doc;
    if (!parseJson(text, doc) || !doc.is_object()) {
        m.error = "manifest is not valid JSON";
        return m;
    }
    m.version = stringMember(doc, "version");
    m.url = stringMember(doc, "url");
    m.sha256 = stringMember(doc, "sha256");
    m.notes = stringMember(doc, "notes");
    if (auto it = doc.find("mandatory"); it != doc.end() && it->is_boolean()) m.mandatory = it->get<bool>();

    if (m.version.empty() || m.url.empty()) {
        m.error = "manifest missing version/url";
        return m;
    }
    std::string scheme = m.url.substr(0, sizeof kHttpsPrefix - 1);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m.url.size() < sizeof kHttpsPrefix - 1 || scheme != kHttpsPrefix) {
        m.error = "manifest url is not https";
        return m;
    }
    if (m.sha256.empty()) {
        m.error = "manifest has no sha256";
        return m;
    }
    if (!isSha256Hex(m.sha256)) {
        m.error = "manifest sha256 is not 64 hex chars";
        return m;
    }
    // The computed digest is lower-case hex and is compared as text, so upper-case letters from
    // the manifest would never match.
    for (auto& c : m.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.ok = true;
    return m;
}

bool isSha256Hex(const std::string& text) {
    if (text.size() != kDigestChars) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool parseVersion(const std::string& text, Version& out) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == 'v' || text[i] == 'V' || text[i] == ' ')) ++i;
    if (i >= text.size() || !isDigit(text[i])) return false;

    std::int32_t parts[kVersionComponents] = {0, 0, 0};
    int read = 0;
    while (read < kVersionComponents && i < text.size() && isDigit(text[i])) {
        std::int64_t value = 0;
        while (i < text.size() && isDigit(text[i])) {
            // Components beyond the 32-bit range saturate rather than wrap.
            value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::numeric_limits<std::int32_t>::max());
            ++i;
        }
        parts[read++] = static_cast<std::int32_t>(value);
        if (i + 1 < text.size() && text[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    out.major = parts[0];
    out.minor = parts[1];
    out.patch = parts[2];
    return true;
}

// Compares numbers, not text, and the first differing component decides: 1.10.0 is newer than
// 1.9.9 because 10 > 9, though it would sort earlier as a string.
int compareVersions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

}  // namespace tarvel::update
