/*
 * Obtains an upload ticket, sends the file to the address in it and reports completion, with
 * telemetry events as a separate, independent call. The three JSON calls go through postJson,
 * which checks the address and token before sending; putFile builds its own request because it
 * targets the ticket's address instead of the base URL. The client keeps nothing between calls, so
 * the caller carries upload_url and required_headers from requestTicket to putFile, and object_key
 * on to complete. Network and HTTP failures come back as error texts, while request text that is
 * not UTF-8 throws out of the JSON calls.
 */
#include "upload/ingest_client.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "core/json_parse.h"
#include "core/json_read.h"
#include "platform/http.h"
#include "upload/http_request.h"

namespace tarvel::upload {
namespace {

using json = nlohmann::json;

// The paths start with a slash and are appended to the base URL as they are, so a base URL ending
// in a slash gives a double slash.
constexpr const char* kTicketPath = "/ingest/v1/upload-ticket";
constexpr const char* kCompletePath = "/ingest/v1/complete";
constexpr const char* kTelemetryPath = "/ingest/v1/telemetry";
constexpr std::int32_t kHttpOk = 200;
constexpr std::int32_t kConflict = 409;
constexpr std::int32_t kUnprocessable = 422;

// Used for the PUT and for telemetry, where a 201 or 204 is as good as a 200; the ticket and
// completion calls accept 200 alone.
bool isSuccess(std::int32_t status) { return status >= 200 && status <= 299; }

// Each line ends in CR LF, as sendRequest requires. The token is pasted in unchecked, so it must
// have passed isHeaderValue first.
std::string jsonHeaders(const std::string& token) {
    return "Content-Type: application/json; charset=utf-8\r\n"
           "Accept: application/json\r\n"
           "Authorization: Bearer " + token + "\r\n";
}

// Compact, keys sorted, UTF-8 as is; text that is not UTF-8 throws (the caller's handler deals with it).
std::string compact(const json& body) { return body.dump(); }

// Keeps two failures apart: sent is false when the address or token was refused, and http.ok is
// false when no response arrived. Either one fills error. An HTTP status such as 500 does not:
// error stays empty and the caller judges the status.
struct JsonPost {
    bool sent = false;  // the base URL could be split and the request went out
    HttpResult http;
    std::string error;
};

JsonPost postJson(platform::IHttpClient& client, const std::string& baseUrl, const char* path,
                  const std::string& token, const json& body, RequestKind kind) {
    JsonPost out;
    // Serialised before any check, so text that is not UTF-8 throws here and nothing goes out.
    const std::string text = compact(body);
    const UrlParts url = splitUrl(baseUrl + path);
    if (!url.ok) {
        out.error = "invalid base_url: " + baseUrl;
        return out;
    }
    // A token that could end its header line would let a setting write headers of its own.
    if (!isHeaderValue(token)) {
        out.error = "invalid ingest token";
        return out;
    }
    // Set before the call, so a request that failed on the network still counts as sent; callers
    // must test http.ok as well.
    out.sent = true;
    out.http = sendRequest(client, url, "POST", jsonHeaders(token), text.data(), text.size(), kind);
    if (!out.http.ok) out.error = out.http.error;
    return out;
}

// " (code: message)" from an error reply when it has one; any trouble only drops the suffix.
std::string errorBodySuffix(const std::string& body) {
    try {
        json j;
        if (!parseJson(body, j) || !j.is_object()) return "";
        std::string code;
        std::string message;
        if (auto it = j.find("code"); it != j.end()) {
            // A field of the wrong type drops the whole suffix, even when the other one is
            // readable.
            if (!it->is_string()) return "";
            code = it->get<std::string>();
        }
        if (auto it = j.find("message"); it != j.end()) {
            if (!it->is_string()) return "";
            message = it->get<std::string>();
        }
        // One field is enough: a code of "E1" without a message gives " (E1: )".
        if (code.empty() && message.empty()) return "";
        return " (" + code + ": " + message + ")";
    } catch (...) {
        return "";
    }
}

// The ticket's lifetime in seconds, 0 when the reply has none. A number the 32-bit field cannot hold
// (a fraction, 1e300) makes the ticket as malformed as a value of the wrong type does; a
// non-number keeps the library's own type error (and its reading of a boolean as 0 or 1).
std::int32_t expiresIn(const json& reply) {
    const auto it = reply.find("expires_in");
    if (it == reply.end()) return 0;
    if (!it->is_number()) return it->get<std::int32_t>();
    if (const auto seconds = jsonNumberAs<std::int32_t>(*it)) return *seconds;
    // Thrown as the library's own exception type so that requestTicket's handler reports it like
    // other malformed replies.
    throw json::type_error::create(302, "expires_in must be a 32-bit integer, but is " + it->dump(), &*it);
}

// Header names compare without regard to case. The cast to unsigned char matters because
// std::tolower is undefined for negative char values other than EOF.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// unique_ptr skips the deleter for a null pointer, so fclose is not reached when fopen failed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Loads the complete file into memory, sized by seeking to its end. An empty file succeeds with
// empty data; on failure error is set, and data may hold partly read bytes that must not be used.
bool readWholeFile(const std::string& path, std::vector<char>& data, std::string& error) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open file: " + path;
        return false;
    }
    if (std::fseek(f.get(), 0, SEEK_END) != 0) {
        error = "fseek failed: " + path;
        return false;
    }
    const long size = std::ftell(f.get());
    if (size < 0) {
        error = "ftell failed: " + path;
        return false;
    }
    std::rewind(f.get());
    data.assign(static_cast<std::size_t>(size), 0);
    // A file that shrank after it was measured gives a short read, which fails here instead of
    // sending a zero-padded tail.
    if (size > 0 && std::fread(data.data(), 1, data.size(), f.get()) != data.size()) {
        error = "fread short read: " + path;
        return false;
    }
    return true;
}

}  // namespace

IngestClient::IngestClient(std::string base_url, std::string token)
    : IngestClient(std::move(base_url), std::move(token), defaultHttpClient()) {}

// The client is shared with whoever passed it in. It must not be null, since the calls dereference
// it without a check.
IngestClient::IngestClient(std::string base_url, std::string token, std::shared_ptr<platform::IHttpClient> http)
    : baseUrl_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

// Returns ok only after a 200 reply that parses and names both the address and the object key.
// http_status stays 0 when no response arrived, which tells a network failure from a refusal.
UploadTicket IngestClient::requestTicket(const TicketRequest& request) {
    UploadTicket ticket;
    json body = json::object();
    // Optional texts are left out when empty instead of being sent as "", and a negative duration
    // is left out too; a duration of 0 is sent.
    if (!request.app_version.empty()) body["app_version"] = request.app_version;
    body["capture_context"] = request.capture_context;
    body["category"] = categoryName(request.category);
    body["consent"] = request.consent;
    body["content_type"] = request.content_type;
    if (!request.customer_ref.empty()) body["customer_ref"] = request.customer_ref;
    body["device_id"] = request.device_id;
    if (request.duration_ms >= 0) body["duration_ms"] = request.duration_ms;
    if (!request.engine_version.empty()) body["engine_version"] = request.engine_version;
    body["size_bytes"] = request.size_bytes;

    JsonPost post = postJson(*http_, baseUrl_, kTicketPath, token_, body, RequestKind::ingest);
    if (!post.sent || !post.http.ok) {
        ticket.error = post.error;
        return ticket;
    }
    ticket.http_status = post.http.status;
    if (post.http.status != kHttpOk) {
        ticket.error = "http " + std::to_string(post.http.status) + errorBodySuffix(post.http.body);
        return ticket;
    }
    try {
        const json reply = parseJsonOrThrow(post.http.body);
        // A missing field takes the default given here, but a reply that is not an object, or a
        // field of the wrong type, throws and lands in the handler below.
        ticket.object_key = reply.value("object_key", std::string());
        ticket.upload_url = reply.value("upload_url", std::string());
        ticket.method = reply.value("method", std::string("PUT"));
        ticket.expires_in = expiresIn(reply);
        if (auto it = reply.find("required_headers"); it != reply.end() && it->is_object()) {
            for (const auto& [name, value] : it->items()) {
                if (!value.is_string()) continue;
                const std::string text = value.get<std::string>();
                // The service names these headers; anything that could split or smuggle a header is dropped.
                if (!isHttpToken(name) || !isHeaderValue(text)) continue;
                ticket.required_headers[name] = text;
            }
        }
    } catch (const json::exception& e) {
        // Fields read before the exception are cleared, so a half-read ticket cannot be taken for
        // a usable one.
        ticket.error = std::string("ticket JSON parse error: ") + e.what();
        ticket.object_key.clear();
        ticket.upload_url.clear();
        ticket.required_headers.clear();
        return ticket;
    }
    // value() yields "" for an absent field, so absent and empty are refused alike.
    if (ticket.upload_url.empty() || ticket.object_key.empty()) {
        ticket.error = "ticket response missing upload_url/object_key";
        return ticket;
    }
    ticket.ok = true;
    return ticket;
}

// Returns false with a text in error, which may be null, when the address, the file, a header or
// the exchange fails. These checks run before anything is sent, and a success leaves error
// untouched.
bool IngestClient::putFile(const std::string& upload_url, const std::string& content_type,
                           const std::map<std::string, std::string>& required_headers,
                           const std::string& file_path, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    const UrlParts url = splitUrl(upload_url);
    // The address is redacted because its query carries the secret.
    if (!url.ok) return fail("invalid upload_url: " + redactUrl(upload_url));

    std::vector<char> data;
    std::string readError;
    if (!readWholeFile(file_path, data, readError)) return fail(readError);

    std::string headers;
    bool hasContentType = false;
    for (const auto& [name, value] : required_headers) {
        // requestTicket drops such headers, but the map may come from elsewhere; here one bad
        // entry refuses the upload, since leaving it out would send a request without a header the
        // caller called required.
        if (!isHttpToken(name) || !isHeaderValue(value)) return fail("invalid required header");
        headers += name + ": " + value + "\r\n";
        if (lower(name) == "content-type") hasContentType = true;
    }
    // A content type among the required headers wins, in any letter case; adding the argument as
    // well would send the header twice.
    if (!hasContentType) headers += "Content-Type: " + content_type + "\r\n";

    // The presigned address authorises the upload by itself: no bearer token goes to the storage host.
    const HttpResult r = sendRequest(*http_, url, "PUT", headers, data.empty() ? nullptr : data.data(), data.size(),
                                     RequestKind::upload);
    if (!r.ok) return fail(r.error);
    if (!isSuccess(r.status)) {
        std::string text = "PUT http " + std::to_string(r.status);
        if (!r.body.empty()) text += ": " + r.body;
        return fail(text);
    }
    return true;
}

// Success is exactly 200. A 409 or 422 sets permanent; other statuses, such as 503, and network
// failures leave it false, so the caller can tell a final refusal from the rest.
CompleteResult IngestClient::complete(const std::string& object_key, const std::string& client_sha256) {
    CompleteResult result;
    json body = json::object();
    if (!client_sha256.empty()) body["client_sha256"] = client_sha256;
    body["object_key"] = object_key;

    JsonPost post = postJson(*http_, baseUrl_, kCompletePath, token_, body, RequestKind::ingest);
    if (!post.sent || !post.http.ok) {
        result.error = post.error;
        return result;
    }
    result.http_status = post.http.status;
    if (post.http.status == kHttpOk) {
        result.ok = true;
        return result;
    }
    result.error = "complete http " + std::to_string(post.http.status) + errorBodySuffix(post.http.body);
    result.permanent = post.http.status == kConflict || post.http.status == kUnprocessable;
    return result;
}

// Any 2xx counts as delivered. On failure the text holds the status without the reply's own
// message, and error may be null.
bool IngestClient::sendTelemetry(const std::string& device_id, const std::string& customer_ref,
                                 const std::string& app_version, const json& event, std::string* error) {
    json body = json::object();
    if (!app_version.empty()) body["app_version"] = app_version;
    if (!customer_ref.empty()) body["customer_ref"] = customer_ref;
    body["device_id"] = device_id;
    body["event"] = event;

    JsonPost post = postJson(*http_, baseUrl_, kTelemetryPath, token_, body, RequestKind::telemetry);
    std::string text;
    if (!post.sent || !post.http.ok) {
        text = post.error;
    } else if (!isSuccess(post.http.status)) {
        text = "telemetry http " + std::to_string(post.http.status);
    } else {
        return true;
    }
    if (error) *error = std::move(text);
    return false;
}

}  // namespace tarvel::upload
