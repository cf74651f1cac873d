#pragma once
// A small HTTPS server on 127.0.0.1 for the lookup tests: its own self-signed certificate (written
// to a PEM file that clients trust as their CA file), keep-alive connections, every request
// recorded, answers from a handler the test sets. It can also listen without TLS to stand for a
// port that does not speak TLS.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace testing {

struct HttpExchangeRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps the last
    std::vector<std::string> headerNames;        // lower-cased, in arrival order, repeats included
    std::string body;
};

struct HttpExchangeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class LoopbackHttpsServer {
public:
    using Handler = std::function<HttpExchangeResponse(const HttpExchangeRequest&)>;

    // tls false: a plain TCP listener that answers every connection with a plain-text HTTP error.
    explicit LoopbackHttpsServer(Handler handler, bool tls = true);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const;   // "https://127.0.0.1:<port>"
    std::string caFile() const { return caFile_; }
    std::vector<HttpExchangeRequest> requests() const;

    // A port on 127.0.0.1 that nothing listens on.
    static int closedPort();

private:
    void acceptLoop();
    void serve(int fd);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::string caFile_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards requests_ and workers_
    std::vector<HttpExchangeRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace testing
}  // namespace tarvel
