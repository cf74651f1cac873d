#pragma once
// A private X server for one test: Xvfb on a free display number (it picks one and reports it), and,
// when asked, the openbox window manager on it for tests that need an EWMH desktop (focus, the
// active-window property). Both end with the object.

#include <string>
#include <sys/types.h>

namespace tarvel::testkit {

class XServer {
public:
    explicit XServer(bool windowManager = false, const std::string& screen = "1600x900x24");
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // True when the server answers (and the window manager runs, when asked for).
    bool ok() const { return !display_.empty(); }
    // ":N", to put into DISPLAY.
    const std::string& display() const { return display_; }

private:
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
};

}  // namespace tarvel::testkit
