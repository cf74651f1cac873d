// The scanner as an operator uses it, clicked and typed at with xdotool on a private X desktop
// (Xvfb and openbox): open the hidden settings panel, switch a setting, accept a code from the
// confirmation card, close the window, and find the setting kept after a restart. The pictures
// taken on the way are saved in the build folder.

#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

extern char** environ;

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kLedra = std::string(TARVEL_BIN_DIR) + "/ledra";
const std::string kShots = std::string(TARVEL_BIN_DIR) + "/screens";
constexpr const char* kUin = "0905208776994666";

// Window-relative places of the controls at UI scale 1 (the window is 1280x720).
const cv::Point kSettingsToggle{36, 36};    // the panel toggle at the video panel's top left
const cv::Point kPawnshopSwitch{248, 399};  // "Режим ломбарда" in the settings panel
const cv::Rect kSettingsHeading{20, 95, 250, 25};  // "Режим работы" in the accent colour
const cv::Rect kFirstHistoryRow{1000, 140, 270, 44};
const cv::Rect kPawnshopArea{228, 389, 40, 20};

// The accent colour (orange) is present in the region.
bool hasAccent(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat mask;
    cv::inRange(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), cv::Scalar(0, 80, 200), cv::Scalar(60, 150, 255), mask);
    return cv::countNonZero(mask) > 10;
}

// Light text is drawn in the region.
bool hasText(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat grey, mask;
    cv::cvtColor(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
    return cv::countNonZero(mask) > 30;
}

class Desktop {
public:
    Desktop() : x_(true) {
        std::filesystem::create_directories(folder_.file("config/norbask-scanner"));
        std::filesystem::create_directories(folder_.file("runtime"));
        ::chmod(folder_.file("runtime").c_str(), 0700);
        std::filesystem::create_directories(kShots);
    }
    ~Desktop() { stopLedra(); }
    bool ok() const { return x_.ok(); }
    std::string file(const std::string& name) const { return folder_.file(name); }
    std::string configPath() const { return folder_.file("config/norbask-scanner/config.json"); }
    nlohmann::json config() const {
        try {
            return nlohmann::json::parse(testkit::readText(configPath()));
        } catch (...) {
            return nlohmann::json::object();
        }
    }

    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", x_.display()},
                {"WAYLAND_DISPLAY", "<unset>"},
                {"APPDATA", "<unset>"},
                {"HOME", folder_.path()},
                {"XDG_CONFIG_HOME", folder_.file("config")},
                {"XDG_RUNTIME_DIR", folder_.file("runtime")},
                {"TARVEL_IPC_TEST_SUFFIX", "-clicks-" + std::to_string(::getpid())},
                {"TARVEL_GIIS_SITE_URL", "https://127.0.0.1:9"},
                {"TARVEL_GIIS_PROXY_BASE_URL", ""}};
    }

    // Starts the scanner in the background on the clip.
    void startLedra(const std::string& clip) {
        ledra_ = std::make_unique<testkit::BackgroundProgram>(std::vector<std::string>{kLedra, "--file", clip}, env(),
                                                              folder_.path());
    }
    // Waits for the scanner to end by itself; its exit code, or -1.
    int waitLedra(milliseconds limit) {
        if (!ledra_) return -1;
        const testkit::ProgramRun r = ledra_->wait(limit);
        ledra_.reset();
        return r.timedOut ? -1 : r.exitCode;
    }
    void stopLedra() { ledra_.reset(); }

    testkit::ProgramRun xdotool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testkit::runProgram(argv, env(), seconds(15));
    }
    // The scanner's window id once it is mapped, or empty.
    std::string window(milliseconds limit) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const testkit::ProgramRun r = xdotool({"search", "--onlyvisible", "--name", "Норбаск Сканер"});
            if (r.exitCode == 0 && !r.output.empty()) return r.output.substr(0, r.output.find('\n'));
            std::this_thread::sleep_for(milliseconds(200));
        }
        return {};
    }
    // The window's content as an image, also kept in the build folder under `name`.
    cv::Mat shot(const std::string& windowId, const std::string& name) const {
        const std::string path = kShots + "/" + name + ".png";
        testkit::runProgram({"/usr/bin/import", "-window", windowId, path}, env(), seconds(15));
        return cv::imread(path, cv::IMREAD_COLOR);
    }
    // A click as a hand makes it: the pointer arrives, rests, the button goes down and up again, each
    // step a few frames apart, so a slow frame (a loaded machine) cannot swallow the press.
    void click(const std::string& windowId, cv::Point p) const {
        xdotool({"mousemove", "--window", windowId, std::to_string(p.x), std::to_string(p.y)});
        std::this_thread::sleep_for(milliseconds(400));
        xdotool({"mousedown", "1"});
        std::this_thread::sleep_for(milliseconds(250));
        xdotool({"mouseup", "1"});
    }

private:
    testkit::XServer x_;
    testkit::TempFolder folder_;
    std::unique_ptr<testkit::BackgroundProgram> ledra_;
};

// Waits until the condition on a fresh picture of the window holds.
bool waitForPicture(const Desktop& d, const std::string& w, const std::string& name,
                    const std::function<bool(const cv::Mat&)>& condition, milliseconds limit = seconds(15)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const cv::Mat picture = d.shot(w, name);
        if (!picture.empty() && condition(picture)) return true;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

TEST(LedraClicks, SettingsChangedByClickSurviveARestartAndACodeIsAcceptedFromTheCard) {
    Desktop d;
    ASSERT_TRUE(d.ok());
    {
        std::FILE* f = std::fopen(d.configPath().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"auto_update_check\": false, \"settings_panel_hidden\": true}", f);
        std::fclose(f);
    }
    // The item comes into view only after a while, so the settings can be clicked before the
    // confirmation card covers the window.
    testkit::ClipSpec spec;
    spec.uin = kUin;
    // The scanner reads a file as fast as it ticks (about 20 frames a second here), whatever the
    // clip's own rate.
    spec.frames = 360;
    spec.firstSymbolFrame = 300;
    const std::string clip = d.file("clip.avi");
    testkit::writeSymbolClip(clip, spec);

    d.startLedra(clip);
    const std::string w = d.window(seconds(30));
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";

    // Open the hidden settings panel.
    ASSERT_TRUE(waitForPicture(d, w, "clicks_1_panel_hidden", [](const cv::Mat& m) { return !hasAccent(m, kSettingsHeading); }));
    d.click(w, kSettingsToggle);
    ASSERT_TRUE(waitForPicture(d, w, "clicks_2_panel_open", [](const cv::Mat& m) { return hasAccent(m, kSettingsHeading); },
                               seconds(30)))
        << "the settings panel did not open";
    EXPECT_EQ(d.config().value("settings_panel_hidden", true), false);

    // Switch on the pawnshop mode: saved at once.
    EXPECT_FALSE(d.config().value("pawnshop_mode", false));
    d.click(w, kPawnshopSwitch);
    const auto until = Clock::now() + seconds(10);
    while (!d.config().value("pawnshop_mode", false) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(d.config().value("pawnshop_mode", false)) << "the switch was not saved";

    // The item arrives: the card asks for confirmation; Enter accepts it into the history.
    ASSERT_FALSE(hasText(d.shot(w, "clicks_3_before_confirm"), kFirstHistoryRow)) << "the history is not empty at start";
    bool accepted = false;
    const auto confirmEnd = Clock::now() + seconds(40);
    while (!accepted && Clock::now() < confirmEnd) {
        d.xdotool({"windowactivate", "--sync", w});
        d.xdotool({"key", "--window", w, "Return"});
        std::this_thread::sleep_for(milliseconds(500));
        accepted = hasText(d.shot(w, "clicks_4_confirmed"), kFirstHistoryRow);
    }
    EXPECT_TRUE(accepted) << "no history row after confirming";

    // Closing the window ends the program normally.
    d.xdotool({"windowactivate", "--sync", w});
    d.xdotool({"key", "--window", w, "alt+F4"});
    EXPECT_EQ(d.waitLedra(seconds(30)), 0);
    d.stopLedra();

    // A new start shows the panel open and the switch on.
    d.startLedra(clip);
    const std::string w2 = d.window(seconds(30));
    ASSERT_FALSE(w2.empty());
    EXPECT_TRUE(waitForPicture(d, w2, "clicks_5_restarted", [](const cv::Mat& m) {
        return hasAccent(m, kSettingsHeading) && hasAccent(m, kPawnshopArea);
    })) << "after a restart the settings panel or the switch is not as it was left";
    EXPECT_TRUE(d.config().value("pawnshop_mode", false));
}

}  // namespace
}  // namespace tarvel
