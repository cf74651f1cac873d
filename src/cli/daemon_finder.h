#pragma once
// Finding the GUI program and making sure a daemon answers on the endpoint.

#include <chrono>
#include <memory>
#include <string>

#include "cli/options.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace cli {

// TARVEL_DAEMON_EXE when set and not empty (not tested for existence), else "ledra" beside this
// program when it exists; empty when neither.
std::string findDaemonExe();

// A client connected to the daemon, starting "<ledra> --daemon" detached when none answers and
// autostart is allowed. Null after printing why and setting exitCode to 4.
std::unique_ptr<platform::IIpcClient> ensureDaemon(std::chrono::steady_clock::time_point deadline,
                                                   const Options& options, int& exitCode);

}  // namespace cli
}  // namespace tarvel
