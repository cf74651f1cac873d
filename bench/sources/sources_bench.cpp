// Throughput and per-frame cost of the frame sources and the recorder at 1280 x 720, 30 fps:
//   - file source: frames read back to back (decode included);
//   - fake camera: frames delivered at its 30 fps pace and the cost of one read (a copy);
//   - recorder: the producer's cost per write at 30 fps pace, and a burst as fast as the caller can
//     go, where the 32 MiB budget drops what the disk cannot take.
//
//   bench_sources [seconds per paced run, default 3]

#include "record/recorder.h"
#include "source/fake_camera.h"
#include "source/file_source.h"
#include "source/video_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFps = 30.0;
constexpr int kClipFrames = 60;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void row(const char* what, double fps, double msPerFrame, const std::string& note) {
    std::printf("| %-34s | %8.1f | %10.3f | %-40s |\n", what, fps, msPerFrame, note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
    testing::TempDir dir;
    const std::string clip = dir.file("bench.avi");
    if (!testing::writeNumberedClip(clip, kClipFrames, kWidth, kHeight, kFps)) {
        std::fprintf(stderr, "cannot write the test clip\n");
        return 1;
    }
    std::printf("| %-34s | %8s | %10s | %-40s |\n", "source", "fps", "ms/frame", "note");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(10, '-').c_str(),
                std::string(12, '-').c_str(), std::string(42, '-').c_str());

    {  // File source, back to back.
        source::FileSource src(clip);
        const int n = 300;
        const auto t0 = Clock::now();
        int got = 0;
        for (int i = 0; i < n; ++i) {
            source::Frame f;
            if (src.read(f)) ++got;
        }
        const double ms = msSince(t0);
        row("file source (MJPG decode, loop)", got * 1000.0 / ms, ms / std::max(1, got), std::to_string(got) + " frames");
    }

    {  // Fake camera at 30 fps.
        ::setenv("TARVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
        ::setenv("TARVEL_CAM_FAKE_FPS", "30", 1);
        ::setenv("TARVEL_CAM_FAKE_SNAP_FILE", dir.file("snap.trigger").c_str(), 1);
        source::FakeCamera cam;
        if (cam.open()) {
            std::vector<double> readMs;
            int got = 0;
            const auto t0 = Clock::now();
            while (msSince(t0) < seconds * 1000.0) {
                cv::Mat m;
                const auto r0 = Clock::now();
                if (cam.read(m)) {
                    readMs.push_back(msSince(r0));
                    ++got;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double ms = msSince(t0);
            row("fake camera (30 fps player)", got * 1000.0 / ms, median(readMs), "median read (copy) cost");
        }
    }

    const cv::Mat frame = testing::numberedFrame(1, kWidth, kHeight);
    {  // Recorder at 30 fps pace.
        record::RecorderWorker rec(record::makeOpenCvSink(), nullptr);
        rec.start();
        rec.open(1, dir.file("paced.avi"), kWidth, kHeight, kFps);
        std::vector<double> writeMs;
        const auto t0 = Clock::now();
        int n = 0;
        const auto period = std::chrono::microseconds(static_cast<long long>(1e6 / kFps));
        auto next = Clock::now();
        while (msSince(t0) < seconds * 1000.0) {
            const auto w0 = Clock::now();
            rec.write(frame);
            writeMs.push_back(msSince(w0));
            ++n;
            next += period;
            std::this_thread::sleep_until(next);
        }
        rec.close("", record::UploadMeta{});
        const auto s0 = Clock::now();
        rec.stop();
        row("recorder, 30 fps pace (producer)", n * 1000.0 / msSince(t0), median(writeMs),
            "dropped " + std::to_string(rec.droppedCount()) + ", drain " + std::to_string(static_cast<int>(msSince(s0))) + " ms");
    }
    {  // Recorder burst: the budget at work.
        record::RecorderWorker rec(record::makeOpenCvSink(), nullptr);
        rec.start();
        rec.open(2, dir.file("burst.avi"), kWidth, kHeight, kFps);
        const int n = 300;
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) rec.write(frame);
        const double produceMs = msSince(t0);
        rec.close("", record::UploadMeta{});
        rec.stop();
        const double totalMs = msSince(t0);
        const uint64_t dropped = rec.droppedCount();
        const double written = static_cast<double>(n) - static_cast<double>(dropped);
        row("recorder, burst of 300 (writer)", written * 1000.0 / totalMs, produceMs / n,
            "dropped " + std::to_string(dropped) + " at the 32 MiB budget");
    }
    return 0;
}
