#pragma once
// Crash reports for a program that dies on a signal. The handlers run on an alternate stack (a stack
// overflow still gets its report) and use only calls that are safe in a signal handler: they write
// the back-trace to standard error and a text report into the report folder, then let the signal
// end the process (SIGABRT ends it with a chosen exit code instead).

#include <signal.h>

#include <string>

namespace tarvel {
namespace platform {

struct FatalSignalConfig {
    std::string reportFolder;  // crash reports go here (made absolute); created (one level) when missing
    std::string abortLine;     // first line written to standard error for SIGABRT
    int abortExitCode = 3;     // exit code after a SIGABRT report
    std::string version;       // written into every report
};

// Installs the handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT and an alternate stack for
// the calling thread. Call once, early, before other threads exist. False when sigaction failed.
bool installFatalSignalHandlers(const FatalSignalConfig& config);

// An alternate stack belongs to one thread: a thread that wants a report on its own stack overflow
// calls this once (the stack is the thread's until the thread ends).
bool installAlternateStackForThisThread();

// Changes the report folder (kept in a fixed buffer; the handlers read it).
void setCrashReportFolder(const std::string& folder);
std::string crashReportFolder();

// "[BT] thread=<tid> frames=<n>" and one "[BT] <i>: <module>+0x<offset>" line per frame (the
// module's base name and the address's offset from where the module is loaded; the symbol follows
// when the module exports one) to the descriptor.
void writeBacktrace(int fd);

// Writes one report "scanner-crash-YYYYMMDD-HHMMSS-pid<pid>.dmp" (local time; "-2", "-3"... before
// the extension when the name is taken) with the reason, the signal details when given, and the
// back-trace, and prints "[FATAL] dump written: <path> (<reason>)" or why it could not.
void writeCrashReport(const char* reason, const siginfo_t* info);

}  // namespace platform
}  // namespace tarvel
