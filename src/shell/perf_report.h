#pragma once
// Where the time of every frame goes: 25 timing series, a short report in the log at the start and
// every 5 s, the first-UI-frame line, and the two telemetry events (a one-time start-up profile and
// scan counters at most every 5 minutes, only when they changed).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "upload/telemetry.h"

namespace tarvel {
namespace shell {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kFrameSeriesCount = 25;
// "render", "tick", "frame", "between_frames", ... "tick_other", in series order.
const std::array<const char*, kFrameSeriesCount>& frameSeriesNames();

// The time points of one frame-loop iteration.
struct FrameTimePoints {
    SteadyTime P;  // end of the previous iteration (the loop start before the first)
    SteadyTime F;  // frame start, before the event wait
    SteadyTime E;  // after the daemon session's requests
    SteadyTime N;  // after ImGui::NewFrame
    SteadyTime T;  // after the application tick (or its skip)
    SteadyTime C;  // after the preview frame was taken
    SteadyTime U;  // after the preview upload
    SteadyTime D;  // after the debug-strip uploads
    SteadyTime L;  // after the localiser upload
    SteadyTime B;  // after the screens were built
    SteadyTime R;  // after ImGui::Render
    SteadyTime K;  // after the clear
    SteadyTime W;  // after the draw data was rendered
    SteadyTime S;  // after present
};

// The application tick's nine durations in ms: total, lock wait, capture, camera checks, recording,
// results, submit, burst, other. A skipped tick is all zeros.
using TickTimings = std::array<double, 9>;

struct PipelineStatsView {
    bool busy = false;
    double lastProcMs = 0.0;
    int jobsDone = 0;
};

// The start-up timings in ms (-1 when not measured) and whether the splash was shown.
struct StartupTimes {
    std::int64_t windowMs = -1;
    std::int64_t imguiMs = -1;
    std::int64_t appInitMs = -1;
    std::int64_t firstFrameMs = -1;
    bool splashShown = false;
};

// What the recorder reads from the application and the renderer. Empty functions give zeros.
struct PerfHooks {
    std::function<PipelineStatsView()> pipelineStats;
    std::function<telemetry::PerfStats()> procTimeStats;
    std::function<std::array<std::uint64_t, 4>()> sessionCounters;  // decoded, confirmed, unique, file
    std::function<void(const nlohmann::json& event, bool replace)> enqueueTelemetry;
    std::function<telemetry::GfxInfo()> rendererInfo;  // framebuffer size is filled in here
    std::function<bool()> splashShown;
};

// The per-frame sizes the report prints.
struct FrameSizes {
    int framebufferWidth = 0;
    int framebufferHeight = 0;
    int previewWidth = 0;
    int previewHeight = 0;
};

class PerfRecorder {
public:
    static constexpr std::chrono::seconds kReportInterval{5};
    static constexpr std::chrono::minutes kCountersInterval{5};
    static constexpr std::chrono::seconds kProfileShortBefore{10};
    static constexpr std::chrono::seconds kProfileLatest{30};
    static constexpr int kProfileMinFrames = 300;

    PerfRecorder(SteadyTime processStart, SteadyTime loopStart, std::string telemetrySessionId);

    // After every iteration's present. `startup` gets the first-frame time on the first unoccluded
    // frame.
    void endFrame(const FrameTimePoints& t, const TickTimings& tick, bool occluded, const FrameSizes& sizes,
                  StartupTimes& startup, const PerfHooks& hooks);

    const telemetry::PerfSeries& series(std::size_t index) const { return series_[index]; }
    int reportFrameCount() const { return reportFrames_; }
    bool startupProfileSent() const { return profileSent_; }
    bool firstFrameLogged() const { return firstFrameLogged_; }

private:
    void addSamples(const std::array<double, kFrameSeriesCount>& samples);
    void maybeSendProfile(const FrameTimePoints& t, const FrameSizes& sizes, const StartupTimes& startup,
                          const PerfHooks& hooks);
    void maybeSendCounters(const FrameTimePoints& t, const PerfHooks& hooks);

    SteadyTime processStart_;
    SteadyTime loopStart_;
    std::string sessionId_;
    std::array<telemetry::PerfSeries, kFrameSeriesCount> series_;
    int reportFrames_ = 0;
    bool reported_ = false;
    SteadyTime lastReport_{};
    bool profileSent_ = false;
    bool firstFrameLogged_ = false;
    SteadyTime lastCountersAt_;
    std::array<std::uint64_t, 4> lastCounters_{};
};

}  // namespace shell
}  // namespace tarvel
