/*
 * Starts Xvfb and, on request, openbox as child processes, and waits until each reports that it is
 * ready. start() sets display_ only after every wait has succeeded, so an empty display is the
 * single sign of failure, and a start that fails after launching the server cleans up through
 * stop(). stop() undoes the steps in reverse: environment, window manager, server, then the
 * temporary home. The environment that exportDisplay changes belongs to the whole process, so two
 * exporting servers must end in the reverse order of their start.
 */
#include "kit/x_server.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace tarvel::testkit {
namespace {

using Clock = std::chrono::steady_clock;
// A bound for a server that never comes up, far above a start on a loaded machine (seen: over 15 s
// for Xvfb and openbox while builds kept eight cores busy).
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(50);

void stopChild(pid_t& pid) {
    // This guard matters, since kill() with 0 or -1 would signal a whole group of processes
    // instead of one child.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto end = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid returns 0 only while the child is still running; both a reaped child and an error
    // end the loop. A child that outlasts five seconds is killed and then reaped, so no zombie is
    // left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Makes a second call for the same child do nothing.
    pid = -1;
}

// True once a window manager publishes _NET_SUPPORTING_WM_CHECK on the root window.
bool windowManagerReady(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    // True asks for the atom only if it already exists, so None means that no client has named it
    // yet.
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

// Output of the servers goes nowhere: their warnings are noise in a test's log.
void quiet() {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // If one of the standard descriptors was closed beforehand, open() may have returned 0, 1 or
    // 2, which must stay open.
    if (null > STDERR_FILENO) ::close(null);
}

}  // namespace

XServer::XServer(bool windowManager, const std::string& screen) {
    XServerOptions options;
    options.windowManager = windowManager;
    options.screen = screen;
    start(options);
}

XServer::XServer(const XServerOptions& options) { start(options); }

void XServer::start(const XServerOptions& options) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // With -displayfd the server picks a free number and writes it to the pipe. Without -noreset
    // it would reset whenever its last client left, as the readiness probe does on each try.
    std::vector<std::string> args{"Xvfb",     "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                  "-noreset", "-screen",    "0",                    options.screen};
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not change until the child has
    // called exec.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    server_ = ::fork();
    if (server_ == 0) {
        ::close(fds[0]);
        quiet();
        ::execvp("Xvfb", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (server_ < 0) {
        ::close(fds[0]);
        return;
    }
    std::string number;
    const auto end = Clock::now() + kStartLimit;
    // The number may arrive in pieces, so only the newline proves it complete: "9" could still
    // become "99". Short polls let the deadline be checked in between.
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        // End of file means that Xvfb exited without reporting. It is seen at once because the
        // parent has closed its own writing end.
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        stop();
        return;
    }
    const std::string display = ":" + number;
    if (options.windowManager) {
        // openbox gets a HOME of its own, so no one's own openbox settings change what a test sees.
        std::string home = (std::filesystem::temp_directory_path() / "ledra-openbox-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
        if (::mkdtemp(home.data()) == nullptr) {
            stop();
            return;
        }
        home_ = home;
        std::error_code ec;
        std::filesystem::create_directories(home_ + "/config", ec);
        std::filesystem::create_directories(home_ + "/runtime", ec);
        std::filesystem::permissions(home_ + "/runtime", std::filesystem::perms::owner_all, ec);
        // openbox publishes its check window before its start-up is over, and a window mapped in
        // that gap can leave the client waiting forever: its start-up command says when it is done.
        const std::string marker = home_ + "/started";
        const std::string startup = "touch '" + marker + "'";
        windowManager_ = ::fork();
        if (windowManager_ == 0) {
            quiet();
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("HOME", home_.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home_ + "/runtime").c_str(), 1);
            ::execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Needs both the marker file and the published property. The deadline is the one set for
        // the server, so the two starts share 60 seconds.
        bool ready = false;
        while (windowManager_ > 0 && Clock::now() < end &&
               !(ready = ::access(marker.c_str(), F_OK) == 0 && windowManagerReady(display))) {
            // The child is reaped here, so its id is cleared: this ends the loop and keeps stop()
            // from signalling a number the system may have reused.
            if (::waitpid(windowManager_, nullptr, WNOHANG) == windowManager_) windowManager_ = -1;  // it died
            std::this_thread::sleep_for(kPoll);
        }
        if (!ready) {
            stop();
            return;
        }
    }
    display_ = display;
    if (options.exportDisplay) {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            const char* old = std::getenv(name);
            // nullopt records that the variable was unset, which stop() must tell apart from an
            // empty value.
            savedEnvironment_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
    }
}

void XServer::stop() {
    for (const auto& [name, old] : savedEnvironment_) {
        if (old) {
            ::setenv(name.c_str(), old->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    savedEnvironment_.clear();
    stopChild(windowManager_);
    stopChild(server_);
    display_.clear();
    // Removed only after openbox has ended, so that it cannot write into the folder during the
    // removal.
    if (!home_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        home_.clear();
    }
}

XServer::~XServer() { stop(); }

ProgramRun xdotool(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env, std::chrono::seconds(15));
}

void handClick(const std::map<std::string, std::string>& env, const std::string& windowId, cv::Point p) {
    // The position is relative to the window. The button commands name no window and act wherever
    // the pointer rests, so the move must come first.
    xdotool(env, {"mousemove", "--window", windowId, std::to_string(p.x), std::to_string(p.y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    xdotool(env, {"mousedown", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    xdotool(env, {"mouseup", "1"});
}

}  // namespace tarvel::testkit
