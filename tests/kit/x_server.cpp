#include "kit/x_server.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tarvel::testkit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kPoll = std::chrono::milliseconds(50);

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// True once a window manager publishes _NET_SUPPORTING_WM_CHECK on the root window.
bool windowManagerReady(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    bool ready = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                               &data) == Success) {
            ready = items == 1;
            if (data != nullptr) XFree(data);
        }
    }
    XCloseDisplay(d);
    return ready;
}

}  // namespace

XServer::XServer(bool windowManager, const std::string& screen) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_ = ::fork();
    if (server_ == 0) {
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto end = Clock::now() + kStartLimit;
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        stop(server_);
        return;
    }
    const std::string display = ":" + number;
    if (windowManager) {
        // openbox publishes its check window before its start-up is over, and a window mapped in
        // that gap can leave the client waiting forever: its start-up command says when it is done.
        char marker[] = "/tmp/ledra-openbox-XXXXXX";
        const int markerFd = ::mkstemp(marker);
        if (markerFd >= 0) ::close(markerFd);
        ::unlink(marker);
        const std::string startup = std::string("touch ") + marker;
        windowManager_ = ::fork();
        if (windowManager_ == 0) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        bool ready = false;
        while (Clock::now() < end && !(ready = windowManagerReady(display) && ::access(marker, F_OK) == 0))
            std::this_thread::sleep_for(kPoll);
        ::unlink(marker);
        if (!ready) {
            stop(windowManager_);
            stop(server_);
            return;
        }
    }
    display_ = display;
}

XServer::~XServer() {
    stop(windowManager_);
    stop(server_);
}

}  // namespace tarvel::testkit
