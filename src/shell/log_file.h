#pragma once
// The program's data folder, its log file (one run's log plus the one before), and the fatal
// handlers that leave a back-trace in the log and a crash report in the "dumps" folder.

#include <string>

namespace tarvel {
namespace shell {

// The data folder (the settings' folder: $APPDATA/Norbask/scanner, else $XDG_CONFIG_HOME or
// ~/.config with "norbask-scanner"), created with every missing level (0700). When it cannot be
// made or written, or none is configured, the folder the program was started in. Absolute; the
// first call decides for the whole process (settleDataFolder). Never fails.
std::string appDataDir();

// Appends one line (the caller supplies the line feed) to "scanner.log" in the data folder, opening
// and closing the file; used before the log is set up (refusals, bad test options), so the line
// lands in the running instance's log. False when the file could not be opened or written.
bool appendLogLine(const std::string& line);

struct LogSetup {
    bool redirected = false;  // standard output and error now go to the log file
    std::string logPath;
    std::string error;        // why not, when not
};

// Moves "scanner.log" to "scanner.prev.log" (dropping the older one), opens a fresh "scanner.log"
// once, for appending, and makes it standard output and standard error (error unbuffered, output
// line-buffered). A log that cannot be opened leaves the streams as they were and says so on
// standard error and in the result.
LogSetup setupLogFile();

// "[scanner] starting...", the hardening summary, pid and TARVEL_FORCE_WARP, the version, and when
// the configured data folder could not be made, one line naming it, why, and the folder used instead.
void writeStartupLines(const std::string& hardeningSummary);

// The dump folder (data folder + "/dumps"), created; the fatal handlers (crash signals, abort,
// uncaught exceptions) installed; "[scanner] crash dumps: <folder>" logged. Returns the folder.
std::string installCrashHandlers();

// The calling thread's stack as "[BT]" lines on standard error.
void printBacktrace();

// A crash report of the process now (reason text) in the dump folder, or a "[FATAL]" line saying
// why not.
void writeCrashDump(const char* reason);

// The terminate handler: "[FATAL] terminate: <what>", back-trace, report, then abort (whose handler
// writes the second report and ends the process with code 3).
[[noreturn]] void onTerminate();

// Exit code after an abort report (the C runtime's abort and invalid-parameter cases).
constexpr int kAbortExitCode = 3;

}  // namespace shell
}  // namespace tarvel
