/*
 * Runs the scanner program against a private display and a temporary home, and drives its windows
 * with command-line tools. The constructor makes the folders, so a test can write the config
 * before it starts the program. Every start, click, search and picture takes its environment from
 * env(), which is what ties them to the same display.
 */
#include "kit/scanner_desktop.h"

#include "kit/wait_until.h"

#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvel::testkit {

namespace {

const std::string kLedra = std::string(TARVEL_BIN_DIR) + "/ledra";
const std::string kShots = std::string(TARVEL_BIN_DIR) + "/screens";

}  // namespace

// The process id in the tag keeps two simultaneous runs of one test program apart.
ScannerDesktop::ScannerDesktop(const std::string& tag) : x_(true), tag_(tag + "-" + std::to_string(::getpid())) {
    std::filesystem::create_directories(dataFolder());
    std::filesystem::create_directories(folder_.file("runtime"));
    ::chmod(folder_.file("runtime").c_str(), 0700);
    std::filesystem::create_directories(kShots);
}

// The program's object goes first, while its home folder and display still exist.
ScannerDesktop::~ScannerDesktop() { ledra_.reset(); }

std::string ScannerDesktop::dataFolder() const { return folder_.file("config/norbask-scanner"); }

std::string ScannerDesktop::configPath() const { return dataFolder() + "/config.json"; }

void ScannerDesktop::setConfig(const std::string& json) const { std::ofstream(configPath()) << json; }

std::string ScannerDesktop::log() const { return readText(dataFolder() + "/scanner.log"); }

std::map<std::string, std::string> ScannerDesktop::env() const {
    std::map<std::string, std::string> e = scannerEnv(folder_, x_.display(), tag_);
    // Added values are written last, so they win over the standard ones of the same name.
    for (const auto& [k, v] : extraEnv_) e[k] = v;
    return e;
}

void ScannerDesktop::startLedra(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& extraEnv) {
    std::vector<std::string> argv{kLedra};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> e = env();
    for (const auto& [k, v] : extraEnv) e[k] = v;
    // The new object is built before the assignment destroys the old one, so call waitLedra first
    // when two starts must not overlap.
    ledra_ = std::make_unique<BackgroundProgram>(argv, e, folder_.path());
}

std::unique_ptr<BackgroundProgram> ScannerDesktop::startAnother(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kLedra};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<BackgroundProgram>(argv, env(), folder_.path());
}

ProgramRun ScannerDesktop::waitLedra(std::chrono::milliseconds limit) {
    ProgramRun r;
    // With nothing started, the caller gets a default ProgramRun at once.
    if (ledra_) r = ledra_->wait(limit);
    ledra_.reset();
    return r;
}

ProgramRun ScannerDesktop::xdotool(const std::vector<std::string>& args) const {
    return testkit::xdotool(env(), args);
}

std::string ScannerDesktop::findWindow(const std::vector<std::string>& how, std::chrono::milliseconds limit) const {
    std::vector<std::string> args{"search", "--onlyvisible"};
    args.insert(args.end(), how.begin(), how.end());
    std::string id;
    waitUntil(
        [&] {
            const ProgramRun r = xdotool(args);
            if (r.exitCode != 0 || r.output.empty()) return false;
            // The search prints one id per line, so "123\n456\n" gives "123". The id is set only
            // on success, which leaves it empty after a timeout.
            id = r.output.substr(0, r.output.find('\n'));
            return true;
        },
        limit, std::chrono::milliseconds(200));
    return id;
}

cv::Mat ScannerDesktop::shot(const std::string& windowId, const std::string& name) const {
    const std::string path = kShots + "/" + name + ".png";
    runProgram({"/usr/bin/import", "-window", windowId, path}, env(), std::chrono::seconds(15));
    return cv::imread(path, cv::IMREAD_COLOR);
}

}  // namespace tarvel::testkit
