/*
 * Starts child processes for tests with fork and exec and turns their end into a ProgramRun.
 * runProgram blocks and collects both output streams through one pipe, while BackgroundProgram
 * sends them to two files and reads those back in wait. Both go through execWith in the child and
 * through waitUninterrupted and recordStatus in the parent. BackgroundProgram uses pid_ as its
 * state: above 0 means a child still to be reaped, -1 means nothing is left to wait for, and the
 * result then stays in ended_. The remaining helpers prepare temporary folders, environments and
 * model files.
 */
#include "kit/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarvel::testkit {

namespace {

// In the child: the environment changes and the working folder, then the program; never returns.
[[noreturn]] void execWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& workingFolder) {
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process. Status 126 reports a failed chdir, 127 a failed execv or, in
    // BackgroundProgram, a failed redirection.
    if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(126);
    for (const auto& [key, value] : env) {
        if (value == "<unset>") {
            ::unsetenv(key.c_str());
        } else {
            ::setenv(key.c_str(), value.c_str(), 1);
        }
    }
    // execv wants a null-terminated array of mutable pointers. They point into argv's strings,
    // which stay alive until the program image is replaced.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Reaps the child, starting again when a signal handler interrupts the wait.
int waitUninterrupted(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Sets only the field that applies: exit status 3 gives exitCode 3 and signal 0, while SIGKILL
// leaves exitCode at -1 and sets signal to 9.
void recordStatus(int status, ProgramRun& run) {
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit, const std::string& workingFolder) {
    ProgramRun run;
    int out[2];
    // With O_CLOEXEC the started program keeps just the dup2 copies on its standard streams, so no
    // spare write end delays end of file.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        execWith(argv, env, workingFolder);
    }
    ::close(out[1]);
    // The parent's write end has to be closed before reading, or read would never report end of
    // file.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // Waits at most 200 ms a turn, or less near the limit: with 50 ms left it polls for 50. A
        // timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of file comes once every holder of the write end has closed it, including processes
        // the program itself started.
        if (n <= 0) break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    recordStatus(waitUninterrupted(pid), run);
    return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, const std::string& folder,
                                     const std::string& workingFolder) {
    static std::atomic<int> counter{0};
    // Process id and counter keep names apart between test processes and between objects, as in
    // program4242-0.out and program4242-1.out.
    const std::string stem = folder + "/program" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    outputPath_ = stem + ".out";
    errorPath_ = stem + ".err";
    if (argv.empty()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        execWith(argv, env, workingFolder);
    }
}

BackgroundProgram::~BackgroundProgram() { kill(); }

ProgramRun BackgroundProgram::wait(std::chrono::milliseconds limit) {
    if (pid_ > 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        // WNOHANG makes waitpid return 0 while the child runs, its pid once reaped, and -1 on
        // error.
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            status = waitUninterrupted(pid_);
            ended_.timedOut = true;
        }
        if (done >= 0) recordStatus(status, ended_);  // not ours to reap (reaped elsewhere): no status
        // Marks the child as reaped, so a later kill cannot hit a reused process id and a second
        // wait returns the stored result.
        pid_ = -1;
    }
    ProgramRun run = ended_;
    run.output = readText(outputPath_);
    run.error = readText(errorPath_);
    return run;
}

void BackgroundProgram::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The status is kept in ended_, so wait called after kill still reports how the program ended.
    recordStatus(waitUninterrupted(pid_), ended_);
    pid_ = -1;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ledra-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place. On failure path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> scannerEnv(const TempFolder& home, const std::string& display,
                                              const std::string& suffix) {
    // "<unset>" is the marker execWith turns into unsetenv. The folders are only named here, not
    // created.
    return {{"DISPLAY", display.empty() ? "<unset>" : display},
            {"WAYLAND_DISPLAY", "<unset>"},
            {"APPDATA", "<unset>"},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.file("config")},
            {"XDG_RUNTIME_DIR", home.file("runtime")},
            {"TARVEL_IPC_TEST_SUFFIX", suffix},
            {"TARVEL_GIIS_SITE_URL", "https://127.0.0.1:9"},
            {"TARVEL_GIIS_PROXY_BASE_URL", ""}};
}

std::string damagedModelsFolder(const TempFolder& home) {
    const std::string models = home.file("models");
    std::filesystem::create_directories(models);
    for (const char* name : {"aligned_detector", "aligned_constellation_rect", "aligned_constellation_square", "square",
                             "rect", "aligned_square16"})
        std::ofstream(models + "/" + name + ".onnx") << "not a model";
    return models;
}

}  // namespace tarvel::testkit
