#include "core/deployment.h"

namespace tarvel::deployment {

const std::string& defaultIngestBaseUrl() {
    static const std::string value = TARVEL_DEFAULT_INGEST_BASE_URL;
    return value;
}

const std::string& defaultIngestToken() {
    static const std::string value = TARVEL_DEFAULT_INGEST_TOKEN;
    return value;
}

const std::string& defaultUpdateManifestUrl() {
    static const std::string value = std::string(TARVEL_DEFAULT_UPDATE_BASE_URL) + "/updates/scanner/manifest.json";
    return value;
}

const std::string& giisSiteUrl() {
    static const std::string value = TARVEL_GIIS_SITE_URL;
    return value;
}

const std::string& giisProxyBaseUrl() {
    static const std::string value = TARVEL_GIIS_PROXY_BASE_URL;
    return value;
}

}  // namespace tarvel::deployment
