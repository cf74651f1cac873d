#pragma once
// Narrowing where the process may load code from. The Windows measures (default library search
// folders, the extension-point mitigation) have no Linux counterpart: they are reported as not
// available, never as applied.

#include <string>

namespace tarvel {
namespace platform {

struct HardeningResult {
    bool attempted = false;              // TARVEL_NO_HARDENING was absent
    bool dllDirsApi = false;
    bool dllDirsApplied = false;
    bool mitigationApi = false;
    bool extensionPointsApplied = false;
    std::string summary;                 // one line for the log
};

// TARVEL_NO_HARDENING switches it off whenever the variable exists, even empty or "0".
HardeningResult hardenProcess();

}  // namespace platform
}  // namespace tarvel
