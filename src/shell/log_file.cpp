/*
 * Sends the program's output to a log in the data folder and makes a dying process leave a trace
 * there. appendLogLine opens and closes the file for a single line, while setupLogFile rotates the
 * log and points both standard streams at the new one, so that later plain prints land in it.
 * installCrashHandlers connects fatal signals to the dump folder and registers onTerminate, which
 * logs the exception, the stack and a report before aborting.
 */
#include "shell/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/data_folder.h"
#include "core/env.h"
#include "core/unique_fd.h"
#include "platform/fatal_signals.h"
#include "shell/version.h"

namespace tarvel {
namespace shell {

namespace {

constexpr const char* kLogName = "scanner.log";
constexpr const char* kPrevLogName = "scanner.prev.log";
constexpr const char* kDumpFolderName = "dumps";
constexpr mode_t kLogMode = 0600;  // the log carries decoded codes and paths: the user's own business
constexpr const char* kAbortLine =
    "[FATAL] SIGABRT — вызван abort() (обычно terminate в MSVC-компоненте либо нарушение инварианта CRT)\n";

// write may take only part of the text: after 60 of 100 bytes the loop goes on at offset 60. An
// interrupted call is repeated, any other error or a zero result gives false, and an empty text
// succeeds without a write.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string appDataDir() { return settleDataFolder().folder; }

bool appendLogLine(const std::string& line) {
    const std::string path = appDataDir() + "/" + kLogName;
    // O_APPEND places each write at the current end of the file, so a line from this process does
    // not overwrite the running instance's output. O_NOFOLLOW makes the open fail when the log
    // name is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, kLogMode));
    if (!fd.valid()) return false;
    const bool written = writeAll(fd.get(), line);
    // close() stands on the left so that it runs even after a failed write; its own failure also
    // counts.
    return fd.close() && written;
}

// Must run only in the instance that goes on. In a refused start it would rename the running
// instance's log, whose open descriptors would then keep writing to the previous file.
LogSetup setupLogFile() {
    LogSetup setup;
    const std::string folder = appDataDir();
    setup.logPath = folder + "/" + kLogName;
    const std::string prevPath = folder + "/" + kPrevLogName;
    // Both may fail (first run, no previous log): the new log is what matters.
    ::unlink(prevPath.c_str());
    ::rename(setup.logPath.c_str(), prevPath.c_str());

    // One descriptor, opened for appending, shared by both streams: a write of one never lands on
    // top of the other's, whatever their buffering.
    UniqueFd fd(::open(setup.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                       kLogMode));
    if (!fd.valid()) {
        setup.error = std::strerror(errno);
        std::fprintf(stderr, "[scanner] log file unavailable: %s: %s — logging to standard error\n",
                     setup.logPath.c_str(), setup.error.c_str());
        std::fflush(stderr);
        return setup;
    }
    // Text still buffered belongs to the old destination; without the flush it would come out in
    // the new log.
    std::fflush(stdout);
    std::fflush(stderr);
    // The two duplicates stay open after fd closes itself on return, and dup2 does not carry
    // close-on-exec over to them.
    if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0) {
        setup.error = std::strerror(errno);
        std::fprintf(stderr, "[scanner] log file unavailable: %s: %s — logging to standard error\n",
                     setup.logPath.c_str(), setup.error.c_str());
        std::fflush(stderr);
        return setup;
    }
    // With no buffer on the error stream, a crash cannot lose messages already printed.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    setup.redirected = true;
    return setup;
}

void writeStartupLines(const std::string& hardeningSummary) {
    std::fprintf(stderr, "[scanner] starting...\n");
    std::fprintf(stderr, "[scanner] hardening: %s\n", hardeningSummary.c_str());
    std::fprintf(stderr, "[scanner] pid=%lu force_warp=%d\n", static_cast<unsigned long>(::getpid()),
                 envFlag(std::getenv("TARVEL_FORCE_WARP")) ? 1 : 0);
    std::fprintf(stderr, "[scanner] version %s\n", kProgramVersion);
    const DataFolderChoice folder = settleDataFolder();
    // The folder has to be settled before the log can be opened, so a refused folder can be
    // reported in the log only now.
    if (!folder.refused.empty()) {
        std::fprintf(stderr, "[scanner] data folder %s cannot be made: %s; using %s\n", folder.refused.c_str(),
                     folder.reason.c_str(), folder.folder.c_str());
    }
    std::fflush(stderr);
}

std::string installCrashHandlers() {
    const std::string dumps = appDataDir() + "/" + kDumpFolderName;
    makeFolderLevel(dumps);
    platform::FatalSignalConfig config;
    config.reportFolder = dumps;
    config.abortLine = kAbortLine;
    config.abortExitCode = kAbortExitCode;
    config.version = kProgramVersion;
    // A failure is logged but does not stop the start; the terminate handler below is set either
    // way.
    if (!platform::installFatalSignalHandlers(config)) {
        std::fprintf(stderr, "[scanner] crash handlers not fully installed: %s\n", std::strerror(errno));
    }
    std::fprintf(stderr, "[scanner] crash dumps: %s\n", dumps.c_str());
    std::fflush(stderr);
    std::set_terminate(onTerminate);
    return dumps;
}

void printBacktrace() {
    // The trace goes straight to the descriptor, past the stream's buffer, so earlier text is
    // flushed first to keep the order.
    std::fflush(stderr);
    platform::writeBacktrace(STDERR_FILENO);
}

void writeCrashDump(const char* reason) {
    std::fflush(stderr);
    platform::writeCrashReport(reason, nullptr);
}

void onTerminate() {
    // Empty when terminate was reached without an exception, for example by destroying a joinable
    // thread.
    const std::exception_ptr active = std::current_exception();
    if (active) {
        // Rethrowing is how the stored exception's type is recovered; both handlers catch it, so
        // nothing escapes from here.
        try {
            std::rethrow_exception(active);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[FATAL] terminate: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[FATAL] terminate: non-std exception\n");
        }
    } else {
        std::fprintf(stderr, "[FATAL] terminate: no active exception\n");
    }
    std::fflush(stderr);
    printBacktrace();
    writeCrashDump("terminate");
    // A terminate handler must not return. The message, stack and report come first because abort
    // ends the process.
    std::abort();
}

}  // namespace shell
}  // namespace tarvel
