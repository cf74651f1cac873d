#pragma once
// A private X server for one test: Xvfb on a free display number (it picks one and reports it), and,
// when asked, the openbox window manager on it for tests that need an EWMH desktop (focus, the
// active-window property). Both end with the object.
//
//   XServerOptions o; o.windowManager = true; o.exportDisplay = true;
//   XServer x(o);  ASSERT_TRUE(x.ok());   // DISPLAY now names it until x ends

#include "kit/program_run.h"

#include <opencv2/core/types.hpp>

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tarvel::testkit {

struct XServerOptions {
    bool windowManager = false;           // openbox, started and past its start-up
    std::string screen = "1600x900x24";   // Xvfb's screen 0
    std::vector<std::string> extraArgs;   // more Xvfb arguments, e.g. {"-extension", "GLX"}
    bool exportDisplay = false;           // this process's DISPLAY names the server (WAYLAND_DISPLAY
                                          // removed) until stop(), which puts the old values back
};

class XServer {
public:
    explicit XServer(bool windowManager = false, const std::string& screen = "1600x900x24");
    explicit XServer(const XServerOptions& options);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // True when the server answers (and the window manager runs, when asked for).
    bool ok() const { return !display_.empty(); }
    // ":N", to put into DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the window manager and the server now (the destructor does it otherwise).
    void stop();

private:
    void start(const XServerOptions& options);

    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
    std::string home_;  // the window manager's private HOME, removed with the object
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;  // name, old value
};

// xdotool with `env`, the environment of the program under test (its DISPLAY names the server).
ProgramRun xdotool(const std::map<std::string, std::string>& env, const std::vector<std::string>& args);

// A click on window `windowId` at `p` as a hand makes it: the pointer arrives and rests, the button
// goes down and up again, each step a few frames apart, so a slow frame (a loaded machine) cannot
// swallow the press.
void handClick(const std::map<std::string, std::string>& env, const std::string& windowId, cv::Point p);

}  // namespace tarvel::testkit
