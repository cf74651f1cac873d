#include "shell/message_box.h"

#include <cstdio>
#include <cstdlib>

namespace tarvel {
namespace shell {

namespace {

bool nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Line breaks of a box text would split one log line into several. A run of them (a blank line
// between paragraphs) is one separator, so no empty piece stands between two slashes.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pendingBreak = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pendingBreak = !out.empty();
            continue;
        }
        if (pendingBreak) out += " / ";
        pendingBreak = false;
        out += c;
    }
    return out;
}

}  // namespace

bool displayAvailable() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

void showMessage(const MessageBoxFn& showBox, MessageIcon icon, const std::string& caption, const std::string& text,
                 bool e2eMode) {
    const char* skipped = e2eMode ? "e2e mode" : !displayAvailable() ? "no display" : !showBox ? "no window kit" : nullptr;
    const char* kind = icon == MessageIcon::Error ? "error" : "info";
    if (skipped != nullptr) {
        std::fprintf(stderr, "[scanner] message box skipped (%s): %s: %s: %s\n", skipped, kind, caption.c_str(),
                     oneLine(text).c_str());
        std::fflush(stderr);
        return;
    }
    std::fprintf(stderr, "[scanner] message box (%s): %s: %s\n", kind, caption.c_str(), oneLine(text).c_str());
    std::fflush(stderr);
    showBox(icon, caption, text);
}

}  // namespace shell
}  // namespace tarvel
