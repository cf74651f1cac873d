// The scanner as an operator uses it, clicked and typed at with xdotool on a private X desktop
// (Xvfb and openbox): open the hidden settings panel, switch a setting, accept a code from the
// confirmation card, close the window, and find the setting kept after a restart. The pictures
// taken on the way are saved in the build folder.

#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/scanner_desktop.h"
#include "kit/wait_until.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

extern char** environ;

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUin = "0905208776994666";

// Window-relative places of the controls at UI scale 1 (the window is 1280x720).
const cv::Point kSettingsToggle{36, 36};    // the panel toggle at the video panel's top left
const cv::Point kPawnshopSwitch{248, 417};  // "Режим ломбарда" in the settings panel
const cv::Rect kSettingsHeading{20, 95, 250, 25};  // "Режим работы" in the accent colour
const cv::Rect kFirstHistoryRow{1000, 140, 270, 44};
const cv::Rect kPawnshopArea{228, 407, 40, 20};
const cv::Rect kSettingsToggleIcon{26, 26, 20, 20};  // its white icon, on the main screen only
// The settings column's scrolling middle (rows 73 to 632) and its scroll bar's column.
constexpr int kSettingsMiddleTop = 73;
constexpr int kSettingsMiddleBottom = 632;
constexpr int kSettingsScrollX = 287;
// Rows of the column scrolled to its end, without a camera: the brightness slider, the capture region's
// slider with its thumb at 70 %, and "Начать запись".
constexpr int kBrightnessRowAtEnd = 386;
constexpr int kRegionRowAtEnd = 472;
constexpr int kRecordRowAtEnd = 544;
const cv::Point kRegionThumbAtEnd{181, 472};
const cv::Rect kRegionThumbArea{176, 467, 10, 10};  // white while the pointer is on the slider
// How long the scanner may take for what a loaded machine or the thread sanitizer slows down frame by
// frame (starting up, playing the clip up to the item); only a failing run waits this long.
constexpr seconds kSlowLimit{300};

// The accent colour (orange) is present in the region.
bool hasAccent(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat mask;
    cv::inRange(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), cv::Scalar(0, 80, 200), cv::Scalar(60, 150, 255), mask);
    return cv::countNonZero(mask) > 10;
}

// More than `pixels` light pixels in the region.
bool hasLight(const cv::Mat& bgr, const cv::Rect& r, int pixels) {
    cv::Mat grey, mask;
    cv::cvtColor(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 200, 255, cv::THRESH_BINARY);
    return cv::countNonZero(mask) > pixels;
}

// Light text is drawn in the region.
bool hasText(const cv::Mat& bgr, const cv::Rect& r) { return hasLight(bgr, r, 30); }

class Desktop : public testkit::ScannerDesktop {
public:
    Desktop() : ScannerDesktop("-clicks") {}
    nlohmann::json config() const {
        try {
            return nlohmann::json::parse(testkit::readText(configPath()));
        } catch (...) {
            return nlohmann::json::object();
        }
    }

    // Starts the scanner in the background on the clip; `extraEnv` is added to its environment.
    void startLedra(const std::string& clip, const std::map<std::string, std::string>& extraEnv = {}) {
        ScannerDesktop::startLedra({"--file", clip}, extraEnv);
    }
    // How often the line occurs in the scanner's log.
    int logCount(const std::string& line) const {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
        return n;
    }
    // Waits until the line occurs at least `count` times in the log.
    bool waitForLog(const std::string& line, int count, milliseconds limit) const {
        const auto end = Clock::now() + limit;
        while (logCount(line) < count) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return true;
    }
    // The scanner's window id once it is mapped, or empty.
    std::string window(milliseconds limit) const { return findWindow({"--name", "Норбаск Сканер"}, limit); }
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
    const std::string w = d.window(kSlowLimit);
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";

    // Open the hidden settings panel, once the main screen is up: the window first shows a blank
    // face and the splash, where a click at the toggle's place meets no button (on a slow start
    // that lasts many seconds).
    ASSERT_TRUE(waitForPicture(d, w, "clicks_1_panel_hidden", [](const cv::Mat& m) {
        return hasLight(m, kSettingsToggleIcon, 8) && !hasAccent(m, kSettingsHeading);
    }, kSlowLimit)) << "the main screen with the settings hidden did not appear";
    d.click(w, kSettingsToggle);
    ASSERT_TRUE(waitForPicture(d, w, "clicks_2_panel_open", [](const cv::Mat& m) { return hasAccent(m, kSettingsHeading); },
                               seconds(30)))
        << "the settings panel did not open";
    EXPECT_EQ(d.config().value("settings_panel_hidden", true), false);

    // Switch on the pawnshop mode: saved at once. Under six parallel builds a click once came to
    // nothing: a minute later the switch was still drawn off. An operator clicks again there, and so
    // does the test, but only while the switch is drawn off: one drawn on whose setting is not saved
    // fails at once.
    EXPECT_FALSE(d.config().value("pawnshop_mode", false));
    const auto saved = [&d] { return d.config().value("pawnshop_mode", false); };
    const auto savedWithin = [&saved](milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!saved() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(100));
        return saved();
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        d.click(w, kPawnshopSwitch);
        if (savedWithin(seconds(20))) break;
        const bool drawnOn = hasAccent(d.shot(w, "clicks_2_switch_not_saved"), kPawnshopArea);
        ASSERT_FALSE(drawnOn) << "the switch is drawn on, but its setting was not saved";
        if (savedWithin(seconds(5))) break;
        std::fprintf(stderr, "[test] click %d on the pawnshop switch came to nothing; clicking again\n", attempt);
    }
    EXPECT_TRUE(saved()) << "the switch was not saved";

    // The item arrives: the card asks for confirmation; one Enter accepts it into the history.
    ASSERT_FALSE(hasText(d.shot(w, "clicks_3_before_confirm"), kFirstHistoryRow)) << "the history is not empty at start";
    ASSERT_TRUE(d.waitForLog("[ui] confirmation card shown", 1, kSlowLimit)) << "no confirmation card";
    d.shot(w, "clicks_3_card");
    d.xdotool({"windowactivate", "--sync", w});
    d.xdotool({"key", "--window", w, "Return"});
    EXPECT_TRUE(waitForPicture(d, w, "clicks_4_confirmed", [](const cv::Mat& m) { return hasText(m, kFirstHistoryRow); },
                               seconds(60)))
        << "no history row after one Enter";
    EXPECT_EQ(d.logCount("[ui] code accepted (Enter)"), 1);

    // Closing the window ends the program normally.
    d.xdotool({"windowactivate", "--sync", w});
    d.xdotool({"key", "--window", w, "alt+F4"});
    EXPECT_EQ(d.waitLedra(kSlowLimit).exitCode, 0);

    // A new start shows the panel open and the switch on.
    d.startLedra(clip);
    const std::string w2 = d.window(kSlowLimit);
    ASSERT_FALSE(w2.empty());
    EXPECT_TRUE(waitForPicture(d, w2, "clicks_5_restarted", [](const cv::Mat& m) {
        return hasAccent(m, kSettingsHeading) && hasAccent(m, kPawnshopArea);
    }, kSlowLimit)) << "after a restart the settings panel or the switch is not as it was left";
    EXPECT_TRUE(d.config().value("pawnshop_mode", false));
}

// The clip of the key tests: the item in view in every frame, so a new card follows each answer.
std::string itemAlwaysInView(const Desktop& d) {
    testkit::ClipSpec spec;
    spec.uin = kUin;
    spec.frames = 30;
    spec.firstSymbolFrame = 0;
    const std::string clip = d.file("always.avi");
    testkit::writeSymbolClip(clip, spec);
    return clip;
}

void writeConfig(const Desktop& d, const char* json) {
    std::FILE* f = std::fopen(d.configPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(json, f);
    std::fclose(f);
}

// Cards that the item's last frames still bring (more of them on a slow machine) are sent away with
// Escape, until two seconds pass without a new one.
void answerLateCards(const Desktop& d) {
    int answered = d.logCount("[ui] code ");
    for (int quiet = 0, round = 0; quiet < 2 && round < 60; ++round) {
        std::this_thread::sleep_for(seconds(1));
        const int cards = d.logCount("[ui] confirmation card shown");
        if (cards == answered) {
            ++quiet;
            continue;
        }
        quiet = 0;
        d.xdotool({"keydown", "Escape"});
        std::this_thread::sleep_for(milliseconds(100));
        d.xdotool({"keyup", "Escape"});
        ASSERT_TRUE(d.waitForLog("[ui] code ", cards, seconds(10)));
        answered = cards;
    }
}

std::string readClipboard(const Desktop& d) {
    return testkit::runProgram({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, d.env(), seconds(10)).output;
}

// Frame time in ms forced by the test switch: 0 as fast as the machine goes, 150 as on a loaded one.
class LedraKeyTaps : public ::testing::TestWithParam<int> {};

TEST_P(LedraKeyTaps, EveryZeroHoldTapOnTheCardCountsExactlyOnce) {
    Desktop d;
    ASSERT_TRUE(d.ok());
    writeConfig(d, "{\"auto_update_check\": false}");
    d.startLedra(itemAlwaysInView(d), {{"TARVEL_TEST_FRAME_MS", std::to_string(GetParam())}});
    const std::string w = d.window(seconds(30));
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(d.waitForLog("[ui] confirmation card shown", i + 1, seconds(60))) << "no card " << i + 1;
        if (i == 0) d.shot(w, "keys_" + std::to_string(GetParam()) + "ms_card");
        const char* key = i % 5 == 3 ? "KP_Enter" : (i % 5 == 4 ? "Escape" : "Return");
        (i % 5 == 4 ? rejected : accepted) += 1;
        d.xdotool({"windowactivate", "--sync", w});
        // Press and release at once: no hold at all between them.
        d.xdotool({"key", "--delay", "0", key});
        ASSERT_TRUE(d.waitForLog("[ui] code ", i + 1, seconds(10)))
            << "tap " << i + 1 << " (" << key << ") on the card was lost";
        // The card after it counts too: no tap is taken twice.
        ASSERT_EQ(d.logCount("[ui] code "), i + 1) << "tap " << i + 1 << " (" << key << ") counted twice";
    }
    EXPECT_EQ(d.logCount("[ui] code accepted (Enter)"), accepted);
    EXPECT_EQ(d.logCount("[ui] code rejected (Escape)"), rejected);
}

INSTANTIATE_TEST_SUITE_P(FrameTimes, LedraKeyTaps, ::testing::Values(0, 150),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

TEST(LedraClicks, AHistoryRowsCopyButtonCopiesClicksHeld30To250Ms) {
    Desktop d;
    ASSERT_TRUE(d.ok());
    writeConfig(d, "{\"auto_update_check\": false}");
    // The item shows for a moment only, so after one answer the history stays in the open.
    testkit::ClipSpec spec;
    spec.uin = kUin;
    const std::string clip = d.file("once.avi");
    testkit::writeClip(clip, 800, 15.0, cv::Size(spec.width, spec.height),
                       [&](int i) { return testkit::symbolClipFrame(spec, i, i >= 10 && i < 30); });
    d.startLedra(clip);
    const std::string w = d.window(seconds(30));
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";
    ASSERT_TRUE(d.waitForLog("[ui] confirmation card shown", 1, seconds(60))) << "no confirmation card";
    d.xdotool({"windowactivate", "--sync", w});
    d.xdotool({"keydown", "Return"});
    std::this_thread::sleep_for(milliseconds(150));
    d.xdotool({"keyup", "Return"});
    ASSERT_TRUE(d.waitForLog("[ui] code accepted", 1, seconds(10)));
    ASSERT_TRUE(waitForPicture(d, w, "copy_1_history", [](const cv::Mat& m) { return hasText(m, kFirstHistoryRow); }));

    // The first row at 1014..1256 x 142..182; its copy button slides in at the right end while the row is hovered.
    d.xdotool({"mousemove", "--window", w, "1100", "162"});
    std::this_thread::sleep_for(milliseconds(600));
    d.xdotool({"mousemove", "--window", w, "1236", "162"});
    std::this_thread::sleep_for(milliseconds(400));
    d.shot(w, "copy_2_row_hovered");
    const std::string placeholder = d.file("placeholder.txt");
    {
        std::FILE* f = std::fopen(placeholder.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("nothing copied", f);
        std::fclose(f);
    }
    for (const int heldMs : {30, 120, 250}) {
        // The clip plays again after a while, and the card it brings covers the history: a click
        // that it took is tried again once the card is answered. A click that missed with no card in
        // the way stays a failure.
        std::string copied;
        for (int attempt = 0; attempt < 3 && copied != kUin; ++attempt) {
            answerLateCards(d);
            const int cardsBefore = d.logCount("[ui] confirmation card shown");
            d.xdotool({"mousemove", "--window", w, "1236", "162"});
            std::this_thread::sleep_for(milliseconds(600));
            // Something else on the clipboard first (xclip serves it in the foreground until the scanner takes it).
            testkit::BackgroundProgram holder({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", placeholder},
                                              d.env(), d.file(""));
            const auto held = Clock::now() + seconds(5);
            while (readClipboard(d) != "nothing copied" && Clock::now() < held) std::this_thread::sleep_for(milliseconds(100));
            ASSERT_EQ(readClipboard(d), "nothing copied");
            d.xdotool({"mousedown", "1"});
            std::this_thread::sleep_for(milliseconds(heldMs));
            d.xdotool({"mouseup", "1"});
            const auto end = Clock::now() + seconds(5);
            copied.clear();
            while (copied != kUin && Clock::now() < end) {
                std::this_thread::sleep_for(milliseconds(200));
                copied = readClipboard(d);
            }
            if (d.logCount("[ui] confirmation card shown") == cardsBefore) break;
        }
        EXPECT_EQ(copied, kUin) << "a click held " << heldMs << " ms did not copy";
        if (heldMs == 250) d.shot(w, "copy_3_copied");
        std::this_thread::sleep_for(milliseconds(1200));  // the "copied" look ends before the next click
    }
}

// The settings column's scroll bar (4 px at its right edge): the first and last rows of its grab.
struct ScrollGrab {
    int top = -1, bottom = -1;
};
ScrollGrab settingsScrollGrab(const cv::Mat& bgr) {
    ScrollGrab g;
    for (int y = kSettingsMiddleTop; y < kSettingsMiddleBottom && y < bgr.rows; ++y) {
        const cv::Vec3b p = bgr.at<cv::Vec3b>(y, kSettingsScrollX);
        if (p[0] > 110 && p[1] > 110 && p[2] > 110) {
            if (g.top < 0) g.top = y;
            g.bottom = y;
        }
    }
    return g;
}
bool scrolledToEnd(const cv::Mat& m) { return settingsScrollGrab(m).bottom >= kSettingsMiddleBottom - 8; }
bool scrolledToTop(const cv::Mat& m) {
    const ScrollGrab g = settingsScrollGrab(m);
    return g.top >= 0 && g.top <= kSettingsMiddleTop + 6;
}

// The capture region as the configuration keeps it (-1 while it keeps none).
double savedRegion(const Desktop& d) {
    const nlohmann::json c = d.config();
    const auto p = c.find("pipeline_params");
    if (p == c.end() || !p->is_object()) return -1.0;
    const auto v = p->find("det_region_frac");
    return v != p->end() && v->is_number() ? v->get<double>() : -1.0;
}

TEST(LedraClicks, TheWheelScrollsTheSettingsOverTheirSlidersAndMovesOneOnlyAfterAClickOnIt) {
    Desktop d;
    ASSERT_TRUE(d.ok());
    // No camera: the brightness slider is there but disabled.
    writeConfig(d, "{\"auto_update_check\": false, \"settings_panel_hidden\": false}");
    d.ScannerDesktop::startLedra();
    const std::string w = d.window(kSlowLimit);
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";
    ASSERT_TRUE(waitForPicture(d, w, "wheel_1_settings", [](const cv::Mat& m) {
        return hasAccent(m, kSettingsHeading) && scrolledToTop(m);
    }, kSlowLimit)) << "the main screen with the settings at their top did not appear";
    ASSERT_TRUE(d.waitForLog("[loop] frame 2", 1, kSlowLimit));
    const nlohmann::json before = d.config();

    // The pointer rests where, with the column scrolled to its end, the brightness slider, the capture
    // region's slider and the recording button stand; the wheel takes the column to its end and back,
    // every slider's row passing under the pointer on the way.
    for (const int y : {kBrightnessRowAtEnd, kRegionRowAtEnd, kRecordRowAtEnd}) {
        const std::string at = std::to_string(y);
        d.xdotool({"mousemove", "--window", w, "145", at});
        d.xdotool({"click", "--repeat", "14", "--delay", "80", "5"});
        EXPECT_TRUE(waitForPicture(d, w, "wheel_2_down_at_" + at, scrolledToEnd, seconds(30)))
            << "the wheel with the pointer at y " << y << " did not take the settings to their end";
        d.xdotool({"click", "--repeat", "14", "--delay", "80", "4"});
        EXPECT_TRUE(waitForPicture(d, w, "wheel_3_up_at_" + at, scrolledToTop, seconds(30)))
            << "the wheel with the pointer at y " << y << " did not take the settings back to their top";
        EXPECT_EQ(d.config(), before) << "the wheel at y " << y << " changed a setting";
    }

    // At the end again, a click on the capture region's slider (on its thumb) and a wheel step up move it.
    d.xdotool({"mousemove", "--window", w, "145", std::to_string(kRecordRowAtEnd)});
    d.xdotool({"click", "--repeat", "14", "--delay", "80", "5"});
    ASSERT_TRUE(waitForPicture(d, w, "wheel_4_end", scrolledToEnd, seconds(30)));
    d.click(w, kRegionThumbAtEnd);
    double clicked = -1.0;
    ASSERT_TRUE(testkit::waitUntil([&] { return (clicked = savedRegion(d)) > 0.0; }, seconds(30)))
        << "the click on the slider was not saved";
    EXPECT_NEAR(clicked, 0.7, 0.01);
    d.xdotool({"click", "4"});
    EXPECT_TRUE(testkit::waitUntil([&] { return std::fabs(savedRegion(d) - (clicked + 0.018)) < 0.002; }, seconds(30)))
        << "after a click, a wheel step up over the slider moved it from " << clicked << " to " << savedRegion(d);
    EXPECT_TRUE(scrolledToEnd(d.shot(w, "wheel_5_slider_moved"))) << "a wheel step the slider took scrolled the panel";

    // Once the pointer has left the slider, the wheel over it scrolls the panel again.
    const double moved = savedRegion(d);
    d.xdotool({"mousemove", "--window", w, "145", "200"});
    ASSERT_TRUE(waitForPicture(d, w, "wheel_6_left", [](const cv::Mat& m) { return !hasLight(m, kRegionThumbArea, 4); }));
    d.xdotool({"mousemove", "--window", w, std::to_string(kRegionThumbAtEnd.x), std::to_string(kRegionThumbAtEnd.y)});
    ASSERT_TRUE(waitForPicture(d, w, "wheel_7_back", [](const cv::Mat& m) { return hasLight(m, kRegionThumbArea, 4); }));
    d.xdotool({"click", "4"});
    EXPECT_TRUE(waitForPicture(d, w, "wheel_8_scrolled", [](const cv::Mat& m) { return !scrolledToEnd(m); }))
        << "the wheel after the pointer came back did not scroll the panel";
    EXPECT_EQ(savedRegion(d), moved);
}

}  // namespace
}  // namespace tarvel
