/*
 * Finds the snapshot button of a USB camera among the Linux input devices and reports its presses.
 * openFor looks the node up through sysfs, where it must belong to the given USB device and
 * announce KEY_CAMERA, and opens it. takePress is then polled: it drains the waiting events and
 * tells whether a press was among them. If lookup or opening fails, the caller gets null.
 */
#include "platform/camera_button.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/log.h"

namespace tarvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kKeyDown = 1;  // input_event value of a press (0 release, 2 auto-repeat)
constexpr int kBitsPerWord = static_cast<int>(sizeof(unsigned long) * 8);  // sysfs prints kernel longs

std::atomic<bool> gUnavailableLogged{false};

void logUnavailableOnce(const std::string& why) {
    // The exchange lets exactly one caller through, even with several threads; later reasons stay
    // unlogged, also when they differ.
    if (gUnavailableLogged.exchange(true)) return;
    logf("[cam] snapshot button unavailable (%s); a udev rule giving the logged-in user the camera's "
         "input node (packaging/70-ledra-camera.rules) enables it\n",
         why.c_str());
}

std::string readFirstLine(const fs::path& p) {
    // A file that cannot be opened gives an empty line, which keyBitmaskHas takes as having no
    // keys.
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

bool keyBitmaskHas(const std::string& bitmask, int code) {
    if (code < 0) return false;
    std::vector<std::string> words;
    std::istringstream in(bitmask);
    std::string w;
    while (in >> w) words.push_back(w);
    // Example with 64-bit words: KEY_CAMERA is 212, so 212 / 64 gives word 3, the fourth from the
    // right, and 212 % 64 gives bit 20 in it.
    const std::size_t wordIndex = static_cast<std::size_t>(code / kBitsPerWord);
    if (wordIndex >= words.size()) return false;
    // The last word printed holds bits 0..63.
    const std::string& word = words[words.size() - 1 - wordIndex];
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // reject a good word.
    errno = 0;
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(word.c_str(), &end, 16);
    if (errno != 0 || end == word.c_str() || *end != '\0') return false;
    return (bits >> (code % kBitsPerWord)) & 1ull;
}

std::string findCameraButtonNode(const std::string& usbDevice, const CameraTree& tree) {
    // An empty name would match wherever usbDeviceOf gives an empty string.
    if (usbDevice.empty()) return "";
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code overloads, a missing or unreadable directory ends the loop instead of
    // throwing, and nodes found so far are kept.
    for (fs::directory_iterator it(tree.sysInputDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry.rfind("event", 0) != 0) continue;
        // eventN/device is the inputK device; its own device link leads to the USB interface.
        const fs::path input = it->path() / "device";
        if (usbDeviceOf((input / "device").string()) != usbDevice) continue;
        if (!keyBitmaskHas(readFirstLine(input / "capabilities" / "key"), KEY_CAMERA)) continue;
        found.push_back((fs::path(tree.inputDevDir) / entry).string());
    }
    if (found.empty()) return "";
    // Directory order is unspecified; sorting makes the choice repeatable. It compares text, so
    // event10 comes before event2.
    std::sort(found.begin(), found.end());
    return found.front();
}

CameraButton::CameraButton(UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_.valid()) {
        // takePress reads until nothing is left, which would hang on a blocking descriptor.
        // Setting the flag here covers descriptors that openFor did not open.
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

std::unique_ptr<CameraButton> CameraButton::openFor(const std::string& usbDevice, const CameraTree& tree) {
    const std::string node = findCameraButtonNode(usbDevice, tree);
    if (node.empty()) {
        logUnavailableOnce("the camera has no KEY_CAMERA input device, or it is not visible");
        return nullptr;
    }
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        logUnavailableOnce(node + ": " + std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<CameraButton>(std::move(fd));
}

bool CameraButton::takePress() {
    if (!fd_.valid()) return false;
    // Several presses waiting at once give a single true, and a press seen before a read error
    // still counts.
    bool pressed = false;
    unsigned char buf[64 * sizeof(input_event)];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // drained (EAGAIN), closed, or the device went away
        // A read may end inside an event, so bytes are collected first: with 24-byte events, 30
        // bytes give one event and leave 6 for the next read or call.
        partial_.insert(partial_.end(), buf, buf + n);
        std::size_t off = 0;
        for (; off + sizeof(input_event) <= partial_.size(); off += sizeof(input_event)) {
            input_event ev;
            // Copied out because the byte buffer does not promise the alignment input_event needs.
            std::memcpy(&ev, partial_.data() + off, sizeof ev);
            if (ev.type == EV_KEY && ev.code == KEY_CAMERA && ev.value == kKeyDown) pressed = true;
        }
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(off));
    }
    return pressed;
}

}  // namespace tarvel::platform
