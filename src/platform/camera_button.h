#pragma once
// The camera's snapshot button: the evdev input node that belongs to the same USB device as the
// camera and reports KEY_CAMERA. Read-only and never grabbed, so other programs still see it.

#include "core/unique_fd.h"
#include "platform/camera_list.h"

#include <memory>
#include <string>
#include <vector>

namespace tarvel::platform {

class CameraButton {
public:
    // Reads input_event records from `fd` (made non-blocking here).
    explicit CameraButton(UniqueFd fd);
    // The button of the USB device (VideoNode::usbDevice); null when it has none or this user may
    // not read it (logged once per process, with the udev rule hint).
    static std::unique_ptr<CameraButton> openFor(const std::string& usbDevice, const CameraTree& tree = CameraTree{});

    // Drains the pending events; true when KEY_CAMERA went down since the last call. Presses between
    // two calls merge into one; auto-repeat and releases are not presses.
    bool takePress();

private:
    UniqueFd fd_;
    std::vector<unsigned char> partial_;  // bytes of a record cut short by the last read
};

// Whether a sysfs "capabilities/key" bitmask (hex words, most significant first) has the key code.
bool keyBitmaskHas(const std::string& bitmask, int code);

// The event node (<inputDevDir>/eventN) of the USB device's KEY_CAMERA input device; "" when none.
std::string findCameraButtonNode(const std::string& usbDevice, const CameraTree& tree = CameraTree{});

}  // namespace tarvel::platform
