/*
 * Builds and sends HTTP requests: a URL text is split into checked parts, which go with headers,
 * body and limits into one call on the platform client. sendRequest refuses bad parts, plain http
 * beyond this machine and malformed headers before anything is sent, then copies the answer into
 * an HttpResult. Limits depend on the request kind, and tests can override them through a map
 * shared under a mutex.
 */
#include "upload/http_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/http.h"
#include "upload/http_request_testing.h"

namespace tarvel::upload {
namespace {

constexpr std::int32_t kTimeoutMs = 10000;
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint16_t kHttpPort = 80;

constexpr std::int32_t kSecondMs = 1000;
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
// A capture of up to 100 MiB still goes up at this rate on a poor line, after the fixed allowance.
constexpr std::int64_t kUploadFloorBytesPerSec = 64 * kKiB;

struct KindLimits {
    RequestKind kind;
    RequestLimits limits;
};

// Each row gives the deadline in milliseconds, then the largest response body in bytes. For the
// installer that is 20 * 60 * 1000 = 1200000 ms and 268435456 bytes.
constexpr KindLimits kKindLimits[] = {
    {RequestKind::ingest, {60 * kSecondMs, 256 * kKiB}},
    {RequestKind::upload, {120 * kSecondMs, 64 * kKiB}},  // plus the time to send the capture
    {RequestKind::telemetry, {60 * kSecondMs, 64 * kKiB}},
    // The reader keeps at most 1 MiB + 4096 bytes of a manifest and stops there; this only guards it.
    {RequestKind::manifest, {60 * kSecondMs, 2 * kMiB}},
    {RequestKind::installer, {20 * 60 * kSecondMs, 256 * kMiB}},
    // A signature file above 1 MiB is refused anyway; one byte more shows it.
    {RequestKind::signature, {60 * kSecondMs, kMiB + 1}},
};

std::mutex g_testLimitsMutex;
std::map<RequestKind, RequestLimits> g_testLimits;  // guarded by g_testLimitsMutex

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// With at most five digits v stays at or below 99999 and cannot overflow before the range test:
// 65535 passes, 70000 fails. Port 0 passes here, and splitUrl turns it into the scheme's default.
bool parsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<std::uint16_t>(v);
    return true;
}

// "Name: value" lines ended by CR LF into the client's header map; false on a malformed line.
bool parseHeaderText(const std::string& text, std::map<std::string, std::string>& out) {
    // The last line may lack its CR LF, and empty lines are skipped. "User-Agent: A/1.0" gives the
    // name "User-Agent" and the value "A/1.0"; when a name repeats, the later value wins.
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 2;
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        std::string name = line.substr(0, colon);
        std::size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        std::string value = line.substr(v);
        // A lone CR or LF inside a line, or a space before the colon, is refused here. The map may
        // then be partly filled, and sendRequest drops the request.
        if (!isHttpToken(name) || !isHeaderValue(value)) return false;
        out[std::move(name)] = std::move(value);
    }
    return true;
}

std::string joinUrl(const UrlParts& url) {
    std::string out = url.secure ? "https://" : "http://";
    out += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // A default port stays implicit: presigned addresses sign the Host header as the URL wrote it.
    if (url.port != (url.secure ? kHttpsPort : kHttpPort)) out += ":" + std::to_string(url.port);
    out += url.path;
    return out;
}

}  // namespace

UrlParts splitUrl(const std::string& url) {
    UrlParts parts;
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos) return parts;
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "https" && scheme != "http") return parts;
    const bool secure = scheme == "https";

    const std::size_t authStart = sep + 3;
    const std::size_t authEnd = url.find_first_of("/?#", authStart);
    std::string authority = url.substr(authStart, authEnd == std::string::npos ? std::string::npos
                                                                               : authEnd - authStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    std::string host;
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return parts;
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return parts;
            portText = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) portText = authority.substr(colon + 1);
    }
    // Spaces and control characters, CR and LF among them, would break up the request line or the
    // Host header. Through the cast, bytes from 0x80 up compare as large values and pass.
    for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return parts;
    }
    std::uint16_t port = 0;
    if (!portText.empty() && !parsePort(portText, port)) return parts;
    // A missing port and an explicit 0 both take the scheme's default.
    if (port == 0) port = secure ? kHttpsPort : kHttpPort;

    std::string path;
    std::string extra;
    if (authEnd != std::string::npos) {
        const std::size_t extraStart = url.find_first_of("?#", authEnd);
        path = url.substr(authEnd, extraStart == std::string::npos ? std::string::npos : extraStart - authEnd);
        if (extraStart != std::string::npos) extra = url.substr(extraStart);
    }
    if (path.empty()) path = "/";
    for (char c : path + extra) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return parts;
    }

    parts.secure = secure;
    parts.host = host;
    parts.port = port;
    parts.path = path + extra;
    parts.ok = !host.empty();
    return parts;
}

bool isLoopbackHost(const std::string& host) {
    const std::string h = lower(host);
    if (h == "localhost" || h == "::1") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

// Applied to header names and the verb. Spaces, colons and line ends are outside the set, so
// neither can run into the next part of the request.
bool isHttpToken(const std::string& name) {
    if (name.empty()) return false;
    static const std::string kTokenPunct = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && kTokenPunct.find(c) == std::string::npos) return false;
    }
    return true;
}

// Tabs, bytes from 0x80 up and an empty value are allowed; refusing the other control characters
// keeps CR and LF out.
bool isHeaderValue(const std::string& value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

std::string redactUrl(const std::string& url) {
    // Query and fragment are cut because a presigned address carries its signature in the query.
    // With neither present, find_first_of returns npos and the whole text stays.
    return url.substr(0, url.find_first_of("?#"));
}

RequestLimits requestLimits(RequestKind kind, std::size_t requestBodyBytes) {
    RequestLimits limits;
    for (const auto& entry : kKindLimits) {
        if (entry.kind == kind) limits = entry.limits;
    }
    if (kind == RequestKind::upload) {
        // Time to send the body at the floor rate: 100 MiB is 104857600 * 1000 / 65536 = 1600000
        // ms, which with the fixed 120000 makes a deadline of 1720000 ms. The product is formed in
        // 64 bits, and the min below keeps the sum within 32.
        const std::int64_t sendMs =
            static_cast<std::int64_t>(requestBodyBytes) * kSecondMs / kUploadFloorBytesPerSec;
        limits.deadlineMs = static_cast<std::int32_t>(
            std::min<std::int64_t>(INT32_MAX, static_cast<std::int64_t>(limits.deadlineMs) + sendMs));
    }
    std::lock_guard<std::mutex> lock(g_testLimitsMutex);
    if (auto it = g_testLimits.find(kind); it != g_testLimits.end()) {
        // Applied last, so a test value replaces the whole deadline, send time included; a field
        // at 0 or below keeps the regular limit.
        if (it->second.deadlineMs > 0) limits.deadlineMs = it->second.deadlineMs;
        if (it->second.maxBodyBytes > 0) limits.maxBodyBytes = it->second.maxBodyBytes;
    }
    return limits;
}

void setRequestLimitsForTesting(RequestKind kind, const RequestLimits& limits) {
    std::lock_guard<std::mutex> lock(g_testLimitsMutex);
    g_testLimits[kind] = limits;
}

void resetRequestLimitsForTesting() {
    std::lock_guard<std::mutex> lock(g_testLimitsMutex);
    g_testLimits.clear();
}

std::shared_ptr<platform::IHttpClient> defaultHttpClient() {
    // The client keeps no state, so a fresh one each time picks up the process's current settings.
    return platform::makeHttpClient();
}

HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen, RequestKind kind) {
    RequestOptions options;
    options.kind = kind;
    return sendRequest(http, url, verb, headerText, body, bodyLen, options);
}

HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen,
                       const RequestOptions& options) {
    HttpResult result;
    if (!url.ok) {
        result.error = "invalid url";
        return result;
    }
    // Captures and their tickets carry a bearer token; they never travel in clear beyond this machine.
    if (!url.secure && !isLoopbackHost(url.host)) {
        // Names the host only, so the path and query stay out of the error text.
        result.error = "insecure url refused: plain http to " + url.host;
        return result;
    }
    platform::HttpRequest request;
    request.method = verb;
    request.url = joinUrl(url);
    if (!isHttpToken(verb) || !parseHeaderText(headerText, request.headers)) {
        result.error = "invalid request header";
        return result;
    }
    if (body && bodyLen > 0) request.body.assign(static_cast<const char*>(body), bodyLen);
    request.timeoutMs = kTimeoutMs;
    const RequestLimits limits = requestLimits(options.kind, bodyLen);
    request.deadlineMs = limits.deadlineMs;
    request.maxBodyBytes = limits.maxBodyBytes;
    request.onDownloadProgress = options.onDownloadProgress;
    request.bodySink = options.bodySink;

    platform::HttpResponse response = http.send(request);
    if (!response.ok) {
        result.error = response.error;
        return result;
    }
    // ok means that an answer came, whatever its status: a 404 is ok too. incomplete and readError
    // are passed on unjudged, so a caller that needs the whole body has to test them.
    result.ok = true;
    result.status = response.status;
    result.body = std::move(response.body);
    result.contentLength = response.contentLength;
    result.readError = response.readError;
    result.incomplete = response.incomplete;
    return result;
}

HttpResult sendRequest(const UrlParts& url, const std::string& verb, const std::string& headerText,
                       const void* body, std::size_t bodyLen, RequestKind kind) {
    // The temporary shared_ptr lives until the full expression ends, so the client outlasts the
    // call.
    return sendRequest(*defaultHttpClient(), url, verb, headerText, body, bodyLen, kind);
}

}  // namespace tarvel::upload
