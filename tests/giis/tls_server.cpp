/*
 * Runs an HTTPS server on a free loopback port inside the test process. The constructor makes a
 * certificate, saves it for clients, opens the listener and starts one accept thread. That thread
 * starts a worker per connection, and the worker loops over the requests: read, record, call the
 * handler, write the answer. Both kinds of thread poll with a short timeout and look at the stop
 * flag in between. The destructor relies on an order: it joins the accept thread first, so no
 * worker can be added once it takes the worker list.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tarvel {
namespace testing {
namespace {

// Bounds how long an idle thread waits before it looks at stop_ again, and so how long the
// destructor waits for it.
constexpr int kPollMs = 50;
constexpr long kCertValiditySec = 24L * 3600L;

// Changes ASCII letters only, whatever the locale, so other bytes pass through untouched.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// An unlisted status still gives a complete status line: 503 is sent as "HTTP/1.1 503 Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 401: return "Unauthorized";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Returns a listening descriptor that the caller must close, and sets port to its number; on
// failure it throws and leaves nothing open.
int listenOnLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("test server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so getsockname has to read the number back after
    // bind.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("test server: bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

// Frees the context with the server. A null tls_ is also how serve() knows that it runs in plain
// mode.
struct LoopbackHttpsServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

LoopbackHttpsServer::LoopbackHttpsServer(Handler handler, bool tls) : handler_(std::move(handler)) {
    if (tls) {
        tls_ = std::make_unique<Tls>();
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The version field counts from zero: 2 means X.509 v3, the version that may carry
        // extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting an hour back keeps the certificate valid at once, even for a clock that runs
        // slightly behind.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), kCertValiditySec);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // Clients connect by address, so the alternative name must be an IP entry for the host
        // check to pass. CA:TRUE lets this same certificate act as the client's trust anchor. Both
        // have to be added before X509_sign, because the signature covers them.
        for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                                  {NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());

        // mkstemp writes the chosen name over the X's, so this must be a writable array;
        // afterwards it holds the real path.
        char path[] = "/tmp/giis-test-ca-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) throw std::runtime_error("test server: mkstemp");
        FILE* f = ::fdopen(fd, "w");
        PEM_write_X509(f, cert);
        // Flushes the PEM text and closes fd as well, so the file is on disk before a client can
        // be given its path.
        std::fclose(f);
        caFile_ = path;

        tls_->ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(tls_->ctx, cert);
        SSL_CTX_use_PrivateKey(tls_->ctx, key);
        // The context holds its own references to the certificate and key, so these calls drop
        // only the constructor's.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    listenFd_ = listenOnLoopback(port_);
    // Started last because the thread uses the listener, the TLS context and the handler straight
    // away.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    stop_ = true;
    acceptor_.join();
    // The list is moved out under the lock but joined without it: a worker takes the same mutex to
    // record a request, and joining while holding it could deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
    if (!caFile_.empty()) std::remove(caFile_.c_str());
}

// The scheme is https in plain mode too, so a client begins a handshake with a port that answers
// in plain text.
std::string LoopbackHttpsServer::baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, so a test can look at it while workers go on appending.
std::vector<HttpExchangeRequest> LoopbackHttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int LoopbackHttpsServer::closedPort() {
    int port = 0;
    const int fd = listenOnLoopback(port);
    ::close(fd);
    return port;
}

void LoopbackHttpsServer::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // A timeout (0) and an error (-1) both lead back to the stop check.
        if (::poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // A finished worker stays in the list until the destructor joins it.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void LoopbackHttpsServer::serve(int fd) {
    if (!tls_) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return;
    }
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    std::string buffer;
    // Reads more bytes into buffer; false when the peer is gone or the server stops.
    auto readMore = [&]() {
        char chunk[4096];
        for (;;) {
            if (stop_) return false;
            // Bytes that OpenSSL has already decrypted are invisible to poll, so waiting on the
            // socket here could stall with data at hand.
            if (SSL_pending(ssl) == 0) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, kPollMs) <= 0) continue;
            }
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            const int err = SSL_get_error(ssl, n);
            // WANT_READ means that only part of a TLS record has arrived, so the loop goes round
            // again.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        }
    };
    bool alive = SSL_accept(ssl) == 1;
    while (alive) {
        std::size_t headerEnd;
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                alive = false;
                break;
            }
        }
        if (!alive) break;
        HttpExchangeRequest req;
        const std::string head = buffer.substr(0, headerEnd);
        // Drops the head and its four-byte terminator. What stays is the start of the body or of
        // the next request, which is why buffer outlives one pass.
        buffer.erase(0, headerEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t sp1 = requestLine.find(' ');
        const std::size_t sp2 = requestLine.find(' ', sp1 + 1);
        req.method = requestLine.substr(0, sp1);
        // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so two characters are taken from index 4:
        // "/a".
        req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            // Skipping is fine for the loop, as lineEnd already points past this line.
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            const std::string name = lower(line.substr(0, colon));
            req.headers[name] = value;
            req.headerNames.push_back(name);
        }
        const auto cl = req.headers.find("content-length");
        // A missing or non-numeric length counts as 0, which leaves the body empty.
        const std::size_t length = cl == req.headers.end() ? 0 : std::strtoul(cl->second.c_str(), nullptr, 10);
        while (buffer.size() < length) {
            if (!readMore()) {
                alive = false;
                break;
            }
        }
        if (!alive) break;
        req.body = buffer.substr(0, length);
        buffer.erase(0, length);
        {
            // Recorded before the answer goes out, so a client that has its response will find the
            // request in requests(). The lock ends before the handler runs, so the handler may
            // call requests() itself.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        const HttpExchangeResponse resp = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
        for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
        // The length is taken from the body itself; on a connection that stays open it tells the
        // client where the answer ends.
        out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" + resp.body;
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace testing
}  // namespace tarvel
