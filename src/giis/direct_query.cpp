#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/deployment.h"
#include "core/log.h"
#include "giis/html_parser.h"
#include "giis/log_text.h"
#include "giis/lookup.h"
#include "giis/register_answer.h"
#include "giis/register_session.h"

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kAjaxPath = "/local/templates/dmdk_new/services_ajax/ajax.php";
constexpr const char* kItemType = "jewel";
constexpr std::size_t kLoggedAnswerBytes = 200;
// The form token is found by its hidden field, written with either quote style.
constexpr const char* kTokenPatterns[] = {
    "name=\"sessid\" value=\"",
    "name='sessid' value='",
};

std::string withoutTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Host name of an address such as "https://host:port" (no user info or path expected); a
// bracketed IPv6 host keeps its brackets.
std::string hostOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const bool bracketed = start < url.size() && url[start] == '[';
    const std::size_t end = bracketed ? url.find(']', start) : url.find_first_of(":/?#", start);
    if (end == std::string::npos) return url.substr(start);
    return url.substr(start, end - start + (bracketed ? 1 : 0));
}

std::string findToken(const std::string& page) {
    for (const char* pattern : kTokenPatterns) {
        const std::size_t at = page.find(pattern);
        if (at == std::string::npos) continue;
        const std::size_t start = at + std::strlen(pattern);
        const std::size_t end = page.find_first_of("\"'", start);
        // A field found without a closing quote ends the search: the page is cut or broken.
        if (end == std::string::npos) return {};
        return page.substr(start, end - start);
    }
    return {};
}

// application/x-www-form-urlencoded: a "+", "&" or "=" in a value must not change the form.
std::string formEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool isSuccess(long status) { return status >= 200 && status <= 299; }
// The search form answers with 200; a 201, a 206 (a part of something) or a 204 is no answer of it.
constexpr long kFormAnswerStatus = 200;

LookupResult failure(std::string error) {
    LookupResult r;
    r.error = std::move(error);
    return r;
}

}  // namespace

RegisterSite defaultRegisterSite() {
    // A register on loopback in tests is trusted through its own certificate authority file, never by
    // switching verification off.
    const char* ca = std::getenv("TARVEL_GIIS_CA_FILE");
    return RegisterSite{deployment::giisSiteUrl(), ca != nullptr ? std::string(ca) : std::string()};
}

LookupResult lookupDirect(const std::string& uin, const std::string& baseUrl) {
    return lookupDirect(uin, baseUrl, defaultRegisterSite());
}

LookupResult lookupDirect(const std::string& uin, const std::string& baseUrl, const RegisterSite& site) {
    logf("[giis] looking up UIN %s ...\n", escapeForLog(uin).c_str());
    const std::string siteUrl = withoutTrailingSlashes(site.siteUrl);
    const std::string host = hostOf(siteUrl);
    const std::string base = baseUrl.empty() ? siteUrl : withoutTrailingSlashes(baseUrl);

    // The start page's cookies must travel with the POST, so both go through one session.
    RegisterSession session(site.caFile, kMaxAnswerBytes);
    if (!session.valid()) return failure("InternetOpen failed: " + std::to_string(session.errorNumber()));

    const SessionReply page = session.get(base + "/");
    if (!page.ok) return failure("GET failed: InternetOpenUrl error " + std::to_string(page.errorNumber));
    // An error page (a site down for maintenance, a gateway's 503) holds no form token; looking
    // for one would only hide why the lookup failed.
    if (!isSuccess(page.status)) return failure("GET failed: HTTP status " + std::to_string(page.status));
    if (page.body.empty()) return failure("Empty response from " + host);

    const std::string token = findToken(page.body);
    // Worded without "not found": that is the register's answer about an item, and a login wall
    // or a changed start page is no such answer.
    if (token.empty()) return failure("sessid missing on " + host);
    // The token is a session secret: its presence is logged, never its value.
    logf("[giis] sessid found, posting...\n");

    const std::string form = "sessid=" + formEncode(token) + "&type=" + kItemType + "&id=" + formEncode(uin);
    const std::vector<std::string> headers = {
        "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
        "X-Requested-With: XMLHttpRequest",
        "Origin: " + siteUrl,
        "Referer: " + siteUrl + "/",
    };
    const SessionReply answer = session.post(siteUrl + kAjaxPath, headers, form);
    if (!answer.ok) return failure("POST failed: HttpSendRequest error " + std::to_string(answer.errorNumber));
    // An error page is no verdict about the item: only the register's own answer may say "not found".
    if (answer.status != kFormAnswerStatus) return failure("POST failed: HTTP status " + std::to_string(answer.status));
    if (answer.body.empty()) return failure("Empty AJAX response");

    logf("[giis] got %zu bytes, first 200: %s\n", answer.body.size(),
         escapeForLog(answer.body, kLoggedAnswerBytes).c_str());
    // An answer over the cap was cut here, on purpose: the parser refuses it as too large.
    const std::optional<LookupResult> refused =
        answer.body.size() > kMaxAnswerBytes ? std::nullopt
                                             : refusedDelivery(AnswerDelivery{answer.headers, answer.bodyEndShown}, host);
    const LookupResult r = refused ? *refused : readRegisterAnswer(answer.body, uin, host);
    logf("[giis] result: ok=%d metal=%s probe=%s metals=%zu mass=%s status=%s inserts=%zu\n", r.ok ? 1 : 0,
         escapeForLog(r.metal).c_str(), escapeForLog(r.probe).c_str(), r.metals.size(),
         escapeForLog(r.mass).c_str(), escapeForLog(r.statusText).c_str(), r.inserts.size());
    return r;
}

}  // namespace giis
}  // namespace tarvel
