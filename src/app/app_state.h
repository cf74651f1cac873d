#pragma once
// The application's inner state, shared by its source files. Not for other folders.

#include "app/app.h"
#include "app/source_bridge.h"
#include "imgproc/destripe/destripe.h"
#include "recognition/pipeline.h"
#include "pipeline/pipeline_worker.h"
#include "upload/telemetry.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {

namespace decoder {
class MicroUNetEngine;
class MicroUNet16Engine;
}  // namespace decoder
namespace pipeline {
class MicroUNetPipeline;
class GridSamplerPipeline;
class MicroUNet16Pipeline;
}  // namespace pipeline
namespace upload {
class UploadQueue;
class UploadWorker;
}  // namespace upload

namespace appdetail {

constexpr const char* kAppVersion = "1.3.4";
constexpr size_t kListCap = 10000;           // history rows, decoded codes
constexpr size_t kLookupCacheCap = 512;      // cached register answers
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kFailedLookupPauseNs = 5000LL * kNsPerMs;  // least wait before a failed lookup is repeated
constexpr int64_t kCameraFrameTimeoutNs = 5000LL * kNsPerMs;
constexpr int kReadFailureLimit = 29;        // the 30th closed tick loses the camera
constexpr int kZeroFrameSampleEvery = 6;
constexpr int kZeroFramesForBlocked = 5;
constexpr int kBrightnessLogEvery = 30;
constexpr int64_t kRecordingLimitNs = 60000LL * kNsPerMs;
constexpr double kRecordingFps = 15.0;
constexpr int64_t kCodeRepeatMs = 2000;      // the same code while recording counts again after this
constexpr float kHoldMinConfidence = 0.3f;
constexpr int64_t kHoldGapMs = 1000;
constexpr int64_t kHoldCaptureAfterMs = 2000;
constexpr float kDefaultRegionFrac = 0.7f;
constexpr float kDefaultRegPeakThr = 0.3f;
constexpr int64_t kLookupWaitAtShutdownMs = 2000;

// Reads of the user-editable live options that never throw: a value of another type than the
// application expects counts as absent.
bool optFlag(const nlohmann::json& options, const char* key);
float optNumber(const nlohmann::json& options, const char* key, float fallback);
std::string optString(const nlohmann::json& options, const char* key, const std::string& fallback);

// Outside text (decoded codes, file paths) made safe for one log line.
std::string logText(const std::string& text);

// The upload consent from upload_consent.json (data folder, then the system folder): -1 when no
// file decides, else 0 or 1.
int readConsentFile();

// "Linux" and the kernel release, for the capture context.
std::string osRelease();

}  // namespace appdetail

// Register lookup state shared with the lookup threads, so that a stalled lookup can outlive the
// wait for it without touching a destroyed application.
struct App::LookupShared {
    std::mutex mutex;  // the lookup mutex: guards everything below but the atomics
    giis::LookupResult result;
    std::string resultUin;  // the UIN `result` was made for
    uint64_t currentSeq = 0;  // the lookup whose result counts
    uint64_t lastSeq = 0;     // the number given to the newest lookup
    giis::ProxyConfig proxy;
    std::map<std::string, giis::LookupResult> cache;
    // A code read again and again (a held item, automatic confirmation) must not flood the register:
    // the running lookup of a UIN is joined, and a failed one is not repeated before its time.
    std::map<std::string, uint64_t> inFlight;  // UIN to the number of its running lookup
    struct FailedLookup {
        int64_t retryAtNs = 0;  // application clock
        giis::LookupResult result;
    };
    std::map<std::string, FailedLookup> failed;
    // The lookup of the code accepted last, when it was accepted before its answer came: that
    // answer completes the acceptance, whatever a later confirm phase of the same code does.
    struct AcceptedLookup {
        uint64_t seq = 0;  // 0: the acceptance had its card, or no lookup ran for it
        std::string uin;
        bool answered = false;
        giis::LookupResult result;
    };
    AcceptedLookup accepted;
    int running = 0;  // lookup threads not yet finished
    std::condition_variable finished;
    std::atomic<bool> busy{false};
    std::atomic<bool> ready{false};

    // Caller holds mutex.
    void cacheResult(const std::string& uin, const giis::LookupResult& r);
};

struct App::State {
    explicit State(App& owner);

    App& app;
    // The application mutex. Order: mutex, then lookup_->mutex; mutex before the camera's and the
    // file's own locks. The camera-open thread and the recorder hook take it themselves.
    std::mutex mutex;

    Clock clock;
    LookupFunction lookupFn;
    std::unique_ptr<SoundOutput> sound;

    ScanPhase phase = ScanPhase::scanning;
    appbridge::Camera camera;
    std::unique_ptr<appbridge::VideoFile> fileSource;
    std::string filePath;
    bool fileActive = false;
    std::string failedFilePath;  // the file last asked for when it could not be opened
    std::shared_ptr<decoder::MicroUNetEngine> muEngine;
    std::shared_ptr<pipeline::MicroUNetPipeline> muPipeline;
    std::shared_ptr<pipeline::GridSamplerPipeline> gsPipeline;
    std::shared_ptr<decoder::MicroUNet16Engine> mu16Engine;
    std::shared_ptr<pipeline::MicroUNet16Pipeline> mu16Pipeline;
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<pipeline::PipelineWorker> worker;
    nlohmann::json liveOptions = nlohmann::json::object();
    uint64_t frameGeneration = 0;
    std::string confirmCode;
    std::string lastCode;
    int64_t lastCodeTimeMs = 0;
    std::vector<std::string> decodedCodes;
    uint64_t confirmedCount = 0;
    telemetry::ScanCounters sessionCounters;
    ConfirmedScan lastConfirmed;
    std::vector<ScanHistoryEntry> history;
    cv::Mat preview;
    imgproc::Destripe destripe;
    cv::Mat frozenFrame;
    ConfirmOverlay confirmOverlay;
    float zoom = 1.f;
    float detRegionScaleX = 1.f;
    float detRegionScaleY = 1.f;

    bool recording = false;
    uint64_t clipId = 0;
    int64_t recordStartNs = 0;
    std::string recordingPath;
    bool clipOpened = false;       // the clip is opened at its first frame's size
    uint64_t clipFramesWritten = 0;

    bool cameraOpen = false;
    std::thread cameraOpenThread;
    bool openRequested = false;
    int64_t openRequestTimeNs = 0;
    int cameraIndex = -1;  // the camera of the newest open request, with the size it asked for
    int cameraWidth = 0;
    int cameraHeight = 0;
    uint64_t cameraEpoch = 0;  // every open and close request; a late open result of an older one is dropped
    bool cameraLost = false;
    int lostDeviceIndex = -1;
    int readFailures = 0;
    bool grabbing = true;
    int64_t lastFrameNs = 0;
    int zeroFrameCount = 0;
    int64_t prevFrameNs = 0;
    double frameIntervalEma = 0.0;

    bool soundEnabled = true;
    bool autoConfirm = false;
    std::unique_ptr<appbridge::Recorder> recorder;

    double procMsEma = 0.0;
    uint64_t resultCount = 0;
    telemetry::PerfSeries procTimes;
    bool holdActive = false;
    bool holdCaptured = false;
    int64_t holdStartMs = 0;
    int64_t holdLastMs = 0;
    int frameCounter = 0;
    std::vector<DebugMap> debugMaps;
    std::shared_ptr<LocalizerDebug> localizerDebug;
    int64_t localizerDebugTimeMs = 0;
    bool localizerDebugValid = false;

    std::unique_ptr<upload::UploadQueue> uploadQueue;
    std::unique_ptr<upload::UploadWorker> uploadWorker;
    std::string ingestToken;           // written before the upload worker starts
    std::atomic<bool> uploadConsent{false};
    std::unique_ptr<update::UpdateManager> updateManager;

    std::atomic<bool> shuttingDown{false};
    std::atomic<bool> shutdownDone{false};

    // ---- helpers; "Locked" means the caller holds mutex ----
    int64_t nowNs() const { return clock(); }
    int64_t nowMs() const { return clock() / appdetail::kNsPerMs; }
    void clearHold();
    void resetCameraCounters();
    void handleResult(pipeline::WorkerResult& r);
    void runConfidenceHold(const cv::Mat& source, float confidence, int64_t t);
    void transitionToConfirm(const std::string& code, const cv::Mat& frame, const Result* result);
    void resumeScanning();
    void acceptLocked(bool withHistoryRow);
    void startLookupLocked(const std::string& uin, bool ignoreEnabled);
    void captureConfidenceHold(const cv::Mat& frame, float confidence);
    void captureDecodedFrame(const cv::Mat& frame, const std::string& code);
    void finishRecording();
    void checkRecordingFailure();
    void writeRecordingFrame(const cv::Mat& frame);
    void onRecorderDone(const std::string& path, const appbridge::CaptureMeta& meta, bool ok);
    void beepLocked();
    float effectiveRegionFrac(float scale) const;
};

// The file-level form of the upload hand-off: checks the file, builds the item, queues it and
// wakes the worker; true when queued.
bool enqueueUpload(upload::UploadQueue* queue, upload::UploadWorker* worker, const std::string& path, bool isScan,
                   const std::string& contentType, int64_t durationMs, const nlohmann::json& captureContext);

}  // namespace tarvel
