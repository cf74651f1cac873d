#pragma once
// One connection session with the register's site: one libcurl handle whose cookie engine carries
// the cookies of the start page to the form POST. The one-call platform client keeps no state
// between calls, so it cannot do this.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {
namespace giis {

struct SessionReply {
    bool ok = false;             // an answer arrived (whatever its status)
    long status = 0;
    std::string body;            // cut after maxBodyBytes + 1 bytes
    unsigned errorNumber = 0;    // the WinINet-style number when ok is false
    // The answer's header lines in arrival order (names as sent, values trimmed).
    std::vector<std::pair<std::string, std::string>> headers;
    // Its end was shown by a Content-Length, the last chunk or the site's TLS close (close_notify);
    // false for a body that the connection's plain close ended, which a cut looks the same as.
    bool bodyEndShown = false;
};

class RegisterSession {
public:
    // maxBodyBytes bounds what is kept of every answer; reading stops one byte past it.
    RegisterSession(const std::string& caFile, std::size_t maxBodyBytes);
    ~RegisterSession();
    RegisterSession(const RegisterSession&) = delete;
    RegisterSession& operator=(const RegisterSession&) = delete;

    // False when no handle could be made (errorNumber() then tells why).
    bool valid() const;
    unsigned errorNumber() const;

    // Follows redirects.
    SessionReply get(const std::string& url);
    // headers are complete lines ("Name: value"); no header of libcurl's own replaces them. A redirect
    // is not followed: the reply is the 3xx answer itself.
    SessionReply post(const std::string& url, const std::vector<std::string>& headers, const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace giis
}  // namespace tarvel
