#pragma once
// The daemon's diagnostic lines: "[daemon] " + text + newline on standard error, flushed at once.

namespace tarvel {
namespace gui {

void daemonLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace gui
}  // namespace tarvel
