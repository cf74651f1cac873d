#pragma once

#include <string>

// Values chosen by whoever deploys the system (CMake cache options). The token is a secret: it is
// never logged, shown or written into config.json.
namespace tarvel::deployment {

const std::string& defaultIngestBaseUrl();      // scheme and host, no trailing slash
const std::string& defaultIngestToken();        // used when config.json holds no token
const std::string& defaultUpdateManifestUrl();  // update server + "/updates/scanner/manifest.json"
const std::string& giisSiteUrl();               // the state register's public site (TARVEL_GIIS_SITE_URL replaces it)
const std::string& giisProxyBaseUrl();          // the maker's register proxy; empty: none (TARVEL_GIIS_PROXY_BASE_URL replaces it)
const std::string& makerWebsite();              // the maker's web site behind the logo; empty: none
const std::string& supportEmail();              // the support address the error boxes name

}  // namespace tarvel::deployment
