// Construction, initialisation and shutdown of the application, and the small helpers its parts share.

#include "app/app_state.h"
#include "app/search_region.h"

#include "core/config.h"
#include "core/data_folder.h"
#include "core/json_parse.h"
#include "core/json_read.h"
#include "core/deployment.h"
#include "core/log.h"
#include "core/model_store.h"
#include "core/paths.h"
#include "engines/angle_detector.h"
#include "engines/constellation_model.h"
#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "giis/log_text.h"
#include "giis/lookup.h"
#include "pipeline/default_params.h"
#include "pipeline/detector_pipeline.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"
#include "readers/reader_options.h"
#include "update/update_manager.h"
#include "upload/ingest_client.h"
#include "upload/upload_queue.h"
#include "upload/upload_worker.h"

#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <optional>

namespace tarvel {

// Builds the application, brings it up in init and takes it down in shutdown, with small helpers
// for options, consent and logging. init turns model bytes into engines, engines into pipelines
// and the detector pipeline into a worker, then sets up recorder, settings, update check and
// upload queue. Several of these parts hold raw pointers to others: the pipeline worker to its
// pipeline, the upload worker to its queue, the callbacks to State. Users are therefore stopped or
// destroyed before what they point to, in init as in shutdown. Lookup state is shared with
// detached threads and may outlive the App.
std::unique_ptr<SoundOutput> makeDesktopSound();  // sound_bridge.cpp

namespace appdetail {

// A missing key, a non-object or any other type gives false. Numbers count as true unless zero, so
// 0.5 is true while the string "true" is false.
bool optFlag(const nlohmann::json& options, const char* key) {
    if (!options.is_object()) return false;
    auto it = options.find(key);
    if (it == options.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    return false;
}

float optNumber(const nlohmann::json& options, const char* key, float fallback) {
    return pipeline::readFloatOption(options, key, fallback);
}

std::string optString(const nlohmann::json& options, const char* key, const std::string& fallback) {
    if (!options.is_object()) return fallback;
    auto it = options.find(key);
    // An empty string in the options is a valid value and is returned as it is; the fallback
    // covers a missing key or another type.
    if (it == options.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

std::string logText(const std::string& text) { return giis::escapeForLog(text, 512); }

namespace {

// A consent file decides when it holds "UploadConsent" as a 32-bit unsigned number.
int consentFrom(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json j;
    if (!parseJson(text, j) || !j.is_object()) return -1;
    auto it = j.find("UploadConsent");
    // -1 means the file does not decide. A JSON true does not count, since it is not a number; of
    // the numbers that fit, 0 refuses and any other, such as 2, consents.
    if (it == j.end() || !(it->is_number_unsigned() || it->is_number_integer())) return -1;
    const std::optional<std::uint32_t> v = jsonNumberAs<std::uint32_t>(*it);
    if (!v) return -1;
    return *v != 0 ? 1 : 0;
}

}  // namespace

// The user's file is asked first and the system-wide one just when the first does not decide, so a
// 0 from the user outweighs a 1 for the machine. With -1 from both, init keeps the consent stored
// in the settings.
int readConsentFile() {
    const std::string folder = dataFolder();
    const std::string user = folder.empty() ? std::string("upload_consent.json") : folder + "/upload_consent.json";
    for (const std::string& path : {user, std::string("/etc/norbask/scanner/upload_consent.json")}) {
        const int c = consentFrom(path);
        if (c >= 0) return c;
    }
    return -1;
}

std::string osRelease() {
    struct utsname u {};
    if (uname(&u) != 0) return {};
    return u.release;
}

}  // namespace appdetail

using namespace appdetail;

void App::LookupShared::cacheResult(const std::string& uin, const giis::LookupResult& r) {
    // A full cache is emptied as a whole instead of dropping single entries, which keeps its size
    // at or below the cap. The lookup thread calls this with the lookup mutex held.
    if (cache.size() >= kLookupCacheCap) cache.clear();
    cache[uin] = r;
}

App::State::State(App& owner) : app(owner) {
    // A steady clock, so that setting the system time does not distort clip lengths or the pause
    // after a failed lookup.
    clock = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
    };
    lookupFn = [](const std::string& uin, const giis::ProxyConfig& proxy) { return giis::lookupUIN(uin, proxy); };
    sound = makeDesktopSound();
    destripe.configure(imgproc::DestripeConfig{});
}

void App::State::clearHold() {
    holdActive = false;
    holdCaptured = false;
    holdStartMs = 0;
    holdLastMs = 0;
}

void App::State::resetCameraCounters() {
    readFailures = 0;
    prevFrameNs = 0;
    frameIntervalEma = 0.0;
    zeroFrameCount = 0;
}

void App::State::beepLocked() {
    // The sound output may be null or not running, and then nothing is heard. The caller's lock
    // keeps setSoundOutput from swapping it during the call.
    if (soundEnabled && sound && sound->running()) sound->beep();
}

float App::State::effectiveRegionFrac(float scale) const {
    return searchRegionFraction(optNumber(liveOptions, "det_region_frac", kDefaultRegionFrac), scale);
}

// The last two members are initialised from lookup_, so lookup_ has to stay declared before them
// in the class.
App::App()
    : s_(std::make_unique<State>(*this)),
      lookup_(std::make_shared<LookupShared>()),
      lookupBusy_(lookup_->busy),
      lookupReady_(lookup_->ready) {}

App::App(const Config&) : App() {}

App::~App() { shutdown(); }

void App::setLookupFunction(LookupFunction lookup) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // An empty function is ignored, so a lookup thread can call what it was given without a check.
    // A lookup already running keeps the function it copied at its start.
    if (lookup) s_->lookupFn = std::move(lookup);
}

void App::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (clock) s_->clock = std::move(clock);
}

// The old output is stopped before it is replaced. The new one is not started here; init does
// that. Null is accepted and means no sound.
void App::setSoundOutput(std::unique_ptr<SoundOutput> sound) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->sound) s_->sound->stop();
    s_->sound = std::move(sound);
}

void App::setPipelineForTesting(std::unique_ptr<Pipeline> pipeline) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // The worker holds a raw pointer to the pipeline, so it is stopped and destroyed before the
    // old pipeline goes away. With a null pipeline no new worker is made.
    if (s_->worker) s_->worker->stop();
    s_->worker.reset();
    s_->pipeline = std::move(pipeline);
    if (!s_->pipeline) return;
    s_->worker = std::make_unique<pipeline::PipelineWorker>(s_->pipeline.get());
    s_->worker->start();
}

// Throws when the model is missing; during init the surrounding try block turns that into a logged
// message and a false return.
SecureBytes requireModelBytes(App& app, const char* name) {
    if (!app.modelStore_ || !app.modelStore_->has(name))
        throw std::runtime_error(std::string("ModelStore missing '") + name + "'");
    return app.modelStore_->bytes(name);
}

namespace {

const char* faultText(pipeline::OptionFault fault) {
    switch (fault) {
    case pipeline::OptionFault::OutOfRange: return "is out of range";
    case pipeline::OptionFault::NotAboveZero: return "must be above zero";
    case pipeline::OptionFault::UnknownWord: return "is an unknown word";
    default: return "has the wrong type";
    }
}

// A value in the user's file that its stage cannot take would make every frame fail, or read
// nothing, without a word; it is dropped in favour of the built-in default, with a line that names
// it. An option the defaults leave out is removed instead, so that its readers' own fallbacks apply.
void dropUnusableOptions(nlohmann::json& params, const nlohmann::json& defaults) {
    static const nlohmann::json kStageOnly = pipeline::stageOnlyOptions();
    for (const nlohmann::json* rules : {&defaults, &kStageOnly}) {
        for (auto rule = rules->begin(); rule != rules->end(); ++rule) {
            // Just the options that have a rule are checked. A key known to neither rule set stays
            // in params as the user wrote it.
            auto it = params.find(rule.key());
            if (it == params.end()) continue;
            const pipeline::OptionFault fault = pipeline::optionFault(rule.key(), *it, rule.value());
            if (fault == pipeline::OptionFault::None) continue;
            logf("[App] option \"%s\" %s; the default is used\n", rule.key().c_str(), faultText(fault));
            if (rules == &defaults) *it = rule.value();
            else params.erase(it);
        }
    }
}

// The folders recognition writes its diagnostic pictures into. One the user named relatively means
// the folder the program was started in (the working folder is the program's own by then); the debug
// pictures' own folder lies in the data folder, never beside the program.
void placeDiagnosticFolders(nlohmann::json& params) {
    for (const char* key : {"det_debug_dir", "mu_dump_dir", "mu16_dump_dir"}) {
        auto it = params.find(key);
        if (it != params.end() && it->is_string()) *it = fromStartFolder(it->get<std::string>());
    }
    // Looked up after the loop, so a folder the user named is already resolved. A missing, empty
    // or non-string value gets the default inside the data folder.
    auto debug = params.find("det_debug_dir");
    if (debug == params.end() || !debug->is_string() || debug->get_ref<const std::string&>().empty())
        params["det_debug_dir"] = dataFolder() + "/" + pipeline::kDefaultDetDebugDir;
}

// Later layers win: the built-in defaults, then the user's pipeline_params, then the yolo
// settings, then the fixed ingest_capture. A key set in both pipeline_params and yolo ends with
// the yolo value. The check runs after the merge so that it judges the final values, and before
// the folders are placed so that they start from usable ones.
nlohmann::json buildPipelineParams() {
    const nlohmann::json defaults = pipeline::defaultPipelineParams();
    nlohmann::json params = defaults;
    const Config cfg = Config::load();
    if (cfg.pipeline_params.is_object()) {
        for (auto it = cfg.pipeline_params.begin(); it != cfg.pipeline_params.end(); ++it) params[it.key()] = it.value();
    }
    const nlohmann::json yolo = cfg.yolo.toParams();
    for (auto it = yolo.begin(); it != yolo.end(); ++it) params[it.key()] = it.value();
    params["ingest_capture"] = true;
    dropUnusableOptions(params, defaults);
    placeDiagnosticFolders(params);
    return params;
}

}  // namespace

nlohmann::json App::loadPipelineParams() { return buildPipelineParams(); }

update::UpdateManager* App::updateManager() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->updateManager.get();
}

// Holds the State mutex from start to end, so the getters that take it wait until init returns.
// False means models were missing, failed to load, or init was cancelled; the store is released on
// a cancel and after a complete load.
bool App::init() {
    State& s = *s_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!modelStore_ || !modelStore_->hasAll()) {
        std::cerr << "[App::init] models missing from the model store\n";
        return false;
    }
    std::unique_ptr<yolo::AngleDetector> detector;
    std::unique_ptr<localizer::IConstellationModel> constellation;
    // Asked between the loading steps so that a cancel spares the remaining ones. It also empties
    // the model store, so the caller has nothing to do but return false.
    auto cancelled = [&](const char* stage) {
        if (!initCancel_.load()) return false;
        std::cerr << "[App::init] cancelled " << stage << "\n";
        modelStore_->releaseAll();
        return true;
    };
    try {
        s.muEngine = std::make_shared<decoder::MicroUNetEngine>(requireModelBytes(*this, "square"),
                                                                requireModelBytes(*this, "rect"));
        if (cancelled("after decoder models")) return false;
        detector = std::make_unique<yolo::AngleDetector>(requireModelBytes(*this, "aligned_detector"));
        if (cancelled("after detector")) return false;
        constellation = std::make_unique<localizer::FieldConstellationModel>(
            requireModelBytes(*this, "aligned_constellation_rect"), requireModelBytes(*this, "aligned_constellation_square"));
        if (cancelled("after constellation")) return false;
        // Fetched even when its engine is switched off, so a missing model stops init in both
        // cases.
        const SecureBytes b16 = requireModelBytes(*this, "aligned_square16");
        if (mu16SquareEnabled) s.mu16Engine = std::make_shared<decoder::MicroUNet16Engine>(b16);
    } catch (const std::exception& e) {
        std::cerr << "[App::init] ERROR loading models from ModelStore: " << e.what() << "\n";
        return false;
    }
    // The engines have been built from the bytes by now. Nothing below this line may ask the store
    // for a model.
    const unsigned released = modelStore_->releaseAll();
    std::cerr << "[App::init] ModelStore запечатан: затёрто буферов " << released << "\n";
    if (cancelled("before workers")) return false;
    if (!mu16SquareEnabled) {
        std::cerr << "[App::init] MU16 ML снят рычагом --no-mu16-square" << (mu16FromFlag ? "" : " (не по флагу)")
                  << " — поведение комплекта не эталонное\n";
    }

    s.muPipeline = std::make_shared<pipeline::MicroUNetPipeline>(s.muEngine);
    s.gsPipeline = std::make_shared<pipeline::GridSamplerPipeline>();
    if (s.mu16Engine) s.mu16Pipeline = std::make_shared<pipeline::MicroUNet16Pipeline>(s.mu16Engine);
    // The old worker goes first because it points to the pipeline that is replaced a few lines
    // below.
    s.worker.reset();
    auto dp = std::make_unique<pipeline::DetectorPipeline>(std::move(detector), std::move(constellation), s.muPipeline,
                                                           s.gsPipeline, s.mu16Pipeline);
    // A shipped square decoder lets the readers orient square symbols by the finder L.
    dp->setSquareDecoderKnown(s.muEngine->squareModelKnown != 0);
    s.pipeline = std::move(dp);

    s.liveOptions = buildPipelineParams();
    // Set after the user's options are merged, so the flag tells whether the 16 pipeline really
    // exists and the settings file cannot claim otherwise.
    s.liveOptions["mu16_square_enabled"] = static_cast<bool>(s.mu16Pipeline);

    s.worker = std::make_unique<pipeline::PipelineWorker>(s.pipeline.get());
    s.worker->start();

    // A recorder that already exists is kept with its callback. The callback holds a plain pointer
    // to State, so the recorder must be stopped before State is destroyed.
    if (!s.recorder) {
        State* st = &s;
        s.recorder = std::make_unique<appbridge::Recorder>(
            [st](const std::string& path, const appbridge::CaptureMeta& meta, bool ok) { st->onRecorderDone(path, meta, ok); });
        s.recorder->start();
    }

    Config cfg = Config::load();
    const int consent = readConsentFile();
    if (consent >= 0) {
        // The consent file outweighs the stored setting, and the settings are written just when
        // the two differ.
        if ((consent == 1) != cfg.upload_consent) {
            cfg.upload_consent = consent == 1;
            // The consent still holds for this run when the settings file cannot be written.
            try {
                cfg.save();
            } catch (const std::exception& e) {
                logf("[App::init] upload consent not saved: %s\n", e.what());
            }
        }
        std::cerr << "[App::init] consent from upload_consent.json: " << consent << "\n";
    }
    s.ingestToken = cfg.ingest_token.empty() ? deployment::defaultIngestToken() : cfg.ingest_token;
    s.uploadConsent.store(cfg.upload_consent);
    snapBackgroundEnabled_.store(cfg.snap_background_enabled);
    focusWheelTop_.store(cfg.focus_wheel_top);
    pawnshopMode_.store(cfg.pawnshop_mode);
    settingsPanelHidden_.store(cfg.settings_panel_hidden);
    historyPanelHidden_.store(cfg.history_panel_hidden);
    // A zoom that is not finite becomes 1.0; the rest is limited to 1 through 3, so 0.5 gives 1
    // and 5 gives 3.
    const double z = std::isfinite(cfg.preview_zoom_frac) ? cfg.preview_zoom_frac : 1.0;
    s.zoom = static_cast<float>(std::min(3.0, std::max(1.0, z)));

    s.updateManager = std::make_unique<update::UpdateManager>();
    if (cfg.auto_update_check && !cfg.update_manifest_url.empty())
        s.updateManager->startCheck(cfg.update_manifest_url, kAppVersion);

    // The old upload worker points to the old queue, so it is destroyed before the queue is
    // replaced.
    s.uploadWorker.reset();
    s.uploadQueue = std::make_unique<upload::UploadQueue>(upload::defaultQueueDir());
    s.uploadQueue->load();
    s.uploadQueue->recoverInterrupted();
    size_t discarded = 0;
    // Stored items must pass the same source check that onRecorderDone applies to new files. This
    // happens before the worker is started, so it does not pick up an item that is about to be
    // removed.
    for (const upload::UploadItem& item : s.uploadQueue->snapshot()) {
        const nlohmann::json& ctx = item.capture_context;
        const bool known = ctx.is_object() && ctx.contains("source") && ctx["source"].is_string() &&
                           upload::isKnownCaptureSource(ctx["source"].get<std::string>());
        if (known) continue;
        s.uploadQueue->remove(item.id);
        ++discarded;
    }
    if (discarded > 0) logf("[App::init] discarded %zu legacy upload item(s)\n", discarded);

    upload::IngestConfig ingest{cfg.ingest_base_url, s.ingestToken, cfg.device_id, kAppVersion, "", ""};
    State* st = &s;
    // The last argument reads the consent when it is called, not once at start, so a changed
    // consent takes effect without a new worker.
    s.uploadWorker = std::make_unique<upload::UploadWorker>(
        s.uploadQueue.get(), std::make_unique<upload::IngestClient>(cfg.ingest_base_url, s.ingestToken), ingest,
        [st] { return st->uploadConsent.load() && !st->ingestToken.empty(); });
    s.uploadWorker->start();

    if (s.sound) s.sound->start();
    std::cerr << "[App::init] Pipeline ready.\n";
    return true;
}

void App::shutdown() {
    State& s = *s_;
    // The exchange lets one caller through. The destructor can therefore call shutdown again after
    // an explicit call without repeating the work.
    if (s.shutdownDone.exchange(true)) return;
    s.shuttingDown.store(true);
    using SteadyClock = std::chrono::steady_clock;
    const auto start = SteadyClock::now();
    auto mark = start;
    // Logs the time since the previous step and moves the mark on, so the steps add up to roughly
    // the total logged at the end.
    auto step = [&mark](const char* name) {
        const auto now = SteadyClock::now();
        logf("[App::shutdown] %s: %ldms\n", name,
             static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - mark).count()));
        mark = now;
    };

    {
        // A stalled register request is not waited out: its thread keeps only the shared lookup
        // state alive and ends on its own.
        std::unique_lock<std::mutex> lk(lookup_->mutex);
        // Waiting releases the lookup mutex, which the threads need to post their answers and
        // lower the running count. It ends as soon as the count is zero, or at the time limit.
        const bool done = lookup_->finished.wait_for(lk, std::chrono::milliseconds(kLookupWaitAtShutdownMs),
                                                     [this] { return lookup_->running == 0; });
        if (!done) logf("[App::shutdown] register lookup still running; not waited for\n");
    }
    step("giis join");
    // The workers are stopped without the State mutex. The recorder's callback takes that mutex,
    // so holding it while stop waits for the callback would block both sides.
    if (s.uploadWorker) s.uploadWorker->stop();
    step("upload worker stop");
    if (s.worker) s.worker->stop();
    step("pipeline worker stop");
    if (s.cameraOpenThread.joinable()) s.cameraOpenThread.join();
    step("camera open thread join");
    cameraOpening_.store(false);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // An open clip is finished while the recorder still runs, so that its close and metadata
        // can be handled before the recorder is stopped.
        if (s.recording) s.finishRecording();
    }
    if (s.recorder) s.recorder->stop();
    step("recorder worker stop");

    std::lock_guard<std::mutex> lock(s.mutex);
    s.camera.close();
    s.cameraOpen = false;
    if (s.fileSource) {
        s.fileSource->close();
        s.fileSource.reset();
    }
    s.fileActive = false;
    s.filePath.clear();
    // Released from user to used: the pipeline worker before its pipeline, the pipelines before
    // the engine pointer, the upload worker before its queue.
    s.worker.reset();
    s.recorder.reset();
    s.pipeline.reset();
    s.gsPipeline.reset();
    s.muPipeline.reset();
    s.muEngine.reset();
    s.uploadWorker.reset();
    s.uploadQueue.reset();
    if (s.sound) s.sound->stop();
    // Leaves an empty scanning state, so that getters called after shutdown return an empty
    // picture and no pending code.
    s.preview = cv::Mat();
    s.frozenFrame = cv::Mat();
    s.confirmCode.clear();
    s.confirmOverlay = ConfirmOverlay{};
    s.phase = ScanPhase::scanning;
    step("resource release");
    logf("[App::shutdown] total: %ldms\n",
         static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count()));
}

}  // namespace tarvel
