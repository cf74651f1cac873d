#include "platform/hardening.h"

#include <cstdlib>

namespace tarvel {
namespace platform {

namespace {

const char* digit(bool value) { return value ? "1" : "0"; }

}  // namespace

HardeningResult hardenProcess() {
    HardeningResult result;
    // Presence alone counts: a field engineer may set it empty.
    if (std::getenv("TARVEL_NO_HARDENING") != nullptr) {
        result.summary = "выключено через TARVEL_NO_HARDENING";
        return result;
    }
    result.attempted = true;
    // The dynamic loader never searches the working folder unless LD_LIBRARY_PATH or a RUNPATH says
    // so, and there are no injection extension points to switch off: both pairs stay at api=0.
    result.summary = std::string("dll_dirs api=") + digit(result.dllDirsApi) + " applied=" +
                     digit(result.dllDirsApplied) + "; extension_points api=" + digit(result.mitigationApi) +
                     " applied=" + digit(result.extensionPointsApplied);
    return result;
}

}  // namespace platform
}  // namespace tarvel
