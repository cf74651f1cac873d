// Per-frame stage timings of the detector pipeline on one thread: the symbol of every frame is an
// independent-encoder (libdmtx) rendering, the detector a fixture that points at it and the
// constellation heatmap synthetic, so the numbers show the pipeline's own cost around the models.
//
//   bench_pipeline [frames per symbol size, default 40]

#include "pipeline_kit.h"

#include "pipeline/default_params.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace tarvel;
using namespace tarvel::pipeline;

// One row of the stage table. A key that a frame does not report adds nothing, so a misspelt key
// shows up only as a low time.
struct Stage {
    const char* name;
    std::vector<const char*> keys;  // summed per frame
};

// The rows are not disjoint parts to be added up: "total" is itself the sum of the two keys listed
// for it.
const std::vector<Stage> kStages = {
    {"detector", {"dp.aligned_det_ms"}},
    {"constellation", {"dp.sem3_infer_ms", "dp.sem3_peaks_ms"}},
    {"registration", {"dp.register_ms", "dp.reg_refit_ms"}},
    {"readers", {"dp.warp_ms", "dp.mu16_ms", "dp.mu_ms", "dp.gs_ms"}},
    {"relaxed", {"dp.relaxed_f_ms"}},
    {"total", {"dp.aligned_front_ms", "dp.total_ms"}},
};

// Interpolates linearly between the two nearest ranks. For {1, 2, 3, 4} and q = 0.95, pos is 2.85,
// so the result is 3 + (4 - 3) * 0.85 = 3.85. q must lie in 0 to 1, since lo is not clamped. The
// vector is taken by value, so sorting leaves the caller's samples in frame order.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    // With one sample, or q = 1, lo is already the last index and hi must stay on it.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
    // atoi turns text that is not a number into 0, which becomes one frame per size, not the
    // default 40.
    const int perSize = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    struct Size {
        testkit::DmSize size;
        const char* detector;
        const char* label;
    } sizes[] = {{testkit::DmSize::Square14x14, "det_square", "14x14"}, {testkit::DmSize::Rect8x32, "det_rect", "8x32"}};

    nlohmann::json options = defaultPipelineParams();
    options["perf_timings"] = true;
    std::map<std::string, std::vector<double>> perStage;
    std::map<std::string, std::vector<double>> perKey;
    int frames = 0, decoded = 0;
    for (const auto& s : sizes) {
        auto built = testing::buildPipeline(s.detector);
        for (int i = 0; i < perSize; ++i) {
            const auto scene = testing::renderScene(s.size, 1000 + static_cast<uint32_t>(i));
            // Must be set before process(), so that the heatmap belongs to the scene being timed.
            built.constellation->heatmap = testing::sceneHeatmap(scene, s.detector);
            const auto result = built.pipeline->process(testing::frameInput(scene.frame, i), options);
            ++frames;
            if (result->valid && result->code == scene.uin) ++decoded;
            for (const auto& stage : kStages) {
                double sum = 0.0;
                for (const char* key : stage.keys) {
                    const auto it = result->metrics.find(key);
                    if (it != result->metrics.end()) sum += it->second;
                }
                // Frames of both sizes go into one list, one sample per frame, with 0 where no key
                // was reported.
                perStage[stage.name].push_back(sum);
            }
            // The length test comes first because compare() throws when size() - 3 wraps around on
            // a shorter key. Here a missing key adds no sample, so the frame counts can differ
            // between keys.
            for (const auto& [key, value] : result->metrics)
                if (key.size() > 3 && key.compare(key.size() - 3, 3, "_ms") == 0) perKey[key].push_back(value);
        }
        std::printf("%s: %d frames\n", s.label, perSize);
    }
    std::printf("decoded %d of %d frames\n\n%-16s %10s %10s\n", decoded, frames, "stage", "median ms", "p95 ms");
    for (const auto& stage : kStages)
        std::printf("%-16s %10.3f %10.3f\n", stage.name, percentile(perStage[stage.name], 0.5),
                    percentile(perStage[stage.name], 0.95));
    std::printf("\n%-26s %10s %10s %6s\n", "dp. key", "median ms", "p95 ms", "frames");
    for (const auto& [key, values] : perKey)
        std::printf("%-26s %10.3f %10.3f %6zu\n", key.c_str(), percentile(values, 0.5), percentile(values, 0.95),
                    values.size());
    return 0;
}
