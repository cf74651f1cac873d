/*
 * Drives the ticket, file upload, completion and telemetry calls of the ingest client against a
 * fake HTTP client. A test scripts a reply, makes the call, then checks the parsed result and,
 * where it matters, the exact URL, headers and body that were recorded. Tests that read the log
 * keep their own shared pointer to the fake after handing it to the client. Refusals that must
 * happen locally are proved by a request count that did not grow.
 */
#include "upload/ingest_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/json_parse.h"
#include "kit/deep_json.h"
#include "upload/fake_http.h"

using tarvel::platform::HttpRequest;
using tarvel::testing::FakeHttpClient;
using namespace tarvel::upload;
using nlohmann::json;

namespace {

constexpr char kBase[] = "https://ingest.example.test";
constexpr char kToken[] = "tok-0123";

// The handler captures status and body by value because it runs long after this function has
// returned.
std::shared_ptr<FakeHttpClient> answering(int status, std::string body = "") {
    return std::make_shared<FakeHttpClient>(
        [status, body](const HttpRequest&) { return FakeHttpClient::answer(status, body); });
}

TicketRequest minimalTicket() {
    TicketRequest r;
    r.category = UploadCategory::scan;
    r.content_type = "image/jpeg";
    r.size_bytes = 42;
    // A negative duration means there is none and the field is left out of the request, while 0 is
    // a real value and is sent. The first test below compares both cases.
    r.duration_ms = -1;
    r.consent = true;
    r.capture_context = {{"source", "decoded_frame"}};
    return r;
}

std::string tempFile(const std::string& content) {
    std::string path = (std::filesystem::temp_directory_path() / "ingest_put_XXXXXX").string();
    // mkstemp replaces the X characters in place, which is why path has to be a writable string,
    // and it creates the file. The caller removes the file when done.
    const int fd = ::mkstemp(path.data());
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

}  // namespace

TEST(IngestClient, TicketRequestCarriesOnlyWhatIsSet) {
    auto http = answering(200, R"({"object_key":"k","upload_url":"https://s.example.test/p?sig=1"})");
    IngestClient client(kBase, kToken, http);
    EXPECT_TRUE(client.requestTicket(minimalTicket()).ok);

    TicketRequest full = minimalTicket();
    full.device_id = "dev";
    full.customer_ref = "cust";
    full.app_version = "1.3.4";
    full.engine_version = "e1";
    full.duration_ms = 0;
    full.category = UploadCategory::video;
    EXPECT_TRUE(client.requestTicket(full).ok);

    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "https://ingest.example.test/ingest/v1/upload-ticket");
    // Whole strings can be compared because nlohmann::json keeps object keys sorted by default. An
    // empty device_id is still sent, whereas the unset app_version, customer_ref and
    // engine_version are left out.
    EXPECT_EQ(requests[0].body,
              R"({"capture_context":{"source":"decoded_frame"},"category":"scan","consent":true,)"
              R"("content_type":"image/jpeg","device_id":"","size_bytes":42})");
    EXPECT_EQ(requests[1].body,
              R"({"app_version":"1.3.4","capture_context":{"source":"decoded_frame"},"category":"video",)"
              R"("consent":true,"content_type":"image/jpeg","customer_ref":"cust","device_id":"dev",)"
              R"("duration_ms":0,"engine_version":"e1","size_bytes":42})");
    const std::map<std::string, std::string> headers = {
        {"Accept", "application/json"},
        {"Authorization", "Bearer tok-0123"},
        {"Content-Type", "application/json; charset=utf-8"}};
    // Comparing the whole map also shows that no further header is added.
    EXPECT_EQ(requests[0].headers, headers);
}

TEST(IngestClient, TicketReplies) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string error;  // prefix
        // Rows that leave this out expect 600; it is compared only for tickets that succeed.
        std::int32_t expiresIn = 600;
    };
    // The closing brace is missing on purpose, so that a row can append further fields or just end
    // the object.
    const std::string ticket = R"({"object_key":"k","upload_url":"https://s/p","method":"POST")";
    const std::string outOfRange = "ticket JSON parse error: [json.exception.type_error.302] expires_in must be";
    // A missing expires_in gives 0, but null or a string is an error. 600.0 passes because it is a
    // whole number, while 600.5 does not. The limits are those of a signed 32-bit integer:
    // 2147483647 is accepted and 2147483648 refused. In the nesting rows the ticket object itself
    // takes one level, so kJsonMaxDepth - 1 arrays inside it just fit and kJsonMaxDepth arrays are
    // one level too deep.
    const Case cases[] = {
        {200, ticket + R"(,"expires_in":600})", true, ""},
        {200, ticket + R"(,"expires_in":600.0})", true, ""},
        {200, ticket + "}", true, "", 0},
        {200, ticket + R"(,"expires_in":2147483647})", true, "", 2147483647},
        {200, ticket + R"(,"expires_in":-2147483648})", true, "", -2147483648},
        // Numbers the 32-bit field cannot hold make the ticket malformed, never an undefined conversion
        // (the first two were found by the fuzzer).
        {200, ticket + R"(,"expires_in":19e9})", false, outOfRange},
        {200, ticket + R"(,"expires_in":6e+79})", false, outOfRange},
        {200, ticket + R"(,"expires_in":1e300})", false, outOfRange},
        {200, ticket + R"(,"expires_in":-1e300})", false, outOfRange},
        {200, ticket + R"(,"expires_in":-3e9})", false, outOfRange},
        {200, ticket + R"(,"expires_in":600.5})", false, outOfRange},
        {200, ticket + R"(,"expires_in":2147483648})", false, outOfRange},
        {200, ticket + R"(,"expires_in":-2147483649})", false, outOfRange},
        {200, ticket + R"(,"expires_in":18446744073709551615})", false, outOfRange},
        {200, ticket + R"(,"expires_in":null})", false, "ticket JSON parse error: [json.exception.type_error.302]"},
        {201, R"({"object_key":"k","upload_url":"https://s/p"})", false, "http 201"},
        {200, R"({"object_key":"k","upload_url":"https://s/p","expires_in":"600"})", false,
         "ticket JSON parse error: [json.exception.type_error.302]"},
        {200, "[1]", false, "ticket JSON parse error: "},
        {200, "nope", false, "ticket JSON parse error: [json.exception.parse_error"},
        {200, R"({"upload_url":"https://s/p"})", false, "ticket response missing upload_url/object_key"},
        {401, R"({"code":"auth","message":"bad token"})", false, "http 401 (auth: bad token)"},
        {400, R"({"message":"too big"})", false, "http 400 (: too big)"},
        {500, R"({"code":5})", false, "http 500"},
        {502, "<html>", false, "http 502"},
        // Nested past the parser's bound: a malformed ticket, an error reply without its suffix.
        {200, ticket + R"(,"expires_in":600,"x":)" + tarvel::testkit::nestedArrays(100000) + "}", false,
         "ticket JSON parse error: [json.exception.parse_error"},
        {200, ticket + R"(,"expires_in":600,"x":)" + tarvel::testkit::nestedObjects(60000) + "}", false,
         "ticket JSON parse error: [json.exception.parse_error"},
        {200, ticket + R"(,"expires_in":600,"x":)" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth) + "}", false,
         "ticket JSON parse error: [json.exception.parse_error"},
        {200, ticket + R"(,"expires_in":600,"x":)" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth - 1) + "}", true,
         ""},
        {500, R"({"code":"c","message":"m","x":)" + tarvel::testkit::nestedArrays(tarvel::kJsonMaxDepth) + "}", false,
         "http 500"},
    };
    for (const auto& c : cases) {
        IngestClient client(kBase, kToken, answering(c.status, c.body));
        const UploadTicket t = client.requestTicket(minimalTicket());
        // Shortened for the failure messages, since some bodies nest tens of thousands of levels.
        const std::string body = c.body.substr(0, 160);
        EXPECT_EQ(t.ok, c.ok) << body;
        EXPECT_EQ(t.http_status, c.status) << body;
        // Only the beginning is compared, because the rest of a parse error is the JSON library's
        // own wording.
        EXPECT_EQ(t.error.substr(0, c.error.size()), c.error) << body;
        // The prefix check would also pass if something followed it. These replies have a code
        // that is not a string, no JSON at all or too much nesting, so their error must be the
        // bare status with no suffix.
        if (c.status == 500 || c.status == 502) {
            EXPECT_EQ(t.error, c.error);
        }
        if (c.ok) {
            EXPECT_EQ(t.method, "POST");
            EXPECT_EQ(t.expires_in, c.expiresIn) << body;
            EXPECT_TRUE(t.error.empty());
        } else if (c.error.rfind("ticket JSON parse error: ", 0) == 0) {
            // In many of these rows the URL and key are valid and only expires_in is wrong. A
            // ticket that fails to parse must not hand out those fields half filled.
            EXPECT_TRUE(t.upload_url.empty() && t.object_key.empty()) << body;
        }
    }
}

// Header values come from the server and end up in a later request, so a bad entry is dropped
// while the ticket itself stays usable. The number, the value with a line break, the name with a
// space and the value with a NUL all go, leaving one of five.
TEST(IngestClient, RequiredHeadersKeepOnlyWellFormedStrings) {
    // In a raw string the escapes reach the JSON parser untouched, and it turns them into a real
    // line break and a real NUL.
    const std::string body = R"({"object_key":"k","upload_url":"https://s/p","required_headers":{
        "x-amz-acl":"private","x-num":5,"X-Split":"a\r\nInjected: 1","Bad Name":"v","x-nul":"a\u0000b"}})";
    IngestClient client(kBase, kToken, answering(200, body));
    const UploadTicket t = client.requestTicket(minimalTicket());
    ASSERT_TRUE(t.ok);
    const std::map<std::string, std::string> expected = {{"x-amz-acl", "private"}};
    EXPECT_EQ(t.required_headers, expected);
    // The reply names no method, so the default applies.
    EXPECT_EQ(t.method, "PUT");
}

TEST(IngestClient, NoResponseAndBadBaseUrl) {
    auto http = std::make_shared<FakeHttpClient>([](const HttpRequest&) { return FakeHttpClient::noAnswer(); });
    IngestClient client(kBase, kToken, http);
    const UploadTicket t = client.requestTicket(minimalTicket());
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.http_status, 0);
    // The transport's error text is passed on unchanged, and status 0 shows that no server
    // answered.
    EXPECT_EQ(t.error, "HttpSendRequest failed: 12029");

    IngestClient broken("not a url", kToken, http);
    EXPECT_EQ(broken.requestTicket(minimalTicket()).error, "invalid base_url: not a url");
    EXPECT_EQ(broken.complete("k", "").error, "invalid base_url: not a url");
    std::string error;
    EXPECT_FALSE(broken.sendTelemetry("d", "", "", json::object(), &error));
    EXPECT_EQ(error, "invalid base_url: not a url");
    // The one request belongs to the first client; the three calls with the broken base URL failed
    // before sending.
    EXPECT_EQ(http->requests().size(), 1u);
}

// Both clients share one fake, so the local request being first in the log confirms again that the
// remote one left no trace.
TEST(IngestClient, PlainHttpOnlyToThisMachine) {
    auto http = answering(200, R"({"object_key":"k","upload_url":"https://s/p"})");
    IngestClient remote("http://ingest.example.test", kToken, http);
    const UploadTicket refused = remote.requestTicket(minimalTicket());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.http_status, 0);
    EXPECT_TRUE(http->requests().empty());

    IngestClient local("http://127.0.0.1:8080", kToken, http);
    EXPECT_TRUE(local.requestTicket(minimalTicket()).ok);
    EXPECT_EQ(http->requests().at(0).url, "http://127.0.0.1:8080/ingest/v1/upload-ticket");
}

// The token becomes part of the Authorization header, where its line break would begin a second
// header. The call has to fail before anything is sent.
TEST(IngestClient, TokenThatCouldSplitHeadersIsNotSent) {
    auto http = answering(200, "{}");
    IngestClient client(kBase, "abc\r\nX-Evil: 1", http);
    EXPECT_FALSE(client.requestTicket(minimalTicket()).ok);
    EXPECT_TRUE(http->requests().empty());
}

TEST(IngestClient, PutSendsTheFileWithRequiredHeadersAndNoToken) {
    auto http = answering(204);
    IngestClient client(kBase, kToken, http);
    // Ten bytes: two control bytes and the eight letters of "jpegdata". The explicit length is
    // needed because the first byte is a NUL, which would otherwise end the string at once.
    const std::string path = tempFile(std::string("\x00\x01jpegdata", 10));
    std::string error;
    EXPECT_TRUE(client.putFile("https://store.example.test/b/o?X-Sig=secret", "image/jpeg",
                               {{"x-b", "2"}, {"X-A", "1"}}, path, &error));
    // A Content-Type among the required headers replaces the argument whatever its letter case.
    // The header map is case-sensitive, so a plain insert would leave two entries and send the
    // header twice.
    EXPECT_TRUE(client.putFile("https://store.example.test/b/o", "image/jpeg",
                               {{"CONTENT-TYPE", "application/octet-stream"}}, path, &error));
    const auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].url, "https://store.example.test/b/o?X-Sig=secret");
    EXPECT_EQ(requests[0].body, std::string("\x00\x01jpegdata", 10));
    const std::map<std::string, std::string> first = {{"Content-Type", "image/jpeg"}, {"X-A", "1"}, {"x-b", "2"}};
    // The exact match also proves that there is no Authorization header: the bearer token is for
    // the ingest service and must not reach the storage host.
    EXPECT_EQ(requests[0].headers, first);
    const std::map<std::string, std::string> second = {{"CONTENT-TYPE", "application/octet-stream"}};
    EXPECT_EQ(requests[1].headers, second);
    std::remove(path.c_str());
}

TEST(IngestClient, PutFailures) {
    const std::string empty = tempFile("");
    {
        auto http = answering(200);
        IngestClient client(kBase, kToken, http);
        std::string error;
        // An empty file is a valid upload with an empty body, not a read error.
        EXPECT_TRUE(client.putFile("https://s/p", "image/jpeg", {}, empty, &error));
        EXPECT_TRUE(http->requests().at(0).body.empty());
    }
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The reply body follows the status after a colon, and the colon is left out when the body is
    // empty.
    for (const Case& c : {Case{403, "denied", "PUT http 403: denied"}, Case{500, "", "PUT http 500"}}) {
        IngestClient client(kBase, kToken, answering(c.status, c.body));
        std::string error;
        EXPECT_FALSE(client.putFile("https://s/p", "image/jpeg", {}, empty, &error));
        EXPECT_EQ(error, c.error);
    }
    IngestClient client(kBase, kToken, answering(200));
    std::string error;
    EXPECT_FALSE(client.putFile("https://s/p", "t", {}, "/no/such/file", &error));
    EXPECT_EQ(error, "cannot open file: /no/such/file");
    EXPECT_FALSE(client.putFile("nowhere?X-Sig=secret", "t", {}, empty, &error));
    EXPECT_EQ(error, "invalid upload_url: nowhere") << "the presigned part stays out of error texts";
    // A line feed in a header value makes the call fail here, whereas requestTicket drops such
    // entries. This covers callers that pass headers from elsewhere.
    EXPECT_FALSE(client.putFile("https://s/p", "t", {{"x", "a\nb"}}, empty, &error));
    EXPECT_EQ(error, "invalid required header");
    // The error pointer is optional.
    EXPECT_TRUE(client.putFile("https://s/p", "t", {}, empty, nullptr));
    std::remove(empty.c_str());
}

TEST(IngestClient, CompletionAndItsPermanentRefusals) {
    {
        auto http = answering(200);
        IngestClient client(kBase, kToken, http);
        EXPECT_TRUE(client.complete("obj/1", "").ok);
        // The hash is sent only when it is not empty, as the two recorded bodies show.
        EXPECT_TRUE(client.complete("obj/1", "abc").ok);
        EXPECT_EQ(http->requests().at(0).url, "https://ingest.example.test/ingest/v1/complete");
        EXPECT_EQ(http->requests().at(0).body, R"({"object_key":"obj/1"})");
        EXPECT_EQ(http->requests().at(1).body, R"({"client_sha256":"abc","object_key":"obj/1"})");
    }
    struct Case {
        int status;
        std::string body;
        bool permanent;
        std::string error;
    };
    // 409 and 422 are permanent, so trying again is pointless; 500 is not. 204 is a failure too,
    // although it is a 2xx status. With a code but no message the suffix keeps its separator,
    // giving "(dup: )".
    for (const Case& c : {Case{409, R"({"code":"dup"})", true, "complete http 409 (dup: )"},
                          Case{422, "", true, "complete http 422"}, Case{500, "x", false, "complete http 500"},
                          Case{204, "", false, "complete http 204"}}) {
        IngestClient client(kBase, kToken, answering(c.status, c.body));
        const CompleteResult r = client.complete("k", "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.http_status, c.status);
        EXPECT_EQ(r.permanent, c.permanent) << c.status;
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(IngestClient, Telemetry) {
    auto http = answering(202);
    IngestClient client(kBase, kToken, http);
    std::string error;
    // 202 counts as success here, unlike in the ticket and completion calls. The empty second
    // argument leaves no field in the body.
    EXPECT_TRUE(client.sendTelemetry("dev", "", "1.3.4", {{"kind", "scan_counters"}}, &error));
    EXPECT_EQ(http->requests().at(0).url, "https://ingest.example.test/ingest/v1/telemetry");
    EXPECT_EQ(http->requests().at(0).body, R"({"app_version":"1.3.4","device_id":"dev","event":{"kind":"scan_counters"}})");

    IngestClient refusing(kBase, kToken, answering(500, R"({"code":"x","message":"y"})"));
    EXPECT_FALSE(refusing.sendTelemetry("dev", "c", "", json::object(), &error));
    // The code and message of the reply are not added, unlike in ticket and completion errors.
    EXPECT_EQ(error, "telemetry http 500");
}
