// Time per aligned 360 x 360 crop of the relaxed rectangle decoder, 20 ms budget, by route: the
// default options (the legacy recipe), the robust L-ruler route, the registered-grid route (grid
// from the true outline, phase refined) and the joint-grid route (from the line registration), on
// rendered libdmtx 8x32 symbols with synthetic heatmaps: rotation, pitch, perspective, missing and
// spurious peaks, both polarities. Prints the median and the worst time of every crop, then over
// all crops, with the median thread CPU time beside them: a loaded machine inflates the wall-clock
// times and can push the decoder past its budget, the CPU time shows the work itself.
//
//   bench_rect_relaxed [repeats [mode]]   (default 15 runs per crop, every mode)

#include "localizer/rect_relaxed_scene.h"
#include "localizer/registration.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/rect_relaxed.h"

#include "engines/heatmap_peaks.h"

#include "dmdecode/profile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using tarvel::localizer::rect_relaxed_f::decodeRectRelaxedF;
using tarvel::localizer::rect_relaxed_f::RectRelaxedFOptions;
using tarvel::localizer::rect_relaxed_f::RectRelaxedFStats;
using tarvel::testkit::RectSceneSpec;

struct Crop {
    std::string name;
    RectSceneSpec spec;
};

std::vector<Crop> crops() {
    std::vector<Crop> out;
    uint32_t seed = 100;
    for (const double pitch : {8.0, 9.5, 11.0})
        for (const double rotation : {0.0, 2.0, 180.0, 178.0}) {
            RectSceneSpec s;
            s.seed = ++seed;
            s.modulePx = pitch;
            s.rotationDeg = rotation;
            char name[64];
            std::snprintf(name, sizeof name, "pitch%.1f_rot%.0f", pitch, rotation);
            out.push_back({name, s});
        }
    RectSceneSpec s;
    s.seed = ++seed;
    s.cornerJitterPx = 6.0;
    out.push_back({"perspective", s});
    s.seed = ++seed;
    s.cornerJitterPx = 0.0;
    s.missingPeaks = 12;
    out.push_back({"missing_peaks", s});
    s.seed = ++seed;
    s.missingPeaks = 0;
    s.extraPeaks = 15;
    out.push_back({"spurious_peaks", s});
    s.seed = ++seed;
    s.extraPeaks = 0;
    s.lightOnDark = true;
    out.push_back({"light_on_dark", s});
    return out;
}

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::vector<Crop> list = crops();
    enum class Route { Default, Robust, Registered, Joint };
    const struct {
        const char* name;
        Route route;
    } modes[] = {{"default", Route::Default}, {"robust", Route::Robust}, {"registered", Route::Registered},
                 {"joint", Route::Joint}};
    const std::string only = argc > 2 ? argv[2] : "";
    for (const auto& mode : modes) {
        if (!only.empty() && only != mode.name) continue;
        RectRelaxedFOptions options;
        options.robustPitchHypotheses = options.robustPhaseHypotheses = mode.route == Route::Robust;
        std::printf("mode %s (deadline %.1f ms, %d runs per crop)\n", mode.name, options.deadlineMs, repeats);
        std::printf("%-18s %10s %10s %10s  %-6s %s\n", "crop", "median_ms", "worst_ms", "cpu_ms", "route", "decoded");
        std::vector<double> all, allCpu;
        int decoded = 0;
        for (const Crop& c : list) {
            const tarvel::testkit::RectScene scene = tarvel::testkit::makeRectScene(c.spec);
            tarvel::localizer::RegistrationDebug lines;
            if (mode.route == Route::Registered) {
                tarvel::localizer::rect_relaxed_f::RegisteredGrid g;
                g.quad = scene.quad;
                g.moduleCenters = tarvel::localizer::rect_relaxed_f::rectModuleCenters(scene.quad, 0.0, 0.0);
                g.refinePhase = true;
                options.registeredGrid = g;
            } else if (mode.route == Route::Joint) {
                tarvel::localizer::RegisterLinesResult reg;
                tarvel::localizer::registerLines(reg, tarvel::localizer::extractPeaks(scene.heatmap, 0, 0.3f, false),
                                                 8, 32, scene.heatmap, &lines);
                options.jointLines = &lines;
            }
            std::vector<double> times, cpu;
            std::string route = "-";
            int okRuns = 0;
            for (int r = 0; r < repeats; ++r) {
                RectRelaxedFStats stats;
                const auto t0 = std::chrono::steady_clock::now();
                const double c0 = cpuMs();
                const auto res = decodeRectRelaxedF(scene.crop, scene.heatmap, scene.box, scene.finderPeaks,
                                                    scene.angleDeg, scene.pitchPx, std::nullopt,
                                                    tarvel::dmdecode::rectProfile(), options, nullptr, &stats);
                times.push_back(msSince(t0));
                cpu.push_back(cpuMs() - c0);
                if (res && res->outcome.code == scene.uin) {
                    ++okRuns;
                    route = res->route;
                }
            }
            decoded += okRuns;
            all.insert(all.end(), times.begin(), times.end());
            allCpu.insert(allCpu.end(), cpu.begin(), cpu.end());
            const std::string runs = std::to_string(okRuns) + "/" + std::to_string(repeats);
            std::printf("%-18s %10.2f %10.2f %10.2f  %-6s %s\n", c.name.c_str(), median(times),
                        *std::max_element(times.begin(), times.end()), median(cpu), route.c_str(), runs.c_str());
        }
        std::printf("%-18s %10.2f %10.2f %10.2f  decoded %d of %zu runs\n\n", "all crops", median(all),
                    *std::max_element(all.begin(), all.end()), median(allCpu), decoded, list.size() * repeats);
    }
    return 0;
}
