#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::platform {

constexpr std::int32_t kHttpDefaultDeadlineMs = 30 * 60 * 1000;      // a large download on a slow line
constexpr std::int64_t kHttpDefaultMaxBodyBytes = 512LL * 1024 * 1024;  // larger than any installer

// Receives an answer's body as it arrives, for a body that should not be held in memory (a download
// going to its file). Called on the sending thread; must not throw.
class IHttpBodySink {
public:
    virtual ~IHttpBodySink() = default;
    // The final answer's headers are in: its status and declared Content-Length (-1 when none).
    // False: the body is not wanted, and the exchange ends there as an answer with that status.
    virtual bool begin(std::int32_t status, std::int64_t contentLength) = 0;
    // The next piece of the body. False stops reading; the answer then ends there.
    virtual bool write(const char* data, std::size_t size) = 0;
};

struct HttpRequest {
    std::string method;                          // sent unchanged, e.g. "POST"
    std::string url;                             // absolute: scheme, host, optional port, path, query
    std::map<std::string, std::string> headers;  // sent in name order
    std::string body;                            // raw bytes, may be empty
    std::int32_t timeoutMs = 0;                  // per network stage; 0 or less means 10000
    // The whole exchange, however steadily bytes trickle in, fails with 12002 after this; 0 or less
    // means kHttpDefaultDeadlineMs.
    std::int32_t deadlineMs = 0;
    // An answer whose body is longer fails ("InternetReadFile failed: 8"); 0 or less means
    // kHttpDefaultMaxBodyBytes.
    std::int64_t maxBodyBytes = 0;
    // Called on the sending thread as the answer's body arrives: bytes so far and the expected total
    // (0 while unknown, for example without Content-Length). Must not throw.
    std::function<void(std::int64_t received, std::int64_t total)> onDownloadProgress;
    // When set, the body goes here instead of into HttpResponse::body, and a failure while reading it
    // (after the answer's headers) is reported in HttpResponse::readError or ::incomplete rather than
    // failing the whole exchange: what came before it has been written, and the caller decides.
    IHttpBodySink* bodySink = nullptr;
    // False: a redirect is not followed, and its 3xx answer is the response (a POST whose answer
    // only counts when it comes from the address it was sent to).
    bool followRedirects = true;
};

// The failure text of an answer whose body was cut short, which callers that report the cut in their
// own words begin with.
inline constexpr char kIncompleteDownload[] = "incomplete download";

struct HttpResponse {
    bool ok = false;                 // a response arrived (whatever its status)
    std::int32_t status = 0;         // HTTP status; 0 when no response
    std::int32_t retryAfterSec = 0;  // Retry-After in seconds (0 absent or not a number), at most 86400
    std::string body;
    // Empty on success; otherwise the failure text with its error number, or "incomplete download"
    // for an answer whose body was cut short (then ok is false and status 0, as for no answer).
    std::string error;
    std::int64_t contentLength = -1;  // the answer's declared Content-Length; -1 when none
    // The final answer's header lines in arrival order: names as sent, values without the blanks
    // around them.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body's end was shown: by its Content-Length, its last chunk, or, for a body that the
    // connection's close ends, by the server's TLS close (close_notify). False for a body that a
    // plain close ended (over http, or over TLS without its close): a cut on the way looks the same.
    bool bodyEndShown = false;
    // Requests with a bodySink only: the WinINet number of the failure that ended the body early
    // (12002 time-out or deadline, 8 over the cap, 12030 connection broken); 0 when the body ended
    // by itself (see incomplete) or the sink stopped it.
    unsigned readError = 0;
    // Requests with a bodySink only: the body ended before its end (a chunked body without its last
    // chunk, or fewer bytes than its Content-Length), so what the sink got is not the whole body.
    // Without a sink such an answer is a failure ("incomplete download").
    bool incomplete = false;
};

// One-call HTTP(S) client. send() blocks until the exchange ends, never throws for network
// failures (only memory exhaustion escapes) and keeps no state between calls, so one client serves
// any number of threads. TLS certificates and host names are always verified.
class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

struct HttpClientOptions {
    // PEM file of the certificate authorities to trust in place of the system's (tests trust their
    // own loopback authority this way). Empty: the process default below, else the system store.
    std::string caFile;
};

std::unique_ptr<IHttpClient> makeHttpClient();
std::unique_ptr<IHttpClient> makeHttpClient(const HttpClientOptions& options);

// Tests only: the CA file that clients made without one of their own trust from now on.
void setDefaultHttpCaFile(const std::string& path);

}  // namespace tarvel::platform
