// The ingest protocol on the wire: a real client against HTTP(S) servers on 127.0.0.1, with every
// request checked on the server side.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kit/http_server.h"
#include "platform/http.h"
#include "upload/ingest_client.h"
#include "upload/upload_worker.h"

using namespace tarvel::upload;
using tarvel::testkit::HttpExchange;
using tarvel::testkit::HttpReply;
using tarvel::testkit::LoopbackHttpServer;
using nlohmann::json;

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Trusts the authority that signed the loopback server's certificate. A client with default
// options refuses that certificate, as the TLS test further down shows.
std::shared_ptr<tarvel::platform::IHttpClient> trustingClient() {
    tarvel::platform::HttpClientOptions options;
    options.caFile = LoopbackHttpServer::certificateAuthorityFile();
    return tarvel::platform::makeHttpClient(options);
}

// Owns a fresh directory and deletes it with all its content. Tests declare it before the queue
// and worker, so it is destroyed after them and their files do not vanish while they are still
// alive.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ingest_wire_XXXXXX").string();
        // mkdtemp fills in the X characters in place and returns a pointer into tmpl, so the name
        // is copied into path_ before tmpl goes out of scope.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A minimal ingest service: tickets point back at its own storage path.
struct IngestService {
    // These settings are read anew for each request, so a test can change them after construction
    // but should do so before traffic starts.
    int ticketStatus = 200;
    int putStatus = 200;
    int completeStatus = 200;
    int telemetryStatus = 204;
    bool cutTicket = false;  // the ticket's answer stops before its last chunk
    // Declared last and therefore destroyed first, before the settings its handler reads.
    std::unique_ptr<LoopbackHttpServer> server;

    explicit IngestService(bool tls = true) {
        // The handler keeps this pointer, so the service must stay at the address where it was
        // built and must not be moved.
        server = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& ex) { return handle(ex); }, tls);
    }

    HttpReply handle(const HttpExchange& ex) {
        HttpReply r;
        if (ex.target == "/ingest/v1/upload-ticket") {
            r.status = ticketStatus;
            // The upload URL leads back to this same server, so one request log covers the whole
            // exchange in order.
            r.body = json{{"object_key", "obj/1"},
                          {"upload_url", server->url("/store/obj1?X-Sig=presigned-secret")},
                          {"required_headers", {{"x-amz-meta-device", "dev-1"}}},
                          {"expires_in", 900}}
                         .dump();
            if (ticketStatus != 200) r.body = R"({"code":"denied","message":"no"})";
            if (cutTicket) r.framing = tarvel::testkit::BodyFraming::chunkedCut;
        } else if (ex.target.rfind("/store/", 0) == 0) {
            r.status = putStatus;
        } else if (ex.target == "/ingest/v1/complete") {
            r.status = completeStatus;
        } else if (ex.target == "/ingest/v1/telemetry") {
            r.status = telemetryStatus;
        } else {
            r.status = 404;
        }
        return r;
    }
};

}  // namespace

TEST(IngestWire, WorkerUploadsACaptureAndSendsTelemetry) {
    IngestService service;
    TempDir dir;
    const std::string capture = dir.path() + "/frame.jpg";
    // The literal is split because a hex escape takes in every hex digit that follows, and the d
    // and a of "data" are such digits. The length of 11 keeps the NUL in the content.
    const std::string bytes("\xff\xd8jpeg\x00" "data", 11);
    std::ofstream(capture, std::ios::binary) << bytes;

    UploadQueue queue(dir.path() + "/upload_queue");
    UploadItem item;
    item.id = "cap-1";
    item.file_path = capture;
    item.category = UploadCategory::scan;
    item.content_type = "image/jpeg";
    item.size_bytes = static_cast<std::int64_t>(bytes.size());
    item.capture_context = {{"source", "decoded_frame"}, {"uin", "1234567890123456"}};
    queue.enqueue(item);

    IngestConfig config{service.server->baseUrl(), kToken, "dev-1", "1.3.4", "", ""};
    UploadWorker worker(&queue, config, [] { return true; },
                        std::make_unique<IngestClient>(config.base_url, config.token, trustingClient()));
    worker.enqueueTelemetry({{"kind", "scan_counters"}, {"scans", {{"decoded", 1}}}}, true);
    // One cycle does everything: it sends the waiting telemetry first, then takes the capture
    // through ticket, PUT and completion, which makes the four requests checked below in that
    // order.
    const auto cycle = worker.runCycle();
    EXPECT_FALSE(cycle.backoff);
    EXPECT_TRUE(cycle.progress);
    EXPECT_EQ(queue.snapshot().at(0).status, "uploaded");
    EXPECT_EQ(queue.snapshot().at(0).object_key, "obj/1");

    const auto requests = service.server->requests();
    ASSERT_EQ(requests.size(), 4u);
    const HttpExchange& telemetry = requests[0];
    EXPECT_EQ(telemetry.method, "POST");
    EXPECT_EQ(telemetry.target, "/ingest/v1/telemetry");
    EXPECT_EQ(telemetry.body,
              R"({"app_version":"1.3.4","device_id":"dev-1","event":{"kind":"scan_counters","scans":{"decoded":1}}})");

    const HttpExchange& ticket = requests[1];
    EXPECT_EQ(ticket.method, "POST");
    EXPECT_EQ(ticket.target, "/ingest/v1/upload-ticket");
    EXPECT_EQ(ticket.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(ticket.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(ticket.header("Accept"), "application/json");
    EXPECT_EQ(ticket.header("User-Agent"), "TARVELScanner/1.0");
    EXPECT_EQ(ticket.body,
              R"({"app_version":"1.3.4","capture_context":{"source":"decoded_frame","uin":"1234567890123456"},)"
              R"("category":"scan","consent":true,"content_type":"image/jpeg","device_id":"dev-1","size_bytes":11})");

    const HttpExchange& put = requests[2];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/store/obj1?X-Sig=presigned-secret");
    // Storage is authorised by the presigned query alone, so the token must not be sent there.
    EXPECT_FALSE(put.hasHeader("Authorization"));
    EXPECT_EQ(put.header("x-amz-meta-device"), "dev-1");
    EXPECT_EQ(put.header("Content-Type"), "image/jpeg");
    // Equality over all 11 bytes shows that neither the NUL nor the bytes above 0x7f were altered
    // on the way.
    EXPECT_EQ(put.body, bytes);

    const HttpExchange& complete = requests[3];
    EXPECT_EQ(complete.target, "/ingest/v1/complete");
    EXPECT_EQ(complete.header("Authorization"), std::string("Bearer ") + kToken);
    // The key comes from the ticket's reply, and no client_sha256 is sent.
    EXPECT_EQ(complete.body, R"({"object_key":"obj/1"})");
}

TEST(IngestWire, RefusalsOnTheWire) {
    struct Case {
        const char* name;
        int ticket, put, complete;
        std::string status;
        int attempts;
        int requests;
        bool cutTicket = false;
    };
    // The three numbers are the ticket, storage and completion statuses, and the last number is
    // how many requests arrive before the failure stops the upload. A refused token leaves the
    // item pending without counting an attempt. 413 on the ticket and 409 or 422 on completion
    // fail the item for good, also with no attempt counted. The remaining rows keep it pending and
    // count one attempt.
    const Case cases[] = {
        {"token refused", 401, 200, 200, "pending", 0, 1},
        {"ticket too large", 413, 200, 200, "failed", 0, 1},
        {"ticket server error", 500, 200, 200, "pending", 1, 1},
        {"storage refuses", 200, 403, 200, "pending", 1, 2},
        {"completion conflict", 200, 200, 409, "failed", 0, 3},
        {"completion unprocessable", 200, 200, 422, "failed", 0, 3},
        {"completion server error", 200, 200, 503, "pending", 1, 3},
        // Every byte of the ticket came, but not the end of its answer: no ticket, tried again later.
        {"ticket cut short", 200, 200, 200, "pending", 1, 1, true},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that the request counts start at zero.
        IngestService service(false);  // plain http is allowed to this machine
        service.ticketStatus = c.ticket;
        service.putStatus = c.put;
        service.completeStatus = c.complete;
        service.cutTicket = c.cutTicket;
        TempDir dir;
        const std::string capture = dir.path() + "/clip.avi";
        std::ofstream(capture, std::ios::binary) << "avi";
        UploadQueue queue(dir.path());
        UploadItem item;
        item.id = "x";
        item.file_path = capture;
        item.size_bytes = 3;
        item.duration_ms = 1500;
        item.capture_context = {{"source", "recording"}};
        queue.enqueue(item);
        IngestConfig config{service.server->baseUrl(), kToken, "d", "", "", ""};
        // No client is passed, so the worker uses its own. That works because plain http needs no
        // trust in the test authority.
        UploadWorker worker(&queue, config, [] { return true; });
        worker.runCycle();
        const UploadItem after = queue.snapshot().at(0);
        EXPECT_EQ(after.status, c.status) << c.name;
        EXPECT_EQ(after.attempts, c.attempts) << c.name;
        const auto requests = service.server->requests();
        EXPECT_EQ(static_cast<int>(requests.size()), c.requests) << c.name;
        // No telemetry was queued, so the first request is the ticket in every row, and it is sent
        // even where the upload later fails.
        EXPECT_NE(requests.at(0).body.find(R"("duration_ms":1500)"), std::string::npos);
    }
}

TEST(IngestWire, ConsentOffSendsNothingAndKeepsTheQueue) {
    IngestService service;
    TempDir dir;
    UploadQueue queue(dir.path());
    UploadItem item;
    item.id = "x";
    item.file_path = dir.path() + "/f";
    item.capture_context = {{"source", "screenshot"}};
    queue.enqueue(item);
    bool consent = false;
    IngestConfig config{service.server->baseUrl(), kToken, "d", "", "", ""};
    // The worker asks for consent through this callback, which reads the local variable by
    // reference.
    UploadWorker worker(&queue, config, [&] { return consent; },
                        std::make_unique<IngestClient>(config.base_url, config.token, trustingClient()));
    worker.enqueueTelemetry({{"kind", "startup_profile"}}, false);
    worker.runCycle();
    // The second cycle shows that the first one did not leave a state in which sending starts
    // after all.
    worker.runCycle();
    EXPECT_TRUE(service.server->requests().empty());
    EXPECT_EQ(queue.snapshot().at(0).status, "pending");
    // Waiting for consent must not use up attempts. The item's file was never created, and that
    // too goes without consequence while consent is off.
    EXPECT_EQ(queue.snapshot().at(0).attempts, 0);
}

TEST(IngestWire, TlsIsVerifiedAndNeverDowngraded) {
    // Without trusting the test authority the service's certificate is refused.
    IngestService service;
    // Made with default options, so the test authority is unknown to this client.
    IngestClient untrusting(service.server->baseUrl(), kToken,
                            std::shared_ptr<tarvel::platform::IHttpClient>(tarvel::platform::makeHttpClient()));
    TicketRequest request;
    request.capture_context = {{"source", "screenshot"}};
    const UploadTicket refused = untrusting.requestTicket(request);
    EXPECT_FALSE(refused.ok);
    // The TLS handshake fails before any HTTP is exchanged, so there is no status and the server
    // records no request.
    EXPECT_EQ(refused.http_status, 0);
    EXPECT_TRUE(service.server->requests().empty());

    // A redirect from https to plain http is not followed, so the token never travels in clear.
    LoopbackHttpServer plain([](const HttpExchange&) { return HttpReply{200, {}, "{}"}; });
    // The handler uses plain by reference, so plain is declared first and outlives this server.
    LoopbackHttpServer redirecting(
        [&](const HttpExchange&) {
            HttpReply r;
            // 307 asks for the same method and body to be repeated at the new place, so a client
            // that followed it would send the whole ticket request again.
            r.status = 307;
            r.headers = {{"Location", plain.url("/ingest/v1/upload-ticket")}};
            return r;
        },
        true);
    IngestClient client(redirecting.baseUrl(), kToken, trustingClient());
    const UploadTicket t = client.requestTicket(request);
    EXPECT_FALSE(t.ok);
    // This is the check that decides. Even a followed redirect would end in a failed ticket,
    // because the "{}" from the plain server has neither upload_url nor object_key.
    EXPECT_TRUE(plain.requests().empty());
}
