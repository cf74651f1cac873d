#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// For code that drives libcurl itself (a session that must keep cookies, say) and has to report
// failures as the HTTP client does.
namespace tarvel::platform {

// The WinINet error number callers decide on for a libcurl result (a CURLcode), from the one
// mapping table of the HTTP client: 12029 cannot connect, 12157 secure channel, 12045 certificate
// authority, 12007 name not resolved, 12002 time-out, 12005 invalid URL, 12030 anything else.
unsigned httpErrorNumber(int curlCode);

// libcurl's global set-up, done once per process before the first handle.
void initCurlOnce();

// The header lines of the newest answer of one transfer, fed one line at a time from libcurl's
// header callback. A status line starts a new answer (an interim one, a redirect, the final one),
// whose lines replace those before it.
class AnswerHeaders {
public:
    void take(const char* data, std::size_t size);
    void clear();
    // Names as sent, values without the blanks around them, in arrival order.
    const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }
    // The body's end is declared (a Content-Length) or framed (the chunked transfer coding), so
    // libcurl fails a body that stops short of it.
    bool bodyFramed() const;

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// Tells whether the peer ended a TLS connection of one libcurl handle with its TLS close
// (close_notify). libcurl ends a body that the connection's close ends alike whether the peer closed
// TLS or the stream was cut on the way, so without this a cut answer reads as whole.
class TlsCloseWatch {
public:
    TlsCloseWatch() = default;
    TlsCloseWatch(const TlsCloseWatch&) = delete;
    TlsCloseWatch& operator=(const TlsCloseWatch&) = delete;

    // Watches the TLS connections the handle makes from now on. False when libcurl's TLS layer gives
    // no access to them; peerClosed then stays false. The watch must outlive the handle's connections.
    bool attach(CURL* handle);
    // Forgets a close seen before, ahead of the next transfer on the handle.
    void rearm() { peerClosed_ = false; }
    bool peerClosed() const { return peerClosed_; }

    // For the TLS layer's callback.
    void notePeerClose() { peerClosed_ = true; }

private:
    bool peerClosed_ = false;
};

}  // namespace tarvel::platform
