// The foreground watch on a private Xvfb: with openbox switching real windows, with the test
// playing the window manager by writing the root window's properties itself, and with no window
// manager at all.
#include "app/foreground_watch.h"

#include <gtest/gtest.h>

#include "x_desktop_fixture.h"

namespace {

using namespace tarvel::platform;
using xtest::waitFor;

constexpr auto kQuiet = std::chrono::milliseconds(250);

TEST(ForegroundWatchWithoutWindowManager, ReportsAStartError) {
  xtest::XServer server(false);
  ASSERT_TRUE(server.ok());
  KeyboardForegroundWatch watch;
  EXPECT_FALSE(watch.ok());
  EXPECT_EQ(watch.error(), kWatchErrorNoWindowManager);
  EXPECT_TRUE(watch.captureTarget().empty());
  EXPECT_EQ(watch.foregroundChanges(), 0u);
  // Keyboard output refuses to work with a failed watch, before anything else.
  KeyboardOutputResult r = typeUin(KeyboardTarget{}, "0123456789012345", &watch);
  EXPECT_STREQ(r.status, "foreground-watch-unavailable");
  EXPECT_EQ(r.win32Error, kWatchErrorNoWindowManager);
}

// The test is the window manager: it publishes EWMH support and the active window itself.
class ForegroundWatchFakeManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    Display* d = control_.d();
    Window check = XCreateSimpleWindow(d, control_.root(), 0, 0, 1, 1, 0, 0, 0);
    Atom checkAtom = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(d, check, checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    XChangeProperty(d, control_.root(), checkAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    Atom supported = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(d, control_.root(), XInternAtom(d, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&supported), 1);
    XSync(d, False);
    target_ = std::make_unique<xtest::TestWindow>();
    other_ = std::make_unique<xtest::TestWindow>();
    ASSERT_TRUE(target_->ok() && other_->ok());
    XSetInputFocus(d, target_->id(), RevertToParent, CurrentTime);
    setActive(target_->id());
  }

  void setActive(unsigned long w) {
    Display* d = control_.d();
    XChangeProperty(d, control_.root(), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XSync(d, False);
  }

  // The count once it has had time to change: waits until it reaches `n`, then a little longer to
  // see that it stays there.
  std::uint64_t settle(KeyboardForegroundWatch& watch, std::uint64_t n) {
    waitFor([&] { return watch.foregroundChanges() >= n; }, std::chrono::seconds(3));
    std::this_thread::sleep_for(kQuiet);
    return watch.foregroundChanges();
  }
  // The count after the watch had time to take what the server sent, when nothing should count.
  std::uint64_t quiet(KeyboardForegroundWatch& watch) {
    std::this_thread::sleep_for(kQuiet);
    return watch.foregroundChanges();
  }

  xtest::XServer server_{false};
  xtest::Control control_;
  std::unique_ptr<xtest::TestWindow> target_, other_;
};

TEST_F(ForegroundWatchFakeManager, CountsSwitchesOnlyWhileATargetIsRecorded) {
  KeyboardForegroundWatch watch;
  ASSERT_TRUE(watch.ok()) << watch.error();

  // Before any target: nothing counts.
  setActive(other_->id());
  setActive(target_->id());
  EXPECT_EQ(quiet(watch), 0u);

  KeyboardTarget target = watch.captureTarget();
  ASSERT_EQ(target.window, target_->id());
  EXPECT_EQ(target.focus, target_->id());
  EXPECT_EQ(watch.foregroundChanges(), 0u);

  // Away and back: two switches, the one back to the target included; writing the same window
  // again is no switch.
  setActive(other_->id());
  EXPECT_EQ(settle(watch, 1), 1u);
  setActive(other_->id());
  setActive(target_->id());
  EXPECT_EQ(settle(watch, 2), 2u);

  // No active window at all is no switch.
  setActive(0);
  EXPECT_EQ(quiet(watch), 2u);
  setActive(target_->id());
  EXPECT_EQ(settle(watch, 3), 3u);

  // A new capture starts again from 0; after a reset nothing counts.
  watch.captureTarget();
  EXPECT_EQ(watch.foregroundChanges(), 0u);
  watch.resetChanges();
  setActive(other_->id());
  EXPECT_EQ(quiet(watch), 0u);
}

TEST_F(ForegroundWatchFakeManager, ASwitchBeforeTheCaptureNeverCounts) {
  KeyboardForegroundWatch watch;
  ASSERT_TRUE(watch.ok());
  for (int round = 0; round < 5; ++round) {
    // The switch is stamped before the capture, however late the watch thread gets to it.
    setActive(round % 2 ? target_->id() : other_->id());
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    watch.captureTarget();
    EXPECT_EQ(quiet(watch), 0u) << round;
  }
}

TEST(ForegroundWatchWithOpenbox, CountsRealSwitches) {
  xtest::XServer server(true);
  ASSERT_TRUE(server.ok());
  xtest::Control control;
  xtest::TestWindow target, scanner;
  ASSERT_TRUE(target.ok() && scanner.ok());
  ASSERT_TRUE(control.activateAndWait(target.id()));
  KeyboardForegroundWatch watch;
  ASSERT_TRUE(watch.ok()) << watch.error();
  std::this_thread::sleep_for(kQuiet);
  KeyboardTarget t = watch.captureTarget();
  ASSERT_EQ(t.window, target.id());
  ASSERT_TRUE(control.activateAndWait(scanner.id()));
  ASSERT_TRUE(waitFor([&] { return watch.foregroundChanges() >= 1; }));
  ASSERT_TRUE(control.activateAndWait(target.id()));
  ASSERT_TRUE(waitFor([&] { return watch.foregroundChanges() >= 2; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(watch.foregroundChanges(), 2u);
  watch.resetChanges();
  ASSERT_TRUE(control.activateAndWait(scanner.id()));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(watch.foregroundChanges(), 0u);
}

}  // namespace
