/*
 * Plays the scanning application in memory, so that a test can drive code which talks to
 * gui::IScanHost. The test sets the script through the setters, the caller polls and commands
 * through the overrides, and commands leave text entries in a log that the test reads back. An
 * offered code becomes a pending confirmation, which ends by being confirmed, dismissed or
 * replaced by another code; a confirmation raises a counter and stores an outcome. One
 * non-recursive mutex guards this state, so a method that holds it must not call another method
 * that locks.
 */
#pragma once
// The application as the daemon session sees it, scripted by the test.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/scan_host.h"
#include "giis/lookup_result.h"
#include "source/camera_device_info.h"

namespace tarvel {
namespace daemontest {

// An application stand-in: a script of what it shows, and a record of what it was asked to do.
// Thread-safe, so a test can change the script while the frame loop ticks.
class ScriptedHost : public gui::IScanHost {
public:
    // What a source shows once it delivers frames: this code is offered for confirmation.
    void offerWhenReading(const std::string& code) {
        std::lock_guard<std::mutex> l(m);
        // Only arms the offer; isConfirming() turns it into a confirmation. It stays armed until
        // confirm() clears it.
        offer = code;
    }
    // Starts a confirmation at once, with no source open, unlike an armed offer.
    void offerNow(const std::string& code) {
        std::lock_guard<std::mutex> l(m);
        confirming = true;
        shown = code;
    }
    // confirm() looks the card up when it runs, so the card has to be set before that. Setting the
    // same uin again replaces the earlier card.
    void setCard(const std::string& uin, const giis::LookupResult& card) {
        std::lock_guard<std::mutex> l(m);
        cards[uin] = card;
    }
    // The operator confirms or dismisses in the window.
    void operatorConfirm() { confirm(); }
    // Takes the same path as a dismissal by the caller, so the log shows "dismissConfirm" for
    // both.
    void operatorDismiss() { dismissConfirm(); }
    // Another code gets confirmed in the window (not the one the scan showed).
    void confirmOther(const std::string& code) {
        std::lock_guard<std::mutex> l(m);
        ++count;
        // The outcome carries the other code with no card, and nothing is logged. The armed offer
        // is kept, so it can show again at the next isConfirming() while a source still reads.
        last = gui::ScanHostOutcome{code, {}, false};
        confirming = false;
        shown.clear();
    }
    // Returns a copy made under the lock, so the test can walk through it while new entries
    // arrive.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(m);
        return log;
    }
    // Compares whole entries, argument included: "openCamera:0" can match, plain "openCamera"
    // cannot.
    bool called(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        for (const auto& c : log) {
            if (c == what) return true;
        }
        return false;
    }
    int countCalls(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (const auto& c : log) n += c == what ? 1 : 0;
        return n;
    }

    // Camera script: the state reached by openCamera, and the current state.
    int camera_after_open = 2;
    // 2 counts as open and delivering; 1 is reported as the current source but is not open; other
    // values mean no camera source. Use the setters while another thread runs, since direct access
    // skips the lock.
    int camera_state = 0;
    bool file_opens = true;
    bool has_snap = false;
    bool snap_pressed = false;
    std::vector<source::CameraDeviceInfo> cameras{source::CameraDeviceInfo{0, "Microscope", "/dev/v4l/by-id/scope", false, false}};
    std::mutex m;

    bool isConfirming() override {
        std::lock_guard<std::mutex> l(m);
        // The poll itself moves the script on: with an offer armed, camera state 1 still gives
        // false, and state 2 or an open file gives true. Until this has run, confirmCode() does
        // not return an armed offer.
        if (!confirming && !offer.empty() && (file_open || camera_state == 2)) {
            confirming = true;
            shown = offer;
        }
        return confirming;
    }
    std::string confirmCode() override {
        std::lock_guard<std::mutex> l(m);
        if (!confirming) return std::string();
        // Logged only when a code is pending, so a call that got an empty string leaves no trace.
        log.push_back("codeTaken:" + shown);
        return shown;
    }
    void confirm() override {
        std::lock_guard<std::mutex> l(m);
        // Logged before the check, so a confirm with nothing pending is recorded but does not
        // raise the count.
        log.push_back("confirm");
        if (!confirming) return;
        ++count;
        const auto it = cards.find(shown);
        // The last field tells whether a card was scripted for the code; without one the outcome
        // holds a default LookupResult.
        last = gui::ScanHostOutcome{shown, it != cards.end() ? it->second : giis::LookupResult(), it != cards.end()};
        confirming = false;
        shown.clear();
        // Without this the next isConfirming() would offer the same code again while the source is
        // still reading.
        offer.clear();
    }
    // Leaves the offer armed, so a source that is still reading brings the dismissed code back at
    // the next isConfirming().
    void dismissConfirm() override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("dismissConfirm");
        confirming = false;
        shown.clear();
    }
    std::uint64_t confirmedCount() override {
        std::lock_guard<std::mutex> l(m);
        return count;
    }
    gui::ScanHostOutcome lastScanOutcome() override {
        std::lock_guard<std::mutex> l(m);
        return last;
    }
    // Fixed answers: scripted cards come out only through lastScanOutcome() and giisResultFor().
    bool giisReady() override { return false; }
    giis::LookupResult giisResult() override { return {}; }
    bool giisResultFor(const std::string& uin, giis::LookupResult& out) override {
        std::lock_guard<std::mutex> l(m);
        const auto it = late_cards.find(uin);
        // On a miss `out` is left untouched. Cards given to setCard() are not searched here.
        if (it == late_cards.end()) return false;
        out = it->second;
        return true;
    }
    // A lookup that finishes after the confirmation.
    void lateCard(const std::string& uin, const giis::LookupResult& card) {
        std::lock_guard<std::mutex> l(m);
        late_cards[uin] = card;
    }
    void setGiisEnabled(bool on) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back(on ? "giis:on" : "giis:off");
    }
    void openCamera(int index, int width, int height) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("openCamera:" + std::to_string(index));
        // The state is reached within the call. To script a slow opening, set camera_after_open to
        // 1 and call setCameraState(2) later.
        camera_state = camera_after_open;
        camera_index = index;
        camera_width = width;
        camera_height = height;
    }
    void closeCamera() override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("closeCamera");
        camera_state = 0;
    }
    bool isCameraOpen() override {
        std::lock_guard<std::mutex> l(m);
        return camera_state == 2;
    }
    int cameraState() override {
        std::lock_guard<std::mutex> l(m);
        return camera_state;
    }
    std::vector<source::CameraDeviceInfo> listCameras() override {
        std::lock_guard<std::mutex> l(m);
        return cameras;
    }
    void rememberCamera(const source::CameraDeviceInfo& c) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("remember:" + c.name);
    }
    bool pollHardwareSnap() override {
        std::lock_guard<std::mutex> l(m);
        // Reading clears the press, so it is reported once; two presses before one poll count as
        // one.
        const bool p = snap_pressed;
        snap_pressed = false;
        return p;
    }
    bool hasHardwareSnap() override {
        std::lock_guard<std::mutex> l(m);
        return has_snap;
    }
    // Ignored and not logged, so a test cannot observe this call.
    void setCameraGrabbing(bool) override {}
    void setCameraExternallyManaged(bool on) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back(on ? "managed:on" : "managed:off");
    }
    // Like the application, a file replaces the camera (and an earlier file), even one that does
    // not open.
    bool openFile(const std::string& path) override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("openFile:" + path);
        camera_state = 0;
        file_open = file_opens;
        file_path = file_opens ? path : std::string();
        return file_opens;
    }
    void closeFile() override {
        std::lock_guard<std::mutex> l(m);
        log.push_back("closeFile");
        file_open = false;
        file_path.clear();
    }
    gui::ScanHostSource currentSource() override {
        std::lock_guard<std::mutex> l(m);
        // An open file is reported ahead of the camera, with -1 as the camera index.
        if (file_open) return gui::ScanHostSource{file_path, -1, 0, 0};
        if (camera_state == 1 || camera_state == 2) {
            return gui::ScanHostSource{{}, camera_index, camera_width, camera_height};
        }
        return {};
    }

    void setCameraState(int s) {
        std::lock_guard<std::mutex> l(m);
        camera_state = s;
    }
    void setCameraAfterOpen(int s) {
        std::lock_guard<std::mutex> l(m);
        camera_after_open = s;
    }
    void setFileOpens(bool b) {
        std::lock_guard<std::mutex> l(m);
        file_opens = b;
    }
    void pressSnap() {
        std::lock_guard<std::mutex> l(m);
        snap_pressed = true;
    }
    void setHasSnap(bool b) {
        std::lock_guard<std::mutex> l(m);
        has_snap = b;
    }

private:
    bool confirming = false;
    bool file_open = false;
    std::string file_path;
    int camera_index = -1;
    int camera_width = 0;
    int camera_height = 0;
    std::string shown;
    std::string offer;
    // Grows by one in confirm() and in confirmOther() and is not reset, so a poller can spot a
    // confirmation by comparing values.
    std::uint64_t count = 0;
    gui::ScanHostOutcome last;
    std::map<std::string, giis::LookupResult> cards;
    std::map<std::string, giis::LookupResult> late_cards;
    std::vector<std::string> log;
};

}  // namespace daemontest
}  // namespace tarvel
