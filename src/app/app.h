#pragma once
// The scanning application: owns the frame sources, the recognition worker, the recorder and the
// upload side, and turns frames into confirmed codes with their register cards.
//
//   App app;                       // on the shell's stack, after the settings were loaded
//   app.modelStore_ = &store;      // filled with the six models
//   if (!app.init()) ...           // start-up task thread
//   while (running) app.tick();    // GUI thread, once per frame
//   app.shutdown();                // under the shell's deadline; the destructor runs it too
//
// Every operation takes the application mutex unless its line says otherwise; the public atomics
// are read without it. Lock order: application mutex, then the lookup mutex; the application mutex
// before the camera's and the file source's own locks.

#include "core/config.h"
#include "core/secure_bytes.h"
#include "giis/lookup_result.h"
#include "localizer/localizer_debug.h"
#include "pipeline/pipeline_worker.h"
#include "upload/telemetry.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvel {

class ModelStore;
class Pipeline;
namespace source {
struct CameraDeviceInfo;
}
namespace update {
class UpdateManager;
}

enum class ScanPhase : int { scanning = 0, confirm = 1 };

// What the confirmation card draws: the frozen frame's size and the code's outline in it.
struct ConfirmOverlay {
    bool hasFrame = false;
    float quad[8] = {};  // four corners (x, y), normalised to the frozen frame
    int frameWidth = 0;
    int frameHeight = 0;
    int64_t confirmStartMs = 0;  // steady clock at entry into the confirm phase
};

// One accepted scan of the history panel.
struct ScanHistoryEntry {
    std::string uin;
    std::string statusText;
    bool statusGood = false;
    std::string time;  // local "%H:%M"
    giis::LookupResult lookup;
    bool lookupComplete = false;
    bool lookupSkipped = false;  // register lookups were switched off at acceptance
};

// Where the signals go: the desktop sound player by default, a recorder of calls in tests.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Synthesises the tones, opens the output and plays the start chime; silent when no device.
    virtual void start() = 0;
    virtual bool running() const = 0;
    // One short signal; never blocks.
    virtual void beep() = 0;
    virtual void stop() = 0;
};

class App {
    struct State;
    struct LookupShared;
    std::unique_ptr<State> s_;                  // everything guarded by the application mutex
    std::shared_ptr<LookupShared> lookup_;      // lookup result, cache and flags (outlive a stalled lookup)

public:
    // Nine durations in milliseconds; the keys of the shell's "[perf/tick]" line.
    struct TickTiming {
        double total = 0, lock_wait = 0, capture = 0, camera_checks = 0, recording = 0, results = 0, submit = 0,
               burst = 0, other = 0;
    };
    struct ConfirmedScan {
        std::string uin;
        giis::LookupResult lookup;
        bool lookupComplete = false;
    };
    struct UploadStatus {
        int pending = 0;
        bool busy = false;
    };
    struct DebugMap {
        std::string name;
        cv::Mat image;
    };
    struct LocalizerOverlayState {
        std::shared_ptr<LocalizerDebug> debug;
        bool stale = true;
        bool valid = false;
    };
    struct SessionCounts {
        uint64_t decoded = 0, confirmed = 0, confirmed_unique = 0, file_decoded = 0;
    };
    // A register lookup: blocks, reports every failure inside the result.
    using LookupFunction = std::function<giis::LookupResult(const std::string& uin, const giis::ProxyConfig&)>;
    // Steady-clock nanoseconds.
    using Clock = std::function<int64_t()>;

    App();
    explicit App(const Config& config);  // the settings are read afresh by init; kept for the shell's call
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- Set by the shell before init -------------------------------------------------------
    ModelStore* modelStore_ = nullptr;
    bool mu16SquareEnabled = true;
    bool mu16FromFlag = false;
    // Test seams, before init: the register lookup (default giis::lookupUIN), the clock of the
    // loss, hold and recording rules (default the steady clock), the sound output.
    void setLookupFunction(LookupFunction lookup);
    void setClock(Clock clock);
    void setSoundOutput(std::unique_ptr<SoundOutput> sound);
    // After init: recognition by this pipeline instead of the detector pipeline (tests only).
    void setPipelineForTesting(std::unique_ptr<Pipeline> pipeline);

    // ---- Flags read and written without the application mutex --------------------------------
    std::atomic<bool> initCancel_{false};     // the shell asks a running init to stop
    std::atomic<bool> quitRequested_{false};  // the installer started: the shell leaves its loop
    std::atomic<bool> cameraOpening_{false};  // a camera-open thread runs
    std::atomic<bool> cameraExternallyManaged_{false};  // the daemon manages the camera
    std::atomic<bool> lookupEnabled_{true};   // entering the confirm phase starts a register lookup
    std::atomic<bool>& lookupBusy_;           // a lookup for the current phase runs
    std::atomic<bool>& lookupReady_;          // its result is stored (see giisResultFor)
    std::atomic<bool> cameraBlocked_{false};  // the open camera delivers all-zero frames
    std::atomic<int> privacyState_{0};        // camera privacy code 0..3
    std::atomic<bool> snapBackgroundEnabled_{false};
    std::atomic<bool> focusWheelTop_{false};
    std::atomic<bool> pawnshopMode_{false};
    std::atomic<bool> settingsPanelHidden_{false};
    std::atomic<bool> historyPanelHidden_{false};

    // ---- Lifecycle -----------------------------------------------------------------------------
    // Builds engines, pipelines and workers; false when models are missing, an engine fails or
    // initCancel_ was set. Once, on the start-up task's thread.
    bool init();
    // One frame step on the GUI thread; never waits for recognition.
    TickTiming tick();
    // Stops everything in order (lookup, uploads, recognition, camera open, recorder), then
    // releases; runs once. Waits at most a few seconds for a stalled register lookup.
    void shutdown();
    // The live options as init builds them: defaults, "pipeline_params", the "yolo" section.
    nlohmann::json loadPipelineParams();
    update::UpdateManager* updateManager();  // null before init

    // ---- Live options and debug switches -------------------------------------------------------
    bool debugFrames();
    void setDebugFrames(bool on);
    bool locMaps();
    void setLocMaps(bool on);
    bool locOverlay();
    void setLocOverlay(bool on);
    void setDetDebug(bool on);
    float regPeakThreshold();
    void setRegPeakThreshold(float value);  // [0.01, 0.9]; bumps the frame generation
    float detRegionFrac();
    void setDetRegionFrac(float value);     // [0.1, 1]; saved in "pipeline_params"; NaN ignored
    float effectiveDetRegionFracX();
    float effectiveDetRegionFracY();
    void setDetRegionScale(float x, float y);  // each [0.0001, 1]; NaN keeps the old factor
    UploadStatus uploadStatus();
    telemetry::PerfStats procTimeStats();
    pipeline::WorkerStats pipelineStats();

    // ---- Camera --------------------------------------------------------------------------------
    // Opens on the camera-open thread and returns at once; dropped while an open runs.
    void openCamera(int index, int width, int height);
    void closeCamera();
    void markCameraDisconnected();
    int cameraState();  // 0 closed, 1 opening, 2 open, 3 asked for but not open
    bool isCameraOpen();
    bool isCameraLost();
    int lostDeviceIndex();
    int64_t cameraOpeningElapsedMs();
    int cameraPrivacyState();  // no lock
    bool isCameraBlocked();    // no lock
    void clearCameraBlocked();
    void setCameraGrabbing(bool on);
    std::vector<source::CameraDeviceInfo> listCameras();      // no lock
    std::vector<source::CameraDeviceInfo> listCamerasFast();  // no lock
    void setCameraExposure(double value);                      // no lock
    double cameraExposure();                                   // no lock
    bool pollHardwareSnap();                                   // no lock
    bool hasHardwareSnap();                                    // no lock
    // Saves the camera in config.json; a stored user choice of the same device survives a false.
    void rememberCamera(const source::CameraDeviceInfo& camera, bool userSelected);
    std::pair<std::string, std::string> userSelectedCamera();  // (path, name) or two empty strings

    // ---- Video file ----------------------------------------------------------------------------
    // Replaces the frame source by the looping file (closing the camera and finishing a recording
    // first); true when the file opened. Only absolute paths of regular video files open.
    bool openFile(const std::string& path);
    void closeFile();
    bool isFileSourceOpen();
    // The frame source in use now, so that whoever borrows the source (a daemon's file scan) can
    // give it back: the playing file, or the camera that is open or opening with its asked size.
    struct SourceInUse {
        std::string file;  // empty when no file plays
        int cameraIndex = -1;
        int cameraWidth = 0;
        int cameraHeight = 0;
    };
    SourceInUse sourceInUse();
    // The file last asked for when it could not be opened; empty once a file or a camera opens
    // (or is asked for) after it.
    std::string failedFilePath();

    // ---- Confirmation and register lookup --------------------------------------------------------
    ScanPhase scanPhase();
    cv::Mat previewFrame();  // deep copy: the frozen frame while confirming, else the live preview
    ConfirmOverlay confirmOverlay();
    std::string confirmCode();
    void confirm();         // accept: count, list, history row, last confirmed, resume scanning
    void dismissConfirm();  // reject: resume scanning
    uint64_t confirmedCount();
    // The stored register result, whatever UIN it was made for (lookup mutex).
    giis::LookupResult giisResult();
    // The stored register result only when it is ready and was made for this UIN.
    bool giisResultFor(const std::string& uin, giis::LookupResult& out);
    // Looks a UIN up without entering the confirm phase.
    void giisLookup(const std::string& uin);
    void setGiisProxyConfig(giis::ProxyConfig proxy);

    // ---- History and counters ------------------------------------------------------------------
    std::vector<ScanHistoryEntry> history();
    std::vector<std::string> decodedCodes();
    SessionCounts sessionCounters();
    uint64_t resultCount();
    std::string lastCode();
    int64_t msSinceLastCode();  // -1 before the first code decoded while recording
    ConfirmedScan lastConfirmed();

    // ---- Recording and photos ------------------------------------------------------------------
    bool isRecording();
    void startRecording(const std::string& path);  // needs an open camera
    void stopRecording();
    void takeScreenshot(const std::string& path);  // PNG of the shown frame

    // ---- Interface settings ----------------------------------------------------------------------
    void setSoundEnabled(bool on);
    bool soundEnabled();
    void setAutoConfirm(bool on);
    void setZoom(float zoom);  // [1, 3], saved
    float zoom();
    void setSnapBackgroundEnabled(bool on);  // each flag setter saves its key
    void setFocusWheelTop(bool on);
    void setPawnshopMode(bool on);
    void setSettingsPanelHidden(bool on);
    void setHistoryPanelHidden(bool on);
    bool snapBackgroundEnabled() const { return snapBackgroundEnabled_.load(); }
    bool focusWheelTop() const { return focusWheelTop_.load(); }
    bool pawnshopMode() const { return pawnshopMode_.load(); }
    bool settingsPanelHidden() const { return settingsPanelHidden_.load(); }
    bool historyPanelHidden() const { return historyPanelHidden_.load(); }
    std::shared_ptr<LocalizerDebug> localizerDebug();
    LocalizerOverlayState localizerOverlayState();
    std::vector<DebugMap> debugMaps();
    // Hands a telemetry event to the upload worker (kept only with consent); nothing before init.
    void enqueueTelemetry(nlohmann::json event, bool replaceSameKind);

    // The full path of a new capture image in the data folder's "output" folder (any thread).
    static std::string makeCapturePath(const char* prefix);
};

// The copy of a model's bytes from the App's store; throws std::runtime_error
// "ModelStore missing '<name>'" when absent.
SecureBytes requireModelBytes(App& app, const char* name);

}  // namespace tarvel
