#pragma once
// The machine's V4L2 capture nodes, from sysfs and /dev, in node-number order. A USB camera shows
// several nodes (capture and metadata); only capture-capable ones are listed. A node this user may
// not open (EACCES/EPERM) is listed when sysfs marks it as its device's first node, so the scanner
// can say why the camera does not open instead of showing no camera at all.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvel::platform {

// Where the tree lives; tests point these into a fake tree.
struct CameraTree {
    std::string sysVideoDir = "/sys/class/video4linux";
    std::string sysInputDir = "/sys/class/input";
    std::string devDir = "/dev";
    std::string byIdDir = "/dev/v4l/by-id";
    std::string inputDevDir = "/dev/input";
};

// What VIDIOC_QUERYCAP told of one node, or why it could not be asked.
struct VideoNodeCaps {
    int openErrno = 0;      // 0: opened and queried
    std::string driver;     // "uvcvideo", "v4l2 loopback", ...
    std::string card;
    uint32_t deviceCaps = 0;
};

using VideoNodeProbe = std::function<VideoNodeCaps(const std::string& devPath)>;

// Opens the node (non-blocking, nothing streamed) and asks VIDIOC_QUERYCAP.
VideoNodeCaps probeVideoNode(const std::string& devPath);

struct VideoNode {
    int number = -1;          // N of videoN
    std::string devPath;      // <devDir>/videoN
    std::string stablePath;   // a /dev/v4l/by-id link to it, else devPath
    std::string name;         // sysfs name, else the driver's card name
    std::string driver;
    std::string usbDevice;    // sysfs path of the USB device it belongs to; "" when none
    bool accessible = true;   // false: listed although it could not be opened
    int openErrno = 0;
    bool loopback = false;    // v4l2loopback: a virtual camera
};

// The capture nodes. `probe` defaults to probeVideoNode.
std::vector<VideoNode> listCaptureNodes(const CameraTree& tree = CameraTree{}, const VideoNodeProbe& probe = {});

// The USB device directory a sysfs device belongs to: the device link resolved and, when it names a
// USB interface ("1-2:1.0"), its parent. "" when the link is missing.
std::string usbDeviceOf(const std::string& sysfsDeviceLink);

}  // namespace tarvel::platform
