#pragma once
// The update manifest: which release is newest, where its installer is and what its digest must be;
// and how version texts are read and ordered.

#include <cstdint>
#include <string>

#include "upload/http_request.h"

namespace tarvel::platform {
class IHttpClient;
}

namespace tarvel::update {

struct UpdateManifest {
    bool ok = false;
    std::string error;
    std::string version;
    std::string url;
    std::string sha256;  // lower case once accepted
    std::string notes;
    bool mandatory = false;
};

struct Version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
};

UpdateManifest fetchManifest(const std::string& url);
UpdateManifest fetchManifest(platform::IHttpClient& http, const std::string& url);
UpdateManifest parseManifest(const std::string& text);
bool isSha256Hex(const std::string& text);
// Writes out only when a version was read.
bool parseVersion(const std::string& text, Version& out);
// -1 a older, 0 equal, 1 a newer.
int compareVersions(const Version& a, const Version& b);

// GET with the updater's user agent under the limits of options.kind; true only when the server
// answered 200, else the error text ("http " + status, or the client's failure text). The body goes to
// options.bodySink when one is given (its begin sees the status first), else into result->body.
bool openGet(platform::IHttpClient& http, const upload::UrlParts& url, const upload::RequestOptions& options,
             upload::HttpResult* result, std::string* error);

}  // namespace tarvel::update
