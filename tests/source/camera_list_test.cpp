/*
 * Checks how cameras are classified by name, how the camera list is built from video nodes, and
 * how a camera source behaves after a failed open. The list test builds a sysfs-like tree in a
 * temporary folder and passes it to listCaptureNodes with a probe that answers from a map, so no
 * device is needed. The resulting nodes then go through cameraListFromNodes, which adds names,
 * positions and flags.
 */
#include "source/camera_device_info.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "kit/program_run.h"
#include "platform/camera_list.h"
#include "source/camera_source.h"

using namespace tarvel::source;
using tarvel::platform::CameraTree;
using tarvel::platform::VideoNodeCaps;
namespace fs = std::filesystem;

TEST(CameraNames, Classes) {
    const struct {
        const char* name;
        bool webcam, isVirtual, microscope;
    } cases[] = {
        {"Integrated Camera", true, false, false},
        {"INTEGRATED webcam", true, false, false},
        {"Logitech C920 HD Pro", true, false, false},
        {"OBS Virtual Camera", true, true, false},
        {"USB 2.0 Camera: USB 2.0 Camera", false, false, true},
        {"HV-S4T Microscope", false, false, true},
        {"NDI Webcam Input", true, true, false},
        {"XSplit VCam", false, true, false},
        {"Dummy video device (0x0000)", false, true, false},
        {"Ноутбук WEBCAM", true, false, false},
        {"Камера микроскопа", false, false, false},
        // Folding must leave UTF-8 bytes alone: "ВЕБ" must not become something that matches.
        {"ВЕБ КАМЕРА", false, false, false},
        {"", false, false, false},
    };
    // The three classes are checked independently because they may overlap: "OBS Virtual Camera"
    // counts as both webcam and virtual, while an empty name belongs to none.
    for (const auto& c : cases) {
        EXPECT_EQ(isWebcamName(c.name), c.webcam) << c.name;
        EXPECT_EQ(isVirtualCameraName(c.name), c.isVirtual) << c.name;
        EXPECT_EQ(isKnownMicroscopeName(c.name), c.microscope) << c.name;
    }
}

namespace {

// Builds the directories that a CameraTree points at, all under one temporary root. Each node gets
// a sysfs entry and an empty file in dev; what the device can do is not stored here but comes from
// the probe.
class FakeTree {
public:
    // A negative index leaves out the index file, and with an empty name the name file too. An
    // empty device leaves out the device link. Nodes given the same device path share one
    // directory, as the nodes of one physical camera do.
    void node(const std::string& n, const std::string& name, int index, const fs::path& device) {
        const fs::path sys = root / "sys/class/video4linux" / n;
        fs::create_directories(sys);
        if (!name.empty() || index >= 0) std::ofstream(sys / "name") << name << "\n";
        if (index >= 0) std::ofstream(sys / "index") << index << "\n";
        if (!device.empty()) {
            fs::create_directories(root / device);
            fs::create_directory_symlink(root / device, sys / "device");
        }
        fs::create_directories(root / "dev");
        std::ofstream(root / "dev" / n);
    }
    void byId(const std::string& link, const std::string& n) {
        fs::create_directories(root / "dev/v4l/by-id");
        // The target is relative to the link's own folder: from dev/v4l/by-id, "../../video0"
        // leads to dev/video0.
        fs::create_symlink("../../" + n, root / "dev/v4l/by-id" / link);
    }
    CameraTree tree() const {
        CameraTree t;
        t.sysVideoDir = (root / "sys/class/video4linux").string();
        t.sysInputDir = (root / "sys/class/input").string();
        t.devDir = (root / "dev").string();
        t.byIdDir = (root / "dev/v4l/by-id").string();
        t.inputDevDir = (root / "dev/input").string();
        return t;
    }
    tarvel::testkit::TempFolder folder;
    // Must stay declared after folder, since members are initialised in declaration order and this
    // one reads folder's path.
    fs::path root = folder.path();
};

}  // namespace

TEST(CameraList, FromAFakeSysfsAndByIdTree) {
    FakeTree t;
    // This is the USB interface directory; the device itself is its parent, 1-2, which is what
    // usbDevice is expected to hold.
    const fs::path scope = "sys/devices/pci0000:00/usb1/1-2/1-2:1.0";
    t.node("video0", "HV-S4T: HV-S4T", 0, scope);
    t.node("video1", "HV-S4T: HV-S4T", 1, scope);          // metadata node
    t.node("video2", "Dummy video device (0x0000)", 0, "sys/devices/virtual/video4linux/video2");
    t.node("video3", "Integrated Camera", 0, "sys/devices/pci0000:00/usb1/1-5/1-5:1.0");  // denied
    t.node("video4", "Integrated Camera", 1, "sys/devices/pci0000:00/usb1/1-5/1-5:1.0");  // denied metadata
    t.node("video5", "Busy", 0, "");                      // another error: not listed
    t.node("video10", "", -1, "");                        // no name in sysfs
    t.byId("usb-Vendor_HV-S4T-video-index1", "video1");
    t.byId("usb-Vendor_HV-S4T-video-index0", "video0");
    fs::create_directories(t.root / "sys/class/video4linux/vbi0");  // not a video node

    const uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::map<std::string, VideoNodeCaps> caps;
    caps["video0"] = {0, "uvcvideo", "HV-S4T", capture};
    caps["video1"] = {0, "uvcvideo", "HV-S4T", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING};
    caps["video2"] = {0, "v4l2 loopback", "Dummy video device (0x0000)", capture};
    caps["video3"] = {EACCES, "", "", 0};
    // A denied node reports no capabilities, so only its sysfs index of 1 sets it apart from
    // video3, which stays listed.
    caps["video4"] = {EACCES, "", "", 0};
    caps["video5"] = {EBUSY, "", "", 0};
    caps["video10"] = {0, "uvcvideo", "", capture};
    // at() throws for a name missing from the map, so probing vbi0 would fail the test.
    auto probe = [&](const std::string& dev) { return caps.at(fs::path(dev).filename().string()); };

    const auto nodes = tarvel::platform::listCaptureNodes(t.tree(), probe);
    // Seven video nodes go in and four remain: video1 offers only metadata, video4 is a denied
    // second node, and video5 fails with EBUSY.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].number, 0);
    EXPECT_EQ(nodes[1].number, 2);
    EXPECT_EQ(nodes[2].number, 3);
    EXPECT_EQ(nodes[3].number, 10);  // numeric order, not text order
    EXPECT_EQ(nodes[0].devPath, (t.root / "dev/video0").string());
    EXPECT_EQ(nodes[0].stablePath, (t.root / "dev/v4l/by-id/usb-Vendor_HV-S4T-video-index0").string());
    EXPECT_EQ(nodes[0].usbDevice, fs::canonical(t.root / "sys/devices/pci0000:00/usb1/1-2").string());
    EXPECT_EQ(nodes[1].stablePath, nodes[1].devPath);  // no by-id link
    EXPECT_TRUE(nodes[1].loopback);
    EXPECT_FALSE(nodes[2].accessible);
    EXPECT_EQ(nodes[2].openErrno, EACCES);

    const auto list = cameraListFromNodes(nodes);
    ASSERT_EQ(list.size(), 4u);
    // The index is the position in the list, not the node number: video10 ends up at 3, and having
    // no name of its own it is called "Camera 3" below.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list[static_cast<size_t>(i)].index, i);
    EXPECT_EQ(list[0].name, "HV-S4T: HV-S4T");
    EXPECT_TRUE(isKnownMicroscopeName(list[0].name));
    EXPECT_FALSE(list[0].isWebcam);
    EXPECT_FALSE(list[0].isVirtual);
    EXPECT_TRUE(list[1].isVirtual);
    // isWebcamName is false for this same name in the table above, so the flag in the list does
    // not rest on the name alone.
    EXPECT_TRUE(list[1].isWebcam);
    EXPECT_EQ(list[2].name, "Integrated Camera");
    EXPECT_TRUE(list[2].isWebcam);
    EXPECT_EQ(list[3].name, "Camera 3");
}

TEST(CameraList, NoCamerasNoEntries) {
    FakeTree t;
    // Neither node() nor byId() was called, so the sysfs and dev folders do not even exist; that
    // must give an empty list, not an error.
    EXPECT_TRUE(tarvel::platform::listCaptureNodes(t.tree(), [](const std::string&) { return VideoNodeCaps{}; }).empty());
}

TEST(CameraSourceNoCamera, OutOfRangeIndexFailsFullyClosed) {
    ::unsetenv("TARVEL_CAM_BACKEND");
    CameraSource cam;
    EXPECT_FALSE(cam.open(1000, 640, 480));
    EXPECT_FALSE(cam.isOpen());
    EXPECT_EQ(cam.index(), -1);
    EXPECT_EQ(cam.width(), 0);
    cv::Mat m;
    EXPECT_FALSE(cam.read(m));
    EXPECT_FALSE(cam.hasHardwareSnap());
    EXPECT_FALSE(cam.pollHardwareSnap());
    cam.setExposure(-6);  // kept for the next open
    EXPECT_DOUBLE_EQ(cam.exposure(), -6);
    // Closing must be harmless both on a source that never opened and when repeated.
    cam.close();
    cam.close();
}
