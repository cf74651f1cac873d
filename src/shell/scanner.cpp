/*
 * Runs the whole program, from the command line to the exit code, through one Scanner object whose
 * members are the state that start-up, frame loop and teardown share. run() goes through start-up
 * in a fixed order: options, instance guards, log, window, ImGui, application, daemon session,
 * then model loading behind a splash. The stages that return a number use it either to say "go on"
 * or as the exit code. The frame loop then joins events, the daemon session's requests, the
 * application's tick, drawing and timing on the window's thread. The session leaves its wishes in
 * flags and a text queue, and serveDaemonRequests turns them into window actions and typing. The
 * loop ends in teardown(), while an interrupted start leaves through hooks from earlyHooks().
 */
#include "shell/scanner.h"

#include "app/app.h"
#include "app/foreground_watch.h"
#include "app/keyboard_output.h"
#include "app/scan_host.h"
#include "core/config.h"
#include "core/data_folder.h"
#include "core/deployment.h"
#include "core/env.h"
#include "core/log.h"
#include "core/model_store.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "daemon/daemon_session.h"
#include "daemon/instance_discovery.h"
#include "giis/proxy_token.h"
#include "gui/app_screen.h"
#include "gui/fonts.h"
#include "gui/key_presses.h"
#include "gui/main_window.h"
#include "gui/message_box.h"
#include "gui/renderer.h"
#include "gui/splash.h"
#include "gui/startup_tasks.h"
#include "gui/theme.h"
#include "gui/window_focus.h"
#include "platform/hardening.h"
#include "platform/ipc_endpoint.h"
#include "platform/termination_signals.h"
#include "shell/e2e.h"
#include "shell/instance_guards.h"
#include "shell/log_file.h"
#include "shell/message_box.h"
#include "shell/model_files.h"
#include "shell/perf_report.h"
#include "shell/shutdown.h"
#include "shell/splash_loop.h"
#include "shell/version.h"
#include "shell/window_control.h"
#include "upload/telemetry.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::shell {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// The waits after failed session starts double up to kMaxSessionRetry: 2, 4, 8, 16, 32, 60 and
// then again 60 seconds.
constexpr auto kFirstSessionRetry = std::chrono::seconds(2);
constexpr auto kMaxSessionRetry = std::chrono::seconds(60);
// How long a running scan may hold up a stop requested through the session's controller before it
// is aborted.
constexpr auto kShutdownDrainBudget = std::chrono::seconds(15);
// Longest sleep while the window is hidden or minimised and no scan runs, which gives about five
// loop passes a second. A posted empty event ends the sleep early.
constexpr double kHiddenWaitSeconds = 0.2;
// A covered window is not presented, so present() cannot pace the loop and this wait does. During
// a scan it is 10 ms, because the application's tick still has work to move along.
constexpr double kOccludedScanWaitSeconds = 0.01;
constexpr double kOccludedWaitSeconds = 0.033;
// Handed to the application only together with the localiser overlay; without that switch the
// application's own threshold stays.
constexpr float kLocOverlayPeakThreshold = 0.15f;
// Red, green, blue and alpha from 0 to 1: about 12, 13 and 16 of 255, a nearly black blue-grey.
constexpr float kLoopClear[4] = {0.047f, 0.051f, 0.063f, 1.0f};
// Counted from the frame in which the end-to-end check finished, not from the start of the run.
constexpr auto kE2eScreenshotDelay = std::chrono::milliseconds(1500);
constexpr const char* kWindowTitle = "Норбаск Сканер";

// Lines without the log writer's time prefix, flushed at once: they reach the log file unbuffered.
void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

std::int64_t msSince(SteadyClock::time_point from) {
    return std::chrono::duration_cast<Ms>(SteadyClock::now() - from).count();
}

// Milliseconds on the steady clock's own epoch, so only differences between two values mean
// something. The end-to-end start time and the time given to checkFrame both come from here and
// can be subtracted.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<Ms>(SteadyClock::now().time_since_epoch()).count();
}

// The command-line switches the program reads itself.
struct Switches {
    // Already resolved against the start folder; empty when there was no --file or it came last
    // without a value.
    std::string file;
    bool autoConfirm = false, debugFrames = false, detDebug = false, locMaps = false, locOverlay = false;
    // mu16Given tells a value set by a switch from the default. Both go to the application, which
    // could not see the difference from mu16Square alone.
    bool mu16Square = true, mu16Given = false;
};

Switches readSwitches(int argc, char** argv) {
    Switches s;
    // Words not known here are passed over, because other readers go through the same arguments.
    // For contradicting switches the last one counts: "--mu16-square --no-mu16-square" leaves
    // mu16Square false and mu16Given true.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--file" || a == "-f") {
            // The working folder becomes the program's folder during start-up, so a relative path
            // is taken as the caller meant it: against the folder the program started in.
            if (i + 1 < argc) s.file = fromStartFolder(argv[++i]);
        } else if (a == "--auto-confirm") {
            s.autoConfirm = true;
        } else if (a == "--debug-frames") {
            s.debugFrames = true;
        } else if (a == "--det-debug") {
            s.detDebug = true;
        } else if (a == "--loc-maps") {
            // The maps switch brings the overlay with it, so applyCommandLine also sets the peak
            // threshold for it.
            s.locMaps = true;
            s.locOverlay = true;
        } else if (a == "--loc-overlay") {
            s.locOverlay = true;
        } else if (a == "--mu16-square") {
            s.mu16Square = true;
            s.mu16Given = true;
        } else if (a == "--no-mu16-square") {
            s.mu16Square = false;
            s.mu16Given = true;
        }
    }
    return s;
}

// Must run after the user's relative paths have been resolved, since they would otherwise be
// looked up in the program's folder. If the link to the program cannot be read, the working folder
// stays as it was.
void setWorkingFolderToProgram() {
    std::error_code ec;
    // The error_code form reports a failure in ec instead of throwing, so a missing /proc does not
    // end the start.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return;
    const std::string folder = exe.parent_path().string();
    if (folder.empty()) return;
    (void)chdir(folder.c_str());
    say("[scanner] CWD set to exe dir\n");
}

// The shell's message boxes, shown with the window kit's box. Their texts are complete as they stand:
// the start-up failure names the support address and the log itself.
void showShellBox(MessageIcon icon, const std::string& caption, const std::string& text) {
    // The window kit takes the text before the caption, the reverse of this function's order. Of
    // the icons only Error is told apart; the others share one look.
    gui::showMessageBox(text, caption, icon == MessageIcon::Error);
}

// Everything main keeps for the whole run.
class Scanner {
public:
    // Keeps the pointers and not copies, so argv has to outlive the object.
    Scanner(int argc, char** argv) : argc_(argc), argv_(argv) {}
    int run();

private:
    // Start-up pieces.
    void tellTerminal(const std::string& what);
    // startWindow and startImGui return 0 to go on; another value is the exit code.
    int startWindow();
    int startImGui();
    void startDaemonSession();
    // Returns -1 to go on. Here 0 and above are exit codes, so the caller tests for >= 0 and not
    // for != 0.
    int loadBehindSplash();
    void applyCommandLine();
    void drawSplashFrame();
    // Returns whether the scale or the fonts changed.
    bool applyUiScaleNow(float s);
    void refreshUiScale();
    void prepareLogo();
    EarlyTeardownHooks earlyHooks(gui::StartupTask* task);
    bool terminationRequested();
    void releaseGui();

    // The frame loop and its pieces.
    int frameLoop();
    bool serveDaemonRequests(bool visibleAndNotIconified);
    void typeQueuedUin(const std::string& text);
    void clearNotice();
    void hideWindow();
    void clearHardwareSnap();
    bool scanRunning();
    bool keyboardNoticeShown() const { return !notice_.message.empty(); }
    void saveE2eScreenshot();
    int teardown();

    int argc_;
    char** argv_;
    // Taken when the Scanner is constructed, so the start-up times count from there and not from
    // the moment the system created the process.
    SteadyClock::time_point processStart_ = SteadyClock::now();
    e2e::Record e2e_;
    Switches switches_;
    // Set by the command line or later by the enable flag, and not cleared again during the run.
    // While it is set, the frame loop keeps a daemon session even with background snapshots off.
    bool ipcWanted_ = false;
    InstanceGuards guards_;
    platform::HardeningResult hardening_;

    std::unique_ptr<gui::IRenderer> renderer_;
    // Comes from renderer_ and is not destroyed here; it is usable only as long as the renderer
    // is.
    GLFWwindow* window_ = nullptr;
    WindowIcons icons_;
    // Two flags, because start-up can fail after the ImGui context exists and before the backend
    // does. Cleanup undoes just what is marked and then clears the mark, so a second pass does
    // nothing.
    bool imguiReady_ = false;
    bool backendReady_ = false;

    // The order of these members matters, because they are destroyed from the last to the first:
    // the session uses the scan host and the settings, the host uses the application, and the
    // application is built from the settings.
    std::unique_ptr<Config> settings_;
    std::unique_ptr<App> app_;
    std::unique_ptr<gui::AppScanHost> scanHost_;
    std::unique_ptr<gui::ScreenApp> screenApp_;
    // Holds a session only after its start succeeded, so a null pointer means "no daemon session"
    // throughout.
    std::unique_ptr<gui::DaemonSession> session_;
    // The zero time point means that no wait is pending, and the loop then tries at once. Right
    // after startDaemonSession, zero with a null session_ means that another instance has taken
    // over.
    SteadyClock::time_point sessionRetryAt_{};
    // The wait to use after the next failure, not the one running now.
    SteadyClock::duration sessionBackoff_ = kFirstSessionRetry;

    StartupTimes startup_;
    gui::SplashScreen splash_;
    // An id of 0 means the logo has not been uploaded yet.
    gui::TextureHandle logoTexture_;
    std::string modelFolder_;

    // Frame-loop state.
    gui::TextureHandle preview_, locTexture_;
    // One texture and label per picture of the read; both readers' pictures can be ten or more, and
    // the strip shows each.
    std::vector<gui::TextureHandle> debugTextures_;
    std::vector<std::string> debugLabels_;
    // The largest preview side to upload, read once from the renderer when the loop starts.
    int previewCap_ = 0;
    // A non-empty message is what makes the notice count as shown.
    gui::KeyboardNotice notice_;
    TopmostState topmost_;
    bool snapShown_ = false;
    // The window that had the keyboard when the snapshot button was pressed. The read text is
    // typed into it, so it has to last until the typing is done.
    platform::KeyboardTarget snapTarget_{};
    std::unique_ptr<platform::KeyboardForegroundWatch> foregroundWatch_;
    SteadyClock::time_point drainStartedAt_{};
    // Marks that drainStartedAt_ is set, so the budget counts from the first frame that saw the
    // stop and does not start anew in later frames.
    bool draining_ = false;
    bool windowShownLogged_ = true;  // the window's on-screen state the log last reported
    int loopFrame_ = 0;
    SteadyClock::time_point loopStart_{};
    bool rendererDead_ = false;
    // Read at the moment the renderer is found dead, because teardown has a step that hides the
    // window before the report may need this.
    bool windowVisibleAtDeath_ = false;
    std::string e2eScreenshotPath_;
    Ms slowFrames_{0};  // tests: every frame made at least this long, as on a loaded machine
    UniqueFd terminal_;  // standard error as it was before the log took it over
    std::string logPath_;
    // Set only when a screenshot is wanted. While it holds a value, the finished outcome does not
    // end the loop, so the window keeps drawing until the delay is over.
    std::optional<SteadyClock::time_point> e2eFinalAt_;
    bool terminationLogged_ = false;
};

int Scanner::run() {
    // Every path the user gives means what it meant where they started the program, and the data
    // folder is decided once, absolute, before the working folder becomes the program's own.
    rememberStartFolder();
    settleDataFolder();

    // 1. End-to-end options come first: a test run with bad options must not open anything.
    std::string error;
    if (!e2e::parseOptions(argc_, argv_, e2e_.options, error)) {
        // setupLogFile has not run yet, so standard error alone would not reach the log; the line
        // is given to both.
        const std::string line = "[scanner] неверные e2e-аргументы: " + error + "\n";
        say(line.c_str());
        appendLogLine(line);
        return e2e::kNotStarted;
    }
    // Made absolute now, because the result may be written long after the working folder has
    // changed.
    e2e_.options.resultPath = fromStartFolder(e2e_.options.resultPath);
    if (e2e_.options.enabled) {
        // A message box waits for a person, and a test run has nobody to close it.
        gui::setMessageBoxesQuiet(true);
        // A variable that is set but empty counts as not set, here and for the frame slowdown
        // below.
        if (const char* shot = std::getenv("TARVEL_E2E_SCREENSHOT"); shot != nullptr && *shot != '\0')
            e2eScreenshotPath_ = fromStartFolder(shot);
    }
    if (!shell::displayAvailable()) gui::setMessageBoxesQuiet(true);
    if (const char* slow = std::getenv("TARVEL_TEST_FRAME_MS"); slow != nullptr && *slow != '\0')
        slowFrames_ = Ms(std::clamp(std::atoi(slow), 0, 1000));

    // 2. Hardening; its summary is written once the log is set up.
    hardening_ = platform::hardenProcess();

    // 3. One instance per session and per machine.
    GuardHooks hooks;
    hooks.discoverRunningInstance = [](std::string& detail) { return gui::discoverRunningInstance(&detail); };
    hooks.messageBox = showShellBox;
    hooks.e2eMode = e2e_.options.enabled;
    hooks.e2e = &e2e_;
    const GuardDecision decision = checkSingleInstance(argc_, argv_, guards_, hooks);
    // There is no window, application or session at this point, so a plain return is enough.
    if (!decision.proceed) return decision.exitCode;

    // 4-6. Log file, start-up lines, crash handlers. The terminal it was started from (if any) is
    // kept, to tell a person there why no window came up.
    terminal_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    logPath_ = setupLogFile().logPath;
    writeStartupLines(hardening_.summary);
    installCrashHandlers();
    // From here a logout, a system shutdown or Ctrl+C ends the program in its own order, so what is
    // in progress (a clip being recorded above all) is closed; before this point nothing is.
    if (!platform::installTerminationHandlers()) say("[scanner] termination signal handlers not fully installed\n");

    // 8. Switches (their paths are taken from the start folder).
    switches_ = readSwitches(argc_, argv_);
    // A test run whose clip is not there has nothing to show: it ends before any window opens.
    if (e2e_.options.enabled && !switches_.file.empty()) {
        std::error_code ec;
        // With the error_code form a path that cannot be examined counts as "not a file" and
        // throws nothing.
        if (!std::filesystem::is_regular_file(switches_.file, ec)) {
            e2e_.outcome.finishNotStarted("не открылся файл-источник: " + switches_.file);
            std::fprintf(stderr, "[e2e] выход: code=%d %s\n", e2e_.outcome.code, e2e_.outcome.reason.c_str());
            std::fflush(stderr);
            // This return bypasses teardown(), so the result has to be written here.
            e2e::writeResultFile(e2e_);
            return e2e_.outcome.code;
        }
    }
    // 7. Working folder.
    setWorkingFolderToProgram();
    // The two answers serve different times: sessionWanted decides about a session during
    // start-up, while ipcWanted_ goes on counting in the frame loop.
    ipcWanted_ = ipcDaemonRequested(argc_, argv_);
    const bool sessionWanted = daemonSessionWanted(argc_, argv_);

    // 9. A running instance of this session serves the daemon already: hand over.
    if (sessionWanted) {
        std::string text;
        // Asked before the window is created, so a start that hands over ends without showing one.
        // Any other answer lets the start go on.
        const int found = gui::discoverRunningInstance(&text);
        std::fprintf(stderr, "[scanner] daemon discovery: %s\n", text.c_str());
        std::fflush(stderr);
        if (found == gui::kDiscoveryHandedOff) return 0;
    }

    // 10-13. Window, first frame, ImGui.
    if (int code = startWindow(); code != 0) return code;
    // Needs renderer_ and window_ from startWindow, as both ImGui backends work on them.
    if (int code = startImGui(); code != 0) return code;

    // 14. Settings, application, scan host.
    static ModelStore modelStore;  // process-wide, lives until exit
    // From here each object is built on the ones before it: the application gets the settings, and
    // the scan host and the screen get the application.
    settings_ = std::make_unique<Config>(Config::load());
    app_ = std::make_unique<App>(*settings_);
    // Set before init() starts in loadBehindSplash, so that initialisation already sees the chosen
    // values.
    app_->mu16SquareEnabled = switches_.mu16Square;
    app_->mu16FromFlag = switches_.mu16Given;
    scanHost_ = std::make_unique<gui::AppScanHost>(app_.get());
    screenApp_ = std::make_unique<gui::AppScreen>(*app_);

    // 15. Daemon session.
    if (sessionWanted) {
        startDaemonSession();
        // Two kinds of failure meet here. With a retry time set, the program goes on without a
        // session and the frame loop tries again later; with none, the other instance has the job
        // and this one leaves.
        if (!session_ && sessionRetryAt_ == SteadyClock::time_point{}) {
            // Another instance took the endpoint meanwhile.
            return earlyTeardownLostRace(earlyHooks(nullptr));
        }
    }

    // 16. Splash, register proxy, models.
    splash_.startTime = ImGui::GetTime();
    // The splash measures its animation in ImGui's time, which is why the ImGui context has to
    // exist by now.
    splash_.visible = true;
    app_->setGiisProxyConfig(giis::defaultProxyConfig());
    std::string looked;
    modelFolder_ = loadModelFiles(modelStore, looked);
    // Missing models do not stop the start at this point. The folder stays empty, the log names
    // the places searched, and init() still runs and decides.
    if (modelFolder_.empty()) {
        std::fprintf(stderr, "[scanner] recognition models not found (looked in: %s)\n", looked.c_str());
    } else {
        std::fprintf(stderr, "[scanner] models from %s\n", modelFolder_.c_str());
    }
    // The application gets a pointer, which stays good because the store is static and lives until
    // exit. It has to be set before init() runs.
    app_->modelStore_ = &modelStore;
    // A session made during start-up passes through starting, warming and, at the end of
    // applyCommandLine, ready.
    if (session_) session_->controller().setState(ipc::DaemonState::warming);
    say("[scanner] loading models...\n");
    splash_.message = "Загрузка моделей…";

    // 17. Initialisation behind the splash.
    if (int code = loadBehindSplash(); code >= 0) return code;

    // 18. Main screen and command line.
    splash_.beginFadeOut(ImGui::GetTime());
    // Runs only after init() succeeded. The splash is still fading at this time; the frame loop
    // draws the rest of the fade over the main screen.
    applyCommandLine();
    return frameLoop();
}

// One line on the terminal the program was started from, naming the log that says more.
void Scanner::tellTerminal(const std::string& what) {
    // Writes only to a real terminal: when standard error was a pipe or a file, nobody is waiting
    // there and the log already has the message.
    if (!terminal_.valid() || ::isatty(terminal_.get()) == 0) return;
    const std::string line = what + (logPath_.empty() ? std::string() : "; see " + logPath_) + "\n";
    (void)!::write(terminal_.get(), line.data(), line.size());
}

int Scanner::startWindow() {
    gui::installGlfwErrorCallback();
    gui::WindowSpec spec;
    spec.width = 1280;
    spec.height = 720;
    spec.title = kWindowTitle;
    // createRenderer reports through this variable. It starts at the failure value, so a call that
    // leaves it alone counts as failed.
    int result = 1;
    renderer_ = gui::createRenderer(spec, result);
    if (result == 1) {
        renderer_.reset();
        const std::string why = displayAvailable()
                                    ? "the window could not be created"
                                    : "no display (DISPLAY is not set); the scanner needs a graphical desktop";
        // The log's last word, where ledractl looks for why a scanner it started ended.
        std::fprintf(stderr, "[scanner] %s\n", why.c_str());
        std::fflush(stderr);
        tellTerminal("ledra: " + why);
        return 1;
    }
    window_ = renderer_->window();
    // The topmost helpers work through this record, so it needs the window before the first
    // snapshot request.
    topmost_.window = window_;

    // A missing icon is only logged, and the start goes on. icons_ keeps the images for the run
    // and teardown clears them.
    if (setWindowIcon(icons_, window_)) {
        say("[scanner] icon set\n");
    } else {
        say("[scanner] failed to set the window icon\n");
    }
    gui::applyDarkWindowChrome(window_);

    float csx = 1.0f, csy = 1.0f;
    glfwGetWindowContentScale(window_, &csx, &csy);
    int ww = 0, wh = 0, fbw = 0, fbh = 0;
    glfwGetWindowSize(window_, &ww, &wh);
    glfwGetFramebufferSize(window_, &fbw, &fbh);
    showMainWindow(window_, gui::computeUiScale({csx, ww, fbw}));
    // Read again because showMainWindow was given a UI scale and the size may no longer be the one
    // read above; the first frame has to cover the whole window.
    glfwGetFramebufferSize(window_, &fbw, &fbh);
    // One plain grey frame, presented before ImGui exists, so the window has defined content
    // during the rest of the start.
    renderer_->beginFrame(fbw, fbh, gui::kClearGrey, gui::kClearGrey, gui::kClearGrey, 1.0f);
    renderer_->present();
    startup_.windowMs = msSince(processStart_);
    logf("[startup] window shown: %lldms since process start\n", static_cast<long long>(startup_.windowMs));
    return 0;
}

bool Scanner::applyUiScaleNow(float s) {
    bool changed = gui::applyUiScale(s);
    // The font call stands left of the || on purpose: with "changed || ..." a changed scale would
    // skip the font rebuild. The renderer is passed only once its ImGui backend is up, since there
    // is no font texture to renew before that.
    if (gui::fontsNeedRebuild()) changed = gui::syncFontsToUiScale(backendReady_ ? renderer_.get() : nullptr) || changed;
    return changed;
}

// Called before ImGui::NewFrame in the splash and in the main loop, because ImGui does not allow
// its fonts to change in the middle of a frame.
void Scanner::refreshUiScale() {
    updateUiScale(
        window_,
        [](float cs, int ww, int fbw) { return gui::computeUiScale({cs, ww, fbw}); },
        [this](float s) { return applyUiScaleNow(s); });
}

int Scanner::startImGui() {
    say("[scanner] ImGui init...\n");
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    imguiReady_ = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing of ImGui's own is written into the working folder
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    gui::applyTheme();
    gui::loadFonts(gui::fontSet());
    // Runs while backendReady_ is still false, so the fonts are scaled without touching the
    // renderer.
    refreshUiScale();
    if (!renderer_->initImGuiBackend()) {
        say("[scanner] ImGui renderer backend init failed — exiting\n");
        // Undone in place, context first and then renderer, because run() returns straight away
        // with this code and no teardown follows.
        ImGui::DestroyContext();
        imguiReady_ = false;
        renderer_->shutdown();
        renderer_.reset();
        return 1;
    }
    backendReady_ = true;
    gui::recordKeyPresses(window_);
    gui::followWindowFocus(window_);
    say("[scanner] ImGui backends ready\n");
    // Counts from the shown window and not from the process start: a window at 400 ms and ImGui
    // ready at 650 ms give 250.
    startup_.imguiMs = msSince(processStart_) - startup_.windowMs;
    logf("[startup] imgui ready: %lldms\n", static_cast<long long>(startup_.imguiMs));
    return 0;
}

// Tries to open the daemon endpoint. On success session_ is set; on failure it stays null, and
// sessionRetryAt_ tells the caller whether to wait or to leave.
void Scanner::startDaemonSession() {
    // The callback wakes the event wait of the frame loop, so a request need not sit until the
    // wait times out. glfwPostEmptyEvent may be called from any thread.
    auto session = std::make_unique<gui::DaemonSession>(*scanHost_, *settings_, [] { glfwPostEmptyEvent(); });
    std::string error;
    if (session->start(&error)) {
        session->controller().setState(ipc::DaemonState::starting);
        std::string socketPath;
        unsigned long code = 0;
        // A path that cannot be found out changes only the log line; the session has started
        // already.
        if (!platform::ipcSocketPath(socketPath, code)) socketPath = "(socket path unavailable)";
        std::fprintf(stderr, "[scanner] daemon listening on %s\n", socketPath.c_str());
        std::fflush(stderr);
        session_ = std::move(session);
        sessionRetryAt_ = {};
        sessionBackoff_ = kFirstSessionRetry;
        return;
    }
    session.reset();
    std::string text;
    const int found = gui::discoverRunningInstance(&text);
    std::fprintf(stderr, "[scanner] daemon endpoint unavailable (%s); re-discovery: %s; retry in %lldms\n",
                 error.c_str(), text.c_str(), static_cast<long long>(2000));
    std::fflush(stderr);
    // The endpoint was taken between the first discovery and this start, and its owner has
    // accepted the hand-over. The zero retry time passes that on to run().
    if (found == gui::kDiscoveryHandedOff) {
        sessionRetryAt_ = {};
        return;
    }
    // The frame loop tries again in 2 s. The stored wait is already 4 s, for the case that this
    // second try fails too.
    sessionRetryAt_ = SteadyClock::now() + kFirstSessionRetry;
    sessionBackoff_ = 2 * kFirstSessionRetry;
}

// Called for each splash and main frame. The hasTexture hook tells prepareLogoTexture whether the
// picture has been uploaded, and publish makes the texture known to the screens.
void Scanner::prepareLogo() {
    LogoTextureHooks hooks;
    hooks.png = gui::logoPngData();
    hooks.pngSize = gui::logoPngSize();
    hooks.hasTexture = [this] { return logoTexture_.id != 0; };
    hooks.upload = [this](const cv::Mat& image) { renderer_->uploadTexture(logoTexture_, image, 0); };
    hooks.publish = [this] { gui::setLogoTexture(logoTexture_.id, logoTexture_.width, logoTexture_.height); };
    prepareLogoTexture(hooks);
}

// Draws one splash frame in the same order as the main loop: scale and logo first, then the
// backends' new frame, ImGui's frame, and last the clear, draw and present. It uses the window and
// the renderer, so it runs on their thread while the task loads.
void Scanner::drawSplashFrame() {
    refreshUiScale();
    prepareLogo();
    renderer_->newFrame();
    ImGui_ImplGlfw_NewFrame();
    // Placed before ImGui::NewFrame, which is the point where ImGui takes in the input for the
    // frame.
    gui::takeKeyPresses();
    ImGui::NewFrame();
    splash_.draw(ImGui::GetTime());
    // Recorded only if the logo was at least partly visible. A load that ends while the logo is
    // still fully transparent leaves this false.
    if (splash_.logoAlpha > 0.0f) startup_.splashShown = true;
    ImGui::Render();
    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(window_, &fbw, &fbh);
    renderer_->beginFrame(fbw, fbh, kSplashClearGrey, kSplashClearGrey, kSplashClearGrey, 1.0f);
    renderer_->renderDrawData(ImGui::GetDrawData());
    renderer_->present();
}

// Frees in the order of dependence: textures need the renderer, the ImGui backend needs its
// context, and the renderer goes last. It copes with a renderer that was not created.
void Scanner::releaseGui() {
    if (renderer_) {
        renderer_->releaseTexture(logoTexture_);
        renderer_->releaseTexture(preview_);
        renderer_->releaseTexture(locTexture_);
        for (auto& t : debugTextures_) renderer_->releaseTexture(t);
        if (backendReady_) renderer_->shutdownImGuiBackend();
        backendReady_ = false;
    }
    if (imguiReady_) ImGui::DestroyContext();
    imguiReady_ = false;
    if (renderer_) renderer_->shutdown();
}

// Collects what an interrupted start has to undo. The hooks hold `this` and the task pointer, so
// they may be used only while both are alive. Pass the task while it may still run, and null once
// it has been joined.
EarlyTeardownHooks Scanner::earlyHooks(gui::StartupTask* task) {
    EarlyTeardownHooks h;
    h.rendererDead = [this] { return renderer_ && renderer_->isDead(); };
    h.windowVisible = [this] { return window_ != nullptr && glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; };
    h.hideWindow = [this] {
        if (window_ != nullptr) glfwHideWindow(window_);
    };
    // An atomic flag, because init() may be running on the task's thread when this is set.
    h.abortAppInit = [this] { app_->initCancel_.store(true); };
    // Left empty when there is no session, as the join hook below is when there is no task.
    if (session_) h.destroyDaemonSession = [this] { session_.reset(); };
    if (task != nullptr) {
        h.joinStartupTask = [task] {
            // The join comes first, so the elapsed time and the error are final when they are
            // logged.
            task->join();
            logStartupTask(task->state->name, task->state->status.load(), task->state->elapsedMs, task->state->error);
        };
    }
    h.appShutdown = [this] { app_->shutdown(); };
    h.releaseGui = [this] { releaseGui(); };
    h.releaseNamedObjects = [this] { releaseInstanceGuards(guards_); };
    h.fatalMessage = [this] { return renderer_ ? renderer_->fatalMessage() : std::string(); };
    h.showVideoDriverError = [](const std::string& text) { gui::showVideoDriverError(text); };
    h.messageBox = showShellBox;
    h.e2e = &e2e_;
    h.modelSource = modelFolder_;
    h.supportEmail = deployment::supportEmail();
    h.logPath = logPath_;
    return h;
}

// Lets app_->init() run as a task while this thread keeps the splash moving, since window and
// events have to stay on the main thread. The result is the exit code of an early end, or -1 when
// the application is ready.
int Scanner::loadBehindSplash() {
    gui::StartupTask task("app init", [this] { return app_->init(); }, [] { glfwPostEmptyEvent(); });
    SplashHooks hooks;
    hooks.taskRunning = [&task] { return task.state->status.load() == gui::StartupTask::kRunning; };
    hooks.rendererDead = [this] { return renderer_->isDead(); };
    hooks.occluded = [this] { return renderer_->isOccluded(); };
    hooks.drawFrame = [this] { drawSplashFrame(); };
    hooks.terminated = [this] { return terminationRequested(); };
    // A stop requested through the daemon session ends the splash as well, so an update need not
    // wait for the models to load.
    const int outcome = runSplashLoop(window_, hooks, [this] { return session_ && session_->controller().stopping.load(); });
    // Any outcome but "done" means init() may still be at work. The hooks therefore get the task,
    // so that teardown can cancel and join it before the application goes.
    if (outcome != kSplashDone) {
        logf("[startup] %s while loading models — exiting\n", splashOutcomeWord(outcome));
        return earlyTeardownRendererDead(earlyHooks(&task), "early teardown (startup interrupted: model load)", true,
                                         "рендер умер на заставке старта: устройство Direct3D 11 не пересоздалось");
    }
    // The loop saw the task leave its running state; joining makes sure its thread has ended
    // before the result is read.
    task.join();
    logStartupTask(task.state->name, task.state->status.load(), task.state->elapsedMs, task.state->error);
    startup_.appInitMs = task.state->elapsedMs;
    // The task is joined and logged by now, so the hooks are built without it.
    if (task.state->status.load() != gui::StartupTask::kOk) return failAppInit(earlyHooks(nullptr));
    return -1;
}

void Scanner::applyCommandLine() {
    // For a test run that cannot open its clip the outcome is recorded here, and the frame loop
    // looks at it before drawing anything.
    if (!switches_.file.empty()) {
        std::fprintf(stderr, "[scanner] opening file: %s\n", switches_.file.c_str());
        std::fflush(stderr);
        app_->openFile(switches_.file);
        if (e2e_.options.enabled && !app_->isFileSourceOpen())
            e2e_.outcome.finishNotStarted("не открылся файл-источник: " + switches_.file);
    }
    // A test run has no operator to confirm a read, so it gets this mode even without the switch.
    if (e2e_.options.enabled || switches_.autoConfirm) {
        app_->setAutoConfirm(true);
        say("[scanner] auto-confirm mode enabled\n");
    }
    if (switches_.debugFrames) {
        app_->setDebugFrames(true);
        say("[scanner] debug frames enabled\n");
    }
    if (switches_.detDebug) {
        app_->setDetDebug(true);
        say("[scanner] detector debug overlay enabled\n");
    }
    if (switches_.locMaps) app_->setLocMaps(true);
    if (switches_.locOverlay) {
        // The threshold is set before the overlay is switched on, so the first overlay picture
        // already uses it.
        app_->setRegPeakThreshold(kLocOverlayPeakThreshold);
        app_->setLocOverlay(true);
        say("[scanner] localizer overlay enabled (preview runs at inference rate)\n");
    }
    // Reported after the file and the switches are in place, so a client that sees "ready" meets
    // the final setup. A session created later by the frame loop starts as ready.
    if (session_) {
        session_->controller().setState(ipc::DaemonState::ready);
        say("[scanner] daemon ready\n");
    }
}


// A termination signal ends the program as a closed window does, also while the window is only
// hidden for the snapshot button: the session is ending, not the operator closing a window.
bool Scanner::terminationRequested() {
    // The splash loop and the frame loop both ask here repeatedly. The answer follows the stored
    // signal, and terminationLogged_ keeps the log to one line.
    const int sig = platform::terminationSignal();
    if (sig == 0) return false;
    if (!terminationLogged_) {
        terminationLogged_ = true;
        std::fprintf(stderr, "[scanner] %s received — shutting down\n", platform::terminationSignalName(sig));
        std::fflush(stderr);
    }
    return true;
}

// "[loop] frame %d: %s" for the first three frames only.
void traceLoopPhase(int frame, const char* phase) {
    if (frame > 2) return;
    std::fprintf(stderr, "[loop] frame %d: %s\n", frame, phase);
    std::fflush(stderr);
}

// The fields are emptied before the callback, so whatever runs in it already sees the notice as
// gone. The callback, set in frameLoop, drops the hardware-snapshot state and also runs when no
// notice was shown.
void Scanner::clearNotice() {
    notice_.message.clear();
    notice_.incomplete = false;
    notice_.hintKind = 0;
    if (notice_.onDismiss) notice_.onDismiss();
}

// The counterpart of showInPlace, which brings the window back where it was.
void Scanner::hideWindow() { platform::hideKeepingPlace(window_); }

// Hands the snapshot state over by pointer, so the shared helper can reset the members themselves.
void Scanner::clearHardwareSnap() {
    HardwareSnapContext<platform::KeyboardTarget, platform::KeyboardForegroundWatch> ctx;
    ctx.snapShown = &snapShown_;
    ctx.target = &snapTarget_;
    ctx.topmost = &topmost_;
    ctx.watch = &foregroundWatch_;
    ctx.snapBackgroundEnabled = [this] { return app_->snapBackgroundEnabled(); };
    ctx.window = window_;
    clearHardwareSnapState(ctx);
}

// Either sign of a scan counts, the session's own or the controller's. Without a session the
// answer is false.
bool Scanner::scanRunning() { return session_ && (session_->hasScan() || session_->controller().hasActiveScan()); }

// Types the text into the window remembered in snapTarget_. Success hides the scanner window;
// otherwise the window stays up with a notice that holds the text for another try.
void Scanner::typeQueuedUin(const std::string& text) {
    const platform::KeyboardOutputResult r = platform::typeUin(snapTarget_, text, foregroundWatch_.get());
    // The test for a non-zero plan is needed because 0 sent of 0 planned would otherwise look like
    // success, as when the typing was refused before it began.
    const bool complete = r.eventsPlanned != 0 && r.eventsSent == r.eventsPlanned;
    if (!complete) {
        notice_.message = text;
        // Tells a partly typed text from an untouched field: 7 of 22 events sent gives true, 0 of
        // 22 gives false.
        notice_.incomplete = r.eventsSent != 0;
        // Made a std::string so that the comparisons below look at the text and not at the
        // pointers.
        const std::string status = r.status;
        // 1 means part of the text has arrived, 2 that the window watch was missing or the text
        // was not acceptable, and 0 any other failure.
        notice_.hintKind = notice_.incomplete ? 1
                           : (status == platform::kStatusWatchUnavailable || status == platform::kStatusInvalidUin) ? 2
                                                                                                                     : 0;
        std::fprintf(stderr, "[scanner] keyboard retry notice shown (uin=%s, partial=%d)\n", text.c_str(),
                     notice_.incomplete ? 1 : 0);
    }
    std::fprintf(stderr,
                 "[scanner] keyboard output %s (%zu chars + Enter, events=%u/%u, error=%lu, path=%s, "
                 "foreground_changes=%llu)\n",
                 r.status, text.size(), r.eventsSent, r.eventsPlanned, static_cast<unsigned long>(r.win32Error),
                 r.restorePath ? "restore" : "direct",
                 static_cast<unsigned long long>(foregroundWatch_ ? foregroundWatch_->foregroundChanges() : 0));
    std::fflush(stderr);
    if (complete) {
        clearNotice();
        hideWindow();
    }
}

// The daemon session's requests to the window. Returns false when the loop is to end (the shutdown
// drain is over).
bool Scanner::serveDaemonRequests(bool shown) {
    // The watch is created the first time background snapshots are found switched on, so it is
    // already following window changes when the button is pressed.
    if (app_->snapBackgroundEnabled() && !foregroundWatch_) restartForegroundWatch(foregroundWatch_);
    if (topmost_.snapTopmost) {
        // The window stops floating on top once the operator turns to a program that is neither
        // this one nor the typing target. A window value of 0 means that no foreground window is
        // known, and nothing changes.
        const platform::KeyboardTarget now = platform::captureForegroundTarget();
        if (now.window != 0 && now.window != snapTarget_.window && !platform::isOwnProcessWindow(now.window))
            dropTopmost(topmost_);
    }
    // These values are written before tick(), so the session decides with this frame's state of
    // the window and the notice.
    session_->window_shown = shown;
    // Filled once per session object; a session created later comes with it empty and gets it
    // here.
    if (!session_->window_active) session_->window_active = [this] { return platform::isForegroundWindow(window_); };
    session_->keyboard_notice_open = keyboardNoticeShown();
    if (shown != windowShownLogged_) {
        // Whether a snapshot press confirms on screen or scans in the background follows this.
        windowShownLogged_ = shown;
        std::fprintf(stderr, "[scanner] window on screen: %d\n", shown ? 1 : 0);
        std::fflush(stderr);
    }

    // exchange reads and clears the request in one step, so one that arrives just afterwards is
    // kept for the next frame. This request is served before tick(), which then already sees the
    // window as shown.
    if (session_->foreground_requested.exchange(false)) {
        clearNotice();
        glfwRestoreWindow(window_);
        platform::showInPlace(window_);
        glfwFocusWindow(window_);
        const bool active = forceForeground(window_);
        session_->window_shown = true;
        std::fprintf(stderr, "[scanner] window raised by foreground request (active=%d)\n", active ? 1 : 0);
        std::fflush(stderr);
    }

    // The flags below are read after this call, so what the tick itself asks for is done in the
    // same frame.
    session_->tick();

    if (session_->clear_notice_requested.exchange(false)) clearNotice();
    if (session_->confirm_window_requested.exchange(false)) {
        // A confirmation shows the window as an ordinary active one, so the floating state of an
        // earlier snapshot is dropped first.
        if (topmost_.snapTopmost) dropTopmost(topmost_);
        glfwRestoreWindow(window_);
        platform::showInPlace(window_);
        glfwFocusWindow(window_);
        const bool active = forceForeground(window_);
        std::fprintf(stderr, "[scanner] IPC confirmation — scan window shown (active=%d)\n", active ? 1 : 0);
        std::fflush(stderr);
    }
    if (session_->snap_window_requested.exchange(false)) {
        if (!foregroundWatch_ || !foregroundWatch_->ok()) restartForegroundWatch(foregroundWatch_);
        // The target has to be taken before the scanner window is shown further down, while the
        // operator's program is still in front.
        snapTarget_ = foregroundWatch_ ? foregroundWatch_->captureTarget() : platform::KeyboardTarget{};
        if (!snapTarget_.empty() && platform::isOwnProcessWindow(snapTarget_.window)) {
            // If the scanner itself was in front there is nowhere to type: the text would land in
            // its own window. An empty target records that.
            snapTarget_ = platform::KeyboardTarget{};
            if (foregroundWatch_) foregroundWatch_->resetChanges();
        }
        snapShown_ = true;
        // Shown without taking the keyboard, so the target window keeps its focus for the typing
        // that follows.
        showTopmostWithoutActivation(topmost_);
        const platform::KeyboardTarget fg = platform::captureForegroundTarget();
        std::fprintf(stderr, "[scanner] hardware Snap — scan window shown%s (active=%d)\n", " without activation",
                     fg.window != 0 && platform::isOwnProcessWindow(fg.window) ? 1 : 0);
        std::fflush(stderr);
    }
    // Both requests are taken in the same frame and the text comes first: after typing,
    // typeQueuedUin decides whether the window may hide. Only a finished scan without text hides
    // it directly.
    const bool postScan = session_->post_scan_requested.exchange(false);
    const std::string text = session_->takeKeyboardText();
    if (!text.empty()) {
        typeQueuedUin(text);
    } else if (postScan) {
        clearNotice();
        hideWindow();
    }
    // Stands after the typing because it clears the snapshot target the typing needs.
    if (!session_->hasScan() || !session_->hardwareSnapScan()) clearHardwareSnap();

    // A requested stop lets a running scan finish within the budget. A scan that ends after 4 s
    // lets the program leave then; one still running at 15 s is aborted with the status
    // "updating".
    if (session_->controller().stopping.load()) {
        const auto now = SteadyClock::now();
        if (!draining_) {
            draining_ = true;
            drainStartedAt_ = now;
        }
        if (scanRunning() && now - drainStartedAt_ >= kShutdownDrainBudget) {
            say("[scanner] shutdown drain budget exceeded — aborting active scan\n");
            session_->controller().abortActiveScan(ipc::Status::updating);
            if (session_->hasScan()) session_->endScan();
        }
        // Asked again after the abort, so that a scan it has ended lets the loop stop in the same
        // frame.
        if (!scanRunning()) {
            say("[scanner] shutdown for update — exiting\n");
            return false;
        }
    }
    return true;
}

// Has to be called after the draw data was rendered and before present, because the back buffer's
// content is undefined after a swap. A failure is only logged and leaves the test's outcome as it
// is.
void Scanner::saveE2eScreenshot() {
    if (e2eScreenshotPath_.empty()) return;
    int fbw = 0, fbh = 0;
    glfwGetFramebufferSize(window_, &fbw, &fbh);
    const cv::Mat shot = gui::readBackBuffer(fbw, fbh);
    if (!shot.empty() && cv::imwrite(e2eScreenshotPath_, shot)) {
        std::fprintf(stderr, "[e2e] screenshot: %s\n", e2eScreenshotPath_.c_str());
    } else {
        std::fprintf(stderr, "[e2e] screenshot not written: %s\n", e2eScreenshotPath_.c_str());
    }
    std::fflush(stderr);
}

int Scanner::frameLoop() {
    previewCap_ = renderer_->info().previewMaxDim;
    // Set here and not earlier, so clearing a notice before the loop has no side effect on the
    // snapshot state.
    notice_.onDismiss = [this] { clearHardwareSnap(); };
    loopStart_ = SteadyClock::now();
    // Uses the same clock as the time handed to checkFrame, so the test's elapsed time can be
    // worked out from the two.
    e2e_.outcome.startMs = steadyMs();
    PerfRecorder perf(processStart_, loopStart_, telemetry::newSessionId());
    PerfHooks perfHooks;
    perfHooks.pipelineStats = [this] {
        const pipeline::WorkerStats w = app_->pipelineStats();
        return PipelineStatsView{w.inFlight, w.lastProcMs, w.jobsDone};
    };
    perfHooks.procTimeStats = [this] { return app_->procTimeStats(); };
    perfHooks.sessionCounters = [this] {
        const App::SessionCounts c = app_->sessionCounters();
        return std::array<std::uint64_t, 4>{c.decoded, c.confirmed, c.confirmed_unique, c.file_decoded};
    };
    perfHooks.enqueueTelemetry = [this](const nlohmann::json& event, bool replace) { app_->enqueueTelemetry(event, replace); };
    // Leaves out the framebuffer size, which the recorder adds from the frame's sizes.
    perfHooks.rendererInfo = [this] {
        const gui::RendererInfo& ri = renderer_->info();
        telemetry::GfxInfo g;
        g.renderer_api = ri.backend;
        g.software = ri.software;
        g.basic_adapter = ri.basicAdapter;
        g.device_recoveries = ri.recoveries;
        g.gl_vendor = ri.vendor;
        g.gl_renderer = ri.renderer;
        g.gl_version = ri.version;
        return g;
    };
    perfHooks.splashShown = [this] { return startup_.splashShown; };
    FrameTimePoints t;
    // The first iteration has no predecessor, so the loop start stands in as the end of the
    // previous one.
    t.P = loopStart_;

    // One pass is one frame. The order matters: reasons to end come first, then events and the
    // session's requests, which may show or hide the window, then the tick, the pictures, the
    // screens and the present. Each way out is a break, so teardown() runs for them all.
    for (;;) {
        // 1. Ends decided earlier.
        if ((e2e_.outcome.finished && !e2eFinalAt_) || app_->quitRequested_.load() || terminationRequested()) break;
        traceLoopPhase(loopFrame_, "begin");

        // 3. A second start with "--daemon" asked for the IPC daemon.
        if (!ipcWanted_ && guards_.enableFlag.valid() && guards_.enableFlag.consume()) {
            // From now on the flag is no longer asked, because the condition above tests
            // ipcWanted_ first.
            ipcWanted_ = true;
            say("[scanner] IPC daemon requested by ledractl autostart\n");
        }
        const bool snapBackground = app_->snapBackgroundEnabled();
        // The daemon session reads this record: a switch in the settings panel reaches it here.
        settings_->snap_background_enabled = snapBackground;
        // 4. The keyboard notice lives only on a visible window in background-Snap mode.
        if (keyboardNoticeShown() && (glfwGetWindowAttrib(window_, GLFW_VISIBLE) == 0 || !snapBackground)) clearNotice();

        // 5. Daemon session wanted?
        const auto now = SteadyClock::now();
        // A session is kept while background snapshots or the IPC daemon are wanted. When neither
        // is, it is stopped and the retry state reset, so switching it on again tries at once.
        if (!(snapBackground || ipcWanted_)) {
            if (session_) {
                session_->stop(ipc::Status::cancelled);
                session_.reset();
                say("[scanner] daemon session disabled dynamically\n");
            }
            sessionRetryAt_ = {};
            sessionBackoff_ = kFirstSessionRetry;
        } else if (!session_ && now >= sessionRetryAt_) {
            auto session = std::make_unique<gui::DaemonSession>(*scanHost_, *settings_, [] { glfwPostEmptyEvent(); });
            std::string error;
            if (session->start(&error)) {
                // The models are loaded by the time the loop runs, so this session skips the
                // starting and warming states.
                session->controller().setState(ipc::DaemonState::ready);
                session_ = std::move(session);
                std::fprintf(stderr, "[scanner] daemon session enabled dynamically (ipc=%d snap=%d)\n", ipcWanted_ ? 1 : 0,
                             snapBackground ? 1 : 0);
                std::fflush(stderr);
                sessionRetryAt_ = {};
                sessionBackoff_ = kFirstSessionRetry;
            } else {
                // Uses the current wait and doubles it afterwards, so the first failure waits 2 s
                // and the second 4 s.
                sessionRetryAt_ = now + sessionBackoff_;
                std::fprintf(stderr, "[scanner] cannot enable daemon session: %s; retry in %lldms\n", error.c_str(),
                             static_cast<long long>(std::chrono::duration_cast<Ms>(sessionBackoff_).count()));
                std::fflush(stderr);
                // The type is spelled out because the clock's duration and seconds are different
                // types, and std::min needs one. 32 s doubles to 64 and is cut to 60.
                sessionBackoff_ = std::min<SteadyClock::duration>(2 * sessionBackoff_, kMaxSessionRetry);
            }
        }

        // 6. A renderer that died for good ends the program.
        if (renderer_->isDead()) {
            const int code = e2e_.options.enabled ? e2e::kRendererDead : 1;
            logf("[scanner] renderer dead — shutting down (exit %d)\n", code);
            e2e_.outcome.finishRendererDead("рендер умер: устройство Direct3D 11 не пересоздалось");
            // Read before the break, while the window still is as the operator saw it.
            windowVisibleAtDeath_ = glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0;
            rendererDead_ = true;
            break;
        }

        // 7. Window closed: hidden while the snapshot button is served in the background.
        if (glfwWindowShouldClose(window_)) {
            // Hiding needs a running session as well as the setting: without one, no snapshot
            // request could bring the window back.
            if (snapBackground && session_) {
                // GLFW keeps the close flag until it is cleared; left set, it would hide the
                // window again in each following frame.
                glfwSetWindowShouldClose(window_, GLFW_FALSE);
                session_->cancelOnWindowClose();
                clearNotice();
                hideWindow();
                say("[scanner] window hidden; daemon remains active\n");
            } else {
                clearNotice();
                break;
            }
        }

        // 8. Events.
        if (slowFrames_.count() > 0) std::this_thread::sleep_for(slowFrames_);
        // Taken after the artificial test delay, so that sleep shows up between frames and not in
        // the event wait.
        t.F = SteadyClock::now();
        const bool iconified = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
        const bool visible = glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0;
        const bool scanning = scanRunning();
        bool occluded = false;
        if (!e2e_.options.enabled) {
            // Asked only outside test runs. In a test run occluded stays false, so pictures are
            // uploaded and drawn even under another window and a screenshot has content.
            occluded = renderer_->isOccluded();
            // Three speeds: a long sleep when there is nothing to see or scan, plain polling when
            // the window is visible and present() sets the pace, and a short wait when it is
            // covered.
            if ((iconified || !visible) && !scanning) {
                glfwWaitEventsTimeout(kHiddenWaitSeconds);
            } else if (!occluded) {
                glfwPollEvents();
            } else {
                glfwWaitEventsTimeout(scanning ? kOccludedScanWaitSeconds : kOccludedWaitSeconds);
            }
        } else if ((visible && !iconified) || scanning) {
            glfwPollEvents();
        } else {
            glfwWaitEventsTimeout(kHiddenWaitSeconds);
        }

        // 9. The daemon session's requests.
        if (session_ && !serveDaemonRequests(visible && !iconified)) break;
        t.E = SteadyClock::now();

        // 10. Frame start.
        refreshUiScale();
        prepareLogo();
        renderer_->newFrame();
        ImGui_ImplGlfw_NewFrame();
        gui::takeKeyPresses();
        ImGui::NewFrame();
        t.N = SteadyClock::now();
        traceLoopPhase(loopFrame_, "tick");

        // 11. The application's tick, unless the notice or a hidden resident window holds it.
        TickTimings tick{};
        // Read afresh, because the session's requests above may have shown or hidden the window
        // since `visible` was taken.
        const bool windowAway = glfwGetWindowAttrib(window_, GLFW_VISIBLE) == 0 || glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
        // With a session, a running scan keeps the tick going even behind a notice or a hidden
        // window, and otherwise either of the two stops it. Without a session only the notice
        // does, so a minimised window goes on ticking.
        const bool skip = session_ ? (!scanRunning() && (keyboardNoticeShown() || windowAway)) : keyboardNoticeShown();
        if (!skip) {
            const App::TickTiming tt = app_->tick();
            // The array is read by position, so this order has to match the one given for
            // TickTimings.
            tick = {tt.total, tt.lock_wait, tt.capture, tt.camera_checks, tt.recording, tt.results, tt.submit, tt.burst, tt.other};
        }
        t.T = SteadyClock::now();

        // 12. End-to-end check.
        bool e2eShot = false;
        if (e2e_.options.enabled && !e2eFinalAt_) {
            const std::vector<std::string> codes = app_->decodedCodes();
            const std::string first = codes.empty() ? std::string() : codes.front();
            // True once the test has its verdict. From then on e2eFinalAt_ keeps the check from
            // running again, so later frames cannot change the outcome.
            if (e2e::checkFrame(e2e_, first, static_cast<std::int64_t>(app_->resultCount()), steadyMs())) {
                std::fprintf(stderr, "[e2e] выход: code=%d %s\n", e2e_.outcome.code, e2e_.outcome.reason.c_str());
                std::fflush(stderr);
                // Without a screenshot wanted, the run ends here; with one, the window runs on a moment
                // so that the picture shows what the operator sees after the read (history, card).
                if (e2eScreenshotPath_.empty()) break;
                e2eFinalAt_ = SteadyClock::now();
            }
        } else if (e2eFinalAt_) {
            // For example, a verdict at 10.0 s makes the first frame from 11.5 s on the one that
            // is saved.
            e2eShot = SteadyClock::now() - *e2eFinalAt_ >= kE2eScreenshotDelay;
        }

        // 13-15. Images to show.
        FrameSizes sizes;
        if (!occluded) {
            const cv::Mat frame = app_->previewFrame();
            t.C = SteadyClock::now();
            if (!frame.empty()) {
                renderer_->uploadTexture(preview_, frame, previewCap_);
                // The size of the camera picture as it came, not that of the texture, which
                // previewCap_ may have made smaller.
                sizes.previewWidth = frame.cols;
                sizes.previewHeight = frame.rows;
            }
        } else {
            // Still stamped while covered, since the old value would give the preview steps a
            // wrong duration.
            t.C = SteadyClock::now();
        }
        t.U = SteadyClock::now();
        std::vector<gui::NamedTexture> strip;
        if (app_->debugFrames()) {
            const std::vector<App::DebugMap> maps = app_->debugMaps();
            // Grown before any label is taken: the strip holds pointers into the labels.
            if (debugTextures_.size() < maps.size()) {
                debugTextures_.resize(maps.size());
                debugLabels_.resize(maps.size());
            }
            for (size_t i = 0; i < maps.size(); ++i) {
                // An empty picture is left out of the strip but keeps its index, so the other
                // pictures stay with their own textures and labels.
                if (maps[i].image.empty()) continue;
                // While covered, the texture keeps its last picture; only the label below is
                // renewed.
                if (!occluded) renderer_->uploadTexture(debugTextures_[i], maps[i].image, 0);
                debugLabels_[i] = maps[i].name;
                strip.push_back({debugTextures_[i].id, debugTextures_[i].width, debugTextures_[i].height, debugLabels_[i].c_str()});
            }
        }
        t.D = SteadyClock::now();
        gui::NamedTexture locMap;
        if (app_->locMaps()) {
            // The shared pointer keeps this set of pictures alive during the upload, even if the
            // application replaces its own meanwhile.
            const std::shared_ptr<LocalizerDebug> dbg = app_->localizerDebug();
            if (dbg && !dbg->heatmapImage.empty()) {
                if (!occluded) renderer_->uploadTexture(locTexture_, dbg->heatmapImage, 0);
                locMap = {locTexture_.id, locTexture_.width, locTexture_.height, ""};
            }
        }
        t.L = SteadyClock::now();

        // 16-17. Screens.
        traceLoopPhase(loopFrame_, "renderUI");
        if (gui::renderUI(*screenApp_, preview_, strip, locMap, renderer_->info().reason, notice_)) {
            // A true result from renderUI closes the notice. With background snapshots on, the
            // window then goes back to being hidden.
            clearNotice();
            if (snapBackground) hideWindow();
        }
        // Drawn after the screens so that the fading splash lies on top of them.
        splash_.drawFadeOut(ImGui::GetTime());
        t.B = SteadyClock::now();

        // 18. Render and present.
        traceLoopPhase(loopFrame_, "ImGui::Render");
        // Called even when covered, because ImGui requires each NewFrame to be closed before the
        // next one.
        ImGui::Render();
        t.R = SteadyClock::now();
        int fbw = 0, fbh = 0;
        glfwGetFramebufferSize(window_, &fbw, &fbh);
        sizes.framebufferWidth = fbw;
        sizes.framebufferHeight = fbh;
        if (!occluded) renderer_->beginFrame(fbw, fbh, kLoopClear[0], kLoopClear[1], kLoopClear[2], kLoopClear[3]);
        t.K = SteadyClock::now();
        traceLoopPhase(loopFrame_, "RenderDrawData");
        if (!occluded) renderer_->renderDrawData(ImGui::GetDrawData());
        t.W = SteadyClock::now();
        if (e2eShot) {
            // The picture is taken between drawing and present, and the loop ends without
            // presenting this frame.
            saveE2eScreenshot();
            break;
        }
        traceLoopPhase(loopFrame_, "swap");
        if (!occluded) renderer_->present();
        t.S = SteadyClock::now();

        // 19-21. Timings.
        traceLoopPhase(loopFrame_, "end");
        ++loopFrame_;
        // Reached only by frames that ran to their end; a break above leaves its frame out of the
        // statistics.
        perf.endFrame(t, tick, occluded, sizes, startup_, perfHooks);
        // Taken after the recorder's own work, so a report written there does not count as time
        // before the next frame.
        t.P = SteadyClock::now();
    }
    return teardown();
}

// Describes the parts of an orderly end as hooks; runNormalTeardown calls them and returns the
// exit code. The hooks refer to this object's members, which all still exist during the call.
int Scanner::teardown() {
    TeardownPlan plan;
    plan.hideWindow = [this] { hideWindow(); };
    plan.isRecording = [this] { return app_->isRecording(); };
    plan.stopRecording = [this] { app_->stopRecording(); };
    plan.closeFile = [this] { app_->closeFile(); };
    plan.stopDaemonSession = [this] {
        // Stopped before it is destroyed. After this the pointer is null, so later checks see no
        // session.
        if (session_) session_->stop();
        session_.reset();
    };
    plan.appShutdown = [this] { app_->shutdown(); };
    plan.imguiCleanup = [this] {
        // The backend has to go before the ImGui context it is attached to. The flags keep either
        // from being released twice.
        if (backendReady_) renderer_->shutdownImGuiBackend();
        backendReady_ = false;
        if (imguiReady_) ImGui::DestroyContext();
        imguiReady_ = false;
    };
    plan.releaseTextures = [this] {
        // Textures belong to the renderer, so this step has to come before rendererShutdown.
        renderer_->releaseTexture(logoTexture_);
        renderer_->releaseTexture(preview_);
        renderer_->releaseTexture(locTexture_);
        for (auto& tex : debugTextures_) renderer_->releaseTexture(tex);
    };
    plan.destroyIcons = [this] { icons_.images.clear(); };
    plan.rendererShutdown = [this] { renderer_->shutdown(); };
    plan.releaseNamedObjects = [this] {
        foregroundWatch_.reset();
        releaseInstanceGuards(guards_);
    };
    plan.reportRendererDeath = [this] {
        // Uses the visibility stored at the time of death, as the window may be hidden by now.
        reportRendererDeath(renderer_->fatalMessage(), windowVisibleAtDeath_, e2e_.options.enabled,
                            [](const std::string& text) { gui::showVideoDriverError(text); });
    };
    plan.rendererDead = rendererDead_;
    plan.e2e = &e2e_;
    return runNormalTeardown(plan);
}

}  // namespace

// The object lives for the whole run, so members that teardown does not release are freed here,
// after the exit code is known.
int runScanner(int argc, char** argv) {
    Scanner scanner(argc, argv);
    return scanner.run();
}

}  // namespace tarvel::shell
