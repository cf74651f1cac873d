#pragma once
// The shell's message boxes (start-up refusals, damaged recognition files). The box itself is the
// window kit's; the shell decides whether one may be shown at all: never in the end-to-end test mode
// and never without a display, where nobody could close it and the program would hang.

#include <functional>
#include <string>

namespace tarvel {
namespace shell {

enum class MessageIcon { Information, Error };

// Shows a modal box and returns when it is closed.
using MessageBoxFn = std::function<void(MessageIcon icon, const std::string& caption, const std::string& text)>;

// True when an X11 or Wayland display is named in the environment.
bool displayAvailable();

// Calls showBox when a box may block (not test mode, a display, a box function given); otherwise
// writes "[scanner] message box skipped (<why>): <caption>: <text>" to standard error. The text is
// logged in both cases, so the log always says what the operator was (or would have been) told.
void showMessage(const MessageBoxFn& showBox, MessageIcon icon, const std::string& caption, const std::string& text,
                 bool e2eMode);

}  // namespace shell
}  // namespace tarvel
