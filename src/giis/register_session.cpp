#include "giis/register_session.h"

#include "platform/http_curl_support.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

namespace tarvel {
namespace giis {
namespace {

constexpr const char* kUserAgent = "TARVELScanner/1.0";
constexpr long kConnectTimeoutMs = 10000;
// Like a receive or send time-out: the exchange fails when no byte moves for this long.
constexpr long kStallSeconds = 10;
// A whole exchange (one page with its redirects): a site that trickles a byte now and then keeps
// above the stall rule, and the operator waits for the card.
constexpr long kExchangeTimeoutMs = 60000;
constexpr long kMaxRedirects = 10;

constexpr unsigned kErrorOutOfHandles = 12001;

struct Sink {
    std::string body;
    std::size_t limit = 0;
    bool cut = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    const size_t room = sink->limit - sink->body.size();
    if (n > room) {
        // Keep one byte past the limit so the caller can tell a cut answer from a full one.
        sink->body.append(data, room);
        sink->cut = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<platform::AnswerHeaders*>(user)->take(data, size * count);
    return size * count;
}

}  // namespace

struct RegisterSession::Impl {
    // Outlives the handle's connections: ~Impl cleans the handle up first.
    platform::TlsCloseWatch tls;
    platform::AnswerHeaders headers;
    CURL* handle = nullptr;
    std::size_t limit = 0;
    unsigned error = 0;

    ~Impl() {
        if (handle) curl_easy_cleanup(handle);
    }

    SessionReply perform() {
        Sink sink;
        sink.limit = limit + 1;
        headers.clear();
        tls.rearm();
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
        const CURLcode rc = curl_easy_perform(handle);
        SessionReply reply;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // A cut answer still arrived; only its tail is missing.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut)) {
            reply.errorNumber = platform::httpErrorNumber(rc);
            return reply;
        }
        reply.ok = true;
        reply.status = status;
        reply.body = std::move(sink.body);
        reply.headers = headers.lines();
        reply.bodyEndShown = headers.bodyFramed() || tls.peerClosed();
        return reply;
    }
};

RegisterSession::RegisterSession(const std::string& caFile, std::size_t maxBodyBytes)
    : impl_(std::make_unique<Impl>()) {
    platform::initCurlOnce();
    impl_->limit = maxBodyBytes;
    CURL* h = curl_easy_init();
    if (!h) {
        impl_->error = kErrorOutOfHandles;
        return;
    }
    impl_->handle = h;
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // An empty cookie file switches the in-memory cookie engine on without reading any file.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    // Compressed answers arrive decoded.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
    impl_->tls.attach(h);
}

RegisterSession::~RegisterSession() = default;

bool RegisterSession::valid() const { return impl_->handle != nullptr; }

unsigned RegisterSession::errorNumber() const { return impl_->error; }

SessionReply RegisterSession::get(const std::string& url) {
    SessionReply reply;
    if (!valid()) {
        reply.errorNumber = impl_->error;
        return reply;
    }
    CURL* h = impl_->handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // The start page may move (a mirror, a new path); what matters is the form token it carries.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    return impl_->perform();
}

SessionReply RegisterSession::post(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body) {
    SessionReply reply;
    if (!valid()) {
        reply.errorNumber = impl_->error;
        return reply;
    }
    HeaderList list;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    };
    for (const auto& line : headers) append(line);
    // libcurl would otherwise add an Accept and an Expect of its own.
    append("Accept:");
    append("Expect:");

    CURL* h = impl_->handle;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Only the form's own answer speaks about the item: a redirect (to a login page, say) comes back
    // as its 3xx status, which the caller refuses, and is never taken for the register's answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    reply = impl_->perform();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    return reply;
}

}  // namespace giis
}  // namespace tarvel
