#pragma once
// The GUI-thread half of daemon mode: takes the scans the controller admitted (or starts one for a
// press of the camera's snapshot button), drives the application through the scan host, answers
// through the controller, releases an idle camera, and asks the frame loop, by atomic flags, to
// raise or show the window, close its keyboard notice or type a result into another program.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/scan_host.h"
#include "core/config.h"
#include "daemon/daemon_controller.h"
#include "daemon/scan_context.h"
#include "ipc/protocol.h"
#include "source/camera_device_info.h"

namespace tarvel {
namespace gui {

// A key of the camera set that changes exactly when the set does, whatever the list's order: every
// camera's path (else name "#" index), sorted, each followed by 0x1F.
std::string deviceSetSignature(const std::vector<source::CameraDeviceInfo>& cameras);

class DaemonSession {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    // host and config outlive the session; config is the shell's live settings record. wake posts an
    // empty window-system event; an empty clock is the steady clock.
    DaemonSession(IScanHost& host, const Config& config, std::function<void()> wake, ClockFn now = ClockFn());
    ~DaemonSession();
    DaemonSession(const DaemonSession&) = delete;
    DaemonSession& operator=(const DaemonSession&) = delete;

    // Starts serving the endpoint. False with the reason when it cannot be served.
    bool start(std::string* error);
    // Idempotent. A running pipe scan is answered with scanStatus: updating when the program ends or
    // updates, cancelled when the session is dropped because it is no longer wanted.
    void stop(ipc::Status scanStatus = ipc::Status::updating);

    // Once per frame on the GUI thread; never blocks.
    void tick();

    // Closing the window while resident: ends a snapshot-button scan (true); a pipe scan goes on.
    bool cancelOnWindowClose();
    // Called by the frame loop after it aborted the active scan during the shutdown drain.
    void endScan();

    // Moves the UIN queued for typing out (empty when none).
    std::string takeKeyboardText();

    static void log(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Written by the frame loop before every tick.
    bool window_shown = true;
    // Set by the frame loop: whether the window is the desktop's active one (another program's window
    // in front of it leaves it shown but not active). Asked only when a pipe scan that waits for the
    // operator is taken; unset counts as active.
    std::function<bool()> window_active;
    bool keyboard_notice_open = false;

    // Requests to the frame loop: set by exchange to true, taken by exchange to false once per frame.
    std::atomic<bool> foreground_requested{false};
    std::atomic<bool> snap_window_requested{false};
    std::atomic<bool> confirm_window_requested{false};
    std::atomic<bool> clear_notice_requested{false};
    std::atomic<bool> post_scan_requested{false};

    // State, stopping flag, active scan and drain for the shell.
    DaemonController& controller() { return controller_; }
    bool hasScan() const { return static_cast<bool>(scan); }
    // The running scan was started by the camera's snapshot button.
    bool hardwareSnapScan() const { return static_cast<bool>(scan) && hardware_snap; }

private:
    using TimePoint = Clock::time_point;

    void beginScan(const std::shared_ptr<ScanContext>& context);
    void onOperatorDismiss();
    void finishScan(ipc::Status status, const std::string& error = std::string());
    bool ensureCamera();
    void stepScan();
    void releaseIdleCamera();
    void updateSnapListener();
    void serviceSnapListener();
    void admitHardwareSnap();
    std::optional<source::CameraDeviceInfo> onDeviceSetChanged(bool forListener);
    void rejectSnapCamera(bool noStillPin);
    void collectCard();
    void restoreWindowSource();

    IScanHost& host;
    ClockFn now;
    const Config& config;
    DaemonController controller_;

    std::mutex keyboard_mutex;
    std::string keyboard_text;  // guarded by keyboard_mutex

    std::shared_ptr<ScanContext> scan;
    std::uint64_t confirmed_baseline = 0;
    bool uin_pending = false;
    std::string uin;
    bool lookup_taken = false;
    bool lookup_ok = false;
    TimePoint confirmed_at{};
    bool confirmed = false;
    bool source_ready = false;
    bool file_source = false;
    // What the window showed before a file scan took the source, given back when the scan ends.
    bool restore_source = false;
    ScanHostSource source_before_file;
    bool camera_held_before_file = false;
    bool hardware_snap = false;
    bool window_raised = false;
    bool camera_open_requested = false;  // this scan asked for a camera open itself
    TimePoint open_started_at{};
    TimePoint last_snap_at{};
    TimePoint next_open_attempt_at{};
    TimePoint next_presence_check_at{};
    std::string snap_camera_path;
    std::string snap_camera_name;
    int snap_camera_index = -1;
    bool snap_camera_remembered = false;
    std::vector<std::string> no_still_pin;
    std::string device_set_signature;
    std::map<std::string, TimePoint> failed_open;
    bool stopped = false;
    bool snap_listener_enabled = false;
    bool camera_held = false;
    TimePoint idle_since{};
    bool idle_timer_armed = false;
};

}  // namespace gui
}  // namespace tarvel
