// Every kind of request the ingest client sends is bounded on the wire: a server that trickles its
// answer a byte at a time, or never ends it, neither holds the request beyond its deadline nor fills
// the memory beyond its cap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "kit/http_server.h"
#include "platform/http.h"
#include "upload/fake_http.h"
#include "upload/http_request.h"
#include "upload/http_request_testing.h"
#include "upload/ingest_client.h"

using namespace tarvel::upload;
using namespace std::chrono_literals;
using tarvel::testing::FakeHttpClient;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;

namespace {

constexpr std::int32_t kShortDeadlineMs = 800;
// Far above the short deadline and any scheduling delay, far below the built-in deadlines.
constexpr auto kReturnBound = 30s;
// Whatever the socket buffers hold when the client hangs up stays far below this.
constexpr std::uint64_t kSentBound = 64ull << 20;

class RequestLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
            ::unsetenv(name);
    }
    void TearDown() override { resetRequestLimitsForTesting(); }
};

// One request of the ingest client, against the server at baseUrl; returns its error text.
struct Call {
    const char* name;
    RequestKind kind;
    // The most of its answer's body the request reads; one byte more and the answer is refused.
    std::int64_t answerCap;
    std::function<std::string(IngestClient&, const std::string& baseUrl)> run;
};

std::string capturePath() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() /
                               ("request_limits_capture_" + std::to_string(::getpid()) + ".jpg"))
                                  .string();
        std::ofstream(p, std::ios::binary) << std::string(1000, 'j');
        return p;
    }();
    return path;
}

const Call kCalls[] = {
    {"ticket", RequestKind::ingest, 256 * 1024,
     [](IngestClient& c, const std::string&) {
         TicketRequest t;
         t.device_id = "dev";
         t.content_type = "image/jpeg";
         return c.requestTicket(t).error;
     }},
    {"complete", RequestKind::ingest, 256 * 1024,
     [](IngestClient& c, const std::string&) { return c.complete("obj/1", "").error; }},
    {"put", RequestKind::upload, 64 * 1024,
     [](IngestClient& c, const std::string& baseUrl) {
         std::string error;
         c.putFile(baseUrl + "/store/obj1", "image/jpeg", {}, capturePath(), &error);
         return error;
     }},
    {"telemetry", RequestKind::telemetry, 64 * 1024,
     [](IngestClient& c, const std::string&) {
         std::string error;
         c.sendTelemetry("dev", "", "1.0", {{"kind", "scan_counters"}}, &error);
         return error;
     }},
};

// A ticket the client takes, padded with blanks after the document to exactly `bytes`.
std::string ticketAnswerOf(std::int64_t bytes) {
    std::string body = R"({"object_key":"obj/1","upload_url":"https://store.example/obj1"})";
    body.resize(static_cast<std::size_t>(bytes), ' ');
    return body;
}

}  // namespace

TEST(RequestLimits, EveryKindIsBoundedFarBelowTheClientDefaults) {
    FakeHttpClient http([](const tarvel::platform::HttpRequest&) { return FakeHttpClient::answer(200); });
    const UrlParts url = splitUrl("https://h.example/x");
    const RequestKind kinds[] = {RequestKind::ingest,    RequestKind::upload,    RequestKind::telemetry,
                                 RequestKind::manifest,  RequestKind::installer, RequestKind::signature};
    for (const RequestKind kind : kinds) {
        ASSERT_TRUE(sendRequest(http, url, "GET", "", nullptr, 0, kind).ok);
        const tarvel::platform::HttpRequest sent = http.requests().back();  // requests() is a copy
        EXPECT_GT(sent.deadlineMs, 0) << int(kind);
        EXPECT_LT(sent.deadlineMs, tarvel::platform::kHttpDefaultDeadlineMs) << int(kind);
        EXPECT_GT(sent.maxBodyBytes, 0) << int(kind);
        EXPECT_LT(sent.maxBodyBytes, tarvel::platform::kHttpDefaultMaxBodyBytes) << int(kind);
        EXPECT_EQ(sent.timeoutMs, 10000) << int(kind);
    }
    // Small JSON answers get small caps; an upload gets time to send its capture.
    EXPECT_EQ(requestLimits(RequestKind::ingest).maxBodyBytes, 256 * 1024);
    EXPECT_EQ(requestLimits(RequestKind::telemetry).maxBodyBytes, 64 * 1024);
    EXPECT_EQ(requestLimits(RequestKind::upload).maxBodyBytes, 64 * 1024);
    // The manifest reader stops a little past 1 MiB by itself; the transport only guards it.
    EXPECT_EQ(requestLimits(RequestKind::manifest).maxBodyBytes, 2 * 1024 * 1024);
    EXPECT_GT(requestLimits(RequestKind::upload, 100u << 20).deadlineMs,
              requestLimits(RequestKind::upload, 1000).deadlineMs + 10 * 60 * 1000);
    const std::string capture(5 << 20, 'c');
    ASSERT_TRUE(sendRequest(http, url, "PUT", "", capture.data(), capture.size(), RequestKind::upload).ok);
    EXPECT_EQ(http.requests().back().deadlineMs, requestLimits(RequestKind::upload, capture.size()).deadlineMs);
}

// A byte every 150 ms never lets the idle time-out fire; the deadline ends the request.
TEST_F(RequestLimitsTest, TricklingAnswerEndsAtTheDeadline) {
    for (const Call& call : kCalls) {
        setRequestLimitsForTesting(call.kind, {kShortDeadlineMs, 0});
        std::future<std::string> result;  // destroyed after the server, whose stop ends a stuck request
        LoopbackHttpServer server([](const HttpExchange&) {
            HttpReply r;
            r.body = std::string(4096, ' ');
            r.headers = {{"Content-Length", "4096"}};
            r.pieceBytes = 1;
            r.pieceGap = 150ms;
            return r;
        });
        IngestClient client(server.baseUrl(), "token", tarvel::platform::makeHttpClient());
        const auto start = std::chrono::steady_clock::now();
        result = std::async(std::launch::async, [&] { return call.run(client, server.baseUrl()); });
        ASSERT_EQ(result.wait_for(kReturnBound), std::future_status::ready) << call.name;
        EXPECT_EQ(result.get(), "HttpSendRequest failed: 12002") << call.name;
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kShortDeadlineMs)) << call.name;
        resetRequestLimitsForTesting();
    }
}

// An answer that never ends is refused at the kind's own cap, long before the client's default one.
TEST_F(RequestLimitsTest, EndlessAnswerIsRefusedAtItsCap) {
    for (const Call& call : kCalls) {
        std::future<std::string> result;
        LoopbackHttpServer server([](const HttpExchange&) {
            HttpReply r;
            r.body = std::string(16384, '{');
            r.endlessBody = true;
            return r;
        });
        IngestClient client(server.baseUrl(), "token", tarvel::platform::makeHttpClient());
        result = std::async(std::launch::async, [&] { return call.run(client, server.baseUrl()); });
        ASSERT_EQ(result.wait_for(kReturnBound), std::future_status::ready) << call.name;
        EXPECT_EQ(result.get(), "InternetReadFile failed: 8") << call.name;
        server.stop();  // the server's count of what it sent is complete only once its threads are done
        EXPECT_LT(server.bodyBytesSent(), kSentBound) << call.name;
        EXPECT_GT(server.bodyBytesSent(), static_cast<std::uint64_t>(requestLimits(call.kind).maxBodyBytes))
            << call.name;
    }
}

// Each request of the ingest client asks its transport for its own cap on the answer.
TEST(RequestLimits, EachRequestAsksForItsAnswerCap) {
    auto http = std::make_shared<FakeHttpClient>(
        [](const tarvel::platform::HttpRequest&) { return FakeHttpClient::answer(200, ticketAnswerOf(100)); });
    IngestClient client("https://ingest.example", "token", http);
    for (const Call& call : kCalls) {
        EXPECT_EQ(call.run(client, "https://store.example"), "") << call.name;
        ASSERT_FALSE(http->requests().empty()) << call.name;
        EXPECT_EQ(http->requests().back().maxBodyBytes, call.answerCap) << call.name;
    }
}

// On the wire an answer of exactly its cap is read whole, and one byte more is refused, whether the
// answer declares its length up front or only ends it with its last chunk.
TEST_F(RequestLimitsTest, AnswerOfExactlyItsCapIsReadAndOneByteMoreIsRefused) {
    using tarvel::testkit::BodyFraming;
    struct Size {
        std::int64_t overCap;
        const char* error;  // empty: the answer was read and taken
    };
    const Size sizes[] = {{0, ""}, {1, "InternetReadFile failed: 8"}};
    for (const Call& call : kCalls) {
        for (const BodyFraming framing : {BodyFraming::contentLength, BodyFraming::chunked}) {
            for (const Size& size : sizes) {
                const std::string body = ticketAnswerOf(call.answerCap + size.overCap);
                LoopbackHttpServer server(
                    [&](const HttpExchange&) { return tarvel::testkit::framedReply(body, framing, 16384); });
                IngestClient client(server.baseUrl(), "token", tarvel::platform::makeHttpClient());
                EXPECT_EQ(call.run(client, server.baseUrl()), size.error)
                    << call.name << " framing " << int(framing) << " answer " << body.size();
                EXPECT_EQ(server.requests().size(), 1u) << call.name;
            }
        }
    }
}
