#pragma once
// Where the bearer token of the maker's register proxy comes from. It is never part of
// config.json: the environment variable TARVEL_GIIS_PROXY_TOKEN, else a token file that only its
// owner can read.

#include <functional>
#include <string>

#include "giis/lookup_result.h"

namespace tarvel {
namespace giis {

// The token file's name inside the data folder.
constexpr const char* kProxyTokenFileName = "giis_proxy_token";
constexpr const char* kProxyTokenEnv = "TARVEL_GIIS_PROXY_TOKEN";

// A token source for ProxyConfig: the environment variable when set and not empty, else the first
// line of tokenFile, trimmed. The file is refused (empty token) unless it is a regular file, not a
// symbolic link, owned by this user and without any group or other permission. Every call reads
// afresh, so a refresh after HTTP 401 sees a token that was replaced in the meantime.
std::function<std::string(bool refresh)> makeProxyTokenSource(const std::string& tokenFile);

// The deployed proxy address with the token source over the data folder's token file.
ProxyConfig defaultProxyConfig();

}  // namespace giis
}  // namespace tarvel
