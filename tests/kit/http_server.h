#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvel::testkit {

// One request as the loopback server received it.
struct HttpExchange {
    std::string method;
    std::string target;  // path and query as sent, e.g. "/path?x=1"
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;

    // The first header of that name (ASCII case ignored); empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

// How an answer shows where its body ends.
enum class BodyFraming {
    contentLength,  // Content-Length, added unless given (a larger one given makes a body cut short)
    chunked,        // Transfer-Encoding: chunked (unless given), pieceBytes a chunk (the whole body when 0), then the last chunk
    chunkedCut,     // the same, but the connection closes where the last chunk would come
    byClose,        // no length and no chunks: the body ends when the connection closes
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added unless given
    std::string body;
    bool closeWithoutAnswer = false;            // drop the connection after reading the request
    std::chrono::milliseconds delay{0};         // wait before answering
    std::size_t stallAfterBytes = std::string::npos;  // send only this much of the answer, then hang
    // Send the head and only this much of the body (in the framing asked for), then reset the
    // connection (TCP RST, no TLS close), as a server that crashes or a middlebox that gives up
    // half-way does.
    std::size_t resetAfterBodyBytes = std::string::npos;
    // TLS only: end the connection with a plain TCP close after the answer, without the TLS close
    // (close_notify), as a middlebox that cuts the stream would.
    bool withoutTlsClose = false;
    // A slow or endless body: sent pieceBytes at a time (0: all at once) with pieceGap between the
    // pieces; an endless body repeats `body` until the client hangs up or the server stops, and gets
    // no Content-Length unless one is given.
    std::size_t pieceBytes = 0;
    std::chrono::milliseconds pieceGap{0};
    bool endlessBody = false;
    BodyFraming framing = BodyFraming::contentLength;
};

// A 200 answer of `body` in the framing asked for, sent `pieceBytes` at a time; a non-empty
// `declaredLength` is the Content-Length it claims, which may be more than the body holds.
HttpReply framedReply(const std::string& body, BodyFraming framing, std::size_t pieceBytes,
                      const std::string& declaredLength = {});

using HttpHandler = std::function<HttpReply(const HttpExchange&)>;

// The certificate a TLS server shows.
enum class ServerCertificate {
    trusted,    // signed by the test authority for 127.0.0.1 and localhost
    untrusted,  // for 127.0.0.1 and localhost, signed by an authority no client trusts
    otherHost,  // signed by the test authority for another host name only
};

// An HTTP/1.1 server on 127.0.0.1 and an ephemeral port, plain or TLS, for tests. Each connection
// carries one request and is served on its own thread; the destructor (or stop) ends every wait
// and joins all threads. The TLS certificate names 127.0.0.1 and localhost and is signed by a
// test authority made when first needed (certificateAuthorityFile), unless another is asked for.
class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(HttpHandler handler, bool tls = false,
                                ServerCertificate certificate = ServerCertificate::trusted);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" or "https://..."; url("/x") appends the path.
    std::string baseUrl() const;
    std::string url(const std::string& pathAndQuery) const { return baseUrl() + pathAndQuery; }
    // The requests received so far.
    std::vector<HttpExchange> requests() const;
    // Bytes of answer bodies sent in pieces (endless, trickled or chunked) that reached the client's
    // socket so far, over all connections; final once stop has returned.
    std::uint64_t bodyBytesSent() const;
    void stop();

    // PEM file of the authority that signs the TLS server certificate; trust it in clients.
    static std::string certificateAuthorityFile();

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);
    bool waitOrStopped(std::chrono::milliseconds wait);
    // True when the connection is to be reset now (resetAfterBodyBytes reached).
    bool sendBodyInPieces(const HttpReply& reply, const std::string& head,
                          const std::function<bool(const char*, std::size_t, bool)>& sendAll);

    HttpHandler handler_;
    bool tls_;
    std::shared_ptr<Tls> tlsContext_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::vector<int> openFds_;
    std::vector<std::thread> connectionThreads_;
    std::vector<HttpExchange> requests_;
    std::uint64_t bodyBytesSent_ = 0;
};

// A loopback port that nothing listens on (bound once, then closed).
int unusedLoopbackPort();

}  // namespace tarvel::testkit
