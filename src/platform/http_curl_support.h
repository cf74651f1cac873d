#pragma once

// For code that drives libcurl itself (a session that must keep cookies, say) and has to report
// failures as the HTTP client does.
namespace tarvel::platform {

// The WinINet error number callers decide on for a libcurl result (a CURLcode), from the one
// mapping table of the HTTP client: 12029 cannot connect, 12157 secure channel, 12045 certificate
// authority, 12007 name not resolved, 12002 time-out, 12005 invalid URL, 12030 anything else.
unsigned httpErrorNumber(int curlCode);

// libcurl's global set-up, done once per process before the first handle.
void initCurlOnce();

}  // namespace tarvel::platform
