/*
 * Drives one scan at a time in small steps, one per tick, with the host supplying source and
 * confirmation and the controller handling admission and replies. A scan comes from the
 * controller's queue or from a press of the camera's button; it gets a source, waits for a code,
 * then for the confirmation, then for the card. An ending has two halves: the controller marks the
 * context done, then endScan clears the session's fields and restores the window's source. Steps
 * can end the scan, so callers test the pointer again. With no scan, the tick serves the button
 * listener and releases an idle camera.
 */
#include "daemon/daemon_session.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "daemon/daemon_log.h"

namespace tarvel {
namespace gui {
namespace {

using ipc::Status;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kCameraOpenBudget = seconds(10);
// A card that arrives within this of the confirmation still counts (inclusive).
constexpr auto kCardWait = nanoseconds(4999999999LL);
constexpr auto kPresenceCheckEvery = seconds(1);
// Pause before choosing again when no camera was found or the listener's camera disappeared; a
// failed open uses the longer pause below, kept per camera.
constexpr auto kNextChoiceAfter = seconds(2);
constexpr auto kFailedOpenPause = seconds(30);

// camera states of the scan host
enum : int { kCameraClosed = 0, kCameraOpening = 1, kCameraOpen = 2, kCameraFailed = 3 };

constexpr const char* kSnapRequestId = "hardware-snap";
// What the snapshot request carries like any request; at admission its deadline becomes the largest
// time point.
constexpr int kSnapTimeoutMs = 30000;

// The path alone identifies a camera when there is one. Without it, a device named Cam at index 2
// gets the key Cam#2, so two devices of the same name stay apart.
std::string cameraKey(const std::string& path, const std::string& name, int index) {
    if (!path.empty()) return path;
    return name + "#" + std::to_string(index);
}

std::string cameraKey(const source::CameraDeviceInfo& c) { return cameraKey(c.path, c.name, c.index); }

long long toMs(std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count());
}

}  // namespace

// Sorting makes the result independent of the order of enumeration. Each key is closed by a
// separator byte, so the keys ab and c do not give the same text as a and bc. No cameras give an
// empty string.
std::string deviceSetSignature(const std::vector<source::CameraDeviceInfo>& cameras) {
    std::vector<std::string> keys;
    keys.reserve(cameras.size());
    for (const auto& c : cameras) keys.push_back(cameraKey(c));
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (const auto& k : keys) {
        out += k;
        out.push_back('\x1F');
    }
    return out;
}

void DaemonSession::log(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The finished text goes in as an argument, because a percent sign in a path or code would
    // otherwise be read as a format. Text over 1023 bytes is cut by the buffer.
    daemonLog("%s", buffer);
}

// The controller gets the same clock, so the deadlines it sets can be compared with now() here.
// The foreground callback runs on a reader thread and therefore just sets a flag.
DaemonSession::DaemonSession(IScanHost& hostRef, const Config& configRef, std::function<void()> wake, ClockFn clock)
    : host(hostRef),
      now(clock ? std::move(clock) : ClockFn([] { return Clock::now(); })),
      config(configRef),
      controller_(std::move(wake), [this] { foreground_requested.exchange(true); }, now),
      snap_listener_enabled(configRef.snap_background_enabled) {
    host.setCameraExternallyManaged(true);
}

DaemonSession::~DaemonSession() { stop(); }

bool DaemonSession::start(std::string* error) { return controller_.start(error); }

void DaemonSession::stop(Status scanStatus) {
    if (stopped) return;
    stopped = true;
    host.setCameraExternallyManaged(false);
    // The controller ends and answers the scan first, then endScan clears the session's half.
    // Grabbing is switched on last, because endScan may have switched it off after a button scan.
    controller_.stop(scanStatus);
    if (scan) endScan();
    host.setCameraGrabbing(true);
}

std::string DaemonSession::takeKeyboardText() {
    std::lock_guard<std::mutex> lock(keyboard_mutex);
    std::string text;
    // The swap empties the stored text under the lock, so a result is handed out once; an empty
    // return means nothing is waiting.
    text.swap(keyboard_text);
    return text;
}

void DaemonSession::tick() {
    updateSnapListener();
    if (scan) {
        // The operator's answer is read before the deadline is tested. A confirmation made just
        // before the time-out thus ends as giis_partial with its UIN, where checkExpired below
        // would have answered with timeout.
        onOperatorDismiss();
        if (scan && confirmed && now() >= scan->deadline) {
            log("deadline after confirm — giis_partial (uin kept)");
            finishScan(Status::giis_partial);
        }
    }
    // The controller has already answered and emptied its slot, so the session's half is all that
    // remains to be cleared.
    if (controller_.checkExpired()) {
        log("scan expired by deadline");
        if (scan) endScan();
    }
    if (!scan) {
        if (auto next = controller_.takeQueuedScan()) {
            // Set before the scan starts so that endScan asks for the after-scan step on behalf of
            // a window that is up just for the keyboard notice.
            if (keyboard_notice_open) window_raised = true;
            beginScan(next);
            if (!next->auto_confirm && (!window_shown || keyboard_notice_open)) {
                confirm_window_requested.exchange(true);
                window_raised = true;
                log("ipc scan needs confirmation window — raise requested");
            } else if (!next->auto_confirm && window_active && !window_active()) {
                // On screen behind another program: brought to the front for the operator, and, as it
                // was on screen before, not hidden again when the scan ends.
                confirm_window_requested.exchange(true);
                log("ipc scan needs confirmation window — not active, raise requested");
            }
        }
    }
    if (scan) {
        stepScan();
    } else {
        serviceSnapListener();
        // A button press may have admitted a scan just now; it gets its first step in this tick
        // instead of waiting for the next.
        if (scan) stepScan();
    }
    releaseIdleCamera();
}

// Resets everything the previous scan could have left. An old card is closed first and the
// confirmation count is read after that, so neither can pass for this scan's code or answer. The
// button flag is cleared here too, so admitHardwareSnap sets it after this call.
void DaemonSession::beginScan(const std::shared_ptr<ScanContext>& context) {
    if (host.isConfirming()) {
        log("dropping stale CONFIRM before new scan");
        host.dismissConfirm();
    }
    scan = context;
    clear_notice_requested.exchange(true);
    hardware_snap = false;
    host.setGiisEnabled(context->giis);
    host.setCameraGrabbing(true);
    confirmed_baseline = host.confirmedCount();
    uin_pending = false;
    uin.clear();
    lookup_taken = false;
    lookup_ok = false;
    confirmed = false;
    source_ready = false;
    file_source = false;
    idle_timer_armed = false;
    camera_open_requested = false;
    open_started_at = now();
    log("scan begin req_id=%s auto_confirm=%d timeout_at=+%lldms", context->req_id.c_str(),
        context->auto_confirm ? 1 : 0, toMs(context->deadline - now()));
}

// Tells a confirmation from a dismissal by the host's counter. With a baseline of 4, a count of 5
// means a code was confirmed, and a count still at 4 with no card open means the operator closed
// it. The counter is tested first, since a confirmed card may have closed as well and would
// otherwise look dismissed.
void DaemonSession::onOperatorDismiss() {
    if (!scan || !uin_pending || confirmed) return;
    const std::uint64_t count = host.confirmedCount();
    if (count > confirmed_baseline) {
        // Only the code this scan showed may complete it: a different code confirmed in the window
        // in the meantime is not this requester's answer.
        const ScanHostOutcome last = host.lastScanOutcome();
        if (last.uin != uin) {
            log("confirmed code is not the one shown for this scan — keep scanning");
            // The new baseline absorbs the foreign confirmation: if the count went from 4 to 5,
            // the next code has to bring it to 6.
            confirmed_baseline = count;
            uin_pending = false;
            uin.clear();
            return;
        }
        confirmed = true;
        confirmed_at = now();
        // The register was asked when the code was shown. The source still plays while the card is
        // awaited, and a re-read of the code must not ask it again: the first answer completes the
        // confirmation (the application keeps it for the accepted code).
        host.setGiisEnabled(false);
        std::lock_guard<std::mutex> lock(scan->mutex);
        if (!scan->done) scan->operator_acted = true;
        return;
    }
    if (!host.isConfirming()) {
        log("uin dismissed by operator — keep scanning");
        uin_pending = false;
        uin.clear();
    }
}

void DaemonSession::finishScan(Status status, const std::string& error) {
    if (!scan) return;
    log("scan done req_id=%s status=%s", scan->req_id.c_str(), ipc::statusName(status));
    if (!error.empty()) {
        // The text must be in the context before the controller ends the scan, because the reply
        // is made from a snapshot taken during that call. A context already done is left alone.
        std::lock_guard<std::mutex> lock(scan->mutex);
        if (!scan->done) scan->error = error;
    }
    controller_.finishScan(scan, status);
    endScan();
}

// Clears the session's half and sends no reply. The context must already be ended in the
// controller, or its slot would stay taken with no one working on the scan.
void DaemonSession::endScan() {
    // Read now because the flag is cleared below, before it is needed to decide about grabbing.
    const bool wasSnap = hardware_snap;
    if (window_raised) {
        window_raised = false;
        if (config.snap_background_enabled) post_scan_requested.exchange(true);
    }
    // A card the scan leaves behind closes as a rejected one: nothing more is looked up for it or
    // added to the history, and the window shows what it showed before the scan.
    if (host.isConfirming()) {
        log(confirmed ? "code read again after the answer — its card closed"
                      : "scan ended without the operator's answer — its card closed");
        host.dismissConfirm();
    }
    scan.reset();
    uin_pending = false;
    uin.clear();
    lookup_taken = false;
    lookup_ok = false;
    confirmed = false;
    hardware_snap = false;
    // Undoes the switch made at the start of a scan without a lookup or after the confirmation, so
    // codes read in the window are looked up again.
    host.setGiisEnabled(true);
    if (wasSnap && config.snap_background_enabled) host.setCameraGrabbing(window_shown);
    if (file_source) {
        host.closeFile();
        source_ready = false;
        file_source = false;
    }
    idle_since = now();
    idle_timer_armed = true;
    // Comes after the scan's file is closed, otherwise closeFile would hit the source just put
    // back. It also follows the idle timer, which it may disarm.
    if (restore_source) restoreWindowSource();
}

void DaemonSession::restoreWindowSource() {
    restore_source = false;
    // Copied and cleared before anything is opened, so the note is used once. A file takes
    // precedence over a camera, and a negative camera index means the window had no source to
    // restore.
    const ScanHostSource before = source_before_file;
    source_before_file = ScanHostSource{};
    if (!before.file.empty()) {
        const bool reopened = host.openFile(before.file);
        log("window source back: file %s%s", before.file.c_str(), reopened ? "" : " (could not be opened)");
        return;
    }
    if (before.cameraIndex < 0) return;
    host.openCamera(before.cameraIndex, before.cameraWidth, before.cameraHeight);
    // A camera the window opened itself stays with the window; one the session held is released
    // after the idle grace as before.
    camera_held = camera_held_before_file;
    // With the timer disarmed, releaseIdleCamera leaves an open camera alone, which is what keeps
    // the window's own camera from being closed after the grace.
    if (!camera_held) idle_timer_armed = false;
    log("window source back: camera %d", before.cameraIndex);
}

bool DaemonSession::cancelOnWindowClose() {
    // Applies to button scans alone; a client's scan goes on when the window closes. The scan is
    // completed without a reply because it has no requester.
    if (!scan || !hardware_snap) return false;
    controller_.completeScan(scan, Status::cancelled);
    host.dismissConfirm();
    endScan();
    return true;
}

// True means frames can be expected. False means either that the camera is still opening or that
// the scan was finished in here and the pointer is empty, so the caller has to return without
// touching it.
bool DaemonSession::ensureCamera() {
    if (source_ready) return true;
    if (scan->file && !scan->file->empty()) {
        const std::string path = *scan->file;
        log("scan source: file %s", path.c_str());
        if (!restore_source) {
            // Noted before openFile replaces the source. The flag is set even if the open then
            // fails, so endScan brings the window's source back in that case too.
            source_before_file = host.currentSource();
            camera_held_before_file = camera_held;
            restore_source = true;
        }
        if (!host.openFile(path)) {
            // Answered at once: waiting for frames that cannot come would only end in a time-out.
            log("file could not be opened — error");
            finishScan(Status::error, "cannot open file: " + path);
            return false;
        }
        source_ready = true;
        file_source = true;
        return true;
    }

    int state = host.cameraState();
    // A failure this scan did not cause (an earlier scan's, or a camera lost while idle) is retried:
    // one bad open must not refuse every later camera scan.
    if (state == kCameraFailed && !camera_open_requested) state = kCameraClosed;
    switch (state) {
    case kCameraClosed: {
        const auto camera = onDeviceSetChanged(false);
        if (!camera) {
            log("no cameras enumerated — camera_error");
            finishScan(Status::camera_error);
            return false;
        }
        snap_camera_path = camera->path;
        snap_camera_name = camera->name;
        snap_camera_index = camera->index;
        open_started_at = now();
        // From here on a failed state belongs to this scan and ends it; without the flag it would
        // be turned into closed again and the open repeated on each tick.
        camera_open_requested = true;
        host.openCamera(camera->index, config.width, config.height);
        return false;
    }
    case kCameraOpening:
        // Measured from the open request, or from the start of the scan if the camera was already
        // opening. Exactly 10 seconds still waits, anything beyond ends the scan.
        if (now() - open_started_at > kCameraOpenBudget) {
            log("camera did not open within budget — camera_error");
            finishScan(Status::camera_error);
        }
        return false;
    case kCameraOpen:
        host.setCameraGrabbing(true);
        camera_held = true;
        source_ready = true;
        if (open_started_at != TimePoint{}) {
            log("camera ready in %lldms", toMs(now() - open_started_at));
            // The empty time point marks the opening time as reported.
            open_started_at = TimePoint{};
        }
        return true;
    case kCameraFailed:
        log("camera open failed — camera_error");
        finishScan(Status::camera_error);
        return false;
    default:
        return false;
    }
}

void DaemonSession::collectCard() {
    const ScanHostOutcome last = host.lastScanOutcome();
    giis::LookupResult card;
    bool have = false;
    // The last outcome counts if it is both complete and for this UIN. Otherwise the host is asked
    // for a result by UIN, and if it has none the next step tries again.
    if (last.lookupComplete && last.uin == uin) {
        card = last.lookup;
        have = true;
    } else {
        // Only a result made for this scan's UIN; the stored one may already be a newer code's.
        have = host.giisResultFor(uin, card);
    }
    if (!have) return;
    {
        std::lock_guard<std::mutex> lock(scan->mutex);
        if (!scan->done) {
            scan->card = card;
            scan->lookup_complete = true;
        }
    }
    lookup_taken = true;
    lookup_ok = card.ok;
}

void DaemonSession::stepScan() {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(scan->mutex);
        done = scan->done;
    }
    // A cancel or disconnect on a reader thread ends the context without touching the session.
    // This is where the session notices and clears its own fields.
    if (done) {
        log("scan finished outside main loop");
        endScan();
        return;
    }
    // The scan may be gone after a false return, so nothing below may run.
    if (!ensureCamera()) return;
    // A file scan does not depend on the camera, so a camera failure must not end it.
    if (!file_source && host.cameraState() == kCameraFailed) {
        // Lost in the middle of the scan: say so now rather than time out.
        log("camera lost during scan — camera_error");
        finishScan(Status::camera_error);
        return;
    }

    if (!uin_pending && host.isConfirming()) {
        const std::string code = host.confirmCode();
        // An empty code leaves uin_pending false, and the card is looked at again in the next
        // step.
        if (!code.empty()) {
            {
                std::lock_guard<std::mutex> lock(scan->mutex);
                if (!scan->done) scan->uin = code;
            }
            uin = code;
            uin_pending = true;
            log("scan uin=%s", code.c_str());
            // A button scan skips the operator's answer and the card: the code is confirmed, left
            // for takeKeyboardText and the scan completed without a reply. A text not fetched yet
            // is replaced by the newer one.
            if (hardware_snap) {
                host.confirm();
                {
                    std::lock_guard<std::mutex> lock(keyboard_mutex);
                    keyboard_text = code;
                }
                controller_.completeScan(scan, Status::ok);
                post_scan_requested.exchange(true);
                log("hardware Snap decoded — keyboard result queued");
                endScan();
                return;
            }
            // The UIN is stored before this call because onOperatorDismiss compares the confirmed
            // code with it. If the host counts the confirmation at once, the scan moves on in this
            // same step.
            if (scan->auto_confirm) host.confirm();
        }
    }

    onOperatorDismiss();
    if (!confirmed) return;
    if (!scan->giis) {
        finishScan(Status::ok);
        return;
    }
    // The card is looked for before the time is tested, so one that is already there when the step
    // runs is used even if the wait has just run out.
    if (!lookup_taken) collectCard();
    if (lookup_taken) {
        finishScan(lookup_ok ? Status::ok : Status::giis_partial);
        return;
    }
    // Waiting goes on up to and including 4,999,999,999 ns; at 5,000,000,000 ns the requester gets
    // the UIN with giis_partial.
    if (now() - confirmed_at <= kCardWait) return;
    finishScan(Status::giis_partial);
}

void DaemonSession::releaseIdleCamera() {
    if (scan) return;
    // In background mode the camera stays open so the button can be polled, and frames are grabbed
    // just while the window is shown. The idle timer has no role then.
    if (config.snap_background_enabled) {
        if (host.isCameraOpen()) {
            camera_held = true;
            host.setCameraGrabbing(window_shown);
        }
        idle_timer_armed = false;
        return;
    }
    if (!camera_held && !host.isCameraOpen()) return;
    // No scan has started the timer, so the camera is left open. If it was closed elsewhere, the
    // session stops counting it as held.
    if (!idle_timer_armed) {
        if (!host.isCameraOpen()) camera_held = false;
        return;
    }
    // A negative setting counts as 0 and releases the camera in the same tick. With 5000, it is
    // kept at 4999 ms of idling and closed at 5000.
    const long long grace = std::max<long long>(0, config.daemon_camera_grace_ms);
    if (now() - idle_since < milliseconds(grace)) return;
    log("releasing camera after %lldms idle", grace);
    host.closeCamera();
    camera_held = false;
    idle_timer_armed = false;
    source_ready = false;
}

void DaemonSession::updateSnapListener() {
    const bool enabled = config.snap_background_enabled;
    // Acts on a change of the setting only; the copy is updated first, so each switch is handled
    // once.
    if (enabled == snap_listener_enabled) return;
    snap_listener_enabled = enabled;
    if (enabled) {
        // Cameras rejected for lacking the pin get a new chance and the first choice is made
        // without delay. Pauses after a failed open stay in force.
        no_still_pin.clear();
        next_open_attempt_at = TimePoint{};
        log("hardware Snap listener enabled");
        return;
    }
    if (scan && hardware_snap) {
        controller_.completeScan(scan, Status::cancelled);
        host.dismissConfirm();
        endScan();
    }
    // A client's scan may be using the camera at this moment and keeps it; a button scan has been
    // ended just above.
    if (!scan && camera_held) {
        host.closeCamera();
        camera_held = false;
        source_ready = false;
    }
    host.setCameraGrabbing(true);
    idle_timer_armed = false;
    snap_camera_path.clear();
    snap_camera_name.clear();
    snap_camera_remembered = false;
    snap_camera_index = -1;
    no_still_pin.clear();
    log("hardware Snap listener disabled; IPC session retained");
}

// Runs while no scan is active and moves the listener's camera by its state: choose and open,
// wait, check and poll, or reject. Each call does one such step and returns, so opening does not
// hold up the tick.
void DaemonSession::serviceSnapListener() {
    if (!config.snap_background_enabled || stopped) return;
    const TimePoint at = now();
    switch (host.cameraState()) {
    case kCameraClosed:
        if (at >= next_open_attempt_at) {
            const auto camera = onDeviceSetChanged(true);
            if (camera) {
                snap_camera_path = camera->path;
                snap_camera_name = camera->name;
                snap_camera_index = camera->index;
                snap_camera_remembered = false;
                open_started_at = now();
                host.openCamera(camera->index, config.width, config.height);
                log("opening camera %d (%s) for hardware Snap listener", camera->index, camera->name.c_str());
            } else {
                next_open_attempt_at = at + kNextChoiceAfter;
            }
        }
        return;
    case kCameraOpening:
        return;
    case kCameraOpen: {
        camera_held = true;
        host.setCameraGrabbing(window_shown);
        if (at >= next_presence_check_at) {
            next_presence_check_at = at + kPresenceCheckEvery;
            const auto cameras = host.listCameras();
            bool present = false;
            for (const auto& c : cameras) {
                // With a path, the path decides alone, because an index may shift when another
                // device is plugged in. Without one, index and name must both match.
                if (!snap_camera_path.empty() ? c.path == snap_camera_path
                                              : (c.index == snap_camera_index && c.name == snap_camera_name)) {
                    present = true;
                    break;
                }
            }
            if (!present) {
                log("Snap camera disconnected; waiting for hot-plug");
                host.closeCamera();
                camera_held = false;
                next_open_attempt_at = at + kNextChoiceAfter;
                snap_camera_index = -1;
                return;
            }
        }
        if (!host.hasHardwareSnap()) {
            log("camera %d (%s) has no Still pin; trying next device", snap_camera_index, snap_camera_name.c_str());
            rejectSnapCamera(true);
            return;
        }
        // The camera is stored as the remembered one after it has proved to have the pin, and once
        // per opening, not on every tick.
        if (!snap_camera_remembered) {
            source::CameraDeviceInfo info;
            info.index = snap_camera_index;
            info.name = snap_camera_name;
            info.path = snap_camera_path;
            host.rememberCamera(info);
            snap_camera_remembered = true;
        }
        if (!host.pollHardwareSnap()) return;
        const long long debounce = std::max<long long>(0, config.trigger.debounce_ms);
        // The interval counts from the last accepted press, since a dropped one does not move the
        // mark. With 300 ms, presses at 0, 200 and 350 ms are accepted, dropped and accepted.
        if (last_snap_at != TimePoint{} && at - last_snap_at < milliseconds(debounce)) return;
        last_snap_at = at;
        const bool confirming = host.isConfirming();
        // With the window hidden or the keyboard notice up, a press starts a scan. With the window
        // in normal use it confirms the card that is open, and does nothing if there is none.
        if (!window_shown || keyboard_notice_open) {
            admitHardwareSnap();
        } else if (confirming) {
            host.confirm();
        }
        return;
    }
    case kCameraFailed:
        log("camera %d (%s) failed to open; retry later", snap_camera_index, snap_camera_name.c_str());
        rejectSnapCamera(false);
        return;
    default:
        return;
    }
}

void DaemonSession::admitHardwareSnap() {
    ipc::Request request;
    request.cmd = ipc::Command::scan;
    request.timeout_ms = kSnapTimeoutMs;
    request.auto_confirm = true;
    request.giis = false;
    request.req_id = kSnapRequestId;
    auto context = controller_.admitLocalScan(request);
    // Empty when the daemon is not ready or a scan already holds the slot; the press is then
    // dropped, not queued.
    if (!context) return;
    // The operator presses first and then places the item under the lens, which can take a minute:
    // the scan waits for its code however long that takes. It ends otherwise only when the operator
    // closes the window or switches background mode off, or when the daemon stops.
    context->deadline = TimePoint::max();
    beginScan(context);
    hardware_snap = true;
    host.setCameraGrabbing(true);
    // An open listener camera is used at once. If it is not open, false makes ensureCamera open
    // one in the first step.
    source_ready = host.isCameraOpen();
    snap_window_requested.exchange(true);
    log("hardware Snap admitted — window requested, GIIS disabled");
}

// Picks a camera from a fresh enumeration. A change in the device set clears both rejection lists,
// since a replugged camera may behave differently. For the listener, webcams count only if
// remembered by id or name, and rejected cameras are passed over.
std::optional<source::CameraDeviceInfo> DaemonSession::onDeviceSetChanged(bool forListener) {
    const auto cameras = host.listCameras();
    const std::string signature = deviceSetSignature(cameras);
    if (signature != device_set_signature) {
        device_set_signature = signature;
        if (!no_still_pin.empty() || !failed_open.empty()) {
            log("device set changed — re-checking previously rejected cameras");
            no_still_pin.clear();
            failed_open.clear();
        }
    }
    if (cameras.empty()) return std::nullopt;

    // The remembered camera as the file holds it now (read only: nothing is written back here).
    const Config saved = Config::loadFrom(Config::defaultPath());
    const auto isRemembered = [&](const source::CameraDeviceInfo& c) {
        return (!saved.camera_id.empty() && c.path == saved.camera_id) ||
               (!saved.camera_name.empty() && c.name == saved.camera_name);
    };

    std::vector<source::CameraDeviceInfo> candidates;
    // Keeps a camera that matches several passes from being listed twice: by path if it has one,
    // otherwise by index among the entries without a path.
    const auto already = [&](const source::CameraDeviceInfo& c) {
        for (const auto& k : candidates) {
            if (!c.path.empty() ? k.path == c.path : (k.path.empty() && k.index == c.index)) return true;
        }
        return false;
    };
    const auto pass = [&](const std::function<bool(const source::CameraDeviceInfo&)>& wanted) {
        for (const auto& c : cameras) {
            if (c.isVirtual || already(c)) continue;
            if (forListener && c.isWebcam && !isRemembered(c)) continue;
            if (wanted(c)) candidates.push_back(c);
        }
    };
    // The passes run from strongest to weakest match, and the order of candidates is the order of
    // preference: saved id, saved name, saved index, other cameras that are not webcams, then the
    // rest. If the saved id is unplugged but another device has the saved name, that one comes
    // first.
    if (!saved.camera_id.empty()) pass([&](const source::CameraDeviceInfo& c) { return c.path == saved.camera_id; });
    if (!saved.camera_name.empty()) {
        pass([&](const source::CameraDeviceInfo& c) { return c.name == saved.camera_name; });
    }
    if (saved.camera >= 0) pass([&](const source::CameraDeviceInfo& c) { return c.index == saved.camera; });
    pass([](const source::CameraDeviceInfo& c) { return !c.isWebcam && !c.isVirtual; });
    pass([](const source::CameraDeviceInfo&) { return true; });

    if (candidates.empty()) return std::nullopt;
    // A requested scan takes the best match even if the listener rejected it, as it needs frames
    // and not the button.
    if (!forListener) return candidates.front();

    const TimePoint at = now();
    for (const auto& c : candidates) {
        const std::string key = cameraKey(c);
        if (std::find(no_still_pin.begin(), no_still_pin.end(), key) != no_still_pin.end()) continue;
        const auto it = failed_open.find(key);
        if (it != failed_open.end()) {
            // Still within the pause after a failed open. Once the time is reached the entry is
            // erased and the camera may be tried again.
            if (at < it->second) continue;
            failed_open.erase(it);
        }
        return c;
    }
    return std::nullopt;
}

// A camera without the pin is passed over until the device set changes or the listener is switched
// on again; one that failed to open, for 30 seconds. The key is built before the fields are
// cleared. Closing the camera brings the listener back to the closed state, where the next choice
// is made.
void DaemonSession::rejectSnapCamera(bool noStillPin) {
    const std::string key = cameraKey(snap_camera_path, snap_camera_name, snap_camera_index);
    if (noStillPin) {
        if (std::find(no_still_pin.begin(), no_still_pin.end(), key) == no_still_pin.end()) no_still_pin.push_back(key);
    } else {
        failed_open[key] = now() + kFailedOpenPause;
    }
    host.closeCamera();
    camera_held = false;
    snap_camera_path.clear();
    snap_camera_name.clear();
    snap_camera_index = -1;
    snap_camera_remembered = false;
}

}  // namespace gui
}  // namespace tarvel
