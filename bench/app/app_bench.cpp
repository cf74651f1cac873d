// The application's cost on the GUI thread and its reaction time, with the shipped models:
//   - the frame tick at 1280x720 with the fake camera delivering 30 frames per second and
//     recognition running on its worker (median and p95 of the ticks that took a frame);
//   - on generated clips (blank frames, then a libdmtx symbol on a textured surface), played one
//     frame per tick at 30 ticks per second: the frames and milliseconds from the symbol's first
//     frame to the confirmation.
// The frames are synthetic, so the presence gate (made for an item that fills the view) is off.
//
//   bench_app [clips, default 12]

#include "app/app.h"
#include "core/config.h"
#include "core/model_store.h"
#include "kit/clips.h"
#include "kit/dm_symbols.h"
#include "kit/program_run.h"

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarvel;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// A clip played in the second part has 10 + 45 = 55 frames, so its first symbol frame is the 11th
// one taken.
constexpr int kBlankFrames = 10;
constexpr int kSymbolFrames = 45;
constexpr auto kTickPeriod = std::chrono::microseconds(33333);

// Interpolates linearly between the two nearest sorted values. For 10, 20, 30, 40 and q = 0.95 the
// position is 2.85, so the result is 30 + 10 * 0.85 = 38.5. It sorts its own copy, so the caller's
// order stays, and an empty list gives 0.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    // With q = 1 the position is the last index; the clamp keeps the upper neighbour inside the
    // list, and the maximum comes out.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Renders one frame from the seed alone, so the same arguments give the same picture on every run.
// An empty uin leaves only the textured background.
cv::Mat frame(const std::string& uin, uint32_t seed) {
    cv::Mat grey(kHeight, kWidth, CV_8UC1);
    cv::theRNG().state = seed;
    cv::randn(grey, 150, 12);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 2.0);
    if (!uin.empty()) {
        testkit::RenderOptions o;
        // The seed also picks the geometry: modules of 8 to 11 pixels and a rotation of -20 to 19
        // degrees. Seed 7 gives 11 pixels and -13 degrees.
        o.modulePx = 8.0 + (seed % 4);
        o.rotationDeg = static_cast<double>(seed % 40) - 20.0;
        o.darkLevel = 50;
        o.lightLevel = 185;
        o.blurSigma = 0.8;
        o.noiseSigma = 3.0;
        o.seed = seed;
        const auto size = seed % 3 == 0 ? testkit::DmSize::Rect8x32 : testkit::DmSize::Square14x14;
        const testkit::RenderedSymbol r = testkit::renderDm(testkit::encodeDm(uin, size), o);
        // Shifts the symbol from the centre by -100 to 99 pixels across and -50 to 49 down. The
        // patch must still lie wholly inside the frame, because OpenCV throws on a region that
        // reaches outside the image.
        const int x = (kWidth - r.image.cols) / 2 + static_cast<int>(seed % 200) - 100;
        const int y = (kHeight - r.image.rows) / 2 + static_cast<int>(seed % 100) - 50;
        r.image.copyTo(grey(cv::Rect(x, y, r.image.cols, r.image.rows)));
    }
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// The symbol frame is rendered once and repeated, so the symbol stands still. Each blank frame has
// its own seed, so the background changes from frame to frame: clip seed 7 uses 700, 701 and so
// on.
void writeClip(const std::string& path, const std::string& uin, uint32_t seed, int blank, int symbol) {
    const cv::Mat withSymbol = frame(uin, seed);
    testkit::writeClip(path, blank + symbol, 30.0, cv::Size(kWidth, kHeight), [&](int i) {
        return i < blank ? frame("", seed * 100 + static_cast<uint32_t>(i)) : withSymbol;
    });
}

bool fillStore(ModelStore& store) {
    for (const char* name : {"aligned_detector", "aligned_constellation_rect", "aligned_constellation_square", "square",
                             "rect", "aligned_square16"}) {
        fs::path p;
        for (const char* ext : {".snet", ".onnx"}) {
            const fs::path c = fs::path(TARVEL_MODELS_DIR) / (std::string(name) + ext);
            if (fs::exists(c)) {
                p = c;
                break;
            }
        }
        if (p.empty()) return false;
        std::ifstream in(p, std::ios::binary);
        store.put(name, std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    return true;
}

// The app keeps the address of the store, so the store must outlive it; both callers declare the
// store first. The lookup is replaced by one that returns an empty result at once, which keeps its
// time out of the measurements. Returns null when a model is missing or init fails.
std::unique_ptr<App> makeApp(ModelStore& store) {
    if (!fillStore(store)) return nullptr;
    auto app = std::make_unique<App>();
    app->modelStore_ = &store;
    app->setLookupFunction([](const std::string&, const giis::ProxyConfig&) { return giis::LookupResult{}; });
    if (!app->init()) return nullptr;
    return app;
}

// The tick with the camera at 30 fps and recognition busy on every frame; false when it cannot run.
bool tickBench(const char* destripe) {
    std::vector<double> withFrame, all, capture, checks, recording, results, submit;
    int frames = 0;
    {
        ModelStore store;
        auto app = makeApp(store);
        if (!app) {
            std::fprintf(stderr, "bench_app: models missing or init failed\n");
            return false;
        }
        app->setAutoConfirm(true);  // keeps recognition running through the symbol frames
        app->openCamera(0, kWidth, kHeight);
        const auto limit = SteadyClock::now() + std::chrono::seconds(10);
        // Waits while the state is 1, for at most 10 s. A camera still in state 1 after that fails
        // the check below like any other state but 2.
        while (app->cameraState() == 1 && SteadyClock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (app->cameraState() != 2) {
            std::fprintf(stderr, "bench_app: the fake camera did not open\n");
            return false;
        }
        const auto end = SteadyClock::now() + std::chrono::seconds(8);
        while (SteadyClock::now() < end) {
            const App::TickTiming t = app->tick();
            all.push_back(t.total);
            // A tick counts as having taken a frame only when both stages report time. The loop
            // turns faster than the camera delivers, so many ticks find nothing new; those go into
            // the list of all ticks only and would pull the other medians down.
            if (t.capture > 0 && t.camera_checks > 0) {
                withFrame.push_back(t.total);
                capture.push_back(t.capture);
                checks.push_back(t.camera_checks);
                recording.push_back(t.recording);
                results.push_back(t.results);
                submit.push_back(t.submit);
                ++frames;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(8));  // a 120 Hz main loop
        }
        const pipeline::WorkerStats ws = app->pipelineStats();
        std::printf("tick at %dx%d, stripe filter %s, fake camera 30 fps, recognition on its worker (%d jobs done, "
                    "%llu results)\n",
                    kWidth, kHeight, destripe, ws.jobsDone, static_cast<unsigned long long>(app->resultCount()));
        std::printf("  ticks with a frame: %d  median %.3f ms  p95 %.3f ms  max %.3f ms\n", frames,
                    percentile(withFrame, 0.5), percentile(withFrame, 0.95), percentile(withFrame, 1.0));
        std::printf("  stages (median / p95 ms): capture %.3f/%.3f  camera checks and stripe filter %.3f/%.3f  "
                    "recording %.3f/%.3f  results %.3f/%.3f  submit %.3f/%.3f\n",
                    percentile(capture, 0.5), percentile(capture, 0.95), percentile(checks, 0.5),
                    percentile(checks, 0.95), percentile(recording, 0.5), percentile(recording, 0.95),
                    percentile(results, 0.5), percentile(results, 0.95), percentile(submit, 0.5),
                    percentile(submit, 0.95));
        std::printf("  all ticks:          %zu  median %.3f ms  p95 %.3f ms\n", all.size(), percentile(all, 0.5),
                    percentile(all, 0.95));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is zero, negative or not a number runs one clip.
    const int clips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
    const testkit::TempFolder folder;
    const std::string& root = folder.path();
    // Must come before the first App is made, so that the configuration is looked for in the
    // temporary folder and not in the user's own.
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    unsetenv("APPDATA");
    // Replaces the whole configuration file, so it has to run before the App that is meant to use
    // the setting is created.
    auto writeConfig = [&root](const char* destripe) {
        Config cfg;
        cfg.auto_update_check = false;
        cfg.ingest_base_url = "http://127.0.0.1:9";
        cfg.pipeline_params["presence_gate_enabled"] = false;
        cfg.pipeline_params["frame_destripe"] = destripe;
        fs::create_directories(root + "/norbask-scanner");
        cfg.saveTo(root + "/norbask-scanner/config.json");
    };
    std::fprintf(stderr, "writing clips...\n");

    // 1. The tick with the camera at 30 fps and recognition busy on every frame.
    const std::string cameraClip = root + "/camera.avi";
    writeClip(cameraClip, testkit::randomUin(1), 1, 20, 20);
    setenv("TARVEL_CAM_BACKEND", "fake", 1);
    setenv("TARVEL_CAM_FAKE_VIDEO", cameraClip.c_str(), 1);
    setenv("TARVEL_CAM_FAKE_FPS", "30", 1);
    for (const char* destripe : {"auto", "off"}) {
        writeConfig(destripe);
        if (!tickBench(destripe)) return 1;
    }
    unsetenv("TARVEL_CAM_BACKEND");
    // The loop above left the filter "off" in the file; the second part measures with "auto".
    writeConfig("auto");

    // 2. From a symbol's first frame to the confirmation.
    std::vector<double> latencyMs, latencyFrames;
    int missed = 0;
    {
        ModelStore store;
        // One App plays all the clips, so loading the models is not part of any latency.
        auto app = makeApp(store);
        if (!app) return 1;
        for (int c = 0; c < clips; ++c) {
            const std::string uin = testkit::randomUin(1000 + static_cast<uint32_t>(c));
            const std::string path = root + "/clip" + std::to_string(c) + ".avi";
            writeClip(path, uin, 7 + static_cast<uint32_t>(c), kBlankFrames, kSymbolFrames);
            app->openFile(path);
            int tickFrames = 0;
            SteadyClock::time_point first{};
            bool confirmed = false;
            auto next = SteadyClock::now();
            while (tickFrames < kBlankFrames + kSymbolFrames) {
                // Deadlines advance by a fixed period and not from the end of the last tick. After
                // a tick of 50 ms the next deadline is already about 17 ms past, so the next tick
                // starts at once and the schedule catches up.
                std::this_thread::sleep_until(next);
                next += kTickPeriod;
                const App::TickTiming t = app->tick();
                if (t.capture > 0 && t.camera_checks > 0) ++tickFrames;
                // The clock starts when the tick that took the first symbol frame has returned, so
                // that tick's own time is not counted. The check for an unset time keeps later
                // ticks without a frame, where the count is still 11, from restarting it.
                if (tickFrames == kBlankFrames + 1 && first == SteadyClock::time_point{}) first = SteadyClock::now();
                if (app->scanPhase() == ScanPhase::confirm) {
                    // A confirmation with another code also ends the clip, but it counts as
                    // missed.
                    confirmed = app->confirmCode() == uin;
                    break;
                }
            }
            // A confirmation before the first symbol frame has no start time and counts as missed
            // too.
            if (confirmed && first != SteadyClock::time_point{}) {
                latencyMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - first).count());
                // The first symbol frame counts as 1: a confirmation at the 14th frame gives 14 -
                // 10 = 4.
                latencyFrames.push_back(tickFrames - kBlankFrames);
            } else {
                ++missed;
            }
            // Done after missed clips as well, since the same App goes on to the next clip and a
            // confirmation left open would end that loop at its first tick.
            app->dismissConfirm();
            app->closeFile();
        }
    }
    std::printf("first symbol frame to confirmation, %d clips at %dx%d, one frame per tick at 30 ticks/s\n", clips,
                kWidth, kHeight);
    std::printf("  confirmed %zu, missed %d\n", latencyMs.size(), missed);
    // The percentiles cover confirmed clips only, and print as 0.0 when there are none.
    std::printf("  frames: median %.1f  p95 %.1f\n", percentile(latencyFrames, 0.5), percentile(latencyFrames, 0.95));
    std::printf("  ms:     median %.1f  p95 %.1f\n", percentile(latencyMs, 0.5), percentile(latencyMs, 0.95));
    return 0;
}
