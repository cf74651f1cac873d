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
class IHttpBodySink;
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
    std::int64_t contentLength = -1;  // declared by the answer; -1 when none
    unsigned readError = 0;           // streamed bodies only: see platform::HttpResponse::readError
    bool incomplete = false;          // streamed bodies only: see platform::HttpResponse::incomplete
};

// What a request is for. Each kind has its own bound on the answer's body and on the whole exchange
// (however slowly the peer trickles), so that no server can hold a request or fill the memory.
enum class RequestKind {
    ingest,     // ticket and completion: small JSON answers
    upload,     // the PUT of a capture: its time grows with the capture's size
    telemetry,  // one event
    manifest,   // the update manifest
    installer,  // the update installer, streamed to its file
    signature,  // the installer's detached signature
};

struct RequestLimits {
    std::int32_t deadlineMs = 0;    // the whole exchange
    std::int64_t maxBodyBytes = 0;  // the answer's body
};

// The limits of a kind; for an upload they allow for sending requestBodyBytes.
RequestLimits requestLimits(RequestKind kind, std::size_t requestBodyBytes = 0);

UrlParts splitUrl(const std::string& url);

struct RequestOptions {
    RequestKind kind = RequestKind::ingest;
    // Reports the answer's body as it arrives (bytes so far, expected total or 0).
    std::function<void(std::int64_t received, std::int64_t total)> onDownloadProgress;
    // Takes the body instead of HttpResult::body (see platform::IHttpBodySink).
    platform::IHttpBodySink* bodySink = nullptr;
};

// Sends one request. headerText holds "Name: value" lines each ended by CR LF. Never throws for network
// or HTTP failures.
HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen, RequestKind kind);
HttpResult sendRequest(platform::IHttpClient& http, const UrlParts& url, const std::string& verb,
                       const std::string& headerText, const void* body, std::size_t bodyLen,
                       const RequestOptions& options);
// The same through the process's default client.
HttpResult sendRequest(const UrlParts& url, const std::string& verb, const std::string& headerText,
                       const void* body, std::size_t bodyLen, RequestKind kind);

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
