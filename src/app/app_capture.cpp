// Captures, recordings and their hand-off to the upload queue.

#include "app/app_state.h"

#include "core/data_folder.h"
#include "core/log.h"
#include "platform/random.h"
#include "upload/upload_queue.h"
#include "upload/upload_worker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>

namespace tarvel {

using namespace appdetail;

namespace {

// Turns frames into still pictures and video clips, passes them to the recorder, and queues the
// finished files for upload. Stills go straight to the recorder's imwrite with a CaptureMeta that
// describes them. A clip goes through startRecording, then writeRecordingFrame per frame, then
// finishRecording. When the recorder reports a file done, onRecorderDone turns its CaptureMeta
// into a JSON context and enqueueUpload builds the queue item and wakes the upload worker. The
// recording fields live in State and are changed under its mutex, which the public App methods
// take themselves.
constexpr uint64_t kUploadSizeLimit = 104857600;  // 100 MiB
constexpr int kMaxRepeatsPerTick = 8;             // frames written at most per tick to keep the clip's rate

const char kHex[] = "0123456789abcdef";

// Made once per process and then reused: 8 bytes become 16 hex digits, high half first, so 0x3f
// gives "3f". When the system has no random bytes, the steady clock's count is used instead,
// lowest byte first.
std::string captureInstanceId() {
    static std::once_flag once;
    static std::string id;
    std::call_once(once, [] {
        unsigned char bytes[8] = {};
        if (!platform::osRandomBytes(bytes, sizeof bytes)) {
            const uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
        }
        for (unsigned char b : bytes) {
            id.push_back(kHex[b >> 4]);
            id.push_back(kHex[b & 15]);
        }
    });
    return id;
}

std::atomic<int32_t> captureCounter{0};

appbridge::CaptureMeta stillMeta(const char* source, const char* outcome, const std::string& uin, const char* type,
                                 float confidence) {
    appbridge::CaptureMeta m;
    m.source = source;
    m.outcome = outcome;
    m.decodedUin = uin;
    m.contentType = type;
    m.detectorConfidence = confidence;
    return m;
}

}  // namespace

// Three parts keep names apart: the local time to the second, the id of this process, and a
// counter that separates captures made within the same second. Without a data folder the path is
// relative, under "output". A folder that cannot be created raises nothing here; the path is
// returned all the same.
std::string App::makeCapturePath(const char* prefix) {
    const std::string data = dataFolder();
    const std::filesystem::path folder =
        data.empty() ? std::filesystem::path("output") : std::filesystem::path(data) / "output";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    const int32_t n = captureCounter.fetch_add(1);
    const std::string name =
        std::string(prefix) + "_" + stamp + "_" + captureInstanceId() + "_" + std::to_string(n) + ".jpg";
    return (folder / name).string();
}

void App::State::captureConfidenceHold(const cv::Mat& frame, float confidence) {
    if (frame.empty() || !recorder) return;
    recorder->imwrite(App::makeCapturePath("img_confident"), frame,
                      stillMeta("confidence_hold", "not_decoded", "", "image/jpeg", confidence));
}

void App::State::captureDecodedFrame(const cv::Mat& frame, const std::string& code) {
    if (frame.empty() || !recorder) return;
    recorder->imwrite(App::makeCapturePath("img_decoded"), frame,
                      stillMeta("decoded_frame", "decoded", code, "image/jpeg", -1.f));
}

// Picture, outcome and code are chosen from one reading of the phase under one lock, so a frozen
// frame is not paired with the code of the live preview.
void App::takeScreenshot(const std::string& path) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool confirming = s.phase == ScanPhase::confirm;
    const cv::Mat& image = confirming ? s.frozenFrame : s.preview;
    if (image.empty() || !s.recorder) return;
    s.recorder->imwrite(path, image,
                        stillMeta("screenshot", confirming ? "confirm" : "scanning",
                                  confirming ? s.confirmCode : s.lastCode, "image/png", -1.f));
}

void App::State::onRecorderDone(const std::string& path, const appbridge::CaptureMeta& meta, bool ok) {
    if (!upload::isKnownCaptureSource(meta.source)) {
        logf("[App] upload blocked by source policy: %s\n", logText(meta.source).c_str());
        return;
    }
    // The pointers are copied under the lock but used after it is released, so the file checks in
    // enqueueUpload do not hold up the rest of State. They stay owned by State; shutdown stops the
    // recorder before it resets the queue and the worker, and that order must stay.
    upload::UploadQueue* queue = nullptr;
    upload::UploadWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue = uploadQueue.get();
        worker = uploadWorker.get();
    }
    if (!ok || !queue) return;
    nlohmann::json ctx = {{"source", meta.source}, {"outcome", meta.outcome}, {"decoded_uin", meta.decodedUin}};
    // A confidence of 0 is kept. The -1 set for decoded frames, screenshots and clips means there
    // is none, and the key is left out.
    if (meta.detectorConfidence >= 0) ctx["detector_confidence"] = static_cast<double>(meta.detectorConfidence);
    enqueueUpload(queue, worker, path, !meta.isVideo, meta.contentType, static_cast<int64_t>(meta.durationMs), ctx);
}

// Returns true once the item is handed to the queue. An empty path, a null queue, a missing or
// non-regular file, an unreadable size or a file above the limit gives false; a file of exactly
// 104857600 bytes still passes.
bool enqueueUpload(upload::UploadQueue* queue, upload::UploadWorker* worker, const std::string& path, bool isScan,
                   const std::string& contentType, int64_t durationMs, const nlohmann::json& captureContext) {
    if (path.empty() || !queue) return false;
    const std::filesystem::path p(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    const uint64_t size = std::filesystem::file_size(p, ec);
    if (ec) return false;
    if (size > kUploadSizeLimit) {
        std::fprintf(stderr, "[App] upload dropped (> limit): %s (%llu bytes)\n", logText(path).c_str(),
                     static_cast<unsigned long long>(size));
        std::fflush(stderr);
        return false;
    }
    nlohmann::json ctx = {{"os", "Linux"}, {"os_release", osRelease()}, {"app_version", kAppVersion}};
    if (captureContext.is_object()) {
        // The capture's own values are laid over the system ones, so a key present in both takes
        // the capture's value.
        for (auto it = captureContext.begin(); it != captureContext.end(); ++it) ctx[it.key()] = it.value();
    }
    static std::mutex generatorMutex;
    static std::mt19937 generator{std::random_device{}()};
    std::string suffix;
    {
        std::lock_guard<std::mutex> lock(generatorMutex);
        for (int i = 0; i < 8; ++i) suffix.push_back(kHex[generator() & 15u]);
    }
    upload::UploadItem item;
    item.id = p.stem().string() + "-" + suffix;
    item.file_path = path;
    item.category = isScan ? upload::UploadCategory::scan : upload::UploadCategory::video;
    item.content_type = contentType;
    item.size_bytes = static_cast<int64_t>(size);
    item.duration_ms = durationMs;
    item.capture_context = std::move(ctx);
    item.status = "pending";
    item.attempts = 0;
    item.created_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    queue->enqueue(item);
    if (worker) worker->wake();
    return true;
}

// ---- Recording -----------------------------------------------------------------------------

bool App::isRecording() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->recording;
}

void App::startRecording(const std::string& path) {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.recording || !s.cameraOpen) return;
    // A new id per recording lets checkRecordingFailure tell a failed open of this clip from a
    // late report about an earlier one.
    ++s.clipId;
    // The clip is opened with its first frame, whose size is the one that counts; the preview
    // can still show a frame of the previous camera size.
    s.recording = true;
    s.recordStartNs = s.nowNs();
    s.recordingPath = path;
    s.clipOpened = false;
    s.clipFramesWritten = 0;
}

void App::stopRecording() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->recording) s_->finishRecording();
}

void App::State::writeRecordingFrame(const cv::Mat& frame) {
    if (!recorder || frame.empty()) return;
    if (!clipOpened) {
        recorder->open(clipId, recordingPath, frame.cols, frame.rows, kRecordingFps);
        clipOpened = true;
    }
    // The clip declares a fixed rate: write each frame as often as the rate's slots that passed
    // since the start require, so the clip plays at the speed it was recorded.
    const int64_t elapsed = std::max<int64_t>(0, nowNs() - recordStartNs);
    // The added 1 is the slot that begins at time zero, so the first frame is due at once. At a
    // rate of 10, 250 ms give 2.5, cut to 2, plus 1: three frames due. If three are already
    // written, this frame is skipped.
    const uint64_t due = static_cast<uint64_t>(static_cast<double>(elapsed) * kRecordingFps / 1e9) + 1;
    for (int i = 0; clipFramesWritten < due && i < kMaxRepeatsPerTick; ++i) {
        recorder->write(frame);
        ++clipFramesWritten;
    }
    // With 5 written and 20 due, eight writes reach 13 and the count then jumps to 20, so later
    // frames do not try to catch up.
    if (clipFramesWritten < due) clipFramesWritten = due;  // after a long stall the gap is not filled
}

// The caller holds the State mutex. Path and opened flag are copied out and cleared before the
// early return, so the next startRecording finds a clean state on every way out.
void App::State::finishRecording() {
    recording = false;
    const int64_t now = nowNs();
    const std::string path = recordingPath;
    recordingPath.clear();
    const bool opened = clipOpened;
    clipOpened = false;
    if (path.empty()) return;
    appbridge::CaptureMeta meta;
    meta.source = "recording";
    meta.outcome = lastCode.empty() ? "no_decode" : "decoded";
    meta.decodedUin = lastCode;
    meta.contentType = "video/x-msvideo";
    meta.isVideo = true;
    meta.durationMs = static_cast<uint64_t>(std::max<int64_t>(0, now - recordStartNs) / kNsPerMs);
    meta.clipId = clipId;
    meta.detectorConfidence = -1.f;
    // A clip that never received a frame was never opened: there is nothing to hand on.
    if (recorder && opened) recorder->close(path, meta, false);
}

void App::State::checkRecordingFailure() {
    if (!recorder) return;
    const uint64_t failed = recorder->takeFailedOpenClip();
    // Zero means no failure was reported. The recording state is dropped without a close, so no
    // metadata is handed on for this clip.
    if (failed == 0 || failed != clipId || !recording) return;
    std::fprintf(stderr, "[App] recording aborted: writer open failed (%s)\n", logText(recordingPath).c_str());
    std::fflush(stderr);
    recording = false;
    recordingPath.clear();
    clipOpened = false;
}

}  // namespace tarvel
