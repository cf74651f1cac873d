/*
 * Measures frames, prints the figures to the log and queues two kinds of telemetry event. endFrame
 * is the way in: it turns a frame's time points into milliseconds, feeds the series, prints when a
 * report is due, then lets maybeSendProfile and maybeSendCounters decide whether to send. Occluded
 * frames add no samples but still reach both senders. The series enum, the name table and the
 * profile's slots rely on one order and must change together. A hook may be empty, so each is
 * tested before its call.
 */
#include "shell/perf_report.h"

#include <cstdio>

#include "core/log.h"
#include "shell/version.h"

namespace tarvel {
namespace shell {

namespace {

using Nanos = std::chrono::nanoseconds;

// Goes through nanoseconds to keep the fraction: 16,500,000 ns gives 16.5.
double ms(SteadyTime from, SteadyTime to) {
    return static_cast<double>(std::chrono::duration_cast<Nanos>(to - from).count()) / 1000000.0;
}

// The cast drops the fraction: 1.9 ms gives 1.
std::int64_t wholeMs(SteadyTime from, SteadyTime to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Series indices by meaning.
enum Series : std::size_t {
    // Positions matter: kBetweenFrames to kSwap must stay adjacent for the sum in endFrame, and
    // the eight tick parts must follow kTickLockWait in the order of TickTimings.
    kRender, kTick, kFrame, kBetweenFrames, kEvents, kNewFrame, kAppTick, kPreviewCopy, kPreviewUpload,
    kDebugUpload, kLocmapUpload, kUiBuild, kImguiRender, kClear, kDraw, kSwap, kFrameOther,
    kTickLockWait, kTickCapture, kTickCameraChecks, kTickRecording, kTickResults, kTickSubmit, kTickBurst,
    kTickOther,
};

}  // namespace

// Entry i names series i of the enum. A missing name would still compile and leave a null pointer
// at the end of the array.
const std::array<const char*, kFrameSeriesCount>& frameSeriesNames() {
    static const std::array<const char*, kFrameSeriesCount> names = {
        "render",        "tick",          "frame",          "between_frames",   "events",
        "new_frame",     "app_tick",      "preview_copy",   "preview_upload",   "debug_upload",
        "locmap_upload", "ui_build",      "imgui_render",   "clear",            "draw",
        "swap",          "frame_other",   "tick_lock_wait", "tick_capture",     "tick_camera_checks",
        "tick_recording", "tick_results", "tick_submit",    "tick_burst",       "tick_other"};
    return names;
}

// lastCountersAt_ starts at the loop's start, so the first counters check waits a full interval.
PerfRecorder::PerfRecorder(SteadyTime processStart, SteadyTime loopStart, std::string telemetrySessionId)
    : processStart_(processStart), loopStart_(loopStart), sessionId_(std::move(telemetrySessionId)),
      lastCountersAt_(loopStart) {}

void PerfRecorder::addSamples(const std::array<double, kFrameSeriesCount>& samples) {
    for (std::size_t i = 0; i < kFrameSeriesCount; ++i) series_[i].add(samples[i]);
}

void PerfRecorder::endFrame(const FrameTimePoints& t, const TickTimings& tick, bool occluded, const FrameSizes& sizes,
                            StartupTimes& startup, const PerfHooks& hooks) {
    // Waits for the first visible frame, however many occluded ones come before it. It fills
    // startup before maybeSendProfile reads it further down.
    if (!occluded && !firstFrameLogged_) {
        firstFrameLogged_ = true;
        startup.firstFrameMs = wholeMs(processStart_, t.S);
        startup.splashShown = hooks.splashShown && hooks.splashShown();
        logf("[startup] first UI frame: %lldms since process start (window=%lld imgui=%lld app_init=%lld splash=%d)\n",
             static_cast<long long>(startup.firstFrameMs), static_cast<long long>(startup.windowMs),
             static_cast<long long>(startup.imguiMs), static_cast<long long>(startup.appInitMs),
             startup.splashShown ? 1 : 0);
    }

    if (!occluded) {
        std::array<double, kFrameSeriesCount> s{};
        // Render and tick are wide spans over the same time points as the parts below; the sum
        // leaves them out, or that time would be counted twice.
        s[kRender] = ms(t.L, t.S);
        s[kTick] = ms(t.F, t.L);
        s[kFrame] = ms(t.P, t.S);
        s[kBetweenFrames] = ms(t.P, t.F);
        s[kEvents] = ms(t.F, t.E);
        s[kNewFrame] = ms(t.E, t.N);
        s[kAppTick] = ms(t.N, t.T);
        s[kPreviewCopy] = ms(t.T, t.C);
        s[kPreviewUpload] = ms(t.C, t.U);
        s[kDebugUpload] = ms(t.U, t.D);
        s[kLocmapUpload] = ms(t.D, t.L);
        s[kUiBuild] = ms(t.L, t.B);
        s[kImguiRender] = ms(t.B, t.R);
        s[kClear] = ms(t.R, t.K);
        s[kDraw] = ms(t.K, t.W);
        s[kSwap] = ms(t.W, t.S);
        double parts = 0.0;
        // These parts lie end to end from t.P to t.S, the same span as kFrame. What remains is
        // rounding, and a tiny negative remainder is stored as 0.
        for (std::size_t i = kBetweenFrames; i <= kSwap; ++i) parts += s[i];
        const double rest = s[kFrame] - parts;
        s[kFrameOther] = rest > 0.0 ? rest : 0.0;
        // tick[0] is the tick's total and is not a series, hence the shift by one: tick[1] goes to
        // kTickLockWait and tick[8] to kTickOther.
        for (std::size_t i = 0; i < 8; ++i) s[kTickLockWait + i] = tick[i + 1];
        addSamples(s);

        // Every visible frame is reported while the frame number is at most 2, later ones once per
        // kReportInterval. lastReport_ is read only after reported_ is set, so its starting value
        // does not matter.
        const bool due = reportFrames_ <= 2 || !reported_ ||
                         std::chrono::duration_cast<Nanos>(t.S - lastReport_) >= Nanos(kReportInterval);
        if (due) {
            const double total = s[kFrame];
            // A 16 ms frame gives 62.5; a zero-length one gives 0 instead of a division by zero.
            const double fps = total > 0.0 ? 1000.0 / total : 0.0;
            std::fprintf(stderr,
                         "[perf/gui] frame=%d total=%.1fms fps=%.2f between_frames=%.1f events=%.1f new_frame=%.1f "
                         "app_tick=%.1f preview_copy=%.1f preview_upload=%.1f debug_upload=%.1f locmap_upload=%.1f "
                         "ui_build=%.1f imgui_render=%.1f clear=%.1f draw=%.1f swap=%.1f other=%.1f fb=%dx%d "
                         "tex=%dx%d\n",
                         reportFrames_, total, fps, s[kBetweenFrames], s[kEvents], s[kNewFrame], s[kAppTick],
                         s[kPreviewCopy], s[kPreviewUpload], s[kDebugUpload], s[kLocmapUpload], s[kUiBuild],
                         s[kImguiRender], s[kClear], s[kDraw], s[kSwap], s[kFrameOther], sizes.framebufferWidth,
                         sizes.framebufferHeight, sizes.previewWidth, sizes.previewHeight);
            const PipelineStatsView worker = hooks.pipelineStats ? hooks.pipelineStats() : PipelineStatsView{};
            std::fprintf(stderr,
                         "[perf/tick] frame=%d total=%.1fms lock_wait=%.1f capture=%.1f camera_checks=%.1f "
                         "recording=%.1f results=%.1f submit=%.1f burst=%.1f other=%.1f worker_proc=%.1f "
                         "worker_busy=%d jobs_done=%d\n",
                         reportFrames_, tick[0], tick[1], tick[2], tick[3], tick[4], tick[5], tick[6], tick[7],
                         tick[8], worker.lastProcMs, worker.busy ? 1 : 0, worker.jobsDone);
            std::fflush(stderr);
            reported_ = true;
            lastReport_ = t.S;
        }
        // Counts visible frames only. It is raised after printing but before maybeSendProfile
        // compares it with the minimum.
        ++reportFrames_;
    }

    // Outside the visibility test, so a window that stays hidden still reaches the profile's time
    // limit.
    maybeSendProfile(t, sizes, startup, hooks);
    maybeSendCounters(t, hooks);
}

void PerfRecorder::maybeSendProfile(const FrameTimePoints& t, const FrameSizes& sizes, const StartupTimes& startup,
                                    const PerfHooks& hooks) {
    if (profileSent_) return;
    const auto elapsed = t.S - loopStart_;
    // Data is short while too little time has passed or too few visible frames were counted. Short
    // data is held back until kProfileLatest and then sent anyway, marked timed_out; sufficient
    // data goes out at once, unmarked.
    const bool shortData = elapsed < kProfileShortBefore || reportFrames_ <= kProfileMinFrames - 1;
    if (elapsed < kProfileLatest && shortData) return;
    // Set before the event is built, so there is one attempt per run even when no telemetry hook
    // is given.
    profileSent_ = true;

    telemetry::StartupProfileInput in;
    in.app_version = kProgramVersion;
    in.os = telemetry::osVersionString();
    in.uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    in.timed_out = shortData;
    in.cpu = telemetry::probeCpu();
    if (hooks.rendererInfo) in.gfx = hooks.rendererInfo();
    // Filled in after rendererInfo, whose result replaces the whole gfx structure.
    in.gfx.fb_w = sizes.framebufferWidth;
    in.gfx.fb_h = sizes.framebufferHeight;
    in.startup.window_ms = startup.windowMs;
    in.startup.imgui_ms = startup.imguiMs;
    in.startup.app_init_ms = startup.appInitMs;
    in.startup.first_frame_ms = startup.firstFrameMs;
    in.startup.splash_shown = startup.splashShown;
    // The event's order: render, tick, the worker's processing time, then the other series.
    in.perf[0] = series_[kRender].percentiles();
    in.perf[1] = series_[kTick].percentiles();
    in.perf[2] = hooks.procTimeStats ? hooks.procTimeStats() : telemetry::PerfStats{};
    // Slot 2 holds the worker's time, so later series move up by one: kFrame, index 2, goes to
    // slot 3 and kTickOther, index 24, to slot 25.
    for (std::size_t i = kFrame; i < kFrameSeriesCount; ++i) in.perf[i + 1] = series_[i].percentiles();
    if (hooks.enqueueTelemetry) hooks.enqueueTelemetry(telemetry::buildStartupProfile(in), false);
}

void PerfRecorder::maybeSendCounters(const FrameTimePoints& t, const PerfHooks& hooks) {
    if (t.S - lastCountersAt_ < kCountersInterval) return;
    // Moved on before the comparison, so unchanged counters are looked at once per interval and
    // not on every frame.
    lastCountersAt_ = t.S;
    const std::array<std::uint64_t, 4> now =
        hooks.sessionCounters ? hooks.sessionCounters() : std::array<std::uint64_t, 4>{};
    // Totals equal to the last ones sent produce no event.
    if (now == lastCounters_) return;
    lastCounters_ = now;
    telemetry::ScanCountersInput in;
    in.app_version = kProgramVersion;
    in.session_id = sessionId_;
    // Uptime runs from the start of the frame loop, as in the profile, not from the process start.
    in.uptime_ms = wholeMs(loopStart_, t.S);
    in.decoded = now[0];
    in.confirmed = now[1];
    in.confirmed_unique = now[2];
    in.file_decoded = now[3];
    // A newer counters event replaces one still waiting in the queue.
    if (hooks.enqueueTelemetry) hooks.enqueueTelemetry(telemetry::buildScanCounters(in), true);
}

}  // namespace shell
}  // namespace tarvel
