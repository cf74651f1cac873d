/*
 * Holds the HTTP client to what it puts on the wire and how it reports what comes back, mostly
 * against servers on the loopback interface. A test builds a request, passes it to send on a
 * client from makeHttpClient, and judges the response, the sink that took a streamed body, or the
 * requests the server recorded. Network failures are compared as text that carries WinINet-style
 * function names and numbers, so the wording is part of the contract. Trust in the TLS servers
 * comes from the client's options, or from a process-wide default that a test must reset.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "kit/http_server.h"
#include "platform/http_curl_support.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;
using testkit::HttpExchange;
using testkit::HttpReply;
using testkit::LoopbackHttpServer;

// Gives the tests direct loopback access and their usual request and client. The proxy variables
// stay unset for the rest of the process, not only for one test.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loopback servers must be reached directly, whatever proxy the machine uses.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(name);
    }

    // The 5 s limit keeps a stuck exchange from hanging the run; tests of time-outs pass a shorter
    // one. Being static and without shared state, it can also be called from several threads at
    // once.
    static HttpRequest get(const std::string& url, std::int32_t timeoutMs = 5000) {
        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.timeoutMs = timeoutMs;
        return request;
    }

    // Accepts the certificates of the loopback TLS servers. The authority is given to this client
    // alone, so the process-wide default stays as it is.
    std::unique_ptr<IHttpClient> trusting() {
        return makeHttpClient(HttpClientOptions{LoopbackHttpServer::certificateAuthorityFile()});
    }
};

TEST_F(HttpClientTest, SendsTheRequestAsGiven) {
    LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{200, {}, "hello"}; });
    HttpRequest request = get(server.url("/path?x=1"));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
    // The explicit length of 12 covers 7 bytes of JSON, the zero byte and "tail"; without it the
    // string would end at the zero byte and the test would not see a body cut there.
    request.body = std::string("{\"a\":1}\0tail", 12);
    const HttpResponse response = makeHttpClient()->send(request);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.error, "");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const HttpExchange& ex = seen[0];
    EXPECT_EQ(ex.method, "POST");
    EXPECT_EQ(ex.target, "/path?x=1");
    EXPECT_EQ(ex.body, request.body);
    EXPECT_EQ(ex.header("User-Agent"), "TARVELScanner/1.0");
    // libcurl drops a header given as "Name:" with nothing after it, so an empty value needs its
    // special form to be sent at all.
    EXPECT_TRUE(ex.hasHeader("X-Empty"));
    // libcurl adds Accept by itself, and Expect to larger uploads, unless it is told not to; the
    // caller asked for neither.
    EXPECT_FALSE(ex.hasHeader("Accept"));
    EXPECT_FALSE(ex.hasHeader("Expect"));
    // Headers go out in name order.
    auto position = [&ex](const char* name) {
        for (std::size_t i = 0; i < ex.headers.size(); ++i)
            if (ex.headers[i].first == name) return i;
        // A missing name yields a position behind all others, so a lost Authorization header fails
        // the comparison below.
        return ex.headers.size();
    };
    EXPECT_LT(position("Authorization"), position("Content-Type"));

    // The address has no path at all, yet the request line needs one, so "/" must be sent.
    HttpRequest plain = get(server.url(""));
    EXPECT_TRUE(makeHttpClient()->send(plain).ok);
    EXPECT_EQ(server.requests().back().target, "/");
    EXPECT_FALSE(server.requests().back().hasHeader("Content-Type"));
}

// Here ok means that an answer arrived, whatever its status: a 404 keeps its body and leaves error
// empty. Callers must look at status themselves.
TEST_F(HttpClientTest, ErrorStatusesAndLongBodiesAreAnswers) {
    // Larger than the 16 KB that libcurl hands over at a time by default, so the body has to be
    // joined from several pieces.
    const std::string big(100000, 'z');
    LoopbackHttpServer server([&big](const HttpExchange& ex) {
        if (ex.target == "/big") return HttpReply{200, {}, big};
        return HttpReply{404, {{"Content-Type", "text/html"}}, "<html>missing</html>"};
    });
    // One client sends both requests, so nothing of the 404 may be left in the second answer.
    auto client = makeHttpClient();
    HttpResponse response = client->send(get(server.url("/nothing")));
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "<html>missing</html>");
    EXPECT_EQ(response.error, "");
    response = client->send(get(server.url("/big")));
    EXPECT_EQ(response.body, big);
}

// The value is read as leading digits after blanks, so "\t7abc" gives 7, while a date has none and
// gives 0. Results are capped at 86400 seconds, one day; the rows 86400 and 86401 sit on both
// sides of that limit.
TEST_F(HttpClientTest, RetryAfter) {
    struct Case {
        const char* header;
        std::int32_t seconds;
    };
    const Case cases[] = {{" 120", 120},   {"Wed, 21 Oct 2015 07:28:00 GMT", 0}, {"999999", 86400},
                          {"86401", 86400}, {"86400", 86400}, {"\t7abc", 7}, {nullptr, 0}};
    for (const auto& c : cases) {
        LoopbackHttpServer server([&c](const HttpExchange&) {
            HttpReply reply{429, {}, "slow down"};
            // The null row sends no header, which must give 0 just as an unusable value does.
            if (c.header != nullptr) reply.headers.emplace_back("Retry-After", c.header);
            return reply;
        });
        const HttpResponse response = makeHttpClient()->send(get(server.url("/")));
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(response.status, 429);
        EXPECT_EQ(response.retryAfterSec, c.seconds) << (c.header ? c.header : "(none)");
    }
}

// Each kind of failure has its own number, and all of them leave ok false and status 0. Addresses
// that cannot be used are refused with the address quoted in the text.
TEST_F(HttpClientTest, NetworkFailuresCarryTheirNumbers) {
    LoopbackHttpServer plain([](const HttpExchange& ex) {
        HttpReply reply;
        reply.closeWithoutAnswer = ex.target == "/drop";
        // The delay of 5000 ms is far beyond the 300 ms that the /slow case allows, so the
        // time-out always comes first.
        reply.delay = ex.target == "/slow" ? 5000ms : 0ms;
        return reply;
    });
    LoopbackHttpServer tls([](const HttpExchange&) { return HttpReply{200, {}, "secure"}; }, true);
    // Nobody listens on this port, so the connection is refused rather than left to time out.
    const int closedPort = testkit::unusedLoopbackPort();
    auto client = trusting();

    struct Case {
        std::string url;
        std::int32_t timeoutMs;
        const char* error;
    };
    // The second row speaks https to the plain server: the connection succeeds but the handshake
    // fails, which must not be reported like a refused connection or a bad certificate.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", 5000, "HttpSendRequest failed: 12029"},
        {"https://127.0.0.1:" + std::to_string(plain.port()) + "/", 5000, "HttpSendRequest failed: 12157"},
        {plain.url("/slow"), 300, "HttpSendRequest failed: 12002"},
        {plain.url("/drop"), 5000, "HttpSendRequest failed: 12030"},
        {"not a url", 5000, "invalid url: not a url"},
        {"ftp://127.0.0.1/file", 5000, "invalid url: ftp://127.0.0.1/file"},
        {"http:///path", 5000, "invalid url: http:///path"},
    };
    for (const auto& c : cases) {
        const HttpResponse response = client->send(get(c.url, c.timeoutMs));
        EXPECT_FALSE(response.ok) << c.url;
        EXPECT_EQ(response.status, 0) << c.url;
        EXPECT_EQ(response.error, c.error) << c.url;
    }

    // The same TLS server: trusted through the test authority, refused with the system's store.
    HttpResponse response = client->send(get(tls.url("/")));
    EXPECT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.body, "secure");
    HttpClientOptions systemStore;
    // This store does not hold the test authority, so the same server that was accepted above must
    // now fail verification.
    systemStore.caFile = "/etc/ssl/certs/ca-certificates.crt";
    response = makeHttpClient(systemStore)->send(get(tls.url("/")));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "HttpSendRequest failed: 12045");

    // The default belongs to the process, not to a client. Left set, it would make later tests
    // accept the test authority without asking for it.
    setDefaultHttpCaFile(LoopbackHttpServer::certificateAuthorityFile());
    EXPECT_TRUE(makeHttpClient()->send(get(tls.url("/"))).ok);
    setDefaultHttpCaFile("");
}

// A body that stops before its end is no answer: the caller would take the part for the whole. A
// body whose end is shown (its length, its last chunk, or the close of a body framed by the close)
// is one, in pieces or not, over TLS as in the clear.
TEST_F(HttpClientTest, BodyCutShortIsNoAnswer) {
    using testkit::BodyFraming;
    // Sent in pieces of 30000 bytes, so the last one is a short piece of 10000 and a cut can be
    // told from a full final piece only by the framing.
    const std::string body(100000, 'c');
    struct Case {
        const char* name;
        BodyFraming framing;
        const char* declaredLength;  // empty: the server's own
        bool whole;
    };
    // The length 100001 promises one byte more than is sent. All 100000 bytes arrive, so only a
    // comparison with the declared length can reveal the gap.
    const Case cases[] = {
        {"chunked without its last chunk", BodyFraming::chunkedCut, "", false},
        {"shorter than its Content-Length", BodyFraming::contentLength, "100001", false},
        {"chunked", BodyFraming::chunked, "", true},
        {"ended by the close", BodyFraming::byClose, "", true},
        {"as long as its Content-Length", BodyFraming::contentLength, "", true},
    };
    // Over TLS the end of the connection is reported in another way than on a plain socket, so
    // every framing is tried on both.
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            LoopbackHttpServer server(
                [&](const HttpExchange&) { return testkit::framedReply(body, c.framing, 30000, c.declaredLength); }, tls);
            const HttpResponse response = trusting()->send(get(server.url("/")));
            const std::string label = std::string(c.name) + (tls ? " (TLS)" : "");
            if (c.whole) {
                EXPECT_TRUE(response.ok) << label << " " << response.error;
                EXPECT_EQ(response.status, 200) << label;
                EXPECT_EQ(response.body, body) << label;
            } else {
                EXPECT_FALSE(response.ok) << label;
                EXPECT_EQ(response.status, 0) << label;
                EXPECT_EQ(response.error, "incomplete download") << label;
                // The part that did arrive is dropped, so a caller that forgets to check ok cannot
                // use it as the whole.
                EXPECT_TRUE(response.body.empty()) << label;
            }
        }
    }
}

// Whether a body arrived whole shows only where its end was marked: its length, its last chunk, or,
// for a body that the connection's close ends, the server's TLS close. A plain close (over http, or
// over TLS without the TLS close) looks the same as a cut on the way, and says so.
TEST_F(HttpClientTest, SaysWhetherTheBodysEndWasShown) {
    using testkit::BodyFraming;
    struct Case {
        const char* name;
        BodyFraming framing;
        bool tls;
        // Has a meaning only where tls is true; the plain rows carry true without effect.
        bool tlsClose;
        bool shown;
    };
    // The length and chunk rows stay shown even without the TLS close, since the framing already
    // proved the end. Only a body ended by the close depends on it.
    const Case cases[] = {
        {"length", BodyFraming::contentLength, false, true, true},
        {"chunks", BodyFraming::chunked, false, true, true},
        {"plain close", BodyFraming::byClose, false, true, false},
        {"length, TLS", BodyFraming::contentLength, true, true, true},
        {"length, TLS without its close", BodyFraming::contentLength, true, false, true},
        {"chunks, TLS without its close", BodyFraming::chunked, true, false, true},
        {"TLS close", BodyFraming::byClose, true, true, true},
        {"TLS without its close", BodyFraming::byClose, true, false, false},
    };
    // Accepts every answer and keeps all bytes, so the streamed run can be compared with the
    // buffered one.
    struct Sink final : IHttpBodySink {
        std::string data;
        bool begin(std::int32_t, std::int64_t) override { return true; }
        bool write(const char* d, std::size_t n) override {
            data.append(d, n);
            return true;
        }
    };
    const std::string body(20000, 'w');
    for (const Case& c : cases) {
        // Both ways of receiving must agree, so each case runs once into the response and once
        // into the sink.
        for (const bool streamed : {false, true}) {
            LoopbackHttpServer server(
                [&](const HttpExchange&) {
                    // With chunks of 7000 bytes the body goes out as 7000, 7000 and 6000.
                    HttpReply r = testkit::framedReply(body, c.framing, c.framing == BodyFraming::chunked ? 7000 : 0);
                    r.withoutTlsClose = !c.tlsClose;
                    return r;
                },
                c.tls);
            Sink sink;
            HttpRequest request = get(server.url("/"));
            if (streamed) request.bodySink = &sink;
            const HttpResponse response = trusting()->send(request);
            const std::string label = std::string(c.name) + (streamed ? " (streamed)" : "");
            // An end that was not shown is no failure: ok stays true and the body is delivered. It
            // is for the caller to decide by bodyEndShown whether that is enough.
            EXPECT_TRUE(response.ok) << label << " " << response.error;
            EXPECT_EQ(streamed ? sink.data : response.body, body) << label;
            EXPECT_EQ(response.bodyEndShown, c.shown) << label;
        }
    }
}

// The headers that show a body's end do so however their names and codings are spelled, and a
// length of 0 shows the end of an empty body. Over plain HTTP, where the close shows nothing.
TEST_F(HttpClientTest, TheBodysEndIsShownByItsHeadersInAnySpelling) {
    using testkit::BodyFraming;
    const std::string body(3000, 'h');
    struct Case {
        const char* name;
        HttpReply reply;
    };
    // The header is written out by hand in each reply, because its spelling is what is being
    // tested.
    HttpReply lowerLength{200, {{"content-length", std::to_string(body.size())}}, body};
    HttpReply capitalChunked{200, {{"Transfer-Encoding", "Chunked"}}, body};
    // The header only announces chunks; the framing makes the server send them, and the two must
    // agree for the body to be readable.
    capitalChunked.framing = BodyFraming::chunked;
    capitalChunked.pieceBytes = 1000;
    HttpReply shoutedCoding{200, {{"TRANSFER-ENCODING", "CHUNKED"}}, body};
    shoutedCoding.framing = BodyFraming::chunked;
    // With no body byte to count, the header alone shows the end, so a length of 0 must not be
    // taken for a missing one.
    HttpReply zeroLength{200, {{"Content-Length", "0"}}, ""};
    const Case cases[] = {
        {"content-length in small letters", lowerLength},
        {"Transfer-Encoding: Chunked", capitalChunked},
        {"TRANSFER-ENCODING: CHUNKED", shoutedCoding},
        {"Content-Length: 0", zeroLength},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server([&](const HttpExchange&) { return c.reply; });
        const HttpResponse response = makeHttpClient()->send(get(server.url("/")));
        EXPECT_TRUE(response.ok) << c.name << " " << response.error;
        EXPECT_EQ(response.body, c.reply.body) << c.name;
        EXPECT_TRUE(response.bodyEndShown) << c.name;
    }
    // The same body ended by the close alone shows nothing.
    HttpReply byClose{200, {}, body};
    // The counterpart to the loop: a client that reported every end as shown would pass all the
    // cases above and fail here.
    byClose.framing = BodyFraming::byClose;
    LoopbackHttpServer server([&](const HttpExchange&) { return byClose; });
    const HttpResponse response = makeHttpClient()->send(get(server.url("/")));
    EXPECT_EQ(response.body, body);
    EXPECT_FALSE(response.bodyEndShown);
}

// The final answer's header lines reach the caller as sent, without those of a redirect before it.
TEST_F(HttpClientTest, GivesTheFinalAnswersHeaders) {
    // X-Before is sent only with the redirect, so finding it in the result would mean that headers
    // of both answers were mixed.
    LoopbackHttpServer server([](const HttpExchange& request) {
        if (request.target == "/old") return HttpReply{302, {{"Location", "/new"}, {"X-Before", "1"}}, ""};
        return HttpReply{200, {{"Refresh", "0; url=/login"}, {"x-empty", ""}, {"X-Spaced", "  a  b  "}}, "ok"};
    });
    const HttpResponse response = makeHttpClient()->send(get(server.url("/old")));
    ASSERT_TRUE(response.ok) << response.error;
    // Order, spelling and the empty value are kept. Of "  a  b  " only the outer blanks go and the
    // two inside stay. The last two entries are not in the reply above; the loopback server adds
    // them.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Refresh", "0; url=/login"}, {"x-empty", ""}, {"X-Spaced", "a  b"}, {"Content-Length", "2"},
        {"Connection", "close"}};
    EXPECT_EQ(response.headers, expected);
}

// A time-out within the body cuts it short as well.
TEST_F(HttpClientTest, TimeOutWithinTheBodyIsNoAnswer) {
    LoopbackHttpServer server([](const HttpExchange&) {
        HttpReply reply{200, {}, std::string(1000, 'b')};
        reply.stallAfterBytes = 200;  // headers and the start of the body, then silence
        return reply;
    });
    // The 300 ms limit runs out during the silence after 200 of the 1000 body bytes.
    const HttpResponse response = makeHttpClient()->send(get(server.url("/"), 300));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.status, 0);
    // The headers had already arrived, so the failure is named after reading the body, unlike the
    // /slow case, which has the same number but failed before an answer came.
    EXPECT_EQ(response.error, "InternetReadFile failed: 12002");
    EXPECT_TRUE(response.body.empty());
}

// A server that answers one connection with `length` body bytes (declared in Content-Length or ended by
// closing the connection), sent in pieces of `piece` bytes with `gap` between them.
class TricklingServer {
public:
    // The socket is bound and listening before the constructor returns, so url() is valid at once
    // and a client that connects early waits in the queue until accept4 takes it.
    TricklingServer(std::size_t length, std::chrono::milliseconds gap, bool declared = true, std::size_t piece = 1)
        : length_(length), gap_(gap), declared_(declared), piece_(piece) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listenFd_, 4);
        // No port was set before bind, so the system chose a free one, and getsockname is the way
        // to learn it.
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the socket and the other members from its first line.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. stop_ ends the sending loop, and shutdown wakes a thread still waiting in
    // accept4. The listening socket is closed only after the join, so its number cannot be reused
    // while the thread still holds it.
    ~TricklingServer() {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    // Runs on its own thread and serves a single connection, so each exchange needs its own
    // server.
    void serve() {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Also the way out when the destructor shuts the socket down before any client has come.
        if (fd < 0) return;
        char buffer[4096];
        (void)::recv(fd, buffer, sizeof buffer, 0);  // the request; its content does not matter
        // Without a length the header says Connection: close, and the close at the end of this
        // function is then the only end of the body.
        const std::string head = declared_ ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length_) + "\r\n\r\n"
                                           : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(piece_, 't');
        // stop_ is looked at between pieces, so the destructor does not have to wait for the whole
        // body, only for the current piece and its gap.
        for (std::size_t sent = 0; sent < length_ && !stop_; sent += piece_) {
            // The last piece may be shorter: 300000 bytes in pieces of 16384 make 18 full ones and
            // a rest of 5088.
            const std::size_t n = std::min(piece_, length_ - sent);
            // A client that gives up closes its side early. MSG_NOSIGNAL turns that into an error
            // return here; otherwise SIGPIPE would end the whole test program.
            if (::send(fd, piece.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
        }
        ::close(fd);
    }

    std::size_t length_;
    std::chrono::milliseconds gap_;
    bool declared_;
    std::size_t piece_;
    int listenFd_ = -1;
    int port_ = 0;
    // Written by the destroying thread while the serving thread reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The idle time-out alone never ends an exchange whose peer sends a byte now and then; the deadline
// does, and a body cut there is no answer.
TEST_F(HttpClientTest, TricklingAnswerEndsAtTheDeadline) {
    // One byte every 50 ms would take 5000 s for the whole body, and no gap comes near the idle
    // limit of 1000 ms, so only the deadline of 600 ms can end the exchange.
    TricklingServer server(100000, 50ms);
    HttpRequest request = get(server.url(), 1000);
    request.deadlineMs = 600;
    // Run on another thread so that the test can wait with a limit and say what went wrong if the
    // deadline is not kept.
    auto sent = std::async(std::launch::async, [&] { return makeHttpClient()->send(request); });
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready) << "the exchange outlived its deadline";
    const HttpResponse response = sent.get();
    EXPECT_FALSE(response.ok);
    // The deadline is reported under the name of the request even though the headers had arrived,
    // unlike an idle time-out within the body.
    EXPECT_EQ(response.error, "HttpSendRequest failed: 12002");
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, BodyOverItsCapFails) {
    constexpr std::size_t kBig = 300000;
    // With a declared length the cap is found before the body; without one, while reading it.
    for (const bool declared : {true, false}) {
        // One cap is below the body and one equals it, which fixes the limit as inclusive.
        for (const std::int64_t cap : {std::int64_t{100000}, std::int64_t{kBig}}) {
            // Large pieces without a gap: here the size is tested, not the time.
            TricklingServer server(kBig, 0ms, declared, 16384);
            HttpRequest request = get(server.url());
            request.maxBodyBytes = cap;
            const HttpResponse response = makeHttpClient()->send(request);
            if (cap < static_cast<std::int64_t>(kBig)) {
                EXPECT_FALSE(response.ok) << declared;
                // Both ways of finding the excess, by the declared length or while reading, must
                // give the same error and leave no partial body.
                EXPECT_EQ(response.error, "InternetReadFile failed: 8") << declared;
                EXPECT_TRUE(response.body.empty()) << declared;
            } else {
                // Exactly at the cap is fine.
                EXPECT_TRUE(response.ok) << declared << " " << response.error;
                EXPECT_EQ(response.body.size(), kBig) << declared;
            }
        }
    }
}

// A streamed body goes to its sink, never into the response, and the response says how it ended: a
// connection closed short of the declared length or before the last chunk is a body cut short, a
// time-out, the deadline or the cap is a read error.
TEST_F(HttpClientTest, StreamedBodyReportsHowItEnded) {
    struct Sink final : IHttpBodySink {
        // Starting values that no answer produces, so a begin that was never called is noticed.
        // The length starts at -2 because -1 already means that no length was declared.
        std::int32_t status = -1;
        std::int64_t length = -2;
        std::string data;
        bool begin(std::int32_t s, std::int64_t l) override {
            status = s;
            length = l;
            // Returning false refuses the body, so an error page never gets into the data.
            return s == 200;
        }
        bool write(const char* d, std::size_t n) override {
            data.append(d, n);
            return true;
        }
    };
    struct Case {
        const char* name;
        HttpReply reply;
        std::int32_t deadlineMs;
        std::int64_t cap;
        std::int32_t status;
        std::int64_t length;
        unsigned readError;
        bool incomplete;
        // Bounds and not one number, because how much arrives before a deadline or a cap depends
        // on timing.
        std::size_t minData, maxData;
    };
    HttpReply shortBody{200, {{"Content-Length", "1000"}}, std::string(999, 's')};
    HttpReply refused{404, {}, "not here"};
    HttpReply trickle{200, {{"Content-Length", "5000"}}, std::string(5000, 't')};
    // At one byte every 100 ms, only a handful of the 5000 bytes can arrive before the 600 ms
    // deadline of its case.
    trickle.pieceBytes = 1;
    trickle.pieceGap = 100ms;
    HttpReply endless{200, {}, std::string(16384, 'e')};
    // The body has no end of its own, so only the cap can stop this exchange.
    endless.endlessBody = true;
    HttpReply chunkedCut{200, {}, std::string(5000, 'k')};
    chunkedCut.framing = testkit::BodyFraming::chunkedCut;
    chunkedCut.pieceBytes = 2000;
    // Same body and pieces as the cut reply, so the last chunk is the only difference between the
    // two cases.
    HttpReply chunked = chunkedCut;
    chunked.framing = testkit::BodyFraming::chunked;
    HttpReply byClose{200, {}, std::string(5000, 'z')};
    byClose.framing = testkit::BodyFraming::byClose;
    // A refused body is neither an error nor incomplete; its length of 8 is that of "not here",
    // known from the header alone. Data that came before a cut stays in the sink, so the receiver
    // must check the response before using it.
    const Case cases[] = {
        {"short", shortBody, 0, 0, 200, 1000, 0, true, 999, 999},
        {"chunked without its last chunk", chunkedCut, 0, 0, 200, -1, 0, true, 5000, 5000},
        {"chunked", chunked, 0, 0, 200, -1, 0, false, 5000, 5000},
        {"ended by the close", byClose, 0, 0, 200, -1, 0, false, 5000, 5000},
        {"refused by the sink", refused, 0, 0, 404, 8, 0, false, 0, 0},
        {"deadline", trickle, 600, 0, 200, 5000, 12002, false, 1, 4999},
        {"cap", endless, 0, 100000, 200, -1, 8, false, 0, 100000},
    };
    for (const Case& c : cases) {
        LoopbackHttpServer server([&c](const HttpExchange&) { return c.reply; });
        Sink sink;
        HttpRequest request = get(server.url("/"));
        request.deadlineMs = c.deadlineMs;
        request.maxBodyBytes = c.cap;
        request.bodySink = &sink;
        const HttpResponse response = makeHttpClient()->send(request);
        // A streamed exchange stays ok once the headers are in, even when the body fails. Such
        // callers must look at readError and incomplete, where a buffered request would have had
        // ok false.
        EXPECT_TRUE(response.ok) << c.name << " " << response.error;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(sink.status, c.status) << c.name;
        EXPECT_EQ(response.contentLength, c.length) << c.name;
        EXPECT_EQ(sink.length, c.length) << c.name;
        EXPECT_EQ(response.readError, c.readError) << c.name;
        EXPECT_EQ(response.incomplete, c.incomplete) << c.name;
        EXPECT_TRUE(response.body.empty()) << c.name;
        EXPECT_GE(sink.data.size(), c.minData) << c.name;
        EXPECT_LE(sink.data.size(), c.maxData) << c.name;
    }
}

// A line break or zero byte in a value, or a name that is empty or holds a blank, colon or line
// break, would change the lines of the request. The client must refuse it whole and not send a
// repaired form.
TEST_F(HttpClientTest, HeadersThatCouldSplitTheRequestAreRefused) {
    LoopbackHttpServer server([](const HttpExchange&) { return HttpReply{}; });
    auto client = makeHttpClient();
    // The value with the zero byte needs its explicit length of 3, or it would shrink to a
    // harmless "v".
    const std::pair<std::string, std::string> bad[] = {
        {"X-A", "v\r\nInjected: 1"}, {"X-A", "v\nInjected: 1"}, {"X-A", std::string("v\0w", 3)},
        {"X-A\r\nInjected", "1"},    {"Bad Name", "1"},         {"", "1"},
        {"X-A:", "1"},
    };
    for (const auto& [name, value] : bad) {
        HttpRequest request = get(server.url("/"));
        request.headers[name] = value;
        const HttpResponse response = client->send(request);
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.error, "HttpSendRequest failed: 12153");
    }
    HttpRequest request = get(server.url("/"));
    // The method begins the request line, so it could carry extra lines just as a header could. It
    // fails at an earlier step, with its own error.
    request.method = "GET / HTTP/1.1\r\nX:";
    EXPECT_EQ(client->send(request).error, "HttpOpenRequest failed: 87");
    // The refusal comes before anything is sent: the server has recorded none of these requests.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RedirectsKeepSecurityAndCredentials) {
    LoopbackHttpServer target([](const HttpExchange&) { return HttpReply{200, {}, "moved here"}; });
    const std::string elsewhere = "http://localhost:" + std::to_string(target.port()) + "/landing";
    LoopbackHttpServer plainOrigin([&elsewhere](const HttpExchange&) {
        return HttpReply{302, {{"Location", elsewhere}}, ""};
    });
    LoopbackHttpServer tlsOrigin([&elsewhere](const HttpExchange&) {
        return HttpReply{302, {{"Location", elsewhere}}, ""};
    }, true);
    auto client = trusting();

    // Followed to another host, without the credentials meant for the first one.
    HttpRequest request = get(plainOrigin.url("/start"));
    request.headers["Authorization"] = "Bearer secret";
    HttpResponse response = client->send(request);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.body, "moved here");
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].target, "/landing");
    EXPECT_FALSE(target.requests()[0].hasHeader("Authorization"));
    // Shows that the header was sent to the first server, so its absence at the target is due to
    // the redirect.
    EXPECT_EQ(plainOrigin.requests()[0].header("Authorization"), "Bearer secret");

    // An https exchange never continues over plain http.
    response = client->send(get(tlsOrigin.url("/start")));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "HttpSendRequest failed: 12005");
    // Still only the landing from the first redirect: the client stopped before it sent anything
    // over plain http.
    EXPECT_EQ(target.requests().size(), 1u);
}

// Several curl codes share a number, such as an unreadable authority file and a failed
// verification, so the number cannot be turned back into the curl code.
TEST(HttpErrorNumber, OneTableForEveryCurlUser) {
    const std::pair<CURLcode, unsigned> cases[] = {
        {CURLE_COULDNT_CONNECT, 12029},      {CURLE_SSL_CONNECT_ERROR, 12157}, {CURLE_PEER_FAILED_VERIFICATION, 12045},
        {CURLE_SSL_CACERT_BADFILE, 12045},   {CURLE_COULDNT_RESOLVE_HOST, 12007}, {CURLE_OPERATION_TIMEDOUT, 12002},
        {CURLE_URL_MALFORMAT, 12005},        {CURLE_UNSUPPORTED_PROTOCOL, 12005}, {CURLE_GOT_NOTHING, 12030},
        {CURLE_RECV_ERROR, 12030},
    };
    for (const auto& [code, number] : cases) EXPECT_EQ(httpErrorNumber(code), number) << code;
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
    // Each answer repeats its own request path, so answers swapped between threads would show.
    LoopbackHttpServer server([](const HttpExchange& ex) { return HttpReply{200, {}, ex.target}; }, true);
    auto client = trusting();
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock.
    std::vector<HttpResponse> responses(8);
    for (std::size_t i = 0; i < responses.size(); ++i)
        threads.emplace_back([&, i] { responses[i] = client->send(get(server.url("/" + std::to_string(i)))); });
    // All threads must be joined before the results are read, and before the vector and the client
    // go away.
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < responses.size(); ++i) EXPECT_EQ(responses[i].body, "/" + std::to_string(i));
}

}  // namespace
}  // namespace tarvel::platform
