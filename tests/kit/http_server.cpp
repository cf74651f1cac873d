/*
 * Runs a small HTTP or HTTPS server on the loopback address, whose replies can be delayed,
 * stalled, cut short or reset on request. One thread accepts connections and hands each to its own
 * thread, which reads one request, records it, asks the handler for a reply, sends it and closes.
 * The mutex guards the recorded requests, the open descriptors, the thread list, the body byte
 * count and the stop flag. Stopping sets the flag, wakes every wait and blocked socket call, then
 * joins the accept thread before the connection threads. HTTPS servers draw their certificates
 * from one authority made once per process.
 */
#include "kit/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace tarvel::testkit {

namespace {

// Reading stops once this much has arrived without the blank line that ends the header, and the
// connection is then closed unanswered.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Limits each wait for client data, so a silent client cannot hold its connection thread until the
// server stops.
constexpr int kReceiveTimeoutSec = 10;
constexpr int kCertificateDays = 30;
// Upper bound for a stalled reply; stop() ends the wait earlier.
constexpr std::chrono::hours kStallLimit{1};
constexpr std::chrono::milliseconds kAcknowledgePoll{5};

// The casts matter because std::tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips spaces and tabs only; a string of nothing else becomes empty.
std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// --- test certificates -------------------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them. The certificate's public key must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // Position -1 appends. The certificate takes a copy, so the extension made here still has to
    // be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// An authority when issuer is null, else a server certificate for altNames signed by the issuer.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     const char* altNames = nullptr) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The validity starts an hour back, so the certificate already holds when the first handshake
    // takes place.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kCertificateDays);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    // Without an issuer the certificate signs itself and repeats its own subject as issuer, which
    // is why the subject is filled in before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the issuer's subject key identifier, so the authority must already have been
        // built with one.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names, so every call with an issuer has to pass
        // altNames; the null default suits authorities only.
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for a positive value.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

bool isChunked(BodyFraming framing) { return framing == BodyFraming::chunked || framing == BodyFraming::chunkedCut; }

// Both forms are needed: a URL with the numeric address, as baseUrl() gives, is matched against
// the IP entry, and one with localhost against the DNS entry.
constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

// The process's test authority, its PEM file, and the server certificates: the one it signs for
// the loopback names, and two that a client trusting it must refuse.
struct TestPki {
    Key caKey;
    Cert caCert;
    // Shared by all three server certificates, so Tls can load the same private key whichever of
    // them it presents.
    Key serverKey;
    Cert serverCert;
    Key strangerKey;
    Cert strangerCert;
    Cert untrustedCert;  // the loopback names, signed by an authority no client is told to trust
    Cert otherHostCert;  // signed by the test authority for a host that is not this one
    std::string caFile;

    TestPki() {
        caKey.reset(EVP_EC_gen("P-256"));
        serverKey.reset(EVP_EC_gen("P-256"));
        strangerKey.reset(EVP_EC_gen("P-256"));
        check(caKey && serverKey && strangerKey, "key generation");
        caCert = makeCertificate(caKey.get(), "tarvel test authority", nullptr, caKey.get(), 1);
        serverCert = makeCertificate(serverKey.get(), "127.0.0.1", caCert.get(), caKey.get(), 2, kLoopbackNames);
        strangerCert = makeCertificate(strangerKey.get(), "stranger authority", nullptr, strangerKey.get(), 3);
        untrustedCert =
            makeCertificate(serverKey.get(), "127.0.0.1", strangerCert.get(), strangerKey.get(), 4, kLoopbackNames);
        otherHostCert = makeCertificate(serverKey.get(), "register.invalid", caCert.get(), caKey.get(), 5,
                                        "DNS:register.invalid");
        // The process id keeps test processes running side by side from overwriting each other's
        // file.
        caFile = (std::filesystem::temp_directory_path() /
                  ("tarvel-test-ca-" + std::to_string(::getpid()) + ".pem"))
                     .string();
        FILE* out = std::fopen(caFile.c_str(), "w");
        check(out != nullptr, "CA file");
        PEM_write_X509(out, caCert.get());
        std::fclose(out);
    }
    // Runs at process exit, because the only instance is a function-local static. The file path
    // handed to clients stays valid until then.
    ~TestPki() { std::remove(caFile.c_str()); }
};

// Built on first use, and the language makes that initialisation thread-safe. Plain HTTP servers
// never call it, so they cost no key generation.
TestPki& testPki() {
    static TestPki pki;
    return pki;
}

}  // namespace

// Holds one server's TLS settings, from which serve() makes an SSL object per connection. The
// context keeps its own references to the certificate and key.
struct LoopbackHttpServer::Tls {
    SSL_CTX* ctx = nullptr;
    explicit Tls(ServerCertificate which) {
        TestPki& pki = testPki();
        X509* cert = which == ServerCertificate::untrusted   ? pki.untrustedCert.get()
                     : which == ServerCertificate::otherHost ? pki.otherHostCert.get()
                                                             : pki.serverCert.get();
        ctx = SSL_CTX_new(TLS_server_method());
        check(ctx != nullptr, "SSL_CTX_new");
        check(SSL_CTX_use_certificate(ctx, cert) == 1, "server certificate");
        // Loaded after the certificate, so OpenSSL checks that the two belong together.
        check(SSL_CTX_use_PrivateKey(ctx, pki.serverKey.get()) == 1, "server key");
    }
    ~Tls() { SSL_CTX_free(ctx); }
};

// A non-empty declaredLength is sent as it stands, even when it disagrees with the body: "10" with
// the body "abc" promises seven bytes that never come. Left empty, the length is worked out when
// the reply is sent.
HttpReply framedReply(const std::string& body, BodyFraming framing, std::size_t pieceBytes,
                      const std::string& declaredLength) {
    HttpReply r;
    r.body = body;
    r.framing = framing;
    r.pieceBytes = pieceBytes;
    if (!declaredLength.empty()) r.headers = {{"Content-Length", declaredLength}};
    return r;
}

// Returns the first match. A missing header and an empty one both give an empty string;
// hasHeader() tells them apart.
std::string HttpExchange::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return {};
}

bool HttpExchange::hasHeader(const std::string& name) const {
    for (const auto& entry : headers) {
        if (equalsIgnoringCase(entry.first, name)) return true;
    }
    return false;
}

std::string LoopbackHttpServer::certificateAuthorityFile() { return testPki().caFile; }

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler, bool tls, ServerCertificate certificate)
    : handler_(std::move(handler)), tls_(tls) {
    // The setting is process-wide and stays in place after the server is gone. SSL_write needs it,
    // since it cannot take the MSG_NOSIGNAL flag that the plain send uses.
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
    if (tls_) tlsContext_ = std::make_shared<Tls>(certificate);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below.
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the loop uses both descriptors at once. The socket is already
    // listening, so a client may connect as soon as the constructor returns.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::baseUrl() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy, since connection threads may append to the list at any moment.
std::vector<HttpExchange> LoopbackHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Only the first call does the work; a later one returns at once, even if the first is still
// joining. A handler must not call it, because it joins the very thread the handler runs on.
void LoopbackHttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Shutting down wakes threads blocked in a read or write but keeps the descriptor number
        // taken. Closing it stays with the thread that serves it.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Ends the delays, piece gaps and stalls that wait in waitOrStopped().
    stopped_.notify_all();
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // The accept loop also wakes when the listening socket is shut down below.
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the accept thread is gone no connection thread can be added, so the list taken below is
    // complete.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are moved out so that joining happens without the mutex. Each of them needs
        // it to finish, and holding it here would deadlock.
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

// True means the server is stopping and the caller should give up; false means the full time has
// passed. The predicate also covers a stop that came before the wait and spurious wake-ups.
bool LoopbackHttpServer::waitOrStopped(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return stopped_.wait_for(lock, wait, [this] { return stopping_; });
}

void LoopbackHttpServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // The event counter is never read back, so the wake-up cannot be lost once stop() has
        // written it.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            continue;
        }
        timeval timeout{kReceiveTimeoutSec, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Checking the flag and registering the connection under one lock leaves no gap: either
        // stop() finds the descriptor in the list and shuts it down, or this thread sees the flag
        // and closes it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        // Finished threads stay in the list until stop() joins them.
        connectionThreads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Serves exactly one request, and every way out goes through finish, which alone closes the
// descriptor. A null ssl means plain HTTP, so the two lambdas for reading and sending hide the
// difference from the rest.
void LoopbackHttpServer::serve(int fd) {
    SSL* ssl = nullptr;
    bool reset = false;
    bool tlsClose = true;
    auto finish = [&] {
        if (ssl != nullptr) {
            // A reset connection ends without the TLS close, as it would when the peer vanished.
            if (!reset && tlsClose) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (reset) {
            // A zero linger throws away what is still queued, so the part of the answer that was sent
            // must have reached the client first: wait until the client has acknowledged every byte.
            const int noDelay = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            for (;;) {
                int unacknowledged = 0;
                // SIOCOUTQ reports the bytes still in the send queue, whether unsent or
                // unacknowledged. The wait also ends when the query fails or the server stops.
                if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) break;
                if (waitOrStopped(kAcknowledgePoll)) break;
            }
            // Closing with a zero linger sends RST in place of FIN.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        // Removing and closing under one lock keeps stop() from shutting down a number that the
        // kernel has already given to another socket.
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    auto receive = [&](char* buffer, int size) -> int {
        return ssl != nullptr ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
    };
    // Body bytes are counted as each write lands: a client that hangs up within a piece has still
    // been sent the part it read.
    auto sendAll = [&](const char* data, std::size_t size, bool body) {
        // One write may take only part of the data, so the loop goes on from where it ended. A
        // result of zero or less means the connection is of no further use.
        std::size_t done = 0;
        while (done < size) {
            const int n = ssl != nullptr ? SSL_write(ssl, data + done, static_cast<int>(size - done))
                                         : static_cast<int>(::send(fd, data + done, size - done, MSG_NOSIGNAL));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            // Callers pass true only for body data sent in pieces. Headers, chunk framing and
            // replies sent in one go are not counted.
            if (body) {
                std::lock_guard<std::mutex> lock(mutex_);
                bodyBytesSent_ += static_cast<std::uint64_t>(n);
            }
        }
        return true;
    };

    if (tls_) {
        ssl = SSL_new(tlsContext_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) <= 0) {
            // Clears the thread's OpenSSL error queue. The object is then freed and set to null so
            // that finish does not attempt a TLS close on a handshake that never completed.
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
            finish();
            return;
        }
    }

    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos && data.size() < kMaxHeaderBytes) {
        const int n = receive(buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // A TLS handshake on the plain port gets a plain-text refusal, as a real server would.
        if (ssl == nullptr && static_cast<unsigned char>(data[0]) == 0x16) {
            static const std::string refusal =
                "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(refusal.data(), refusal.size(), false);
            finish();
            return;
        }
        // Searches from the start each time, because the blank line may be split between two
        // reads.
        headerEnd = data.find("\r\n\r\n");
    }
    // Reached when the client hangs up, times out or exceeds the header limit. Nothing is recorded
    // and the handler is not called.
    if (headerEnd == std::string::npos) {
        finish();
        return;
    }

    HttpExchange exchange;
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    exchange.method = requestLine.substr(0, firstSpace);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from
    // position 4.
    exchange.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        // The last header line has no line break after it, because head ends just before the blank
        // line; npos then takes the rest.
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        // Lines without a colon are skipped. lineEnd has already moved on, so the loop still
        // advances.
        if (colon == std::string::npos) continue;
        exchange.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // The read that completed the header may have brought part of the body along.
    exchange.body = data.substr(headerEnd + 4);
    const std::string lengthText = exchange.header("Content-Length");
    const std::size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    while (exchange.body.size() < length) {
        const int n = receive(buffer, sizeof buffer);
        // A client that stops early leaves a shorter body, and the request is still recorded and
        // answered.
        if (n <= 0) break;
        exchange.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so a test that has received its answer is sure to find
        // the request in the list, and withheld answers leave a trace too.
        requests_.push_back(exchange);
    }

    HttpReply reply;
    // An exception escaping this thread would end the whole process; here it becomes a 500 reply
    // with the exception's text as body.
    try {
        reply = handler_(exchange);
    } catch (const std::exception& e) {
        reply = HttpReply{500, {}, e.what()};
    }
    // A stop during the delay drops the reply altogether.
    if (reply.delay.count() > 0 && waitOrStopped(reply.delay)) {
        finish();
        return;
    }
    tlsClose = !reply.withoutTlsClose;
    if (reply.closeWithoutAnswer) {
        finish();
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    bool hasLength = false;
    bool hasCoding = false;
    // Headers from the handler go out unchanged, including a wrong length. Noting these two names
    // prevents adding a second one below.
    for (const auto& [name, value] : reply.headers) {
        hasLength = hasLength || equalsIgnoringCase(name, "Content-Length");
        hasCoding = hasCoding || equalsIgnoringCase(name, "Transfer-Encoding");
        response += name + ": " + value + "\r\n";
    }
    const bool chunked = isChunked(reply.framing);
    // Chunked replies get the coding header and no computed length. An endless body, or a framing
    // that is neither chunked nor contentLength, goes out without either, so only the closing
    // connection marks its end.
    if (chunked && !hasCoding) {
        response += "Transfer-Encoding: chunked\r\n";
    } else if (!hasLength && !reply.endlessBody && reply.framing == BodyFraming::contentLength) {
        response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    response += "Connection: close\r\n\r\n";
    if (reply.endlessBody || reply.pieceBytes > 0 || chunked || reply.resetAfterBodyBytes != std::string::npos) {
        // True asks finish for a reset instead of an orderly close.
        reset = sendBodyInPieces(reply, response, sendAll);
        finish();
        return;
    }
    response += reply.body;
    // The limit counts from the first byte of the status line, not of the body, so a small value
    // stalls within the headers. The connection then stays open and silent until the server stops
    // or the stall limit passes.
    if (reply.stallAfterBytes < response.size()) {
        sendAll(response.data(), reply.stallAfterBytes, false);
        waitOrStopped(kStallLimit);
    } else {
        sendAll(response.data(), response.size(), false);
    }
    finish();
}

std::uint64_t LoopbackHttpServer::bodyBytesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodyBytesSent_;
}

// Returns true only when the requested reset point is reached. A completed body, a failed write
// and a stopping server all return false, which means an ordinary close.
bool LoopbackHttpServer::sendBodyInPieces(const HttpReply& reply, const std::string& head,
                                          const std::function<bool(const char*, std::size_t, bool)>& sendAll) {
    const bool chunked = isChunked(reply.framing);
    // The last chunk, an empty one, closes a chunked body (a cut one goes without it).
    auto end = [&] {
        if (reply.framing == BodyFraming::chunked) sendAll("0\r\n\r\n", 5, false);
        return false;
    };
    if (!sendAll(head.data(), head.size(), false)) return false;
    std::size_t untilReset = reply.resetAfterBodyBytes;
    // Zero asks for a reset after the headers alone; npos means no reset at all.
    if (untilReset == 0) return true;
    // An empty body has to leave here even when marked endless, since the loop below would never
    // advance.
    if (reply.body.empty()) return end();
    const std::size_t piece = reply.pieceBytes > 0 ? reply.pieceBytes : reply.body.size();
    std::size_t offset = 0;
    for (;;) {
        if (offset == reply.body.size()) {
            if (!reply.endlessBody) return end();
            offset = 0;
        }
        // With a body of 10 bytes, pieces of 4 and a reset after 6, the sends are 4 and then 2
        // bytes. At the end of the body a piece is shortened instead of wrapping round.
        const std::size_t n = std::min({piece, reply.body.size() - offset, untilReset});
        if (chunked) {
            char size[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            const int length = std::snprintf(size, sizeof size, "%zx\r\n", n);
            if (!sendAll(size, static_cast<std::size_t>(length), false)) return false;
        }
        if (!sendAll(reply.body.data() + offset, n, true)) return false;
        if (untilReset != std::string::npos) {
            untilReset -= n;
            // Returns before the line break that closes the chunk, so a chunked body is reset in
            // the middle of its framing.
            if (untilReset == 0) return true;
        }
        if (chunked && !sendAll("\r\n", 2, false)) return false;
        offset += n;
        {
            // With no gap between pieces, this is the only place in the loop that looks at the
            // stop flag.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
        }
        if (reply.pieceGap.count() > 0 && waitOrStopped(reply.pieceGap)) return false;
    }
}

// Lets the kernel pick a port, reads the number and closes the socket. It never listened, so
// connections to the port are refused as long as nobody else takes it; nothing reserves it after
// the return.
int unusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tarvel::testkit
