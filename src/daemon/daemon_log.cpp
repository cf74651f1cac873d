#include "daemon/daemon_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarvel {
namespace gui {

void daemonLog(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // One write per line so concurrent lines do not interleave.
    const std::string line = std::string("[daemon] ") + buffer + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace gui
}  // namespace tarvel
