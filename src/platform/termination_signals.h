#pragma once
// The requests to end that the session sends a program (SIGTERM at logout or system shutdown, SIGINT
// for Ctrl+C in a terminal, SIGHUP when the terminal goes away). The first such signal only records
// the request, so the program can end in its own order; a second one ends the process at once.

namespace tarvel {
namespace platform {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP. A signal that was ignored when the program
// started (nohup, a background job of a shell without job control) stays ignored. The first signal
// handled is recorded; a second one writes "[shutdown] second <name> — ending at once" to standard
// error and ends the process by that signal's default action (no clean-up). False when sigaction
// failed.
bool installTerminationHandlers();

// The first termination signal received, or 0 while none came. Safe from any thread.
int terminationSignal();

// "SIGTERM", "SIGINT", "SIGHUP", else "signal".
const char* terminationSignalName(int sig);

}  // namespace platform
}  // namespace tarvel
