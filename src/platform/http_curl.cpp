// The HTTP client on libcurl. Callers decide on WinINet error numbers (the register lookup falls
// back to its proxy on 12029 and 12157), so libcurl's errors are mapped once, in one table, and
// every failure text carries the number.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http.h"
#include "platform/http_curl_support.h"

namespace tarvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kDefaultTimeoutMs = 10000;
constexpr std::int32_t kRetryAfterMaxSec = 86400;
constexpr std::size_t kRetryAfterMaxChars = 63;  // the header is read into a 64-byte buffer
constexpr long kMaxRedirects = 10;
constexpr int kMaxPollMs = 1000;
constexpr char kUserAgent[] = "TARVELScanner/1.0";

// WinINet numbers for the failures this layer detects itself.
constexpr unsigned kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr unsigned kErrorOutOfHandles = 12001;    // ERROR_INTERNET_OUT_OF_HANDLES
constexpr unsigned kErrorInvalidHeader = 12153;   // ERROR_HTTP_INVALID_HEADER
constexpr unsigned kErrorNotEnoughMemory = 8;     // ERROR_NOT_ENOUGH_MEMORY: a body over its cap
constexpr unsigned kErrorTimeout = 12002;         // ERROR_INTERNET_TIMEOUT

struct CurlErrorNumber {
    CURLcode code;
    unsigned number;
};

constexpr CurlErrorNumber kCurlErrorNumbers[] = {
    {CURLE_COULDNT_CONNECT, 12029},           // cannot connect
    {CURLE_SSL_CONNECT_ERROR, 12157},         // secure channel error
    {CURLE_PEER_FAILED_VERIFICATION, 12045},  // invalid certificate authority
    {CURLE_SSL_CACERT_BADFILE, 12045},
    {CURLE_COULDNT_RESOLVE_HOST, 12007},  // name not resolved
    {CURLE_OPERATION_TIMEDOUT, 12002},    // timeout
    {CURLE_URL_MALFORMAT, 12005},         // invalid URL
    {CURLE_UNSUPPORTED_PROTOCOL, 12005},
};
constexpr unsigned kOtherCurlError = 12030;  // connection aborted

std::mutex g_defaultCaMutex;
std::string g_defaultCaFile;  // guarded by g_defaultCaMutex

bool equalsIgnoringCase(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool startsWithIgnoringCase(const char* text, std::size_t size, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (size < n) return false;
    return equalsIgnoringCase(std::string(text, n), prefix);
}

// A header line must not be able to start another line or end the block.
bool hasLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool isValidHeaderName(const std::string& name) {
    if (name.empty() || hasLineBreakOrNul(name)) return false;
    return name.find_first_of(": \t") == std::string::npos;
}

// RFC 7230 token characters: a method outside them could smuggle text into the request line.
bool isValidMethod(const std::string& method) {
    static constexpr char kTokenPunctuation[] = "!#$%&'*+-.^_`|~";
    for (char c : method) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && std::strchr(kTokenPunctuation, c) == nullptr) return false;
    }
    return true;
}

// Retry-After in seconds: leading blanks skipped, decimal digits only (a date gives 0), capped.
std::int32_t parseRetryAfter(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::int32_t seconds = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        seconds = seconds * 10 + (value[i] - '0');
        if (seconds > kRetryAfterMaxSec) return kRetryAfterMaxSec;
    }
    return seconds;
}

// Content-Length: decimal digits between blanks, else unknown (-1).
std::int64_t parseContentLength(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::int64_t length = 0;
    std::size_t digits = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        if (length > (INT64_MAX - 9) / 10) return -1;
        length = length * 10 + (value[i] - '0');
    }
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
    return digits > 0 && i == value.size() ? length : -1;
}

// What one exchange collects from libcurl's callbacks; the headers describe the newest response.
struct Exchange {
    std::string body;
    int status = 0;              // status of the newest response line
    bool headersComplete = false;
    bool hasLocation = false;
    bool seenRetryAfter = false;
    std::int32_t retryAfterSec = 0;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    const std::function<void(std::int64_t, std::int64_t)>* downloadProgress = nullptr;
    IHttpBodySink* sink = nullptr;
    bool sinkBegun = false;
    bool sinkStopped = false;
    std::int64_t contentLength = -1;  // of the newest response
    std::size_t maxBody = 0;
    std::size_t received = 0;
    bool bodyOverCap = false;
    bool deadlinePassed = false;
    AnswerHeaders headers;  // of the newest response
    TlsCloseWatch tls;

    // The final answer's headers are in: not an interim 1xx, not a redirect that was followed.
    bool responseArrived() const {
        if (!headersComplete || status < 200) return false;
        return !(status >= 300 && status < 400 && hasLocation);
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex->lastActivity = Clock::now();
    ex->headers.take(data, n);
    if (startsWithIgnoringCase(data, n, "HTTP/")) {
        // A new response begins (interim, redirect or final): forget the previous one's headers.
        ex->status = 0;
        const char* space = static_cast<const char*>(std::memchr(data, ' ', n));
        if (space != nullptr) {
            for (const char* p = space + 1; p < data + n && *p >= '0' && *p <= '9'; ++p)
                ex->status = ex->status * 10 + (*p - '0');
        }
        ex->headersComplete = false;
        ex->hasLocation = false;
        ex->seenRetryAfter = false;
        ex->retryAfterSec = 0;
        ex->contentLength = -1;
    } else if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
        ex->headersComplete = true;
        if (ex->sink != nullptr && !ex->sinkBegun && ex->responseArrived()) {
            ex->sinkBegun = true;
            if (!ex->sink->begin(ex->status, ex->contentLength)) {
                ex->sinkStopped = true;
                return 0;  // ends the transfer with a write error
            }
        }
    } else if (startsWithIgnoringCase(data, n, "Content-Length:")) {
        ex->contentLength = parseContentLength(std::string(data + std::strlen("Content-Length:"),
                                                           n - std::strlen("Content-Length:")));
    } else if (startsWithIgnoringCase(data, n, "Location:")) {
        ex->hasLocation = true;
    } else if (!ex->seenRetryAfter && startsWithIgnoringCase(data, n, "Retry-After:")) {
        ex->seenRetryAfter = true;
        std::string value(data + std::strlen("Retry-After:"), n - std::strlen("Retry-After:"));
        if (value.size() > kRetryAfterMaxChars) value.resize(kRetryAfterMaxChars);
        ex->retryAfterSec = parseRetryAfter(value);
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    ex->lastActivity = Clock::now();
    const size_t n = size * count;
    if (n > ex->maxBody - ex->received) {
        ex->bodyOverCap = true;
        return 0;  // ends the transfer with a write error
    }
    ex->received += n;
    if (ex->sink == nullptr) {
        ex->body.append(data, n);
        return n;
    }
    if (!ex->sinkBegun) {  // a body without a final answer's header block (never expected)
        ex->sinkBegun = true;
        if (!ex->sink->begin(ex->status, ex->contentLength)) {
            ex->sinkStopped = true;
            return 0;
        }
    }
    if (!ex->sink->write(data, n)) {
        ex->sinkStopped = true;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t downTotal, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* ex = static_cast<Exchange*>(user);
    if (down != ex->lastDown || up != ex->lastUp) {
        const bool moreDown = down != ex->lastDown;
        ex->lastDown = down;
        ex->lastUp = up;
        ex->lastActivity = Clock::now();
        if (moreDown && ex->downloadProgress != nullptr && *ex->downloadProgress) {
            (*ex->downloadProgress)(static_cast<std::int64_t>(down), static_cast<std::int64_t>(downTotal));
        }
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// The scheme when the URL is absolute http(s) with a host, else empty.
std::string schemeOf(const std::string& url) {
    if (url.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) return {};
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    std::string result;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != '\0') {
        result = scheme;
    }
    curl_free(scheme);
    curl_free(host);
    if (result != "http" && result != "https") return {};
    // libcurl reads "http:///x" or "http:/x" as a URL with the host "x"; the authority must be
    // written out after "://".
    const std::size_t authority = result.size() + 3;
    if (url.compare(result.size(), 3, "://") != 0 || url.size() <= authority ||
        std::strchr("/?#", url[authority]) != nullptr)
        return {};
    return result;
}

bool appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

HttpResponse failure(const char* stage, unsigned number) {
    HttpResponse response;
    response.error = std::string(stage) + " failed: " + std::to_string(number);
    return response;
}

class CurlHttpClient final : public IHttpClient {
public:
    explicit CurlHttpClient(std::string caFile) : caFile_(std::move(caFile)) {}

    HttpResponse send(const HttpRequest& request) override {
        initCurlOnce();
        const std::string scheme = schemeOf(request.url);
        if (scheme.empty()) {
            HttpResponse response;
            response.error = "invalid url: " + request.url;
            return response;
        }
        const std::string method = request.method.empty() ? std::string("GET") : request.method;
        if (!isValidMethod(method)) return failure("HttpOpenRequest", kErrorInvalidParameter);

        // Our own header list: the caller's headers in name order and nothing curl would add on
        // its own (Accept, Expect, a form Content-Type), as the caller sees exactly what goes out.
        HeaderList headers;
        bool hasAccept = false, hasContentType = false, hasExpect = false;
        for (const auto& [name, value] : request.headers) {
            if (!isValidHeaderName(name) || hasLineBreakOrNul(value))
                return failure("HttpSendRequest", kErrorInvalidHeader);
            hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
            hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
            hasExpect = hasExpect || equalsIgnoringCase(name, "Expect");
            // "Name;" is how libcurl sends a header with an empty value ("Name:" would drop it).
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (!appendHeader(headers, line)) throw std::bad_alloc();
        }
        if ((!hasAccept && !appendHeader(headers, "Accept:")) ||
            (!hasContentType && !appendHeader(headers, "Content-Type:")) ||
            (!hasExpect && !appendHeader(headers, "Expect:")))
            throw std::bad_alloc();

        // Declared before the handle: its TLS watch must outlive the handle's connections.
        Exchange ex;
        EasyHandle easy(curl_easy_init());
        if (!easy) return failure("InternetOpen", kErrorOutOfHandles);
        CURL* h = easy.get();
        ex.downloadProgress = &request.onDownloadProgress;
        ex.sink = request.bodySink;
        const std::int32_t timeoutMs = request.timeoutMs > 0 ? request.timeoutMs : kDefaultTimeoutMs;
        const std::int32_t deadlineMs = request.deadlineMs > 0 ? request.deadlineMs : kHttpDefaultDeadlineMs;
        ex.maxBody = static_cast<std::size_t>(request.maxBodyBytes > 0 ? request.maxBodyBytes : kHttpDefaultMaxBodyBytes);

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed unless the caller says not to, and an https exchange never continues
        // over plain http.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
        // Authorization stays with the host it was meant for (libcurl drops it on a redirect to
        // another host, port or scheme unless this is set).
        curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A proxy's CONNECT answer is not the server's answer and must not look like one.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
        // A declared length over the cap is refused before the body comes; onBody checks the rest.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ex.maxBody));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        setMethod(h, method, request.body);
        ex.tls.attach(h);

        const CURLcode result =
            run(h, ex, std::chrono::milliseconds(timeoutMs), Clock::now() + std::chrono::milliseconds(deadlineMs));

        if (ex.sink != nullptr) return streamedOutcome(h, ex, result);
        HttpResponse response;
        // A body cut at its cap or at the deadline is no answer, whatever came before it.
        if (ex.bodyOverCap || result == CURLE_FILESIZE_EXCEEDED)
            return failure("InternetReadFile", kErrorNotEnoughMemory);
        if (ex.deadlinePassed) return failure("HttpSendRequest", kErrorTimeout);
        if (result != CURLE_OK) {
            if (!ex.responseArrived()) return failure("HttpSendRequest", httpErrorNumber(result));
            // The answer came, but not all of its body: every caller here takes the body as the whole
            // answer, so a part of it is no answer.
            if (result == CURLE_PARTIAL_FILE) {
                response.error = kIncompleteDownload;
                return response;
            }
            return failure("InternetReadFile", httpErrorNumber(result));
        }
        response.ok = true;
        long status = 0;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) response.status = int32_t(status);
        response.retryAfterSec = ex.retryAfterSec;
        response.contentLength = ex.contentLength;
        response.headers = ex.headers.lines();
        response.bodyEndShown = endShown(ex);
        response.body = std::move(ex.body);
        return response;
    }

private:
    static bool endShown(const Exchange& ex) { return ex.headers.bodyFramed() || ex.tls.peerClosed(); }

    // A streamed body has already gone to its sink: once the final answer's headers were in, a
    // failure while reading only ends the body, and the caller learns why.
    static HttpResponse streamedOutcome(CURL* h, const Exchange& ex, CURLcode result) {
        const bool overCap = ex.bodyOverCap || result == CURLE_FILESIZE_EXCEEDED;
        const bool answered = ex.sinkBegun || (result == CURLE_FILESIZE_EXCEEDED && ex.status >= 200);
        if (!answered) {
            if (overCap) return failure("InternetReadFile", kErrorNotEnoughMemory);
            if (ex.deadlinePassed) return failure("HttpSendRequest", kErrorTimeout);
            return failure("HttpSendRequest", httpErrorNumber(result != CURLE_OK ? result : CURLE_RECV_ERROR));
        }
        HttpResponse response;
        response.ok = true;
        long status = 0;
        response.status = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0
                              ? static_cast<std::int32_t>(status)
                              : ex.status;
        response.retryAfterSec = ex.retryAfterSec;
        response.contentLength = ex.contentLength;
        response.headers = ex.headers.lines();
        response.bodyEndShown = endShown(ex);
        if (ex.sinkStopped) return response;
        if (overCap) {
            response.readError = kErrorNotEnoughMemory;
        } else if (ex.deadlinePassed) {
            response.readError = kErrorTimeout;
        } else if (result == CURLE_PARTIAL_FILE) {
            // The connection closed before the declared length or the last chunk.
            response.incomplete = true;
        } else if (result != CURLE_OK) {
            response.readError = httpErrorNumber(result);
        }
        return response;
    }

    static void setMethod(CURL* h, const std::string& method, const std::string& body) {
        if (method == "GET" && body.empty()) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            return;
        }
        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            return;
        }
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (method == "POST" || method == "PUT" || method == "PATCH" || !body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        }
    }

    // Drives the transfer. The time-out bounds each wait for the network, as callers used to
    // WinINet-style connect, send and receive time-outs expect, so long downloads finish; the
    // deadline bounds the whole exchange, so a peer that trickles a byte now and then cannot hold it
    // forever.
    static CURLcode run(CURL* h, Exchange& ex, std::chrono::milliseconds idleLimit, Clock::time_point deadline) {
        MultiHandle multi(curl_multi_init());
        if (!multi) return CURLE_OUT_OF_MEMORY;
        if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        ex.lastActivity = Clock::now();
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0) {
                int left = 0;
                result = CURLE_RECV_ERROR;
                while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                }
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) {
                ex.deadlinePassed = true;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            const auto idle = now - ex.lastActivity;
            if (idle >= idleLimit) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            long waitMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idle).count()) + 1;
            const long untilDeadlineMs =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
            if (untilDeadlineMs < waitMs) waitMs = untilDeadlineMs;
            long curlWaitMs = -1;
            curl_multi_timeout(multi.get(), &curlWaitMs);
            if (curlWaitMs >= 0 && curlWaitMs < waitMs) waitMs = curlWaitMs;
            if (waitMs > kMaxPollMs) waitMs = kMaxPollMs;
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
        }
        curl_multi_remove_handle(multi.get(), h);
        return result;
    }

    std::string caFile_;
};

// The slot of an OpenSSL context that points at the watch of the handle that made it.
int tlsWatchSlot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

void onTlsInfo(const SSL* ssl, int where, int alert) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    auto* watch = static_cast<TlsCloseWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsWatchSlot()));
    if (watch != nullptr) watch->notePeerClose();
}

// libcurl makes one OpenSSL context per connection and hands it over before the handshake.
CURLcode onTlsContext(CURL*, void* context, void* watch) {
    auto* ctx = static_cast<SSL_CTX*>(context);
    // A callback of libcurl's own is left in place; the watch then sees no close, which only makes a
    // body ended by the connection's close count as not shown whole.
    if (SSL_CTX_get_info_callback(ctx) != nullptr || tlsWatchSlot() < 0) return CURLE_OK;
    if (SSL_CTX_set_ex_data(ctx, tlsWatchSlot(), watch) != 1) return CURLE_OK;
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    return CURLE_OK;
}

// The context handed to the callback is OpenSSL's only when libcurl runs on OpenSSL.
bool curlRunsOnOpenSsl() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr && std::strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

}  // namespace

void AnswerHeaders::take(const char* data, std::size_t size) {
    if (startsWithIgnoringCase(data, size, "HTTP/")) {
        lines_.clear();
        return;
    }
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) return;
    auto trimmed = [](const std::string& text) {
        const std::size_t begin = text.find_first_not_of(" \t");
        if (begin == std::string::npos) return std::string();
        return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
    };
    // A folded line goes on with the value before it.
    if (line[0] == ' ' || line[0] == '\t') {
        if (lines_.empty()) return;
        std::string& value = lines_.back().second;
        const std::string more = trimmed(line);
        if (!more.empty()) value += value.empty() ? more : " " + more;
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return;
    lines_.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
}

void AnswerHeaders::clear() { lines_.clear(); }

bool AnswerHeaders::bodyFramed() const {
    for (const auto& [name, value] : lines_) {
        if (equalsIgnoringCase(name, "Content-Length") && parseContentLength(value) >= 0) return true;
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            std::string coding = value;
            for (char& c : coding) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            if (coding.find("chunked") != std::string::npos) return true;
        }
    }
    return false;
}

bool TlsCloseWatch::attach(CURL* handle) {
    if (!curlRunsOnOpenSsl()) return false;
    return curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsContext) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
}

unsigned httpErrorNumber(int curlCode) {
    for (const auto& entry : kCurlErrorNumbers) {
        if (entry.code == curlCode) return entry.number;
    }
    return kOtherCurlError;
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setDefaultHttpCaFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_defaultCaMutex);
    g_defaultCaFile = path;
}

std::unique_ptr<IHttpClient> makeHttpClient() { return makeHttpClient(HttpClientOptions{}); }

std::unique_ptr<IHttpClient> makeHttpClient(const HttpClientOptions& options) {
    initCurlOnce();
    std::string caFile = options.caFile;
    if (caFile.empty()) {
        std::lock_guard<std::mutex> lock(g_defaultCaMutex);
        caFile = g_defaultCaFile;
    }
    return std::make_unique<CurlHttpClient>(std::move(caFile));
}

}  // namespace tarvel::platform
