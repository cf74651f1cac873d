#pragma once
// The window folder's private X server: a screen large enough for the biggest window, DISPLAY
// pointed at it while it runs, and Mesa's software rasteriser (llvmpipe) for the OpenGL 3.2+ core
// context.

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/x_server.h"

namespace tarvel::gui::testing {

class PrivateDisplay : public testkit::XServer {
public:
    // `extra`: more Xvfb arguments, e.g. {"-extension", "GLX"} for a server without OpenGL.
    explicit PrivateDisplay(const std::vector<std::string>& extra = {}) : testkit::XServer(options(extra)) {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    }

private:
    static testkit::XServerOptions options(const std::vector<std::string>& extra) {
        testkit::XServerOptions o;
        o.screen = "2560x1600x24";
        o.extraArgs = extra;
        o.exportDisplay = true;
        return o;
    }
};

}  // namespace tarvel::gui::testing
