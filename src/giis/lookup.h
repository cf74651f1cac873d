#pragma once
// One register lookup: the register's own site first, the maker's proxy when the site cannot be
// reached at the connection or TLS level.

#include <functional>
#include <string>

#include "giis/lookup_result.h"
#include "platform/http.h"

namespace tarvel {
namespace giis {

// Where the direct query goes. siteUrl is scheme, host and optional port without a path; the form
// POST goes there, the start page to the base address given to lookupDirect. caFile replaces the
// system's certificate authorities when not empty (tests trust their loopback authority this way).
struct RegisterSite {
    std::string siteUrl;
    std::string caFile;
};

// The deployed register site (TARVEL_GIIS_SITE_URL replaces it) with the system's certificate
// authorities, or the file TARVEL_GIIS_CA_FILE names.
RegisterSite defaultRegisterSite();

// Asks the register's site the way its search form does: GET the start page for the form token,
// then POST token, item type and UIN (one connection session, so the site's cookies travel with
// the POST) and parse the answer. An empty baseUrl means the site address; trailing "/" are
// ignored. Blocks; never throws for network failures (ok false with an error text carrying the
// connection error number, 12029 when the site cannot be reached, 12157 on a TLS failure).
LookupResult lookupDirect(const std::string& uin, const std::string& baseUrl);
LookupResult lookupDirect(const std::string& uin, const std::string& baseUrl, const RegisterSite& site);

using DirectLookup = std::function<LookupResult(const std::string& uin)>;

// Sends one proxy request: POST {"uin": ...} with the bearer token to baseUrl + "/v1/giis/dmdk/lookup".
platform::HttpResponse postProxyLookup(const std::string& url, const std::string& uin,
                                       platform::IHttpClient& http, const std::string& token);

// Asks the maker's proxy, refreshing a refused token once. Plain http is allowed on loopback only.
// http must not be null.
LookupResult lookupViaProxy(const std::string& uin, const ProxyConfig& proxy, platform::IHttpClient* http);

// Runs the direct lookup and, when it failed with error 12029 or 12157 and a proxy is configured,
// returns the proxy's answer instead. A null http makes a client for this call.
LookupResult lookupWithFallback(const std::string& uin, const DirectLookup& direct, const ProxyConfig& proxy,
                                platform::IHttpClient* http);

// The application's entry point: the deployed register site, then the proxy.
LookupResult lookupUIN(const std::string& uin, const ProxyConfig& proxy);

}  // namespace giis
}  // namespace tarvel
