#pragma once
// Start-up and fatal error messages for the operator. With a display: a small modal window of our own
// that returns when the operator closes it. Without a display, or in the end-to-end test mode
// (setMessageBoxesQuiet), the text goes to standard error only and nothing blocks.
// All texts are UTF-8.

#include <functional>
#include <string>

namespace tarvel::gui {

// The text followed by the support footer (log path and support address), in an error box with the
// caption; returns when it is closed.
void showErrorBox(const std::string& text, const std::string& caption);
// Caption "Норбаск Сканер — ошибка запуска".
void showStartupError(const std::string& text);
// Caption "Норбаск Сканер — сбой видеодрайвера".
void showVideoDriverError(const std::string& text);

// The full text showErrorBox puts in its box (text, two line breaks, the support footer).
std::string errorBoxText(const std::string& text);

// A box with the text as it stands, for texts that already say whom to ask and where the log is (or
// need not); the error sign only when error is set. Returns when it is closed.
void showMessageBox(const std::string& text, const std::string& caption, bool error);

// End-to-end mode: boxes are only logged, never shown.
void setMessageBoxesQuiet(bool quiet);

// Replaces how boxes are shown (caption, full text), for tests; an empty function restores the
// window. Returns the previous handler.
using MessageBoxHandler = std::function<void(const std::string& caption, const std::string& fullText)>;
MessageBoxHandler setMessageBoxHandler(MessageBoxHandler handler);

}  // namespace tarvel::gui
