#include "core/deployment.h"

#include <cstdlib>

namespace tarvel::deployment {
namespace {

// A site address given in the environment replaces the deployed one (a test register on loopback,
// or an unreachable one to keep a demonstration off the network); set but empty means none.
std::string overridden(const char* variable, const char* deployed) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::string(value) : std::string(deployed);
}

}  // namespace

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
    static const std::string value = overridden("TARVEL_GIIS_SITE_URL", TARVEL_GIIS_SITE_URL);
    return value;
}

const std::string& giisProxyBaseUrl() {
    static const std::string value = overridden("TARVEL_GIIS_PROXY_BASE_URL", TARVEL_GIIS_PROXY_BASE_URL);
    return value;
}

const std::string& makerWebsite() {
    static const std::string value = TARVEL_MAKER_WEBSITE_URL;
    return value;
}

const std::string& supportEmail() {
    static const std::string value = TARVEL_SUPPORT_EMAIL;
    return value;
}

}  // namespace tarvel::deployment
