#pragma once
// One entry of the camera list, and the name rules the interface and the daemon use to choose a
// camera on their own.

#include <string>

namespace tarvel::source {

struct CameraDeviceInfo {
    int index = 0;          // position in the list; the index CameraSource::open takes
    std::string name;       // the device's name; "Camera <index>" when it reports none
    std::string path;       // stable device path (/dev/v4l/by-id/..., else /dev/videoN); "" when unknown
    bool isWebcam = false;  // a built-in or consumer webcam, or a virtual camera
    bool isVirtual = false; // a virtual camera (passed over when choosing on our own)
};

// Name classification. Only ASCII letters are folded; other bytes (Cyrillic names) match as they are.
bool isWebcamName(const std::string& name);
bool isVirtualCameraName(const std::string& name);
// A microscope model the automatic connection looks for ("hv-s4t", "usb 2.0 camera").
bool isKnownMicroscopeName(const std::string& name);

}  // namespace tarvel::source

#include <vector>

namespace tarvel::platform {
struct VideoNode;
}

namespace tarvel::source {

// The camera list for the machine's capture nodes (in their order): stable path, name ("Camera
// <index>" when empty) and the webcam and virtual classes (a v4l2loopback node is virtual).
std::vector<CameraDeviceInfo> cameraListFromNodes(const std::vector<platform::VideoNode>& nodes);

}  // namespace tarvel::source
