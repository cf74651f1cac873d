// The scanner's window as an operator meets it on a desktop (Xvfb with openbox and a dock that takes
// the top of the screen): where the window opens at UI scales 1 and 1.5, where message boxes open,
// where a window hidden in background mode comes back, the folder button and the logo handing their
// targets to the desktop's opener, a clip that cannot be opened, the start-failure box, and what the
// log names. Pictures are kept in the build folder under screens/.

#include "core/deployment.h"
#include "kit/clips.h"
#include "kit/program_run.h"
#include "kit/recording_stub.h"
#include "kit/scanner_desktop.h"
#include "kit/wait_until.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>


#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status, Success) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kDockHeight = 48;  // the dock's strut at the top of the screen

bool eventually(const std::function<bool()>& condition, milliseconds limit) {
    return testkit::waitUntil(condition, limit, milliseconds(100));
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// An Xlib connection of the test's own to the private server: the dock, the desktop's settings and
// what the window manager reports.
class XView {
public:
    explicit XView(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~XView() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    // A panel along the top of the screen, as a desktop's task bar takes it: the work area starts below.
    void addTopDock(int height) {
        const Window root = DefaultRootWindow(d_);
        const int width = DisplayWidth(d_, DefaultScreen(d_));
        XSetWindowAttributes attrs{};
        attrs.background_pixel = 0x303030;
        const Window dock = XCreateWindow(d_, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attrs);
        Atom type = atom("_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(d_, dock, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        long strut[12] = {0, 0, height, 0, 0, 0, 0, 0, 0, width - 1, 0, 0};
        XChangeProperty(d_, dock, atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 12);
        XChangeProperty(d_, dock, atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 4);
        // Where the panel asks to be: otherwise the window manager places it by its own rules.
        XSizeHints hints{};
        hints.flags = USPosition | PPosition;
        XSetWMNormalHints(d_, dock, &hints);
        XMapWindow(d_, dock);
        XSync(d_, False);
    }

    // The desktop's font resolution, which programs read as their content scale (96 is 1.0).
    void setDpi(int dpi) {
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(d_, DefaultRootWindow(d_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
        XSync(d_, False);
    }

    Rect workArea() {
        const std::vector<long> v = cardinals(DefaultRootWindow(d_), "_NET_WORKAREA");
        return v.size() >= 4 ? Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                    static_cast<int>(v[3])}
                             : Rect{};
    }

    // The window's content on the screen.
    Rect content(Window w) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, w, &a) == 0) return {};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
        return {x, y, a.width, a.height};
    }

    // The window manager's frame around it: left, right, top, bottom.
    std::vector<long> frameExtents(Window w) { return cardinals(w, "_NET_FRAME_EXTENTS"); }

    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
    }

    // The close button of the window's frame, as a pager or task bar presses it.
    void close(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom("_NET_CLOSE_WINDOW");
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 2;  // from a pager: the operator's own action
        XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XSync(d_, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

    std::vector<long> cardinals(Window w, const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> values;
        XSync(d_, False);
        if (XGetWindowProperty(d_, w, atom(name), 0, 64, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
                Success &&
            data != nullptr) {
            if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
            XFree(data);
        }
        return values;
    }

    Display* d_;
};

// One operator's desktop: the scanner's desktop with a dock at the top of the screen.
class OperatorDesktop : public testkit::ScannerDesktop {
public:
    explicit OperatorDesktop(int dpi = 96) : ScannerDesktop("-window"), view_(display()) {
        setConfig("{\"auto_update_check\": false, \"settings_panel_hidden\": false}");
        if (!view_.ok()) return;
        view_.addTopDock(kDockHeight);
        if (dpi != 96) view_.setDpi(dpi);
        dockReady_ = eventually([this] { return view_.workArea().y == kDockHeight; }, seconds(10));
    }
    bool ok() const { return ScannerDesktop::ok() && view_.ok() && dockReady_; }
    XView& view() { return view_; }

    // The id of the visible window whose title contains the text, or 0.
    Window window(const std::string& title, milliseconds limit) const { return windowFoundBy({"--name", title}, limit); }
    // The id of the visible window of the class (WM_CLASS), or 0.
    Window windowOfClass(const std::string& windowClass, milliseconds limit) const {
        return windowFoundBy({"--class", windowClass}, limit);
    }
    // The scanner's main window once its first frames are drawn (the splash is over), or 0.
    Window mainWindow() const {
        const Window w = window("Норбаск Сканер", seconds(60));
        if (w == 0 || !eventually([this] { return logHas("[loop] frame 2"); }, seconds(60))) return 0;
        return w;
    }
    // A picture of the window (or of the whole screen for 0), kept as screens/<name>.png.
    cv::Mat shot(Window w, const std::string& name) const {
        return ScannerDesktop::shot(w == 0 ? std::string("root") : std::to_string(w), name);
    }
    void click(Window w, cv::Point p) const { ScannerDesktop::click(std::to_string(w), p); }

private:
    Window windowFoundBy(const std::vector<std::string>& how, milliseconds limit) const {
        const std::string id = findWindow(how, limit);
        return id.empty() ? 0 : static_cast<Window>(std::stoul(id));
    }

    XView view_;
    bool dockReady_ = false;
};

// Pixels of the region brighter than light grey: white text.
int whitePixels(const cv::Mat& bgr, const cv::Rect& r) {
    cv::Mat grey, mask;
    cv::cvtColor(bgr(r & cv::Rect(0, 0, bgr.cols, bgr.rows)), grey, cv::COLOR_BGR2GRAY);
    cv::threshold(grey, mask, 235, 255, cv::THRESH_BINARY);
    return cv::countNonZero(mask);
}

// The box's content is in the middle of the work area, give or take the window manager's frame
// around it (a window manager may centre the frame instead of the content).
void expectCentred(OperatorDesktop& d, Window box) {
    const Rect area = d.view().workArea();
    Rect got;
    std::vector<long> frame;
    const auto centred = [&] {
        got = d.view().content(box);
        frame = d.view().frameExtents(box);
        if (frame.size() < 4 || got.width == 0) return false;
        const int dx = got.x + got.width / 2 - (area.x + area.width / 2);
        const int dy = got.y + got.height / 2 - (area.y + area.height / 2);
        return std::abs(dx) <= frame[0] + frame[1] && std::abs(dy) <= frame[2] + frame[3];
    };
    EXPECT_TRUE(eventually(centred, seconds(10)))
        << "box " << got << " (frame " << (frame.size() >= 4 ? frame[0] : -1) << ","
        << (frame.size() >= 4 ? frame[1] : -1) << "," << (frame.size() >= 4 ? frame[2] : -1) << ","
        << (frame.size() >= 4 ? frame[3] : -1) << "), work area " << area;
}

constexpr const char* kBoxClass = "tarvel-message";

struct ScaleCase {
    const char* name;
    int dpi;
    float scale;
};

class LedraWindowPlacement : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(LedraWindowPlacement, OpensCentredInsideTheWorkArea) {
    const ScaleCase c = GetParam();
    OperatorDesktop d(c.dpi);
    ASSERT_TRUE(d.ok());
    d.startLedra();
    const Window w = d.mainWindow();
    ASSERT_NE(w, 0u) << d.log();
    if (c.dpi != 96) {  // the desktop's resolution reached the program (the default scale is not logged)
        char scaleLine[32];
        std::snprintf(scaleLine, sizeof scaleLine, "[ui] scale %.2f", static_cast<double>(c.scale));
        EXPECT_NE(d.log().find(scaleLine), std::string::npos) << d.log();
    }

    const Rect area = d.view().workArea();
    const int width = std::min(static_cast<int>(1280 * c.scale), area.width - 40);
    const int height = std::min(static_cast<int>(720 * c.scale), area.height - 80);
    Rect got;
    std::vector<long> frame;
    auto placed = [&] {
        got = d.view().content(w);
        frame = d.view().frameExtents(w);
        if (frame.size() < 4 || got.width != width || got.height != height) return false;
        const bool inside = got.x - frame[0] >= area.x && got.y - frame[2] >= area.y &&
                            got.x + got.width + frame[1] <= area.x + area.width &&
                            got.y + got.height + frame[3] <= area.y + area.height;
        const bool centred = std::abs(got.x - (area.x + (area.width - width) / 2)) <= 2 &&
                             std::abs(got.y - (area.y + (area.height - height) / 2)) <= 2;
        return inside && centred;
    };
    const bool ok = eventually(placed, seconds(20));
    d.shot(0, std::string("window_on_desktop_") + c.name);
    d.shot(w, std::string("window_") + c.name);
    EXPECT_TRUE(ok) << "window " << got << " (frame " << (frame.size() >= 4 ? frame[0] : -1) << ","
                    << (frame.size() >= 4 ? frame[1] : -1) << "," << (frame.size() >= 4 ? frame[2] : -1) << ","
                    << (frame.size() >= 4 ? frame[3] : -1) << "), work area " << area << ", expected " << width << "x"
                    << height << " centred";
}

INSTANTIATE_TEST_SUITE_P(Scales, LedraWindowPlacement,
                         ::testing::Values(ScaleCase{"scale_1", 96, 1.0f}, ScaleCase{"scale_1_5", 144, 1.5f}),
                         [](const ::testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });

// A second start finds the scanner running: its box opens in the middle of the screen, not in the
// corner the window manager finds free beside the main window.
TEST(LedraMessageBoxes, TheAlreadyRunningBoxOpensInTheMiddleOfTheScreen) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    d.startLedra();
    const Window main = d.mainWindow();
    ASSERT_NE(main, 0u) << d.log();

    const std::unique_ptr<testkit::BackgroundProgram> second = d.startAnother();
    const Window box = d.windowOfClass(kBoxClass, seconds(60));
    ASSERT_NE(box, 0u) << d.log();
    expectCentred(d, box);
    std::this_thread::sleep_for(milliseconds(500));  // a drawn frame for the pictures
    d.shot(0, "already_running_box_on_desktop");
    const cv::Mat picture = d.shot(box, "already_running_box");
    ASSERT_FALSE(picture.empty());
    EXPECT_GT(whitePixels(picture, cv::Rect(0, 50, picture.cols, picture.rows - 100)), 200) << "no text drawn";

    d.xdotool({"key", "--window", std::to_string(box), "Return"});
    const testkit::ProgramRun ended = second->wait(seconds(60));
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 0) << ended.error;
    EXPECT_NE(d.log().find("second instance refused"), std::string::npos) << d.log();
}

// In background mode closing the window only hides it; a second start hands over to the running
// scanner, which shows the window again where the operator had put it.
TEST(LedraBackgroundMode, AWindowBroughtBackByASecondStartStandsWhereItWas) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    d.setConfig(R"({"auto_update_check": false, "settings_panel_hidden": false, "snap_background_enabled": true})");
    d.startLedra();
    const Window w = d.mainWindow();
    ASSERT_NE(w, 0u) << d.log();
    ASSERT_TRUE(eventually([&] { return d.log().find("[scanner] daemon listening on ") != std::string::npos; },
                           seconds(60)))
        << d.log();

    // The operator moves the window aside (away from the middle and from the top-left corner).
    const Rect centred = d.view().content(w);
    d.xdotool({"windowmove", std::to_string(w), "240", "130"});
    Rect before;
    ASSERT_TRUE(eventually(
        [&] {
            before = d.view().content(w);
            return before.x != centred.x && before.y != centred.y;
        },
        seconds(20)))
        << "the window did not move from " << centred;

    d.view().close(w);
    ASSERT_TRUE(eventually([&] { return !d.view().viewable(w); }, seconds(20))) << d.log();
    EXPECT_NE(d.log().find("[scanner] window hidden; daemon remains active"), std::string::npos) << d.log();

    const testkit::ProgramRun second = d.startAnother()->wait(seconds(60));
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 0) << second.error;
    Rect after;
    const bool back = eventually(
        [&] {
            if (!d.view().viewable(w)) return false;
            after = d.view().content(w);
            return after.x == before.x && after.y == before.y;
        },
        seconds(30));
    d.shot(0, "window_brought_back_on_desktop");
    EXPECT_TRUE(back) << "hidden at " << before << ", shown again at " << after << "\n" << d.log();
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_NE(d.log().find("[scanner] window raised by foreground request"), std::string::npos) << d.log();
}

TEST(LedraWindow, FolderButtonAndLogoHandTheirTargetsToTheDesktopOpener) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    // An opener without a browser: it refuses web addresses.
    const testkit::RecordingStub opener("xdg-open");
    opener.refuse("http", 4);
    d.addEnv("PATH", opener.bin() + ":/usr/bin:/bin");
    d.startLedra();
    const Window w = d.mainWindow();
    ASSERT_NE(w, 0u) << d.log();
    const Rect content = d.view().content(w);

    // The folder button at the foot of the settings column, then the logo at its head.
    d.click(w, cv::Point(246, content.height - 44));
    const testkit::StubRun folder = opener.run(0, seconds(20));
    ASSERT_TRUE(folder.seen) << "the folder button opened nothing:\n" << d.log();
    EXPECT_EQ(folder.args, std::vector<std::string>{d.dataFolder() + "/output"});
    EXPECT_TRUE(fs::is_directory(d.dataFolder() + "/output"));

    ASSERT_FALSE(deployment::makerWebsite().empty());
    d.click(w, cv::Point(93, 36));
    const testkit::StubRun site = opener.run(1, seconds(20));
    ASSERT_TRUE(site.seen) << "the logo opened nothing:\n" << d.log();
    EXPECT_EQ(site.args, std::vector<std::string>{deployment::makerWebsite()});

    // The opener refused the address: the log says so, and neither opener is left a zombie.
    const std::string refusal = "xdg-open could not open " + deployment::makerWebsite() + " (exit code 4)";
    EXPECT_TRUE(eventually([&] { return d.log().find(refusal) != std::string::npos; }, seconds(10))) << d.log();
    for (const testkit::StubRun& run : {folder, site})
        EXPECT_TRUE(testkit::reapedWithin(run.pid, seconds(10))) << "opener " << run.pid << " is left a zombie";
}

TEST(LedraWindow, AClipThatCannotBeOpenedIsNamedInsteadOfAMissingCamera) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    const std::string missing = d.file("кольцо 17.avi");
    d.startLedra({"--file", missing});
    const Window w = d.mainWindow();
    ASSERT_NE(w, 0u) << d.log();
    // "Не удалось открыть файл" is a white heading in the middle of the video column; the camera
    // messages without a heading ("Камера не найдена") are half white.
    const Rect content = d.view().content(w);
    const cv::Rect middle(300, content.height / 2 - 40, content.width - 600, 60);
    cv::Mat picture;
    EXPECT_TRUE(eventually(
        [&] {
            picture = d.shot(w, "file_not_opened_window");
            return !picture.empty() && whitePixels(picture, middle) > 40;
        },
        seconds(20)))
        << d.log();
    EXPECT_NE(d.log().find("[App] Failed to open file"), std::string::npos) << d.log();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A camera that gives no picture (the fake camera playing black frames), another program taking the
// focus for a few seconds, and back to the scanner: the window system's focus reaches the scanner,
// which rechecks the camera and opens it again.
TEST(LedraWindow, ComingBackToTheWindowRechecksACameraThatGivesNoPicture) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    d.setConfig("{\"auto_update_check\": false, \"settings_panel_hidden\": false, "
                "\"camera_id\": \"fake://tarvel/snap-camera-0\", \"camera_name\": \"TARVEL Fake Camera (Snap)\", "
                "\"camera_user_selected\": true}");
    const std::string black = d.file("black.avi");
    testkit::writeClip(black, 8, 15.0, cv::Size(320, 240), [](int) { return cv::Mat(cv::Mat::zeros(240, 320, CV_8UC3)); });
    d.startLedra({}, {{"TARVEL_CAM_BACKEND", "fake"}, {"TARVEL_CAM_FAKE_VIDEO", black}});
    const Window w = d.mainWindow();
    ASSERT_NE(w, 0u) << d.log();
    ASSERT_TRUE(eventually([&] { return d.logHas("[cam] BLOCKED"); }, seconds(120))) << d.log();
    const std::string opened = "[App] camera opened: index=0";
    ASSERT_EQ(occurrences(d.log(), opened), 1u) << d.log();
    d.shot(w, "focus_camera_gives_no_picture");
    const auto active = [&] {
        const testkit::ProgramRun r = d.xdotool({"getactivewindow"});
        return r.exitCode == 0 ? r.output.substr(0, r.output.find('\n')) : std::string();
    };
    ASSERT_TRUE(eventually([&] { return active() == std::to_string(w); }, seconds(30)));

    testkit::BackgroundProgram other({"/usr/bin/xmessage", "-geometry", "500x300+100+100", "другая программа"}, d.env(),
                                     d.home().path());
    const std::string otherWindow = d.findWindow({"--class", "Xmessage"}, seconds(30));
    ASSERT_FALSE(otherWindow.empty());
    d.xdotool({"windowactivate", "--sync", otherWindow});
    ASSERT_TRUE(eventually([&] { return active() == otherWindow; }, seconds(30)));
    std::this_thread::sleep_for(seconds(3));  // away for longer than the second that counts
    EXPECT_EQ(occurrences(d.log(), opened), 1u) << "opened again while away\n" << d.log();
    EXPECT_FALSE(d.logHas("[ui] focus back after")) << d.log();

    d.xdotool({"windowactivate", "--sync", std::to_string(w)});
    EXPECT_TRUE(eventually([&] { return d.logHas("[ui] focus back after"); }, seconds(60))) << d.log();
    EXPECT_TRUE(eventually([&] { return occurrences(d.log(), opened) == 2; }, seconds(60)))
        << "the camera was not opened again\n" << d.log();
    other.kill();
}

TEST(LedraWindow, TheLogNamesTheDaemonSocketWhereItIs) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    d.startLedra({"--daemon"});
    const std::string marker = "[scanner] daemon listening on ";
    ASSERT_TRUE(eventually([&] { return d.log().find(marker) != std::string::npos; }, seconds(60))) << d.log();
    const std::string log = d.log();
    const std::size_t at = log.find(marker) + marker.size();
    const std::string where = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(where.rfind(d.file("runtime") + "/NorbaskScanner-", 0), 0u) << where;
    struct stat st {};
    ASSERT_EQ(::lstat(where.c_str(), &st), 0) << where;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(log.find("\\\\.\\pipe"), std::string::npos) << log;
}

TEST(LedraStartFailure, TheBoxNamesTheSupportAddressAndTheLogOnce) {
    OperatorDesktop d;
    ASSERT_TRUE(d.ok());
    d.addEnv("TARVEL_MODELS_DIR", testkit::damagedModelsFolder(d.home()));
    d.startLedra();

    const Window box = d.window("ошибка запуска", seconds(90));
    ASSERT_NE(box, 0u) << d.log();
    expectCentred(d, box);
    std::this_thread::sleep_for(milliseconds(500));
    d.shot(box, "start_failure_box");
    d.xdotool({"key", "--window", std::to_string(box), "Return"});
    EXPECT_EQ(d.waitLedra(seconds(60)).exitCode, 1) << d.log();

    // The box's full text as the log keeps it: from its caption line to the next log line.
    const std::string log = d.log();
    const std::string caption = "[scanner] message box: Норбаск Сканер — ошибка запуска\n";
    const std::size_t from = log.find(caption);
    ASSERT_NE(from, std::string::npos) << log;
    const std::size_t start = from + caption.size();
    const std::string text = log.substr(start, log.find("\n[", start) - start);
    EXPECT_NE(text.find("Обратитесь в техподдержку: " + deployment::supportEmail() + "\n"), std::string::npos) << text;
    const std::string logLine = "Журнал для поддержки: " + d.dataFolder() + "/scanner.log";
    const std::size_t first = text.find(logLine);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Журнал для поддержки", first + 1), std::string::npos) << "the log is named twice:\n" << text;
    // The one-line form in the log has no empty piece between two slashes.
    EXPECT_EQ(log.find(" /  / "), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvel
