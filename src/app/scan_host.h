#pragma once
// How the daemon session reads and drives the scanning application without knowing it: the
// confirm phase, the register result, the camera, its snapshot button and the file source. All
// calls run on the GUI thread.

#include "giis/lookup_result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {
class App;
namespace source {
struct CameraDeviceInfo;
}
}  // namespace tarvel

namespace tarvel::gui {

// The last accepted scan as the adapter reports it.
struct ScanHostOutcome {
    std::string uin;
    giis::LookupResult lookup;
    bool lookupComplete = false;
};

// The frame source the window uses: a playing file, or a camera (open or opening) with the size it
// asked for; neither when both are empty.
struct ScanHostSource {
    std::string file;
    int cameraIndex = -1;
    int cameraWidth = 0;
    int cameraHeight = 0;
};

class IScanHost {
public:
    virtual ~IScanHost() = default;
    virtual bool isConfirming() = 0;
    virtual std::string confirmCode() = 0;
    virtual void confirm() = 0;
    virtual void dismissConfirm() = 0;
    virtual uint64_t confirmedCount() = 0;
    virtual ScanHostOutcome lastScanOutcome() = 0;
    // The lookup-ready flag; never waits for a tick.
    virtual bool giisReady() = 0;
    // The stored register result, whatever UIN it belongs to.
    virtual giis::LookupResult giisResult() = 0;
    // The stored register result only when it is ready and was made for this UIN; a reply should
    // carry a card only through this call.
    virtual bool giisResultFor(const std::string& uin, giis::LookupResult& out) = 0;
    virtual void setGiisEnabled(bool on) = 0;
    virtual void openCamera(int index, int width, int height) = 0;
    virtual void closeCamera() = 0;
    virtual bool isCameraOpen() = 0;
    virtual int cameraState() = 0;  // 1 opening, 2 open, 3 failed or lost, else 0
    virtual std::vector<source::CameraDeviceInfo> listCameras() = 0;
    virtual void rememberCamera(const source::CameraDeviceInfo& camera) = 0;  // never as the user's choice
    virtual bool pollHardwareSnap() = 0;
    virtual bool hasHardwareSnap() = 0;
    virtual void setCameraGrabbing(bool on) = 0;
    virtual void setCameraExternallyManaged(bool on) = 0;
    virtual bool openFile(const std::string& path) = 0;  // true when the file opened
    virtual void closeFile() = 0;
    virtual ScanHostSource currentSource() = 0;
};

// Forwards every call to one App, which outlives the adapter.
class AppScanHost : public IScanHost {
public:
    explicit AppScanHost(App* app) : app_(app) {}
    bool isConfirming() override;
    std::string confirmCode() override;
    void confirm() override;
    void dismissConfirm() override;
    uint64_t confirmedCount() override;
    ScanHostOutcome lastScanOutcome() override;
    bool giisReady() override;
    giis::LookupResult giisResult() override;
    bool giisResultFor(const std::string& uin, giis::LookupResult& out) override;
    void setGiisEnabled(bool on) override;
    void openCamera(int index, int width, int height) override;
    void closeCamera() override;
    bool isCameraOpen() override;
    int cameraState() override;
    std::vector<source::CameraDeviceInfo> listCameras() override;
    void rememberCamera(const source::CameraDeviceInfo& camera) override;
    bool pollHardwareSnap() override;
    bool hasHardwareSnap() override;
    void setCameraGrabbing(bool on) override;
    void setCameraExternallyManaged(bool on) override;
    bool openFile(const std::string& path) override;
    void closeFile() override;
    ScanHostSource currentSource() override;

private:
    App* app_;
};

}  // namespace tarvel::gui
