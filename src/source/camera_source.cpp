/*
 * Opens a camera through one of three back ends and hands its newest frames to the caller. open
 * first tries a native V4L2 device owned by a worker thread, then falls back to OpenCV, whose
 * reader thread leaves the latest frame in a one-frame slot; environment variables can select a
 * fake camera or OpenCV alone. The calls meet in State: mu guards the back end, frameMu the slot,
 * and atomics carry what must be reachable while a driver call blocks. A close raises an epoch
 * that a running open compares with its own snapshot, so the open gives up instead of publishing a
 * device. Exposure changes travel as a stored value plus a request flag, taken by whichever thread
 * may touch the device.
 */
#include "source/camera_source.h"

#include "core/env.h"
#include "platform/camera_list.h"
#include "platform/exposure_units.h"
#include "platform/v4l2_capture.h"
#include "source/fake_camera.h"
#include "source/native_device.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/videoio.hpp>

namespace tarvel::source {

namespace {

constexpr double kDefaultExposure = -5.0;      // log2 seconds, about 1/32 s
constexpr double kDefaultAutoExposure = 0.25;  // manual
constexpr double kRequestedFps = 30.0;
// The thirtieth failure ends the reader without another pause, so a loss is declared after 29
// pauses of 5 ms, 145 ms, plus the time spent in the reads themselves.
constexpr int kReaderLostAfter = 30;           // failed reads in a row
constexpr auto kReaderRetry = std::chrono::milliseconds(5);
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr auto kWorkerSlice = std::chrono::milliseconds(100);
constexpr double kClampTolerance = 0.001;

// Diagnostic lines of the camera go straight to standard error, without the log's time prefix.
void camLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushed after every line, so the line written before a blocking driver call is visible even if
// that call does not return.
void camLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

// Only the two spellings "fake" and "FAKE" count; "Fake" leaves the real back ends in use.
bool isFakeBackend() {
    const char* b = std::getenv("TARVEL_CAM_BACKEND");
    return b != nullptr && (std::strcmp(b, "fake") == 0 || std::strcmp(b, "FAKE") == 0);
}

// The fallback covers only an unset variable: atof turns text that is not a number, such as "abc",
// into 0.0.
double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v == nullptr ? fallback : std::atof(v);
}

bool noExposure() { return envFlagNamed("TARVEL_CAM_NO_EXPOSURE"); }

double initialExposure() {
    const char* v = std::getenv("TARVEL_CAM_EXPOSURE");
    return v == nullptr ? kDefaultExposure : std::atof(v);
}

// The code is stored with its first character in the lowest byte: 0x47504A4D gives 0x4D, 0x4A,
// 0x50, 0x47, which reads "MJPG". Bytes outside printable ASCII become '?' and clear the flag, so
// the result has four characters for any code.
std::string fourccText(int code, bool* printable) {
    std::string s;
    *printable = true;
    for (int i = 0; i < 4; ++i) {
        const int c = (code >> (8 * i)) & 0xFF;
        if (c >= 0x20 && c <= 0x7E) {
            s += static_cast<char>(c);
        } else {
            s += '?';
            *printable = false;
        }
    }
    return s;
}

// Guards the two replaceable functions below; gOpenCvApi is atomic and needs no lock.
std::mutex gSeamMu;
NativeOpener gOpener;         // empty: openV4l2Device
CaptureNodeLister gLister;    // empty: the machine's capture nodes
std::atomic<int> gOpenCvApi{0};  // 0: cv::CAP_V4L2

// The opener is copied under the lock and called after it is released, so a slow open does not
// block someone replacing or copying the functions.
std::unique_ptr<NativeDevice> openNative(const NativeOpenRequest& request) {
    NativeOpener opener;
    {
        std::lock_guard<std::mutex> lock(gSeamMu);
        opener = gOpener;
    }
    return opener ? opener(request) : openV4l2Device(request);
}

std::vector<platform::VideoNode> captureNodes() {
    CaptureNodeLister lister;
    {
        std::lock_guard<std::mutex> lock(gSeamMu);
        lister = gLister;
    }
    return lister ? lister() : platform::listCaptureNodes();
}

}  // namespace

void setOpenCvApiForTesting(int api) { gOpenCvApi = api; }

// Running workers keep the device they have; the new functions are picked up by the next open or
// listing. Empty ones restore the defaults.
void setNativeSeamsForTesting(NativeOpener opener, CaptureNodeLister lister) {
    std::lock_guard<std::mutex> lock(gSeamMu);
    gOpener = std::move(opener);
    gLister = std::move(lister);
}

struct CameraSource::State {
    // Lock order: openMu, then mu, then frameMu. open holds openMu for its whole run; close takes
    // it after telling a running open to give up, so the two never tear down the same worker.
    std::mutex openMu;
    // The reader thread does not take this mutex, which is why it may be joined while mu is held.
    // The native worker does take it, so joining that one requires letting go first.
    std::mutex mu;
    // Signals in both directions under mu: the worker reports that its open attempt is over, and
    // other calls tell the worker to stop or to apply exposure.
    std::condition_variable cv;
    std::atomic<uint64_t> closeEpoch{0};  // bumped by every close

    // Guarded by mu.
    CameraBackend backend = CameraBackend::none;
    std::unique_ptr<FakeCamera> fake;
    std::thread nativeThread;
    // Points into the worker's own unique_ptr, so it may be used only while mu is held: the worker
    // sets it to null under mu before it destroys the device.
    NativeDevice* native = nullptr;  // owned by the native worker, published here
    // Means that the attempt is over, not that it succeeded; after a failure it is true while
    // native stays null.
    bool nativeReady = false;
    bool nativeStop = false;
    cv::VideoCapture capture;
    platform::ControlRange exposureRange{1, 100000000, 1};
    std::thread readerThread;

    std::atomic<bool> nativeCancel{false};
    // Whether capture is open, readable while the reader is inside capture.read(): the capture
    // object itself is only touched by the reader while it runs.
    std::atomic<bool> captureOpen{false};
    std::atomic<bool> readerStop{false};
    std::atomic<bool> readerLost{false};
    // When false the OpenCV reader keeps reading and throws the frames away, so the stream does
    // not fill up with old ones.
    std::atomic<bool> grabbing{true};
    // Set by every exposure change and taken by whoever applies exposure next: the native worker,
    // the OpenCV reader, or the next open. So no request is lost while the source is busy.
    std::atomic<bool> exposureRequest{false};
    std::atomic<double> exposure{kDefaultExposure};

    std::mutex frameMu;
    cv::Mat frame;
    bool frameNew = false;

    CameraFormat format;  // guarded by mu
    std::atomic<int> index{-1};
    std::atomic<int> width{0};
    std::atomic<int> height{0};

    // open keeps the epoch it started with. If that was 4 and a close raises it to 5, every later
    // check in that open sees a difference, even when the close is still waiting for openMu.
    bool cancelled(uint64_t epoch) const { return closeEpoch.load() != epoch; }

    // Called with mu held, because backend and format are guarded by it. The exposure is left as
    // it is, so the next open applies the last value asked for.
    void markClosed() {
        backend = CameraBackend::none;
        format = CameraFormat{};
        index = -1;
        width = 0;
        height = 0;
    }

    // Expects mu held and returns with it held, but gives it up for the join: the worker needs mu
    // to see nativeStop, so joining with the lock would deadlock. Callers hold openMu, which keeps
    // another open or close out of that gap.
    void stopNative(std::unique_lock<std::mutex>& lk) {
        if (nativeThread.joinable()) {
            nativeStop = true;
            cv.notify_all();
            lk.unlock();
            nativeThread.join();
            lk.lock();
        }
        // Reset for the next worker: a nativeReady left true would end the wait in open before the
        // new attempt had reported.
        native = nullptr;
        nativeReady = false;
        nativeStop = false;
    }

    // The flag is looked at between reads, so the join can last as long as one capture.read. Does
    // nothing without a reader, and also collects one that ended by itself after a loss.
    void stopReader() {
        if (readerThread.joinable()) {
            readerStop = true;
            readerThread.join();
        }
    }

    // Only with the reader stopped.
    void releaseCapture() {
        captureOpen = false;
        if (capture.isOpened()) capture.release();
    }

    void applyOpenCvExposure(double value);
    void nativeWorker(std::string devPath, std::string usbDevice, int w, int h);
    bool openOpenCv(std::unique_lock<std::mutex>& lk, int idx, const std::string& devPath, int w, int h,
                    const BackendOverride& ov, uint64_t epoch);
    void startReader();
    void readerLoop();
    void closeLocked();
};

// Runs on the reader thread, or on the caller's when no reader exists, since capture must not be
// used by two threads at once. The value is in log2 seconds, while the units sent and the readback
// are the driver's, so the two numbers in the log line are on different scales.
void CameraSource::State::applyOpenCvExposure(double value) {
    const double autoValue = envNumber("TARVEL_CAM_AUTOEXP", kDefaultAutoExposure);
    const long units = platform::exposureToV4l2Units(value, exposureRange);
    // The mode goes first: a driver may refuse or ignore an exposure value while automatic
    // exposure is on.
    capture.set(cv::CAP_PROP_AUTO_EXPOSURE, platform::v4l2AutoExposureMode(platform::autoExposureRequested(autoValue)));
    capture.set(cv::CAP_PROP_EXPOSURE, static_cast<double>(units));
    const double readback = capture.get(cv::CAP_PROP_EXPOSURE);
    camLog("[cam] setExposure(%.3f) -> readback=%.3f%s\n", value, readback,
           std::fabs(readback - static_cast<double>(units)) > kClampTolerance ? "  (CLAMPED by device)" : "");
}

// The thread's whole life is the device's life: it opens the node, publishes it through native,
// serves exposure requests and destroys it when told to stop. Driver calls that can be slow run
// without mu.
void CameraSource::State::nativeWorker(std::string devPath, std::string usbDevice, int w, int h) {
    std::unique_ptr<NativeDevice> cap;
    try {
        cap = openNative(NativeOpenRequest{devPath, usbDevice, w, h, &nativeCancel});
    } catch (const std::exception& e) {
        camLog("[cam] native V4L2 open threw: %s\n", e.what());
    }
    // A failed open is reported as ready with a null device; open then joins this thread and goes
    // on to OpenCV.
    if (!cap) {
        std::lock_guard<std::mutex> lk(mu);
        native = nullptr;
        nativeReady = true;
        cv.notify_all();
        return;
    }
    if (!noExposure()) {
        exposureRequest = false;  // the value read below is at least as new as any request so far
        const double value = exposure.load();
        const bool automatic = platform::autoExposureRequested(envNumber("TARVEL_CAM_AUTOEXP", 0.0));
        long actual = 0;
        // The device is not published yet, so no other thread can reach it and the call needs no
        // lock.
        const int rc = cap->setExposure(value, automatic, &actual);
        camLog("[cam] native V4L2 exposure initial asked=%.3f actual=%ld mode=%s rc=%d\n", value, actual,
               automatic ? "auto" : "manual", rc);
    }
    std::unique_lock<std::mutex> lk(mu);
    native = cap.get();
    nativeReady = true;
    cv.notify_all();
    for (;;) {
        // Slices, because setExposure may signal without the mutex.
        cv.wait_for(lk, kWorkerSlice, [&] { return nativeStop || exposureRequest.load(); });
        // The pointer is cleared before the lock is released, so no caller can pick up a device
        // that is about to be destroyed. Stop is tested ahead of a pending exposure, which then
        // waits for the next open.
        if (nativeStop) {
            native = nullptr;
            lk.unlock();
            cap.reset();  // the worker closes the node itself
            return;
        }
        // setExposure stores the value first and the flag second. Clearing the flag before loading
        // the value therefore loses nothing: a change that arrives in between is either read now
        // or leaves the flag set for another round.
        if (!exposureRequest.exchange(false)) continue;
        const double value = exposure.load();
        const double autoValue = envNumber("TARVEL_CAM_AUTOEXP", kDefaultAutoExposure);
        // Without the lock, read can go on during the driver call. The device cannot vanish, as
        // only this thread destroys it, but its setExposure may run at the same time as its
        // readFrame.
        lk.unlock();
        const bool skip = noExposure();
        long actual = 0;
        int rc = 0;
        const bool automatic = platform::autoExposureRequested(autoValue);
        if (!skip) rc = cap->setExposure(value, automatic, &actual);
        camLog("[cam] native V4L2 setExposure asked=%.3f actual=%ld mode=%s rc=%d%s\n", value, actual,
               automatic ? "auto" : "manual", rc, skip ? " skipped" : "");
        lk.lock();
    }
}

// Sole user of capture while it runs. It ends when readerStop is set or when the device counts as
// lost; one good read starts the failure count again.
void CameraSource::State::readerLoop() {
    int failures = 0;
    while (!readerStop.load()) {
        // The exchange comes first, so a request is used up even when exposure control is switched
        // off.
        if (exposureRequest.exchange(false) && !noExposure()) applyOpenCvExposure(exposure.load());
        // A new Mat for every read, so the decoder does not write into a buffer that was already
        // handed to the caller.
        cv::Mat img;
        bool ok = false;
        try {
            ok = capture.read(img) && !img.empty();
        } catch (const std::exception& e) {
            ok = false;
        }
        if (ok) {
            failures = 0;
            if (grabbing.load()) {
                // A cloned image has its rows packed without gaps, so the slot holds continuous
                // frames only.
                if (!img.isContinuous()) img = img.clone();
                std::lock_guard<std::mutex> g(frameMu);
                // Replaces a frame nobody fetched: a slow caller gets the newest picture, not a
                // queue of old ones.
                frame = std::move(img);
                frameNew = true;
            }
            continue;
        }
        if (++failures >= kReaderLostAfter) {
            camLog("[cam] OpenCV reader: %d read failures in a row — device lost\n", kReaderLostAfter);
            readerLost = true;
            return;
        }
        std::this_thread::sleep_for(kReaderRetry);
    }
}

// Needs an open capture. The old thread must be joined first, because assigning to a std::thread
// that is still joinable terminates the program; the slot is emptied so that no frame of the
// former camera is delivered.
void CameraSource::State::startReader() {
    stopReader();
    readerStop = false;
    readerLost = false;
    {
        std::lock_guard<std::mutex> g(frameMu);
        frame.release();
        frameNew = false;
    }
    // An exception that leaves a thread function ends the process, so one from outside the guarded
    // read, for example while applying exposure, is turned into a lost device here.
    readerThread = std::thread([this] {
        try {
            readerLoop();
        } catch (const std::exception& e) {
            camLog("[cam] OpenCV reader failed: %s\n", e.what());
            readerLost = true;
        }
    });
}

// The caller holds openMu and, through lk, mu for the whole call, driver calls included. On
// failure or cancellation everything is released and marked closed; on success the reader is
// running.
bool CameraSource::State::openOpenCv(std::unique_lock<std::mutex>& lk, int idx, const std::string& devPath, int w,
                                     int h, const BackendOverride& ov, uint64_t epoch) {
    (void)lk;
    stopReader();
    releaseCapture();
    camLog("[cam] capture_.open(%s) index=%d...\n", ov.apiName, idx);
    // By node path, never by number: a UVC camera has a metadata node beside its capture node.
    const bool opened = !devPath.empty() && capture.open(devPath, ov.api);
    camLog("[cam] capture_.open(%s) returned %d\n", ov.apiName, opened ? 1 : 0);
    // The OpenCV open has no cancel flag, so a close that came meanwhile is noticed only after it
    // has returned.
    if (!opened || cancelled(epoch)) {
        releaseCapture();
        markClosed();
        return false;
    }
    const bool noMjpg = envFlagNamed("TARVEL_CAM_NO_MJPG");
    if (!noMjpg) {
        // The pixel format goes before size and rate, because the sizes and rates a V4L2 device
        // offers depend on it.
        capture.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
        capture.set(cv::CAP_PROP_FRAME_WIDTH, w);
        capture.set(cv::CAP_PROP_FRAME_HEIGHT, h);
        capture.set(cv::CAP_PROP_FPS, kRequestedFps);
    }
    // The driver may settle on something other than what was asked, so the values are read back
    // from it.
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    bool printable = true;
    const std::string text = fourccText(fourcc, &printable);
    camLog("[cam] negotiated %dx%d FOURCC=%s (0x%08X%s) %.0f fps%s\n", static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
           static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)), text.c_str(), static_cast<unsigned>(fourcc),
           printable ? "" : ", not printable — driver reports garbage", capture.get(cv::CAP_PROP_FPS),
           noMjpg ? " [TARVEL_CAM_NO_MJPG: format left as-is]" : "");
    camLog("[cam] exposure before: auto=%.3f exposure=%.3f gain=%.3f brightness=%.3f\n",
           capture.get(cv::CAP_PROP_AUTO_EXPOSURE), capture.get(cv::CAP_PROP_EXPOSURE), capture.get(cv::CAP_PROP_GAIN),
           capture.get(cv::CAP_PROP_BRIGHTNESS));
    // A failed query puts the default range back, so limits of a camera opened earlier do not
    // carry over to this one.
    if (!platform::queryExposureRange(devPath, &exposureRange)) exposureRange = platform::ControlRange{1, 100000000, 1};
    if (noExposure()) {
        exposureRequest = false;
        camLog("[cam] TARVEL_CAM_NO_EXPOSURE: exposure left untouched\n");
    } else {
        // Cleared before the value is loaded, so a change arriving after this point sets the flag
        // again and the reader applies it in its first pass.
        exposureRequest = false;
        const double asked = exposure.load();
        const double autoValue = envNumber("TARVEL_CAM_AUTOEXP", kDefaultAutoExposure);
        const long units = platform::exposureToV4l2Units(asked, exposureRange);
        const int mode = platform::v4l2AutoExposureMode(platform::autoExposureRequested(autoValue));
        capture.set(cv::CAP_PROP_AUTO_EXPOSURE, mode);
        capture.set(cv::CAP_PROP_EXPOSURE, static_cast<double>(units));
        const char* gain = std::getenv("TARVEL_CAM_GAIN");
        if (gain != nullptr) capture.set(cv::CAP_PROP_GAIN, std::atof(gain));
        const double autoBack = capture.get(cv::CAP_PROP_AUTO_EXPOSURE);
        const double expBack = capture.get(cv::CAP_PROP_EXPOSURE);
        camLog("[cam] exposure after:  auto=%.3f exposure=%.3f gain=%.3f (set autoexp=%d exp=%.3f = %ld units)\n", autoBack,
               expBack, capture.get(cv::CAP_PROP_GAIN), mode, asked, units);
        // Both sides are in driver units: 300 asked and 250 read back differ by 50, far above the
        // tolerance, and are reported as clamped. The open still succeeds.
        if (std::fabs(expBack - static_cast<double>(units)) > kClampTolerance) {
            camLog("[cam] WARNING: exposure clamped by device: asked %ld, got %.3f (device range limit — frame may be "
                   "black)\n",
                   units, expBack);
        }
        if (autoBack < 0) {
            camLog("[cam] WARNING: device does not report AUTO_EXPOSURE (readback %.3f) — manual mode applied blind\n",
                   autoBack);
        }
    }
    // All remaining questions to capture are asked before startReader at the end; from then on the
    // object belongs to the reader thread.
    captureOpen = true;
    width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    bool printableNow = true;
    format = CameraFormat{fourccText(static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)), &printableNow),
                          capture.get(cv::CAP_PROP_FPS)};
    index = idx;
    backend = CameraBackend::opencv;
    camLog("[cam] opened backend=OpenCV %s index=%d actual=%dx%d\n", ov.apiName, idx, width.load(), height.load());
    startReader();
    return true;
}

// Called with openMu held but not mu, which it takes itself. The reader is joined before the
// capture is released, so no read is in progress on an object being torn down.
void CameraSource::State::closeLocked() {
    camLog("[CameraSource::close] taking mutex...\n");
    std::unique_lock<std::mutex> lk(mu);
    camLog("[CameraSource::close] mutex taken\n");
    // The early return leaves no thread behind: opening the fake camera went through this function
    // first, which stopped the worker and the reader.
    if (fake) {
        backend = CameraBackend::none;
        fake.reset();
        markClosed();
        camLog("[CameraSource::close] fake closed\n");
        return;
    }
    const CameraBackend old = backend;
    backend = CameraBackend::none;
    // The second test also collects a worker whose device did not become the back end.
    if (old == CameraBackend::native || nativeThread.joinable()) stopNative(lk);
    stopReader();
    if (old == CameraBackend::opencv && capture.isOpened()) {
        camLog("[CameraSource::close] calling capture_.release()...\n");
        capture.release();
        camLog("[CameraSource::close] capture_.release() returned\n");
    }
    releaseCapture();
    markClosed();
    camLog("[CameraSource::close] done\n");
}

CameraSource::CameraSource() : state_(std::make_unique<State>()) { state_->exposure = initialExposure(); }

// Both threads must be joined before State goes away: they use its members, and destroying a
// joinable std::thread terminates the program.
CameraSource::~CameraSource() { close(); }

// A word other than the four tested here gives the same result as no variable. "fake" is among
// them, but open and listCameras deal with it before this matters.
BackendOverride CameraSource::parseBackendOverride() {
    BackendOverride o{cv::CAP_V4L2, "V4L2", false};
    const char* b = std::getenv("TARVEL_CAM_BACKEND");
    if (b == nullptr) return o;
    // There is no Media Foundation here; "msmf" keeps its meaning of "OpenCV only".
    if (std::strcmp(b, "opencv") == 0 || std::strcmp(b, "OPENCV") == 0 || std::strcmp(b, "msmf") == 0 ||
        std::strcmp(b, "MSMF") == 0) {
        o.skipNative = true;
    }
    return o;
}

// An index is a position in this enumeration. open enumerates again, so an index from here fits
// only as long as the nodes and their order have not changed.
std::vector<CameraDeviceInfo> CameraSource::listCameras() {
    if (isFakeBackend()) return FakeCamera::deviceList();
    return cameraListFromNodes(captureNodes());
}

std::vector<CameraDeviceInfo> CameraSource::listCamerasFast() { return listCameras(); }

// Closes what was open, then tries the back ends in turn, blocking the caller until one works or
// all have failed. It returns false for an unknown index, for a failed open and when a close
// arrives on the way.
bool CameraSource::open(int idx, int w, int h) {
    State& s = *state_;
    std::lock_guard<std::mutex> openLock(s.openMu);
    // Read after openMu is taken, so a close that raised the epoch earlier does not cancel this
    // open.
    const uint64_t epoch = s.closeEpoch.load();
    if (isFakeBackend()) {
        // closeLocked takes mu itself, so it has to run before the lock on the next line.
        s.closeLocked();
        std::unique_lock<std::mutex> lk(s.mu);
        auto cam = std::make_unique<FakeCamera>();
        if (!cam->open() || s.cancelled(epoch)) {
            s.markClosed();
            return false;
        }
        s.width = cam->width();
        s.height = cam->height();
        s.format = CameraFormat{"fake", cam->fps()};
        s.index = idx;
        s.fake = std::move(cam);
        s.backend = CameraBackend::fake;
        return true;
    }

    // From here mu is released only while joining the old worker and while waiting for the new
    // one.
    std::unique_lock<std::mutex> lk(s.mu);
    s.backend = CameraBackend::none;
    s.fake.reset();
    s.stopNative(lk);
    s.stopReader();
    s.releaseCapture();
    s.nativeCancel = false;
    s.markClosed();

    const std::vector<platform::VideoNode> nodes = captureNodes();
    std::string devPath, usbDevice;
    if (idx >= 0 && static_cast<std::size_t>(idx) < nodes.size()) {
        devPath = nodes[static_cast<std::size_t>(idx)].devPath;
        usbDevice = nodes[static_cast<std::size_t>(idx)].usbDevice;
    } else {
        camLog("[cam] camera index %d NOT FOUND (enumerated %zu)\n", idx, nodes.size());
        return false;
    }

    BackendOverride ov = parseBackendOverride();
    if (gOpenCvApi.load() != 0) ov.api = gOpenCvApi.load();
    if (ov.skipNative) {
        camLog("[cam] TARVEL_CAM_BACKEND forces OpenCV %s; skipping native V4L2\n", ov.apiName);
        return s.openOpenCv(lk, idx, devPath, w, h, ov, epoch);
    }
    camLog("[cam] native V4L2 open index=%d %dx%d...\n", idx, w, h);
    // The paths are copied into the thread, while State is used by reference; that holds because
    // the thread is joined before State is destroyed.
    s.nativeThread = std::thread([&s, devPath, usbDevice, w, h] { s.nativeWorker(devPath, usbDevice, w, h); });

    const auto start = std::chrono::steady_clock::now();
    int seconds = 0;
    // There is no time limit: the loop lasts until the worker reports success or failure. wait_for
    // gives mu back for each slice, which the worker needs in order to report. The progress line
    // comes once per full second, as seconds moves to 1, 2 and so on.
    while (!s.nativeReady) {
        s.cv.wait_for(lk, kWaitSlice);
        // Repeats the cancel from the epoch: a close may have set nativeCancel just before this
        // open reset it to false, and the epoch still shows that.
        if (s.cancelled(epoch)) s.nativeCancel = true;
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (!s.nativeReady && waited.count() > seconds) {
            seconds = static_cast<int>(waited.count());
            camLog("[cam] WAITING for v4l2_open %ds (camera-open thread; GUI keeps running) — see the last [v4l2] "
                   "line\n",
                   seconds);
        }
    }
    if (s.native != nullptr) {
        // The device may have opened in the same moment as a close came in; it is then destroyed
        // by its worker and not published as the back end.
        if (s.cancelled(epoch)) {
            s.stopNative(lk);
            camLog("[cam] open abandoned: the camera was closed meanwhile\n");
            return false;
        }
        s.native->setArmed(true);
        // A native open starts with grabbing on, whatever setGrabbing left behind for the previous
        // camera.
        s.grabbing = true;
        s.index = idx;
        s.width = s.native->width();
        s.height = s.native->height();
        s.format = CameraFormat{s.native->fourcc(), s.native->fps()};
        s.backend = CameraBackend::native;
        camLog("[cam] opened backend=native V4L2 index=%d requested=%dx%d actual=%dx%d format=%s still_pin=%d\n", idx, w,
               h, s.width.load(), s.height.load(), s.native->fourcc().c_str(), s.native->hasButton() ? 1 : 0);
        return true;
    }
    // The worker has already finished its function, but it still has to be joined and its flags
    // reset before another one can start.
    s.stopNative(lk);
    // Checked once more, so that a close during the failed attempt does not lead into a second,
    // uninterruptible open.
    if (s.cancelled(epoch)) {
        camLog("[cam] open abandoned: the camera was closed meanwhile\n");
        return false;
    }
    camLog("[cam] native V4L2 open failed (index=%d %dx%d) — falling back to OpenCV\n", idx, w, h);
    return s.openOpenCv(lk, idx, devPath, w, h, BackendOverride{ov.api, "V4L2", false}, epoch);
}

void CameraSource::close() {
    State& s = *state_;
    // Tell a running open to give up, then wait for it: it returns promptly and leaves nothing open.
    s.closeEpoch.fetch_add(1);
    // Epoch and flag are set before waiting for openMu; the other way round, this call would sit
    // out the whole open it wants to stop. The flag stays true until the next open resets it.
    s.nativeCancel = true;
    s.cv.notify_all();
    std::lock_guard<std::mutex> openLock(s.openMu);
    s.closeLocked();
}

// Returns false when there is no new frame, no device or a lost one, so false alone does not mean
// that the camera is gone. width and height follow each delivered frame, which may differ from the
// negotiated size.
bool CameraSource::read(cv::Mat& out) {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.mu);
    switch (s.backend) {
        case CameraBackend::fake: {
            if (!s.fake || !s.fake->read(out)) return false;
            s.width = out.cols;
            s.height = out.rows;
            return true;
        }
        case CameraBackend::opencv: {
            if (!s.captureOpen.load() || s.readerLost.load()) return false;
            std::lock_guard<std::mutex> g(s.frameMu);
            if (!s.frameNew) return false;
            // The buffer changes hands without a copy. With the slot emptied and frameNew cleared,
            // the same frame is not delivered twice.
            out = std::move(s.frame);
            s.frame = cv::Mat();
            s.frameNew = false;
            s.width = out.cols;
            s.height = out.rows;
            return !out.empty();
        }
        case CameraBackend::native: {
            // mu stays held through readFrame, which keeps the worker from destroying the device
            // during the call.
            if (s.native == nullptr || !s.native->readFrame(out) || out.empty()) return false;
            s.width = out.cols;
            s.height = out.rows;
            return true;
        }
        case CameraBackend::none:
            break;
    }
    return false;
}

bool CameraSource::isOpen() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->backend != CameraBackend::none;
}

CameraBackend CameraSource::backend() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->backend;
}

CameraFormat CameraSource::format() const {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->format;
}

// These three read atomics without mu, so they return at once even while an open holds it.
int CameraSource::index() const { return state_->index.load(); }
int CameraSource::width() const { return state_->width.load(); }
int CameraSource::height() const { return state_->height.load(); }

void CameraSource::setGrabbing(bool on) {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.backend == CameraBackend::fake) {
        if (s.fake) s.fake->setGrabbing(on);
        return;
    }
    s.grabbing = on;
    // An unread frame is dropped, so that the first picture after grabbing resumes is not one from
    // before the pause.
    if (!on) {
        std::lock_guard<std::mutex> g(s.frameMu);
        s.frameNew = false;
    }
    if (s.backend == CameraBackend::native && s.native != nullptr) s.native->setArmed(on);
}

// Does not wait for mu, which an open can hold through slow driver calls: the request is recorded
// first, and the rest only speeds up its delivery. Calling with -5 and then -6 before anyone takes
// the request applies just -6.
void CameraSource::setExposure(double value) {
    State& s = *state_;
    s.exposure = value;
    s.exposureRequest = true;
    std::unique_lock<std::mutex> lk(s.mu, std::try_to_lock);
    if (!lk.owns_lock()) {
        s.cv.notify_all();  // the request stays set for whoever applies exposure next
        return;
    }
    // Also wakes a worker whose device is not published as the back end yet.
    if (s.backend == CameraBackend::native || (s.backend == CameraBackend::none && s.nativeThread.joinable())) {
        s.cv.notify_all();
        return;
    }
    // The caller touches capture directly only when no reader thread exists. The exchange makes
    // sure that one request is applied once.
    if ((s.backend == CameraBackend::opencv || s.backend == CameraBackend::none) && !s.readerThread.joinable() &&
        s.captureOpen.load()) {
        if (s.exposureRequest.exchange(false) && !noExposure()) s.applyOpenCvExposure(s.exposure.load());
    }
    // A running reader takes the request before its next read; a closed source applies it at open.
}

double CameraSource::exposure() const { return state_->exposure.load(); }

// The OpenCV back end reports no presses; they come from the fake camera or from the native
// device.
bool CameraSource::pollHardwareSnap() {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.backend == CameraBackend::fake) return s.fake && s.fake->pollSnap();
    if (s.backend == CameraBackend::native) return s.native != nullptr && s.native->takeButtonPress();
    return false;
}

// The fake camera counts as having a button whenever it is open, while a native device is asked.
bool CameraSource::hasHardwareSnap() {
    State& s = *state_;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.backend == CameraBackend::fake) return s.fake != nullptr;
    if (s.backend == CameraBackend::native) return s.native != nullptr && s.native->hasButton();
    return false;
}

}  // namespace tarvel::source
