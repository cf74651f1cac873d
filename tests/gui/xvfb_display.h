#pragma once
// A private Xvfb for one test (or one suite): started on a free display number that Xvfb picks and
// reports itself (-displayfd), DISPLAY pointed at it, stopped and reaped on destruction. Mesa's
// software rasteriser (llvmpipe) gives the OpenGL 3.2+ core context. Header-only so any test file of
// the window folder can use it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvel::gui::testing {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    ~XvfbDisplay() { stop(); }

    // Starts Xvfb with the extra arguments (e.g. {"-extension", "GLX"}); true once it serves a display.
    // Waits at most 10 s.
    bool start(const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                         "2560x1600x24", "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_RDWR);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char c;
                const ssize_t n = read(fds[0], &c, 1);
                if (n <= 0) break;
                if (c == '\n') break;
                number.push_back(c);
            }
        }
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
            unsetenv("DISPLAY");
        }
    }

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tarvel::gui::testing
