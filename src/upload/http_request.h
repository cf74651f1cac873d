#pragma once
// URL splitting and the one-shot request that the ingest client and the update side send. Plain http is
// refused except to this machine; header names and values are checked before anything is sent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvel::platform {
class IHttpClient;
}

namespace tarvel::upload {

struct UrlParts {
    bool ok = false;      // a host was found
    bool secure = false;  // https
    std::string host;     // without IPv6 brackets
    std::uint16_t port = 0;
    std::string path;     // path ("/" when empty) followed by query and fragment
};

struct HttpResult {
    bool ok = false;  // the request was sent and a response arrived
    std::int32_t status = 0;
    std::string body;
    std::string error;  // only when !ok
};

UrlParts splitUrl(const std::string& url);

// Sends one request. headerText holds "Name: value" lines each ended by CR LF. Never throws for network
// or HTTP failures.
HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen);
// The same, reporting the answer's body as it arrives (bytes so far, expected total or 0).
HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen,
                       std::function<void(std::int64_t received, std::int64_t total)> onDownloadProgress);
// The same through the process's default client.
HttpResult sendRequest(const UrlParts& url, const std::string& verb, const std::string& headerText,
                       const void* body, std::size_t bodyLen);

// The client used when none is given.
std::shared_ptr<platform::IHttpClient> defaultHttpClient();

// Loopback hosts may be reached over plain http (local tests, local relays); everything else needs TLS.
bool isLoopbackHost(const std::string& host);
// An RFC 9110 token, non-empty.
bool isHttpToken(const std::string& name);
// No control characters other than horizontal tab (so no CR, LF or NUL).
bool isHeaderValue(const std::string& value);
// The URL without its query and fragment, for error texts: presigned addresses carry their secret there.
std::string redactUrl(const std::string& url);

}  // namespace tarvel::upload
