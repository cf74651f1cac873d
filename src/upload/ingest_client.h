/*
 * Declares the interface for a capture upload and its HTTP implementation, along with the plain
 * structs that pass between the steps. An upload runs in order: a TicketRequest yields an
 * UploadTicket, whose address and headers go to putFile and whose object key goes to complete.
 * Outcomes are reported through ok flags, return values and error texts, so callers must check
 * them before going on to the next step.
 */
#pragma once
// The ingest service's protocol: upload ticket, PUT of the capture, completion, telemetry event.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "upload/upload_queue.h"

namespace tarvel::platform {
class IHttpClient;
}

namespace tarvel::upload {

// The IngestClient constructor takes just base_url and token; the remaining values are handed over
// per call, as TicketRequest fields or telemetry arguments.
struct IngestConfig {
    std::string base_url;
    std::string token;  // bearer token: a secret, never logged
    std::string device_id;
    std::string app_version;
    std::string engine_version;
    std::string customer_ref;
};

// IngestClient leaves out customer_ref, app_version and engine_version when they are empty, but
// sends device_id and content_type even then.
struct TicketRequest {
    std::string device_id;
    std::string customer_ref;
    std::string app_version;
    std::string engine_version;
    UploadCategory category = UploadCategory::video;
    std::string content_type;
    std::int64_t size_bytes = 0;
    std::int64_t duration_ms = -1;  // negative: none
    bool consent = false;
    nlohmann::json capture_context = nlohmann::json::object();
};

// Use the address, key and headers only when ok is true. A failed ticket can still carry a status:
// a 200 with an unreadable body leaves http_status at 200 and ok false.
struct UploadTicket {
    bool ok = false;
    std::int32_t http_status = 0;  // 0 when no response arrived
    std::string error;
    std::string object_key;
    std::string upload_url;  // presigned: a secret, never logged
    std::string method = "PUT";
    // Names and values here have passed the header checks when the ticket came from IngestClient;
    // putFile checks them again.
    std::map<std::string, std::string> required_headers;
    // In seconds; 0 also stands for a reply that gave no lifetime.
    std::int32_t expires_in = 0;
};

// When ok is false and permanent is false, the failure was a network error or a status other than
// 409 and 422.
struct CompleteResult {
    bool ok = false;
    std::int32_t http_status = 0;
    std::string error;
    bool permanent = false;  // refused for good (409, 422)
};

// Callers can hold an implementation through this type; the virtual destructor makes deleting it
// that way run the derived destructor.
class IngestTransport {
public:
    virtual ~IngestTransport() = default;
    virtual UploadTicket requestTicket(const TicketRequest& request) = 0;
    // Pass the ticket's upload_url and required_headers unchanged. content_type is a fallback for
    // when the headers name none.
    virtual bool putFile(const std::string& upload_url, const std::string& content_type,
                         const std::map<std::string, std::string>& required_headers,
                         const std::string& file_path, std::string* error) = 0;
    virtual CompleteResult complete(const std::string& object_key, const std::string& client_sha256) = 0;
    virtual bool sendTelemetry(const std::string& device_id, const std::string& customer_ref,
                               const std::string& app_version, const nlohmann::json& event,
                               std::string* error) = 0;
};

// The members are set once by the constructor and only read afterwards, so a changed address or
// token needs a new client.
class IngestClient : public IngestTransport {
public:
    IngestClient(std::string base_url, std::string token);
    // The same over a given HTTP client (tests trust their own loopback CA through it).
    IngestClient(std::string base_url, std::string token, std::shared_ptr<platform::IHttpClient> http);

    UploadTicket requestTicket(const TicketRequest& request) override;
    bool putFile(const std::string& upload_url, const std::string& content_type,
                 const std::map<std::string, std::string>& required_headers, const std::string& file_path,
                 std::string* error) override;
    CompleteResult complete(const std::string& object_key, const std::string& client_sha256) override;
    bool sendTelemetry(const std::string& device_id, const std::string& customer_ref,
                       const std::string& app_version, const nlohmann::json& event, std::string* error) override;

private:
    std::string baseUrl_;
    std::string token_;
    std::shared_ptr<platform::IHttpClient> http_;
};

}  // namespace tarvel::upload
