/*
 * Walks the sysfs video directory, maps entries named videoN to device paths and asks each node's
 * driver what it can do. Streaming capture nodes are kept, and so is a node refused for lack of
 * permission when sysfs gives it index 0. listCaptureNodes drives the walk and takes a probe that
 * can replace the real open and ioctl, while the other helpers read sysfs text or resolve links.
 * An error while reading a directory ends that walk quietly, so a missing tree gives an empty list
 * rather than an exception. Nothing is remembered between calls.
 */
#include "platform/camera_list.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/unique_fd.h"

namespace tarvel::platform {

namespace fs = std::filesystem;

namespace {

// Compared as a whole string with the driver name from the query. A node that probeVideoNode could
// not open has an empty driver and is therefore not marked as loopback.
constexpr const char* kLoopbackDriver = "v4l2 loopback";

// A missing file, an unreadable one and an empty first line all give "", so callers cannot tell
// them apart.
std::string readFirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole text must be a decimal number: "0" gives 0, while "0x" stops at the x and gives the
// fallback.
int readInt(const fs::path& p, int fallback) {
    const std::string text = readFirstLine(p);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    return (end && *end == '\0') ? static_cast<int>(v) : fallback;
}

// videoN -> N, or -1.
int nodeNumber(const std::string& name) {
    if (name.rfind("video", 0) != 0 || name.size() == 5) return -1;
    int n = 0;
    for (std::size_t i = 5; i < name.size(); ++i) {
        // The bound is tested before the multiplication, so n is at most 100000 there and ends at
        // 1000009 or less, which cannot overflow an int.
        if (name[i] < '0' || name[i] > '9' || n > 100000) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The path must exist for it to resolve, so a dangling link gives "" just as a missing one does.
std::string canonicalOrEmpty(const fs::path& p) {
    std::error_code ec;
    const fs::path c = fs::canonical(p, ec);
    return ec ? std::string() : c.string();
}

// A by-id link that resolves to the node; "-video-index0" links first, then by name.
std::string stableLinkFor(const CameraTree& tree, const std::string& devPath) {
    // Both sides are compared fully resolved, because the by-id entries are usually relative
    // links.
    const std::string target = canonicalOrEmpty(devPath);
    if (target.empty()) return "";
    std::vector<std::string> links;
    std::error_code ec;
    for (fs::directory_iterator it(tree.byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (canonicalOrEmpty(it->path()) == target) links.push_back(it->path().string());
    }
    if (links.empty()) return "";
    // Directory order is not defined, so sorting makes the choice repeatable. With
    // "a-video-index1" and "b-video-index0" the second wins, since the index0 test comes before
    // the names.
    std::sort(links.begin(), links.end(), [](const std::string& a, const std::string& b) {
        const bool ai = a.find("-video-index0") != std::string::npos;
        const bool bi = b.find("-video-index0") != std::string::npos;
        return ai != bi ? ai : a < b;
    });
    return links.front();
}

// Both bits are needed: a metadata node can stream but does not have the video capture bit.
bool isCaptureNode(const VideoNodeCaps& caps) {
    return (caps.deviceCaps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps.deviceCaps & V4L2_CAP_STREAMING) != 0;
}

// The bound stops the scan at the end of the array should the driver's text fill it without a
// terminator.
std::string fixedText(const __u8* text, std::size_t size) {
    const auto* c = reinterpret_cast<const char*>(text);
    return std::string(c, strnlen(c, size));
}

}  // namespace

VideoNodeCaps probeVideoNode(const std::string& devPath) {
    VideoNodeCaps caps;
    UniqueFd fd(::open(devPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        caps.openErrno = errno;
        return caps;
    }
    v4l2_capability cap{};
    int rc;
    do {
        rc = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap);
    } while (rc < 0 && errno == EINTR);
    // A failed query goes into the same field as a failed open, so a nonzero openErrno means the
    // capabilities are unknown, not that the open itself failed.
    if (rc < 0) {
        caps.openErrno = errno;
        return caps;
    }
    caps.driver = fixedText(cap.driver, sizeof cap.driver);
    caps.card = fixedText(cap.card, sizeof cap.card);
    // The capabilities field covers the whole physical device, device_caps just this node. Using
    // the first where the second exists would make a camera's metadata node look like a capture
    // node.
    caps.deviceCaps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return caps;
}

std::string usbDeviceOf(const std::string& sysfsDeviceLink) {
    const std::string dev = canonicalOrEmpty(sysfsDeviceLink);
    if (dev.empty()) return "";
    const fs::path p(dev);
    // A USB interface is named "<bus>-<port>:<config>.<interface>"; the camera is its parent.
    if (p.filename().string().find(':') != std::string::npos) return p.parent_path().string();
    return dev;
}

std::vector<VideoNode> listCaptureNodes(const CameraTree& tree, const VideoNodeProbe& probe) {
    std::vector<VideoNode> nodes;
    std::error_code ec;
    for (fs::directory_iterator it(tree.sysVideoDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const int number = nodeNumber(entry);
        if (number < 0) continue;
        VideoNode node;
        node.number = number;
        node.devPath = (fs::path(tree.devDir) / entry).string();
        // An empty std::function tests false, which is how the default argument selects the real
        // probe.
        const VideoNodeCaps caps = probe ? probe(node.devPath) : probeVideoNode(node.devPath);
        const fs::path sys = it->path();
        if (caps.openErrno != 0) {
            const bool denied = caps.openErrno == EACCES || caps.openErrno == EPERM;
            // The capabilities of a refused node are unknown, so the sysfs index stands in for
            // them. If video0 (index 0) and video1 (index 1) are both denied, just video0 is
            // listed. An unreadable index reads as -1 and drops the node.
            if (!denied || readInt(sys / "index", -1) != 0) continue;
            node.accessible = false;
            node.openErrno = caps.openErrno;
        } else if (!isCaptureNode(caps)) {
            continue;
        }
        node.driver = caps.driver;
        node.name = readFirstLine(sys / "name");
        if (node.name.empty()) node.name = caps.card;
        node.loopback = caps.driver == kLoopbackDriver;
        node.usbDevice = usbDeviceOf((sys / "device").string());
        node.stablePath = stableLinkFor(tree, node.devPath);
        if (node.stablePath.empty()) node.stablePath = node.devPath;
        nodes.push_back(std::move(node));
    }
    // Sorted by number and not by name, so video10 comes after video2.
    std::sort(nodes.begin(), nodes.end(), [](const VideoNode& a, const VideoNode& b) { return a.number < b.number; });
    return nodes;
}

}  // namespace tarvel::platform
