#pragma once
// What one run of the program measures about itself, and the two usage events built from it.
// The builders only build JSON; sending is the upload worker's business, and only with consent.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel::telemetry {

struct PerfStats {
    double p50 = 0.0;
    double p95 = 0.0;
    double max = 0.0;
    std::int32_t count = 0;
};

// Timing samples in milliseconds: the first 2000 finite, non-negative values of the run.
class PerfSeries {
public:
    void add(double ms);
    PerfStats percentiles() const;
    std::size_t size() const { return samples_.size(); }

private:
    std::vector<double> samples_;
};

nlohmann::json perfSeriesJson(const PerfStats& stats);

struct CpuInfo {
    std::string arch = "x86";
    std::string vendor;
    std::string brand;
    std::int32_t cores = 0;
    bool sse2 = false;
    bool sse41 = false;
    bool avx = false;
    bool avx2 = false;
    bool avx512f = false;
    bool f16c = false;
    bool fma = false;
    bool osxsave = false;
    bool avx_os_enabled = false;
    bool avx512_os_enabled = false;
};

struct GfxInfo {
    std::string renderer_api;
    bool software = false;
    bool basic_adapter = false;
    std::int32_t device_recoveries = 0;
    std::string gl_vendor;
    std::string gl_renderer;
    std::string gl_version;
    std::int32_t fb_w = 0;
    std::int32_t fb_h = 0;
};

struct StartupTimings {
    std::int64_t window_ms = 0;
    std::int64_t imgui_ms = 0;
    std::int64_t model_cache_ms = 0;
    std::int64_t app_init_ms = 0;
    std::int64_t first_frame_ms = 0;
    bool splash_shown = false;
};

// Number of timing series of the "perf" object, in the order of perfSeriesKeys().
constexpr std::size_t kPerfSeriesCount = 26;
const std::array<const char*, kPerfSeriesCount>& perfSeriesKeys();

struct StartupProfileInput {
    std::string app_version;
    std::string os;
    CpuInfo cpu;
    GfxInfo gfx;
    std::array<PerfStats, kPerfSeriesCount> perf{};
    StartupTimings startup;
    std::int64_t uptime_ms = 0;
    bool timed_out = false;
};

// Decoded and confirmed codes of the run. No lock: the owner serialises access.
struct ScanCounters {
    std::uint64_t decoded = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t confirmed_unique = 0;
    std::uint64_t file_decoded = 0;
    bool fromFile = false;
    std::unordered_set<std::string> seen;  // at most 10000 UINs

    void onDecoded(bool fromFile);
    void onConfirmed(const std::string& uin);
};

struct ScanCountersInput {
    std::string app_version;
    std::string session_id;
    std::int64_t uptime_ms = 0;
    std::uint64_t decoded = 0;
    std::uint64_t confirmed = 0;
    std::uint64_t confirmed_unique = 0;
    std::uint64_t file_decoded = 0;
};

CpuInfo probeCpu();
// The operating system and its release, e.g. "Linux 6.1.0-18-amd64".
std::string osVersionString();
// 16 lower-case hexadecimal digits, new for every call.
std::string newSessionId();

nlohmann::json buildStartupProfile(const StartupProfileInput& input);
nlohmann::json buildScanCounters(const ScanCountersInput& input);

}  // namespace tarvel::telemetry
