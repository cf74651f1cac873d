// The scanner's debug views in the real window (Xvfb and openbox): the localiser's response map and
// the strip of the readers' pictures show on a clip whose code is found and read but is no UIN, so
// the picture stays live under them. The pictures taken are saved in the build folder.

#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/scanner_desktop.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 15 digits: the readers decode it, the application takes no card for it.
constexpr const char* kNotAUin = "123456789012345";
constexpr seconds kSlowLimit{300};

// Window-relative places at UI scale 1 (the window is 1280x720, both side panels shown).
const cv::Rect kVideo{290, 0, 700, 720};
// Around the symbol in the middle of the video column, where the response map lies.
const cv::Rect kAroundSymbol{540, 260, 200, 200};
// The debug strip along the bottom of the video column: 150 high.
const cv::Rect kStrip{290, 570, 700, 150};
const cv::Vec3b kStripFill{44, 44, 44};

class Desktop : public testkit::ScannerDesktop {
public:
    Desktop() : ScannerDesktop("-debugviews") {}
    std::string window(milliseconds limit) const { return findWindow({"--name", "Норбаск Сканер"}, limit); }
};

std::string clipOfAForeignCode(const Desktop& d) {
    testkit::ClipSpec spec;
    spec.uin = kNotAUin;
    spec.frames = 30;
    spec.firstSymbolFrame = 0;
    const std::string clip = d.file("clip.avi");
    testkit::writeSymbolClip(clip, spec);
    return clip;
}

// Pixels of strong colour: the grey picture has none, the map's channels and the peak dots do.
int colouredPixels(const cv::Mat& bgr, const cv::Rect& r) {
    int n = 0;
    const cv::Mat part = bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows));
    for (int y = 0; y < part.rows; ++y)
        for (int x = 0; x < part.cols; ++x) {
            const cv::Vec3b p = part.at<cv::Vec3b>(y, x);
            const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
            if (hi - lo > 60) ++n;
        }
    return n;
}

// Pixels where one channel (0 blue, 1 green, 2 red) stands 40 above both others.
int dominantPixels(const cv::Mat& bgr, const cv::Rect& r, int channel) {
    int n = 0;
    const cv::Mat part = bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows));
    for (int y = 0; y < part.rows; ++y)
        for (int x = 0; x < part.cols; ++x) {
            const cv::Vec3b p = part.at<cv::Vec3b>(y, x);
            const int a = p[(channel + 1) % 3], b = p[(channel + 2) % 3];
            if (p[channel] > a + 40 && p[channel] > b + 40) ++n;
        }
    return n;
}

double meanGrey(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat grey;
    cv::cvtColor(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), grey, cv::COLOR_BGR2GRAY);
    return cv::mean(grey)[0];
}

// The green frame of the search region is drawn: the picture is up.
bool searchFrameShown(const cv::Mat& bgr) {
    cv::Mat mask;
    cv::inRange(bgr(kVideo), cv::Scalar(30, 170, 0), cv::Scalar(90, 235, 30), mask);
    return cv::countNonZero(mask) > 200;
}

int pixelsOf(const cv::Mat& bgr, const cv::Rect& r, cv::Vec3b colour) {
    int n = 0;
    const cv::Mat part = bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows));
    for (int y = 0; y < part.rows; ++y)
        for (int x = 0; x < part.cols; ++x) n += part.at<cv::Vec3b>(y, x) == colour ? 1 : 0;
    return n;
}

// Waits until the condition holds on a fresh picture of the window; the last picture is kept.
bool waitForPicture(const Desktop& d, const std::string& w, const std::string& name,
                    const std::function<bool(const cv::Mat&)>& condition, cv::Mat& last, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        last = d.shot(w, name);
        if (!last.empty() && condition(last)) return true;
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

// One run of the scanner on the clip with `args`; the picture once `condition` holds (or the last).
cv::Mat runAndPicture(const std::vector<std::string>& args, const std::string& name,
                      const std::function<bool(const cv::Mat&)>& condition, bool& met, std::string& log) {
    Desktop d;
    EXPECT_TRUE(d.ok());
    d.setConfig("{\"auto_update_check\": false}");
    std::vector<std::string> all{"--file", clipOfAForeignCode(d)};
    all.insert(all.end(), args.begin(), args.end());
    d.startLedra(all);
    const std::string w = d.window(kSlowLimit);
    cv::Mat picture;
    met = !w.empty() && waitForPicture(d, w, name, condition, picture, kSlowLimit);
    log = d.log();
    return picture;
}

// The "Карта отклика" switch of the settings panel's debug section, once the panel is scrolled to
// its end: the switch whose knob is at its left (off) lowest in the column. Its track is grey 56 on
// the panel's 44, its knob light; -1 when none is in sight.
int mapsSwitchRow(const cv::Mat& bgr) {
    const cv::Vec3b track(56, 56, 56);
    for (int y = 630; y >= 380; --y) {
        const cv::Vec3b knob = bgr.at<cv::Vec3b>(y, 240);
        if (bgr.at<cv::Vec3b>(y, 258) == track && bgr.at<cv::Vec3b>(y, 250) == track && knob[0] > 170) return y;
    }
    return -1;
}

TEST(LedraDebugViews, TheResponseMapSwitchLaysTheMapOverTheSymbolWhileItIsOn) {
    Desktop d;
    ASSERT_TRUE(d.ok());
    d.setConfig("{\"auto_update_check\": false}");
    d.startLedra({"--file", clipOfAForeignCode(d), "--loc-overlay"});
    const std::string w = d.window(kSlowLimit);
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";
    // The overlay alone: the peaks are drawn once the code is found.
    cv::Mat picture;
    ASSERT_TRUE(waitForPicture(d, w, "debug_views_1_peaks", [](const cv::Mat& m) {
        return searchFrameShown(m) && colouredPixels(m, kAroundSymbol) > 50;
    }, picture, kSlowLimit)) << "no localiser overlay over the symbol\n" << d.log();

    // The debug section lies at the end of the settings panel: the wheel over the panel's left margin
    // scrolls it there.
    d.xdotool({"mousemove", "--window", w, "10", "400"});
    d.xdotool({"click", "--repeat", "40", "--delay", "40", "5"});
    int row = -1;
    // The grey without the map is taken once two pictures in a row agree: the video fades in at
    // the start, and the first pictures with the peaks can be far darker than the one the switch
    // is then to change.
    double withoutMap = -1000.0;
    ASSERT_TRUE(waitForPicture(d, w, "debug_views_2_scrolled", [&](const cv::Mat& m) {
        const double grey = meanGrey(m, kAroundSymbol);
        const bool steady = std::abs(grey - withoutMap) < 2.0;
        withoutMap = grey;
        return steady && (row = mapsSwitchRow(m)) > 0;
    }, picture, seconds(60)))
        << "the response map switch is not in sight, or the picture does not hold still";
    d.click(w, {248, row});
    // Switched on: the map, laid over the crop at 45 % opacity, darkens the light ground around the
    // symbol and colours it.
    EXPECT_TRUE(waitForPicture(d, w, "debug_views_3_map", [&](const cv::Mat& m) {
        return searchFrameShown(m) && meanGrey(m, kAroundSymbol) < withoutMap - 20.0;
    }, picture, seconds(60))) << "the switch changed nothing under the video: mean grey " << meanGrey(picture, kAroundSymbol)
                              << ", " << withoutMap << " before";
    // In the colours its switch names: the module centres, all over the symbol, red; blue (the timing)
    // only along two of its sides.
    const int red = dominantPixels(picture, kAroundSymbol, 2), blue = dominantPixels(picture, kAroundSymbol, 0);
    EXPECT_GT(red, 1000) << "the module centres are not red";
    EXPECT_LT(blue * 5, red) << "more blue than the timing sides give: " << blue << " blue, " << red << " red";
    // Switched off again: gone.
    d.click(w, {248, row});
    EXPECT_TRUE(waitForPicture(d, w, "debug_views_4_map_off", [&](const cv::Mat& m) {
        return searchFrameShown(m) && meanGrey(m, kAroundSymbol) > withoutMap - 8.0;
    }, picture, seconds(60))) << "the map stayed after the switch was turned off: mean grey "
                              << meanGrey(picture, kAroundSymbol) << ", " << withoutMap << " before";
}

TEST(LedraDebugViews, DebugFramesShowTheReadersPicturesInTheStrip) {
    bool met = false;
    std::string log;
    // The strip: its grey fill between and under the thumbnails, and pictures in it.
    auto stripShown = [](const cv::Mat& m) {
        if (!searchFrameShown(m) || pixelsOf(m, kStrip, kStripFill) < 20000) return false;
        cv::Scalar mean, sd;
        cv::meanStdDev(m(cv::Rect(kStrip.x + 8, kStrip.y + 6, 100, 100)), mean, sd);
        return sd[0] > 10.0;
    };
    const cv::Mat strip = runAndPicture({"--debug-frames"}, "debug_views_5_strip", stripShown, met, log);
    EXPECT_TRUE(met) << "no debug strip under the video\n" << log;
    EXPECT_NE(log.find("debug frames enabled"), std::string::npos);

    // Without the switch the video reaches the window's bottom.
    const cv::Mat plain = runAndPicture({}, "debug_views_6_no_strip", searchFrameShown, met, log);
    ASSERT_TRUE(met);
    EXPECT_LT(pixelsOf(plain, kStrip, kStripFill), 2000);
}

}  // namespace
}  // namespace tarvel
