#pragma once
// A stand-in for a USB microscope with a snapshot button, for tests and demonstrations: plays a
// video file in a loop at a fixed rate on a player thread and reports a button press each time a
// trigger file appears (the file is then deleted).
//
// open() reads the environment: TARVEL_CAM_FAKE_VIDEO (the video, required), TARVEL_CAM_FAKE_FPS
// (rate when > 0; else the video's, else 30; above 240 gives 30) and TARVEL_CAM_FAKE_SNAP_FILE
// (trigger file; default "fake_snap.trigger" in the data folder when there is one).

#include "source/camera_device_info.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace tarvel::source {

class FakeCamera {
public:
    FakeCamera();
    ~FakeCamera();  // close()
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    // Closes, then opens from the environment and starts the player. False (one log line) when
    // the video is not set or cannot be opened.
    bool open();
    // Stops and joins the player promptly (even during a long frame period), releases the video.
    void close();
    // The newest player frame not yet delivered, as the caller's own copy; false when none.
    bool read(cv::Mat& out);
    // Off drops a stored frame and pauses reading; the player keeps its schedule.
    void setGrabbing(bool on);
    // True once per appearance of the trigger file (which is deleted).
    bool pollSnap();

    bool running() const;
    int width() const;
    int height() const;
    double fps() const;

    // The one camera list entry of test mode.
    static std::vector<CameraDeviceInfo> deviceList();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Writes "[cam:fake] ", the formatted message and a line break to standard error, flushed.
void fakeCameraLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The playback period in nanoseconds for a rate: never zero, never overflowing, whatever the rate.
long long fakeCameraPeriodNs(double fps);

}  // namespace tarvel::source
