// Keyboard output against a real X server (a private Xvfb, with openbox as the window manager):
// the test's own X client owns the target window and reports what it received.
#include "app/keyboard_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/foreground_watch.h"
#include "x_desktop_fixture.h"

namespace {

using namespace tarvel::platform;
using xtest::waitFor;

// Sixteen digits, so a full run is 34 key events and 17 received characters once Enter arrives as
// "\r". The digits run up and back down, so a swapped or lost key shows in the comparison.
const std::string kUin = "0123456789987654";

TEST(KeyboardRecords, UinBecomesScanCodePairsAndEnter) {
  std::vector<KeyInput> keys = buildUinKeyInputs("1234567890123456");
  // Two records for each of the 16 digits plus two for Enter: 16 * 2 + 2 = 34.
  ASSERT_EQ(keys.size(), 34u);
  // The codes follow the keyboard's digit row, where 0 comes after 9: '1' is 0x02, '9' is 0x0A and
  // '0' is 0x0B, not 0x01. The sequence then starts over at 0x02 for the eleventh digit.
  const std::uint16_t expected[] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                    0x0A, 0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  // Digit i owns records 2i and 2i + 1, both with the same scan code and told apart by their
  // flags, 8 then 10. Enter follows at 32 and 33.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(keys[2 * i].scanCode, expected[i]) << i;
    EXPECT_EQ(keys[2 * i].flags, 8u);
    EXPECT_EQ(keys[2 * i + 1].scanCode, expected[i]) << i;
    EXPECT_EQ(keys[2 * i + 1].flags, 10u);
  }
  EXPECT_EQ(keys[32].scanCode, 0x1C);
  EXPECT_EQ(keys[32].flags, 8u);
  EXPECT_EQ(keys[33].flags, 10u);
  // One digit short, one too many, a letter inside, nothing at all, and sixteen full-width digits,
  // which are multi-byte characters and not ASCII. Each gives an empty list, never a partial one.
  for (const char* bad : {"123456789012345", "12345678901234567", "12345678901234a6", "",
                          "１２３４５６７８９０１２３４５６"})
    EXPECT_TRUE(buildUinKeyInputs(bad).empty()) << bad;
}

TEST(KeyboardWithoutDisplay, EveryCallFailsAndNothingIsQueued) {
  // The value is copied because unsetenv may invalidate the pointer getenv returned. The checks
  // below are EXPECTs, which carry on after a failure, so the line restoring DISPLAY is still
  // reached.
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  KeyboardTarget target = captureForegroundTarget();
  EXPECT_TRUE(target.empty());
  EXPECT_FALSE(isOwnProcessWindow(0x400001));
  // Every field is non-zero, so this covers a target that looks filled in, unlike the empty one
  // captured above.
  KeyboardTarget made{0x400001, 0x400001, 0x400000, 1};
  KeyboardOutputResult r = typeUin(made, kUin, nullptr);
  EXPECT_STREQ(r.status, "invalid-target");
  EXPECT_EQ(r.eventsSent, 0u);
  EXPECT_EQ(r.eventsPlanned, 0u);
  // A watch cannot start without a display either, and its failure is reported first.
  KeyboardForegroundWatch watch;
  EXPECT_FALSE(watch.ok());
  EXPECT_EQ(watch.error(), kWatchErrorNoDisplay);
  EXPECT_TRUE(watch.captureTarget().empty());
  // The target is empty and the UIN malformed, so the later checks would refuse this call too; the
  // status therefore shows that the watch is checked before both.
  r = typeUin(KeyboardTarget{}, "bad", &watch);
  EXPECT_STREQ(r.status, "foreground-watch-unavailable");
  EXPECT_EQ(r.win32Error, kWatchErrorNoDisplay);
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(KeyboardWithoutWindowManager, TypesIntoTheWindowHoldingTheFocus) {
  xtest::XServer server(false);
  ASSERT_TRUE(server.ok());
  xtest::Control control;
  xtest::TestWindow form(true, true, /*withChild=*/true), other;
  ASSERT_TRUE(form.ok() && other.ok());
  // Without a window manager the focused window's top-level is the active one.
  XSetInputFocus(control.d(), form.child(), RevertToParent, CurrentTime);
  XSync(control.d(), False);
  KeyboardTarget target = captureForegroundTarget();
  // The focus was set on the child, yet the recorded window is its top-level, with the child kept
  // separately as the focus.
  ASSERT_EQ(target.window, form.id());
  EXPECT_EQ(target.focus, form.child());
  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "queued");
  EXPECT_FALSE(r.restorePath);
  // The window's own thread collects the keys, so they arrive some time after typeUin returns. The
  // wait's result is not checked because the comparison below fails with the actual text.
  waitFor([&] { return form.childTyped().size() >= kUin.size() + 1; });
  EXPECT_EQ(form.childTyped(), kUin + "\r");

  // Another window of this process took the focus: the target is focused again, field included.
  XSetInputFocus(control.d(), other.id(), RevertToParent, CurrentTime);
  XSync(control.d(), False);
  r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "queued");
  EXPECT_TRUE(r.restorePath);
  // The recorded text is never cleared, so the second run brings it to 2 * 17 = 34 characters.
  waitFor([&] { return form.childTyped().size() >= 2 * (kUin.size() + 1); });
  EXPECT_EQ(form.childTyped(), kUin + "\r" + kUin + "\r");
  EXPECT_EQ(other.typed(), "");
}

// Gives each test its own server with openbox and one active target window. Member order matters:
// server_ comes first so that DISPLAY is set before control_ connects, and it is destroyed last,
// after the clients have closed. The target is created in SetUp, once the server is known to run.
class KeyboardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "Xvfb with openbox did not start";
    target_ = std::make_unique<xtest::TestWindow>();
    ASSERT_TRUE(target_->ok());
    ASSERT_TRUE(control_.activateAndWait(target_->id()));
  }

  xtest::XServer server_{true};
  xtest::Control control_;
  std::unique_ptr<xtest::TestWindow> target_;
};

TEST_F(KeyboardOutput, TypesTheUinAndEnterIntoTheFocusedWindow) {
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, target_->id());
  EXPECT_EQ(target.focus, target_->id());
  // TestWindow publishes this process's id in _NET_WM_PID, which is why its windows count as the
  // test's own.
  EXPECT_EQ(target.processId, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(isTargetAlive(target));
  EXPECT_TRUE(isTargetFocused(target));
  EXPECT_TRUE(isOwnProcessWindow(target.window));

  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "queued");
  EXPECT_FALSE(r.restorePath);
  EXPECT_EQ(r.eventsPlanned, 34u);
  EXPECT_EQ(r.eventsSent, 34u);
  waitFor([&] { return target_->typed().size() >= kUin.size() + 1; });
  EXPECT_EQ(target_->typed(), kUin + "\r");
}

TEST_F(KeyboardOutput, ReactivatesTheTargetAfterTheScannerWindowTookTheForeground) {
  KeyboardForegroundWatch watch;
  ASSERT_TRUE(watch.ok()) << watch.error();
  // The capture must come before the scanner window is activated, as the watch counts switches
  // from the capture onwards.
  KeyboardTarget target = watch.captureTarget();
  ASSERT_EQ(target.window, target_->id());
  // The operator confirms in the scanner's own window.
  xtest::TestWindow scanner;
  ASSERT_TRUE(control_.activateAndWait(scanner.id()));
  // Waiting here ensures the watch has already counted the switch when typeUin runs, so the test
  // shows that such a switch to a window of the same process does not prevent typing.
  ASSERT_TRUE(waitFor([&] { return watch.foregroundChanges() >= 1; }));

  KeyboardOutputResult r = typeUin(target, kUin, &watch);
  EXPECT_STREQ(r.status, "queued");
  EXPECT_TRUE(r.restorePath);
  EXPECT_EQ(r.eventsSent, 34u);
  waitFor([&] { return target_->typed().size() >= kUin.size() + 1; });
  EXPECT_EQ(target_->typed(), kUin + "\r");
  EXPECT_EQ(scanner.typed(), "");
  EXPECT_EQ(control_.active(), target_->id());
}

TEST_F(KeyboardOutput, KeysGoToTheRecordedFocusWindowInsideTheTarget) {
  xtest::TestWindow form(true, true, /*withChild=*/true);
  // activateAndWait would time out here: it wants the focus on the window itself, while this form
  // passes it on to its child.
  control_.activate(form.id());
  KeyboardTarget target;
  // Each attempt overwrites target, so after success it holds the complete capture, and after a
  // timeout the message prints the last one seen.
  ASSERT_TRUE(waitFor([&] {
    target = captureForegroundTarget();
    return target.focus == form.child();
  })) << std::hex << "window " << target.window << " focus " << target.focus << " form "
      << form.id() << " child " << form.child();
  EXPECT_EQ(target.window, form.id());
  EXPECT_TRUE(isTargetAlive(target));
  // The scanner's window (here the fixture's) is clicked to confirm; the form loses the focus.
  ASSERT_TRUE(control_.activateAndWait(target_->id()));
  EXPECT_FALSE(isTargetFocused(target));

  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "queued");
  EXPECT_TRUE(r.restorePath);
  waitFor([&] { return form.childTyped().size() >= kUin.size() + 1; });
  EXPECT_EQ(form.childTyped(), kUin + "\r");
  // Keys are filed by the window that received them, so an empty typed() shows none stopped at the
  // form itself.
  EXPECT_EQ(form.typed(), "");
  EXPECT_EQ(target_->typed(), "");
}

TEST_F(KeyboardOutput, HeldShiftRefusesAndTypesNothing) {
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, target_->id());
  for (const char* key : {"Shift_L", "Control_R", "Alt_L", "Super_L"}) {
    control_.key(key, true);
    KeyboardOutputResult r = typeUin(target, kUin, nullptr);
    // Released before the checks, so the next round starts with no modifier held.
    control_.key(key, false);
    EXPECT_STREQ(r.status, "keyboard-state-changed") << key;
    EXPECT_EQ(r.eventsSent, 0u) << key;
  }
  // Leaves time for stray keys to arrive; an immediate check could pass too early. The modifiers
  // themselves add no text.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(target_->typed(), "");
}

TEST_F(KeyboardOutput, RefusalsComeInTheirFixedOrder) {
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, target_->id());
  for (const char* bad : {"123456789012345", "12345678901234567", "12345678901234x6"}) {
    KeyboardOutputResult r = typeUin(target, bad, nullptr);
    EXPECT_STREQ(r.status, "invalid-uin") << bad;
    EXPECT_EQ(r.eventsPlanned, 0u);
  }
  // An empty or vanished target is refused before the UIN is looked at.
  EXPECT_STREQ(typeUin(KeyboardTarget{}, "bad", nullptr).status, "invalid-target");
  KeyboardTarget gone = target;
  gone.window = 0x7fffff;
  EXPECT_STREQ(typeUin(gone, kUin, nullptr).status, "invalid-target");
  // A target whose recorded owner no longer matches (the window id was reused) is refused too.
  KeyboardTarget other = target;
  // The window is still alive, so the mismatched process id alone causes the refusal.
  other.processId += 1;
  EXPECT_STREQ(typeUin(other, kUin, nullptr).status, "invalid-target");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(target_->typed(), "");
}

TEST_F(KeyboardOutput, AMinimisedOrHiddenTargetIsNeverRestored) {
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, target_->id());
  xtest::TestWindow scanner;
  ASSERT_TRUE(control_.activateAndWait(scanner.id()));
  XIconifyWindow(control_.d(), target_->id(), DefaultScreen(control_.d()));
  XSync(control_.d(), False);
  // The window manager carries out the iconify request in its own time, so typing waits until the
  // server reports the window unmapped.
  ASSERT_TRUE(waitFor([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(control_.d(), target_->id(), &a) && a.map_state == IsUnmapped;
  }));
  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "invalid-target");
  EXPECT_NE(control_.active(), target_->id());
  EXPECT_EQ(target_->typed(), "");
}

TEST_F(KeyboardOutput, AThirdProgramInTheForegroundKeepsIt) {
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, target_->id());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens its own X connection, since one inherited across fork cannot be shared, and
  // leaves through _exit so that none of the test's destructors run in it.
  pid_t child = ::fork();
  if (child == 0) {
    // Another process with a window of its own; it reports the window id and waits to be ended.
    ::close(ready[0]);
    Display* d = XOpenDisplay(nullptr);
    if (!d) ::_exit(1);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 100, 100, 0, 0, 0);
    long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(d, w);
    XSync(d, False);
    unsigned long id = w;
    // Sent after XSync, so the window already exists on the server when the parent uses the id.
    if (::write(ready[1], &id, sizeof id) != sizeof id) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  unsigned long other = 0;
  pollfd p{ready[0], POLLIN, 0};
  // The parent has closed its write end, so a child that exits early ends the poll as well, and
  // the read then returns 0 and fails its check.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(::read(ready[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
  ::close(ready[0]);
  // The outcome is kept and asserted after stopChild, because a failing ASSERT returns at once and
  // would leave the child running.
  bool activated = control_.activateAndWait(other);

  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  unsigned long activeAfter = control_.active();
  xtest::stopChild(child);
  ASSERT_TRUE(activated);
  EXPECT_STREQ(r.status, "target-changed");
  // True although nothing was typed: it tells that the target had lost the foreground, not that it
  // was brought back.
  EXPECT_TRUE(r.restorePath);
  EXPECT_EQ(activeAfter, other);
  EXPECT_EQ(target_->typed(), "");
}

TEST_F(KeyboardOutput, AHungTargetIsNotTypedInto) {
  // The window announces ping support but never replies. Its event thread still runs and would
  // record keys, so the empty text below is real evidence.
  xtest::TestWindow hung(/*ping=*/true, /*answerPings=*/false);
  ASSERT_TRUE(control_.activateAndWait(hung.id()));
  KeyboardTarget target = captureForegroundTarget();
  ASSERT_EQ(target.window, hung.id());
  // The scanner's window takes the foreground, so typing must first bring the target back.
  ASSERT_TRUE(control_.activateAndWait(target_->id()));
  KeyboardOutputResult r = typeUin(target, kUin, nullptr);
  EXPECT_STREQ(r.status, "target-not-ready");
  EXPECT_EQ(r.win32Error, 1460u);
  EXPECT_EQ(r.eventsSent, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hung.typed(), "");
  EXPECT_EQ(target_->typed(), "");
}

}  // namespace
