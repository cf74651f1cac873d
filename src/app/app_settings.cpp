// Live recognition options, debug switches, interface settings and small accessors.

#include "app/app_state.h"

#include "core/config.h"
#include "upload/upload_worker.h"

#include <chrono>
#include <cmath>

namespace tarvel {

using namespace appdetail;

namespace {

// Loads the settings, changes one value and saves; a file that cannot be read or written leaves
// only the in-memory value changed.
template <class Change>
void persist(Change change) {
    // Load, change and save share one try block, so a throw from load or from the change skips the
    // save and no half-made settings are written.
    try {
        Config cfg = Config::load();
        change(cfg);
        cfg.save();
    } catch (...) {
    }
}

}  // namespace

bool App::debugFrames() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return optFlag(s_->liveOptions, "debug_frames");
}

void App::setDebugFrames(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->liveOptions["debug_frames"] = on;
    // handleResult replaces the maps only when a result carries images, so without this clearing
    // debugMaps() would go on returning the last set.
    if (!on) s_->debugMaps.clear();
}

bool App::locMaps() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return optFlag(s_->liveOptions, "loc_maps");
}

void App::setLocMaps(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->liveOptions["loc_maps"] = on;
}

bool App::locOverlay() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return optFlag(s_->liveOptions, "loc_overlay");
}

void App::setLocOverlay(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->liveOptions["loc_overlay"] = on;
    // Drops only this reference; a caller that already got the pointer from localizerDebug() keeps
    // its object alive.
    if (!on) s_->localizerDebug.reset();
    // tick() skips results whose generation differs from the current one, so a result computed
    // under the old setting cannot put its data back after the reset.
    ++s_->frameGeneration;
}

void App::setDetDebug(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->liveOptions["det_debug"] = on;
}

float App::regPeakThreshold() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return optNumber(s_->liveOptions, "reg_peak_thr", kDefaultRegPeakThr);
}

void App::setRegPeakThreshold(float value) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Keeps the threshold within 0.01 to 0.9: 0 becomes 0.01 and 2 becomes 0.9. NaN needs its own
    // test because comparisons with it are false, and the clamp alone would turn it into 0.01.
    float v = std::isnan(value) ? 0.9f : std::min(0.9f, std::max(0.01f, value));
    s_->liveOptions["reg_peak_thr"] = static_cast<double>(v);
    ++s_->frameGeneration;
}

float App::detRegionFrac() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return optNumber(s_->liveOptions, "det_region_frac", kDefaultRegionFrac);
}

void App::setDetRegionFrac(float value) {
    // NaN would be stored as null and make every later start read a broken option.
    if (std::isnan(value)) return;
    std::lock_guard<std::mutex> lock(s_->mutex);
    const float v = std::min(1.0f, std::max(0.1f, value));
    s_->liveOptions["det_region_frac"] = static_cast<double>(v);
    // Saved with the mutex still held, so two calls of this setter reach the file in the order in
    // which they changed the live value.
    persist([v](Config& cfg) {
        // Indexing a JSON array or number by a string key throws, and persist would swallow that
        // and lose the setting; anything but an object is therefore replaced by an empty one.
        if (!cfg.pipeline_params.is_object()) cfg.pipeline_params = nlohmann::json::object();
        cfg.pipeline_params["det_region_frac"] = static_cast<double>(v);
    });
}

// Goes through the same helper that tick() uses for det_region_frac_x, so the width reported here
// matches the one given to a job under the same settings.
float App::effectiveDetRegionFracX() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->effectiveRegionFrac(s_->detRegionScaleX);
}

float App::effectiveDetRegionFracY() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->effectiveRegionFrac(s_->detRegionScaleY);
}

void App::setDetRegionScale(float x, float y) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    State& s = *s_;
    // NaN keeps the scale already stored on that axis; other values are limited to 0.0001 to 1, so
    // a scale cannot reach zero.
    const float nx = std::isnan(x) ? s.detRegionScaleX : std::min(1.0f, std::max(0.0001f, x));
    const float ny = std::isnan(y) ? s.detRegionScaleY : std::min(1.0f, std::max(0.0001f, y));
    // Results still in flight are dropped only for a visible change: from 1.0 to 0.9 they are,
    // from 1.0 to 0.997 they are kept. The new scale is stored either way.
    if (std::fabs(nx - s.detRegionScaleX) > 0.005f || std::fabs(ny - s.detRegionScaleY) > 0.005f) ++s.frameGeneration;
    s.detRegionScaleX = nx;
    s.detRegionScaleY = ny;
}

App::UploadStatus App::uploadStatus() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->uploadWorker) return {};
    const upload::UploadWorkerStats st = s_->uploadWorker->stats();
    return UploadStatus{st.pending, st.busy};
}

telemetry::PerfStats App::procTimeStats() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->procTimes.percentiles();
}

pipeline::WorkerStats App::pipelineStats() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->worker) return {};
    return s_->worker->stats();
}

// ---- Interface settings ------------------------------------------------------------------------

void App::setSoundEnabled(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->soundEnabled = on;
}

bool App::soundEnabled() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->soundEnabled;
}

void App::setAutoConfirm(bool on) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->autoConfirm = on;
}

void App::setZoom(float zoom) {
    // Zoom runs from 1 to 3, so 0.5 becomes 1 and 7 becomes 3; NaN means no zoom.
    const float z = std::isnan(zoom) ? 1.0f : std::min(3.0f, std::max(1.0f, zoom));
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->zoom = z;
    persist([z](Config& cfg) { cfg.preview_zoom_frac = static_cast<double>(z); });
}

float App::zoom() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->zoom;
}

void App::setSnapBackgroundEnabled(bool on) {
    // Swapped without the application mutex, unlike the options above; the panel and mode setters
    // below work the same way, setting the flag first and then saving it.
    snapBackgroundEnabled_.exchange(on);
    persist([on](Config& cfg) { cfg.snap_background_enabled = on; });
}

void App::setFocusWheelTop(bool on) {
    focusWheelTop_.exchange(on);
    persist([on](Config& cfg) { cfg.focus_wheel_top = on; });
}

void App::setPawnshopMode(bool on) {
    pawnshopMode_.exchange(on);
    persist([on](Config& cfg) { cfg.pawnshop_mode = on; });
}

void App::setSettingsPanelHidden(bool on) {
    settingsPanelHidden_.exchange(on);
    persist([on](Config& cfg) { cfg.settings_panel_hidden = on; });
}

void App::setHistoryPanelHidden(bool on) {
    historyPanelHidden_.exchange(on);
    persist([on](Config& cfg) { cfg.history_panel_hidden = on; });
}

std::shared_ptr<LocalizerDebug> App::localizerDebug() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->localizerDebug;
}

// Copies pointer, validity and age under one lock, so the three describe the same result.
App::LocalizerOverlayState App::localizerOverlayState() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    const State& s = *s_;
    LocalizerOverlayState out;
    out.debug = s.localizerDebug;
    out.valid = s.localizerDebugValid;
    // Stays stale when there is no localizer data or it has no time stamp.
    out.stale = true;
    if (out.debug && s.localizerDebugTimeMs > 0) {
        const double avg = std::max(0.0, std::max(s.frameIntervalEma, s.procMsEma));
        // Data may be as old as three average cycles, taking the slower of frame interval and
        // processing time, but at least 300 ms. With 33 ms frames and 150 ms processing the window
        // is 450 ms; with both at 40 ms, 120 is raised to 300.
        const int64_t window = std::max<int64_t>(300, static_cast<int64_t>(std::ceil(3.0 * avg)));
        out.stale = s.nowMs() - s.localizerDebugTimeMs > window;
    }
    return out;
}

std::vector<App::DebugMap> App::debugMaps() {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->debugMaps;
}

void App::enqueueTelemetry(nlohmann::json event, bool replaceSameKind) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Without an upload worker the event is dropped, not kept for later.
    if (s_->uploadWorker) s_->uploadWorker->enqueueTelemetry(std::move(event), replaceSameKind);
}

}  // namespace tarvel
