#pragma once
// The real scanner on a desktop of its own, for the tests that run the program: a private X server
// with openbox, a home with the scanner's data and runtime folders, the scanner started in the
// background, and its windows found, pictured and clicked as an operator would.
//
//   ScannerDesktop d("-clicks");  ASSERT_TRUE(d.ok());
//   d.startLedra({"--file", clip});
//   const std::string w = d.findWindow({"--name", "Норбаск Сканер"}, seconds(60));
//   d.click(w, {100, 200});

#include "kit/program_run.h"
#include "kit/x_server.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::testkit {

class ScannerDesktop {
public:
    // `tag` keeps this test program's lock and socket names apart from other programs' runs.
    explicit ScannerDesktop(const std::string& tag);
    ~ScannerDesktop();
    ScannerDesktop(const ScannerDesktop&) = delete;
    ScannerDesktop& operator=(const ScannerDesktop&) = delete;

    bool ok() const { return x_.ok(); }
    const std::string& display() const { return x_.display(); }
    const TempFolder& home() const { return folder_; }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string dataFolder() const;
    std::string configPath() const;
    void setConfig(const std::string& json) const;
    std::string log() const;
    bool logHas(const std::string& line) const { return log().find(line) != std::string::npos; }

    // The scanner's environment: its own home, this display, and what addEnv added.
    std::map<std::string, std::string> env() const;
    void addEnv(const std::string& name, const std::string& value) { extraEnv_[name] = value; }

    // Starts the scanner with `args`; `extraEnv` is added to its environment for this start alone.
    void startLedra(const std::vector<std::string>& args = {},
                    const std::map<std::string, std::string>& extraEnv = {});
    // Another start of the program beside the first, on the same desktop and home.
    std::unique_ptr<BackgroundProgram> startAnother(const std::vector<std::string>& args = {}) const;
    int pid() const { return ledra_ ? ledra_->pid() : -1; }
    // Waits for the scanner to end by itself (killed at the limit).
    ProgramRun waitLedra(std::chrono::milliseconds limit);

    ProgramRun xdotool(const std::vector<std::string>& args) const;
    // The id of the first visible window that `xdotool search` finds by `how` (e.g. {"--name", title}),
    // or empty when none appears within the limit.
    std::string findWindow(const std::vector<std::string>& how, std::chrono::milliseconds limit) const;
    // A picture of the window ("root": the whole screen), also kept as screens/<name>.png in the
    // build folder.
    cv::Mat shot(const std::string& windowId, const std::string& name) const;
    void click(const std::string& windowId, cv::Point p) const { handClick(env(), windowId, p); }

private:
    XServer x_;
    TempFolder folder_;
    std::string tag_;
    std::map<std::string, std::string> extraEnv_;
    std::unique_ptr<BackgroundProgram> ledra_;
};

}  // namespace tarvel::testkit
