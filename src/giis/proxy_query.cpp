#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/json_parse.h"
#include "core/log.h"
#include "giis/html_parser.h"
#include "giis/log_text.h"
#include "giis/lookup.h"
#include "giis/register_answer.h"
#include "upload/http_request.h"

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kLookupPath = "/v1/giis/dmdk/lookup";
constexpr const char* kProxyName = "GIIS proxy";
constexpr std::int32_t kProxyTimeoutMs = 20000;
constexpr std::int32_t kProxyDeadlineMs = 60000;  // the whole lookup, however the proxy trickles
constexpr int kStatusOk = 200;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusTooManyRequests = 429;
constexpr int kDefaultRetryAfterSec = 5;
// JSON escapes can make the card several times longer than the HTML itself.
constexpr std::size_t kMaxProxyBodyBytes = 4 * kMaxAnswerBytes;
// The WinINet numbers of a failed connection and of a failed secure channel: only these mean the
// register's site is out of reach from here, so only these justify the detour through the proxy.
constexpr const char* kFallbackErrors[] = {"12157", "12029"};

bool configured(const ProxyConfig& proxy) { return !proxy.baseUrl.empty() && static_cast<bool>(proxy.token); }

// The bearer token may only travel encrypted, except to a proxy on this machine. The host is the one
// the URL parser of the uploads finds (after any user part, so "http://127.0.0.1:80@host" is "host"),
// and a control byte anywhere is refused: the transport would cut the address there.
bool transportAllowed(const std::string& url) {
    for (char c : url) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    const upload::UrlParts parts = upload::splitUrl(url);
    if (!parts.ok) return false;
    return parts.secure || upload::isLoopbackHost(parts.host);
}

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

LookupResult failure(std::string error) {
    LookupResult r;
    r.error = std::move(error);
    return r;
}

LookupResult transportFailure(const platform::HttpResponse& resp) {
    return failure(resp.error.empty() ? std::string("GIIS proxy transport error") : "GIIS proxy failed: " + resp.error);
}

LookupResult fromAnswer(const platform::HttpResponse& resp, const std::string& uin) {
    if (resp.status == kStatusTooManyRequests) {
        LookupResult r;
        r.rateLimited = true;
        r.retryAfterSec = resp.retryAfterSec >= 1 ? resp.retryAfterSec : kDefaultRetryAfterSec;
        r.error = "GIIS proxy rate limited (429), retry after " + std::to_string(r.retryAfterSec) + "s";
        return r;
    }
    if (resp.status != kStatusOk) return failure("GIIS proxy HTTP " + std::to_string(resp.status));
    if (resp.body.size() > kMaxProxyBodyBytes) return failure("GIIS proxy response too large");
    nlohmann::json doc;
    const bool parsed = parseJson(resp.body, doc);
    // An object or an array shows its own end, and one cut anywhere does not parse whole: the proxy's
    // answer needs no length, chunks or TLS close to be known whole (the HTML it carries inside is
    // whole with it).
    const bool endShown = resp.bodyEndShown || (parsed && (doc.is_object() || doc.is_array()));
    if (auto refused = refusedDelivery(AnswerDelivery{resp.headers, endShown}, kProxyName)) return *refused;
    if (!parsed) return failure("GIIS proxy invalid JSON");
    if (!doc.is_object()) return failure("GIIS proxy response missing html");
    const auto it = doc.find("html");
    if (it == doc.end() || !it->is_string()) return failure("GIIS proxy response missing html");
    const std::string& html = it->get_ref<const std::string&>();
    if (html.empty()) return failure("GIIS proxy returned empty html");

    // The proxy relays the register's answer, read as the direct query reads it.
    const LookupResult r = readRegisterAnswer(html, uin, kProxyName);
    logf("[giis] proxy result: ok=%d metal=%s probe=%s status=%s\n", r.ok ? 1 : 0, escapeForLog(r.metal).c_str(),
         escapeForLog(r.probe).c_str(), escapeForLog(r.statusText).c_str());
    return r;
}

}  // namespace

platform::HttpResponse postProxyLookup(const std::string& url, const std::string& uin, platform::IHttpClient& http,
                                       const std::string& token) {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers["Content-Type"] = "application/json";
    req.headers["Authorization"] = "Bearer " + token;
    req.body = nlohmann::json{{"uin", uin}}.dump();
    req.timeoutMs = kProxyTimeoutMs;
    req.deadlineMs = kProxyDeadlineMs;
    req.maxBodyBytes = static_cast<std::int64_t>(kMaxProxyBodyBytes) + 1;  // one more shows "too large"
    // The card counts only as the lookup's own answer; a redirect (to a login page, say) is the
    // 3xx status it came with.
    req.followRedirects = false;
    return http.send(req);
}

LookupResult lookupViaProxy(const std::string& uin, const ProxyConfig& proxy, platform::IHttpClient* http) {
    if (!configured(proxy)) return failure("GIIS proxy not configured");
    const std::string url = withoutTrailingSlashes(proxy.baseUrl) + kLookupPath;
    if (!transportAllowed(url)) return failure("GIIS proxy address must use https");

    const std::string token = proxy.token(false);
    if (token.empty()) return failure("GIIS proxy unavailable: no machine token");

    logf("[giis] fallback via proxy %s for UIN %s ...\n", escapeForLog(url).c_str(), escapeForLog(uin).c_str());
    platform::HttpResponse resp = postProxyLookup(url, uin, *http, token);
    if (!resp.ok) return transportFailure(resp);

    if (resp.status == kStatusUnauthorized) {
        const std::string fresh = proxy.token(true);
        if (!fresh.empty() && fresh != token) {
            resp = postProxyLookup(url, uin, *http, fresh);
            if (!resp.ok) return transportFailure(resp);
        }
    }
    return fromAnswer(resp, uin);
}

LookupResult lookupWithFallback(const std::string& uin, const DirectLookup& direct, const ProxyConfig& proxy,
                                platform::IHttpClient* http) {
    LookupResult r = direct(uin);
    if (r.ok) return r;
    bool reachable = true;
    for (const char* code : kFallbackErrors) {
        if (r.error.find(code) != std::string::npos) reachable = false;
    }
    if (reachable || !configured(proxy)) return r;

    std::unique_ptr<platform::IHttpClient> own;
    if (!http) {
        own = platform::makeHttpClient();
        http = own.get();
    }
    return lookupViaProxy(uin, proxy, http);
}

LookupResult lookupUIN(const std::string& uin, const ProxyConfig& proxy) {
    const RegisterSite site = defaultRegisterSite();
    return lookupWithFallback(
        uin, [&](const std::string& u) { return lookupDirect(u, site.siteUrl, site); }, proxy, nullptr);
}

}  // namespace giis
}  // namespace tarvel
