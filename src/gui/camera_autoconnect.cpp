/*
 * Each call of autoConnectCamera runs one pass over the shared UiState: timers, privacy watch,
 * focus watch, camera list, pending connect. The list step stores a choice in selectedCamera and
 * raises connectPending, and the last step turns that into openCamera in the same frame, so their
 * order matters. The privacy and focus steps go through connectSelectedCamera instead. The
 * connected camera is remembered by path and name, because its position in the list can change
 * with a refresh.
 */
#include "gui/camera_autoconnect.h"

#include <imgui.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/screen_helpers.h"
#include "gui/window_focus.h"

namespace tarvel::gui {
namespace {

constexpr float kListPeriod = 5.0f;
constexpr float kPrivacyPeriod = 1.0f;
constexpr double kFocusAbsence = 1.0;
constexpr float kReconnectCooldown = 10.0f;
constexpr int kOpenWidth = 1280;
constexpr int kOpenHeight = 720;
// Compared as substrings of a lowercased camera name, so entries must themselves be lower case.
const char* const kKnownMicroscopes[] = {"hv-s4t", "usb 2.0 camera"};

// Order counts: the same cameras listed in another order make a changed list.
bool sameList(const std::vector<CameraInfo>& a, const std::vector<CameraInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index != b[i].index || a[i].name != b[i].name || a[i].path != b[i].path) return false;
    }
    return true;
}

// Changes only the bytes A to Z, so multi-byte UTF-8 characters in a name pass through untouched.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Position of the connected camera in the list: by path when known, else by name; -1 when absent.
int findConnected(const std::vector<CameraInfo>& cams, const std::string& path, const std::string& name) {
    for (std::size_t i = 0; i < cams.size(); ++i) {
        // Once a path is known the name is not consulted, so a camera that returns under another
        // path counts as absent.
        if (!path.empty() ? cams[i].path == path : cams[i].name == name) return static_cast<int>(i);
    }
    return -1;
}

// Two passes, so the operator's saved camera wins over a known microscope that stands earlier in
// the list. Virtual cameras are skipped in both; -1 means nothing suitable.
int chooseCandidate(ScreenApp& app, const std::vector<CameraInfo>& cams) {
    const auto [id, name] = app.userSelectedCamera();
    for (std::size_t i = 0; i < cams.size(); ++i) {
        if (cams[i].isVirtual) continue;
        if (!id.empty() && (cams[i].path == id || (!name.empty() && cams[i].name == name))) return static_cast<int>(i);
        if (id.empty() && !name.empty() && cams[i].name == name) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < cams.size(); ++i) {
        if (cams[i].isVirtual) continue;
        const std::string lower = lowerAscii(cams[i].name);
        for (const char* known : kKnownMicroscopes) {
            // For example, "HV-S4T Camera" is lowered to "hv-s4t camera" and matches the first
            // entry.
            if (lower.find(known) != std::string::npos) return static_cast<int>(i);
        }
    }
    return -1;
}

// The flush gets the line out before the next call starts, so a listing that hangs still leaves
// its line in the log.
void logFlushed(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
}

}  // namespace

void autoConnectCamera(ScreenApp& app) {
    UiState& ui = uiState();
    const ImGuiIO& io = ImGui::GetIO();
    const float dt = io.DeltaTime;

    // 1. Timers.
    ui.cameraListAge += dt;
    // Stops at zero or just below it, which is why the reconnect test uses <= 0.
    if (ui.reconnectCooldown > 0) ui.reconnectCooldown -= dt;

    // 2. Privacy watch: reopen about a second after the operator allowed camera access.
    const bool fileOpen = app.isFileSourceOpen();
    const bool watch = !fileOpen && !app.isCameraLost() && app.cameraPrivacyState() != 0 &&
                       ((app.isCameraOpen() && app.isCameraBlocked()) || (!app.isCameraOpen() && !app.cameraOpening()));
    if (!watch) {
        // Forgetting the denial here means that a reopen needs a denied check followed by an
        // allowed one within a single unbroken watch.
        ui.privacyCheckAge = 0;
        ui.privacyDenied = false;
    } else {
        ui.privacyCheckAge += dt;
        if (ui.privacyCheckAge >= kPrivacyPeriod) {
            ui.privacyCheckAge = 0;
            const bool denied = app.queryCameraPrivacy() != 0;
            // Only the change from denied to allowed reconnects; access that was allowed all along
            // does nothing.
            if (ui.privacyDenied && !denied) {
                logFlushed("[ui] camera access allowed again — rechecking\n");
                connectSelectedCamera(app);
            }
            ui.privacyDenied = denied;
        }
    }

    // 3. Focus watch: coming back to the window after changing the settings elsewhere rechecks.
    const bool focusLost = !windowHasFocus();
    const double now = ImGui::GetTime();
    // A negative focusLostAt means the window has focus; otherwise it holds the ImGui time at
    // which focus went away.
    if (focusLost && ui.focusLostAt < 0) {
        ui.focusLostAt = now;
    } else if (!focusLost && ui.focusLostAt >= 0) {
        const double d = now - ui.focusLostAt;
        // Cleared before the test below, so one absence is judged once. Leaving at 12.0 and
        // returning at 12.6 gives 0.6 and is ignored; returning at 14.5 gives 2.5 and rechecks if
        // access is blocked.
        ui.focusLostAt = -1;
        if (d >= kFocusAbsence && cameraAccessBlocked(app)) {
            std::fprintf(stderr, "[ui] focus back after %.1fs while camera denied — rechecking\n", d);
            connectSelectedCamera(app);
        }
    }

    // 4. Camera list.
    if (ui.forceCameraRefresh || ui.cameraListAge >= kListPeriod) {
        ui.cameraListAge = 0;
        logFlushed("[ui] listCamerasFast (V4L2 nodes)...\n");
        std::vector<CameraInfo> list = app.listCamerasFast();
        std::fprintf(stderr, "[ui] listCamerasFast done: %d device(s)\n", static_cast<int>(list.size()));
        std::fflush(stderr);
        // Must be taken before the list is moved into ui.cameras below.
        const bool equal = sameList(list, ui.cameras);
        bool changed = false;
        // A forced refresh goes on even with an equal list, but leaves changed false, so it cannot
        // report a disconnect.
        if (!(equal && !ui.forceCameraRefresh)) {
            ui.cameras = std::move(list);
            changed = !equal;
            const auto& cams = ui.cameras;
            if (cams.empty()) {
                // With no cameras an existing selection is parked at 0, which is not a valid
                // position; the pending connect checks the range for this reason.
                if (ui.selectedCamera >= 0) ui.selectedCamera = 0;
            } else if (!fileOpen) {
                const int c = chooseCandidate(app, cams);
                // Before the first connection both strings are empty, so connectedPresent is false
                // and a candidate may be connected.
                const bool connectedKnown = !ui.connectedCameraName.empty() || !ui.connectedCameraPath.empty();
                const bool connectedPresent =
                    connectedKnown && findConnected(cams, ui.connectedCameraPath, ui.connectedCameraName) >= 0;
                if (!ui.firstAutoConnectDone) {
                    // Set even when no candidate is found. It stays unset while the list is empty
                    // or a file is open, so the first choice waits for a later changed or forced
                    // list.
                    ui.firstAutoConnectDone = true;
                    if (c >= 0) {
                        ui.selectedCamera = c;
                        ui.connectPending = true;
                    } else {
                        std::fprintf(stderr,
                                     "[ui] auto-connect: no known microscope among %d device(s) — waiting for operator "
                                     "choice\n",
                                     static_cast<int>(cams.size()));
                    }
                } else if (!connectedPresent && c >= 0) {
                    std::fprintf(stderr, "[App] known camera \"%s\" appeared, connecting\n",
                                 cams[static_cast<std::size_t>(c)].name.c_str());
                    ui.selectedCamera = c;
                    ui.connectPending = true;
                }
            }
            // After the list shrinks from three cameras to two, a selection of 2 becomes 1.
            if (!cams.empty() && ui.selectedCamera >= static_cast<int>(cams.size())) {
                ui.selectedCamera = static_cast<int>(cams.size()) - 1;
            }
            // The request is used up only here, after the tests above have read it.
            ui.forceCameraRefresh = false;
            if (changed && app.isCameraOpen() && !ui.connectedCameraName.empty() &&
                findConnected(ui.cameras, ui.connectedCameraPath, ui.connectedCameraName) < 0) {
                std::fprintf(stderr, "[App] camera \"%s\" disconnected\n", ui.connectedCameraName.c_str());
                app.markCameraDisconnected();
            }
        }
        // Lost camera: reopen it when it is back, at most every ten seconds.
        if (!app.isFileSourceOpen() && !app.isCameraOpen() && app.isCameraLost() && !ui.cameras.empty() &&
            !ui.connectedCameraName.empty() && ui.reconnectCooldown <= 0) {
            // Looked up afresh, since the camera may come back at another position. This runs only
            // in a frame that has just listed the cameras.
            const int at = findConnected(ui.cameras, ui.connectedCameraPath, ui.connectedCameraName);
            if (at >= 0) {
                const CameraInfo& cam = ui.cameras[static_cast<std::size_t>(at)];
                ui.selectedCamera = at;
                // If the match was made by name because no path was known, this stores the path
                // and later lookups go by it.
                ui.connectedCameraPath = cam.path;
                ui.connectedCameraName = cam.name;
                app.openCamera(cam.index, kOpenWidth, kOpenHeight);
                // Starts whatever came of the opening. A regular listing about five seconds later
                // still finds it running; the one about ten seconds later may try again.
                ui.reconnectCooldown = kReconnectCooldown;
            }
        }
    }

    // 5. Pending connect.
    if (ui.connectPending && !app.isFileSourceOpen() && !app.cameraExternallyManaged()) {
        // Cleared only once the step may act, so a request raised during file playback or outside
        // management of the camera waits instead of being lost.
        ui.connectPending = false;
        if (ui.selectedCamera >= 0 && ui.selectedCamera < static_cast<int>(ui.cameras.size())) {
            // A copy, so the record stays whole whatever the calls below do to the list.
            const CameraInfo cam = ui.cameras[static_cast<std::size_t>(ui.selectedCamera)];
            // Stored before the opening, so the next listing already looks for this camera.
            ui.connectedCameraName = cam.name;
            ui.connectedCameraPath = cam.path;
            app.rememberCamera(cam, false);
            std::fprintf(stderr, "[ui] auto-connect -> openCamera index=%d name=%s\n", cam.index, cam.name.c_str());
            std::fflush(stderr);
            app.openCamera(cam.index, kOpenWidth, kOpenHeight);
        }
    }
}

}  // namespace tarvel::gui
