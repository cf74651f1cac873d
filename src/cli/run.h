#pragma once
// The body of ledractl: parse the command line, run one command, print its result, decide the
// exit code.

#include "cli/options.h"
#include "ipc/protocol.h"

namespace tarvel {
namespace cli {

// argv as main receives it (argv[0] is the program). Returns the process exit code.
int run(int argc, const char* const* argv);

// The scan request of the options: timeout_ms = timeoutSec * 1000, a random req_id, the file (made
// absolute) only when given.
ipc::Request buildScanRequest(const Options& options);

}  // namespace cli
}  // namespace tarvel
