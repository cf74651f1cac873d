/*
 * Sorts cameras into webcams, virtual cameras and known microscopes by looking for fixed words in
 * their names, and builds the camera list from the capture nodes. A name is folded to lower case
 * once and then searched for every word of a table. cameraListFromNodes applies the webcam and
 * virtual rules to each node and lets the node's loopback flag force both classes.
 */
#include "source/camera_device_info.h"

namespace tarvel::source {

namespace {

// Matched as substrings of the ASCII-folded name.
const char* const kWebcamNameWords[] = {
    "webcam",        "web cam",      "web camera",    "integrated",    "built-in",      "builtin",
    "facetime",      "front camera", "rear camera",   "ir camera",     "infrared",      "obs virtual",
    "virtual camera", "snap camera", "manycam",       "droidcam",      "iriun",         "camera sensor",
    "camera front",  "camera rear",  "user facing",   "user-facing",   "truevision",    "hd usercamera",
};

// Table entries must be lower case, because only the device's name is folded before the search.
const char* const kWebcamModelNames[] = {
    "logitech hd", "logitech c",       "logitech brio", "logitech streamcam",
    "lifecam",     "microsoft camera", "razer kiyo",    "elgato facecam",
};

const char* const kVirtualCameraNameWords[] = {
    "obs virtual", "virtual camera", "virtualcam", "snap camera", "manycam", "droidcam",  "iriun",
    "epoccam",     "xsplit",         "ndi",        "vtube",       "splitcam", "e2esoft", "unity video capture",
    // Linux's loopback driver names its nodes "Dummy video device"; its module is v4l2loopback.
    "v4l2loopback", "dummy video device",
};

const char* const kKnownMicroscopeNames[] = {"hv-s4t", "usb 2.0 camera"};

// Folds ASCII letters only: bytes of multi-byte UTF-8 letters stay as they are, whatever the locale.
std::string foldAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Taking the array by reference lets the compiler deduce its length, so a table can grow without a
// count to update. An empty name matches nothing.
template <std::size_t N>
bool containsAny(const std::string& folded, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (folded.find(w) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool isWebcamName(const std::string& name) {
    const std::string folded = foldAscii(name);
    return containsAny(folded, kWebcamNameWords) || containsAny(folded, kWebcamModelNames);
}

bool isVirtualCameraName(const std::string& name) { return containsAny(foldAscii(name), kVirtualCameraNameWords); }

bool isKnownMicroscopeName(const std::string& name) { return containsAny(foldAscii(name), kKnownMicroscopeNames); }

}  // namespace tarvel::source

#include "platform/camera_list.h"

namespace tarvel::source {

std::vector<CameraDeviceInfo> cameraListFromNodes(const std::vector<platform::VideoNode>& nodes) {
    std::vector<CameraDeviceInfo> list;
    for (const platform::VideoNode& node : nodes) {
        CameraDeviceInfo info;
        // Taken before the entry is appended, so it equals the node's position; CameraSource::open
        // looks its index up in the same node order.
        info.index = static_cast<int>(list.size());
        // An unnamed third node becomes "Camera 2". The classes below are judged on this final
        // name, which matches none of the words, so such a node is virtual only through its
        // loopback flag.
        info.name = node.name.empty() ? "Camera " + std::to_string(info.index) : node.name;
        info.path = node.stablePath;
        info.isVirtual = isVirtualCameraName(info.name) || node.loopback;
        info.isWebcam = isWebcamName(info.name) || node.loopback;
        list.push_back(std::move(info));
    }
    return list;
}

}  // namespace tarvel::source
