// Which monitor a small window (a message box) opens on: the one that holds the main window, else
// the primary one, and within it the work area.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/window_ops.h"

namespace tarvel::platform {

bool operator==(const ScreenRect& a, const ScreenRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
std::ostream& operator<<(std::ostream& out, const ScreenRect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

namespace {

// Two 1600x900 monitors side by side, a panel of 48 pixels along the top of each; the right one is
// primary, so "the first" and "the primary" differ.
const MonitorArea kLeft{{0, 0, 1600, 900}, {0, 48, 1600, 852}, false};
const MonitorArea kRight{{1600, 0, 1600, 900}, {1600, 48, 1600, 852}, true};

struct Case {
    const char* name;
    std::vector<MonitorArea> monitors;
    std::optional<ScreenRect> mainWindow;
    ScreenRect expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AreaForDialog : public ::testing::TestWithParam<Case> {};

TEST_P(AreaForDialog, PicksTheMonitorOfTheMainWindowElseThePrimary) {
    const Case& c = GetParam();
    EXPECT_EQ(areaForDialog(c.monitors, c.mainWindow), c.expected);
}

const MonitorArea kNoWorkArea{{0, 0, 1280, 1024}, {0, 0, 0, 0}, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, AreaForDialog,
    ::testing::Values(
        Case{"no_monitor", {}, ScreenRect{100, 100, 640, 480}, ScreenRect{}},
        Case{"main_window_on_the_left", {kLeft, kRight}, ScreenRect{200, 150, 1280, 720}, kLeft.workArea},
        Case{"main_window_on_the_right", {kLeft, kRight}, ScreenRect{1800, 100, 1280, 720}, kRight.workArea},
        Case{"mostly_left", {kLeft, kRight}, ScreenRect{900, 100, 1280, 720}, kLeft.workArea},
        Case{"mostly_right", {kLeft, kRight}, ScreenRect{1200, 100, 1280, 720}, kRight.workArea},
        Case{"main_window_off_every_monitor", {kLeft, kRight}, ScreenRect{-3000, 100, 1280, 720}, kRight.workArea},
        Case{"no_main_window", {kLeft, kRight}, std::nullopt, kRight.workArea},
        Case{"no_primary_named", {MonitorArea{kLeft.bounds, kLeft.workArea, false},
                                  MonitorArea{kRight.bounds, kRight.workArea, false}},
             std::nullopt, kLeft.workArea},
        Case{"monitor_without_a_work_area", {kNoWorkArea}, std::nullopt, kNoWorkArea.bounds}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tarvel::platform
