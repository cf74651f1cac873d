/*
 * Gathers timing samples, scan counts and machine facts, and shapes them into JSON events without
 * sending anything. PerfSeries and ScanCounters accumulate during a run under fixed size limits,
 * so a long session cannot grow them without end. The two build functions just copy a filled input
 * struct into JSON; the caller collects the CPU, system and session values beforehand. No locking
 * is done here, so concurrent use of one series or counter object needs its own.
 */
#include "upload/telemetry.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// On other processors this stays undefined and probeCpu reports the core count alone.
#define TARVEL_HAVE_CPUID 1
#endif

namespace tarvel::telemetry {
namespace {

using json = nlohmann::json;

// Once a series is full, later samples are dropped, so its statistics describe the first 2000 and
// not the latest.
constexpr std::size_t kMaxSamples = 2000;
// Bounds the memory of the seen set; past it confirmed keeps counting while confirmed_unique
// stands still.
constexpr std::size_t kMaxSeenUins = 10000;
constexpr std::uint64_t kXcr0Avx = 0x6;
// Contains the bits of kXcr0Avx, so a system that passes this mask passes the AVX one too.
constexpr std::uint64_t kXcr0Avx512 = 0xE6;

// Nearest-rank position in a sorted list: ceil(q * n) - 1. For n = 10, q = 0.5 gives index 4 and q
// = 0.95 gives ceil(9.5) - 1 = 9. n must be at least 1, because with 0 the upper clamp gives -1,
// which wraps to a huge index.
std::size_t percentileIndex(double q, std::size_t n) {
    const double product = q * static_cast<double>(n);
    long long i = static_cast<long long>(std::ceil(product)) - 1;
    if (i < 0) i = 0;
    if (i >= static_cast<long long>(n)) i = static_cast<long long>(n) - 1;
    return static_cast<std::size_t>(i);
}

std::string trimBlanks(const std::string& s) {
    const std::size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    const std::size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

// CPU text fields may fill their buffer without a terminating zero, so the length is bounded by n.
std::string textUpToZero(const char* bytes, std::size_t n) {
    return std::string(bytes, strnlen(bytes, n));
}

#ifdef TARVEL_HAVE_CPUID
// XGETBV with ECX = 0 reads the register in which the system enables extended processor state. It
// faults unless OSXSAVE is set, so probeCpu tests that bit first.
std::uint64_t readXcr0() {
    std::uint32_t eax = 0;
    std::uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}
#endif

}  // namespace

void PerfSeries::add(double ms) {
    // A NaN would break the ordering std::sort relies on, and JSON has no form for NaN or
    // infinity.
    if (!std::isfinite(ms) || ms < 0.0) return;
    if (samples_.size() >= kMaxSamples) return;
    samples_.push_back(ms);
}

PerfStats PerfSeries::percentiles() const {
    PerfStats stats;
    const std::size_t n = samples_.size();
    if (n == 0) return stats;
    // Sorts a copy, so the series keeps its arrival order and the method can stay const.
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    stats.p50 = sorted[percentileIndex(0.5, n)];
    stats.p95 = sorted[percentileIndex(0.95, n)];
    stats.max = sorted.back();
    stats.count = static_cast<std::int32_t>(n);
    return stats;
}

json perfSeriesJson(const PerfStats& stats) {
    return json{{"p50", stats.p50}, {"p95", stats.p95}, {"max", stats.max}, {"count", stats.count}};
}

// Position is the link: keys[i] names in.perf[i] in buildStartupProfile. A new series needs its
// name at the matching place; too few names would still compile and leave null pointers at the
// end.
const std::array<const char*, kPerfSeriesCount>& perfSeriesKeys() {
    static const std::array<const char*, kPerfSeriesCount> keys = {
        "render_ms",         "tick_ms",          "proc_ms",           "frame_ms",
        "between_frames_ms", "events_ms",        "new_frame_ms",      "app_tick_ms",
        "preview_copy_ms",   "preview_upload_ms", "debug_upload_ms",  "locmap_upload_ms",
        "ui_build_ms",       "imgui_render_ms",  "clear_ms",          "draw_ms",
        "swap_ms",           "frame_other_ms",   "tick_lock_wait_ms", "capture_ms",
        "camera_checks_ms",  "recording_ms",     "results_ms",        "submit_ms",
        "burst_ms",          "tick_other_ms"};
    return keys;
}

void ScanCounters::onDecoded(bool fromFileSource) {
    // Remembered for onConfirmed, which has no source argument; each confirmation is attributed to
    // the source of the latest decode, so onDecoded must come first.
    fromFile = fromFileSource;
    if (fromFileSource) {
        ++file_decoded;
    } else {
        ++decoded;
    }
}

void ScanCounters::onConfirmed(const std::string& uin) {
    if (fromFile) return;
    ++confirmed;
    // The size test comes before the insert, so at the limit nothing more is added. A repeated uin
    // raises confirmed but not confirmed_unique.
    if (seen.size() < kMaxSeenUins && seen.insert(uin).second) ++confirmed_unique;
}

CpuInfo probeCpu() {
    CpuInfo info;
    // The standard library returns 0 when it cannot tell the number of cores.
    info.cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
#ifdef TARVEL_HAVE_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    const unsigned maxBasic = __get_cpuid_max(0, nullptr);
    if (maxBasic == 0) return info;
    __cpuid(0, a, b, c, d);
    char vendor[13] = {};
    // CPUID leaf 0 spells the vendor in the order EBX, EDX, ECX, hence b, d, c. The thirteenth
    // byte of the buffer stays zero.
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    info.vendor = textUpToZero(vendor, 12);

    if (maxBasic >= 1) {
        __cpuid(1, a, b, c, d);
        info.sse2 = (d >> 26) & 1;
        info.sse41 = (c >> 19) & 1;
        info.avx = (c >> 28) & 1;
        info.f16c = (c >> 29) & 1;
        info.fma = (c >> 12) & 1;
        info.osxsave = (c >> 27) & 1;
        // The avx flag says what the processor can do; these say whether the system saves the
        // registers, and both must hold before such code may run. With xcr0 = 0x7, the AVX test
        // passes (0x7 & 0x6 = 0x6) and the AVX-512 test fails (0x7 & 0xE6 = 0x6).
        if (info.osxsave) {
            const std::uint64_t xcr0 = readXcr0();
            info.avx_os_enabled = (xcr0 & kXcr0Avx) == kXcr0Avx;
            info.avx512_os_enabled = (xcr0 & kXcr0Avx512) == kXcr0Avx512;
        }
    }
    if (maxBasic >= 7) {
        // Leaf 7 has subleaves chosen by ECX, so the count form is needed to ask for subleaf 0.
        __cpuid_count(7, 0, a, b, c, d);
        info.avx2 = (b >> 5) & 1;
        info.avx512f = (b >> 16) & 1;
    }
    const unsigned maxExtended = __get_cpuid_max(0x80000000u, nullptr);
    // The brand text spans leaves 0x80000002 to 0x80000004, 16 bytes each and 48 in total, so the
    // last one must exist before the loop reads them.
    if (maxExtended >= 0x80000004u) {
        unsigned regs[12];
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __cpuid(0x80000002u + leaf, regs[leaf * 4], regs[leaf * 4 + 1], regs[leaf * 4 + 2], regs[leaf * 4 + 3]);
        }
        char brand[49] = {};
        std::memcpy(brand, regs, 48);
        info.brand = trimBlanks(textUpToZero(brand, 48));
    }
#endif
    return info;
}

std::string osVersionString() {
    struct utsname u {};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release;
}

// Joins two 32-bit draws into 16 hex digits, zero-padded: 1 and 0xab give "00000001000000ab". The
// buffer's seventeenth byte holds the terminator.
std::string newSessionId() {
    std::random_device rd("default");
    const std::uint64_t a = rd();
    const std::uint64_t b = rd();
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, ((a & 0xffffffffu) << 32) | (b & 0xffffffffu));
    return text;
}

json buildStartupProfile(const StartupProfileInput& in) {
    json cpu = {{"arch", in.cpu.arch},
                {"vendor", in.cpu.vendor},
                {"brand", in.cpu.brand},
                {"cores", in.cpu.cores},
                {"sse2", in.cpu.sse2},
                {"sse41", in.cpu.sse41},
                {"avx", in.cpu.avx},
                {"avx2", in.cpu.avx2},
                {"avx512f", in.cpu.avx512f},
                {"f16c", in.cpu.f16c},
                {"fma", in.cpu.fma},
                {"osxsave", in.cpu.osxsave},
                {"avx_os_enabled", in.cpu.avx_os_enabled},
                {"avx512_os_enabled", in.cpu.avx512_os_enabled}};
    json gfx = {{"renderer_api", in.gfx.renderer_api},
                {"software", in.gfx.software},
                {"basic_adapter", in.gfx.basic_adapter},
                {"device_recoveries", in.gfx.device_recoveries},
                {"gl_vendor", in.gfx.gl_vendor},
                {"gl_renderer", in.gfx.gl_renderer},
                {"gl_version", in.gfx.gl_version},
                {"fb_w", in.gfx.fb_w},
                {"fb_h", in.gfx.fb_h}};
    json startup = {{"window_ms", in.startup.window_ms},
                    {"imgui_ms", in.startup.imgui_ms},
                    {"model_cache_ms", in.startup.model_cache_ms},
                    {"app_init_ms", in.startup.app_init_ms},
                    {"first_frame_ms", in.startup.first_frame_ms},
                    {"splash_shown", in.startup.splash_shown}};
    json perf = json::object();
    const auto& keys = perfSeriesKeys();
    for (std::size_t i = 0; i < kPerfSeriesCount; ++i) perf[keys[i]] = perfSeriesJson(in.perf[i]);

    return json{{"kind", "startup_profile"}, {"app_version", in.app_version}, {"os", in.os},
                {"uptime_ms", in.uptime_ms}, {"timed_out", in.timed_out},     {"cpu", std::move(cpu)},
                {"gfx", std::move(gfx)},     {"startup", std::move(startup)}, {"perf", std::move(perf)}};
}

// The JSON library turns a braced list into an object only if each element is a pair starting with
// a string; an entry of another shape would make the whole level an array.
json buildScanCounters(const ScanCountersInput& in) {
    return json{{"kind", "scan_counters"},
                {"app_version", in.app_version},
                {"session_id", in.session_id},
                {"uptime_ms", in.uptime_ms},
                {"scans",
                 {{"decoded", in.decoded},
                  {"confirmed", in.confirmed},
                  {"confirmed_unique", in.confirmed_unique},
                  {"file_decoded", in.file_decoded}}}};
}

}  // namespace tarvel::telemetry
