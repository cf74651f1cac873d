#pragma once
// The application's camera: at most one backend at a time, handing the newest frame to the tick.
//
// Backends: native (our own V4L2 capture: YUY2 at the requested size, else MJPG; the camera's
// evdev KEY_CAMERA node as the snapshot button), OpenCV (cv::CAP_V4L2 on the node path) and the
// fake camera (TARVEL_CAM_BACKEND exactly "fake" or "FAKE"). Without an override the native
// backend is tried first and OpenCV is the fallback.
//
// Threads: open() runs on the application's camera-open thread and may take seconds; read(),
// close() and the rest on the GUI thread. close() during an open makes that open return false
// with the device released, and the source stays closed.

#include "source/camera_device_info.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tarvel::source {

enum class CameraBackend { none = 0, native = 1, opencv = 2, fake = 3 };

// What TARVEL_CAM_BACKEND asks of the OpenCV path.
struct BackendOverride {
    int api = 0;                 // OpenCV capture API (cv::CAP_V4L2)
    const char* apiName = "";    // for log lines
    bool skipNative = false;     // go straight to OpenCV
};

// What an open camera delivers, as negotiated at open.
struct CameraFormat {
    std::string fourcc;  // "YUYV", "MJPG", ...; "" when closed
    double fps = 0.0;    // 0 when the device reports none
};

class CameraSource {
public:
    CameraSource();
    ~CameraSource();  // close()
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // Opens the camera at list position `index` (listCameras order) at the requested size. True
    // when a backend is active. Blocks until the native attempt is over.
    bool open(int index, int width, int height);
    // Stops and releases the active backend (and an open in progress); a second call is harmless.
    void close();
    // The newest frame not yet delivered, continuous 8-bit BGR; false when there is none.
    bool read(cv::Mat& out);

    bool isOpen() const;
    CameraBackend backend() const;
    int index() const;   // -1 when closed
    int width() const;   // 0 when closed
    int height() const;
    CameraFormat format() const;

    // Frame delivery on or off (off drops a pending frame).
    void setGrabbing(bool on);
    // Exposure in log2 seconds (-5 is about 1/32 s). Never blocks; a request made while the
    // source is busy or opening is applied as soon as the backend can take it.
    void setExposure(double value);
    double exposure() const;

    // True once per press of the camera's snapshot button.
    bool pollHardwareSnap();
    // The active backend has a snapshot button.
    bool hasHardwareSnap();

    static std::vector<CameraDeviceInfo> listCameras();
    static std::vector<CameraDeviceInfo> listCamerasFast();  // the same list
    static BackendOverride parseBackendOverride();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::source
