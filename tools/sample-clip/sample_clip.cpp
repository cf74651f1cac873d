// Writes a short microscope clip for demonstrations and end-to-end runs: a generated frame of a
// laser-marked item (the symbol from libdmtx, on textured metal) that slides into view out of focus,
// settles and is held still with the small shake and sensor noise of a hand-held item.
//
//   sample_clip [--seed S] [--index I] [--fps F] [--seconds T] [--size 14x14|8x32] [--min-pitch PX] OUTPUT.avi
//
// Prints the UIN the clip carries. The same arguments always give the same clip.
#include "frame_set.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// The item slides in over this share of the clip and comes into focus while it does.
constexpr double kArrivalShare = 0.25;
constexpr double kArrivalOffsetPx = 360.0;  // where the slide starts, right of the resting place
constexpr double kMaxArrivalBlur = 6.0;     // defocus at the start of the slide, pixels
constexpr double kShakePx = 0.6;            // hand shake while held
constexpr double kNoiseSigma = 1.0;         // fresh sensor noise on every frame, grey levels
constexpr double kJpegQuality = 60;         // keeps the committed clip small; the microscope's own MJPG is no better

int usage() {
    std::fprintf(stderr, "usage: sample_clip [--seed S] [--index I] [--fps F] [--seconds T] [--size 14x14|8x32] [--min-pitch PX] OUTPUT.avi\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tarvel::bench::FrameSetOptions options;
    options.seed = 20261217;
    int index = 4;
    double fps = 15.0, seconds = 4.0;
    double minPitch = 0.0;
    std::string wantSize, out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--seed" && (v = next())) options.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--index" && (v = next())) index = std::atoi(v);
        else if (a == "--fps" && (v = next())) fps = std::atof(v);
        else if (a == "--seconds" && (v = next())) seconds = std::atof(v);
        else if (a == "--size" && (v = next())) wantSize = v;
        else if (a == "--min-pitch" && (v = next())) minPitch = std::atof(v);
        else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
        else return usage();
    }
    if (out.empty() || fps <= 0 || seconds <= 0) return usage();

    // The first frame at or after `index` with a symbol of the wanted size.
    tarvel::bench::GeneratedFrame scene;
    for (int tries = 0; tries < 100; ++tries, ++index) {
        scene = tarvel::bench::generateFrame(options, index);
        if (!scene.uin.empty() && (wantSize.empty() || scene.size == wantSize) && scene.pitchPx >= minPitch) break;
    }
    if (scene.uin.empty()) {
        std::fprintf(stderr, "sample_clip: no frame with a symbol found\n");
        return 1;
    }

    cv::VideoWriter writer(out, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                           scene.image.size(), true);
    if (!writer.isOpened()) {
        std::fprintf(stderr, "sample_clip: cannot write %s\n", out.c_str());
        return 1;
    }
    if (!writer.set(cv::VIDEOWRITER_PROP_QUALITY, kJpegQuality)) std::fprintf(stderr, "sample_clip: quality not set\n");

    const int frames = static_cast<int>(std::lround(fps * seconds));
    const int arrival = std::max(1, static_cast<int>(frames * kArrivalShare));
    std::mt19937 rng(options.seed ^ static_cast<uint32_t>(index));
    std::normal_distribution<double> shake(0.0, kShakePx);
    cv::Mat moved, noise(scene.image.size(), CV_16SC3);
    for (int f = 0; f < frames; ++f) {
        const double t = f < arrival ? 1.0 - static_cast<double>(f) / arrival : 0.0;  // 1 -> 0 while arriving
        const double eased = t * t;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, kArrivalOffsetPx * eased + shake(rng), 0, 1, shake(rng));
        cv::warpAffine(scene.image, moved, m, scene.image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(18, 18, 20));  // the dark stage beyond the item
        if (eased > 0.0) cv::GaussianBlur(moved, moved, cv::Size(0, 0), 0.3 + kMaxArrivalBlur * eased);
        cv::randn(noise, 0, kNoiseSigma);
        cv::Mat frame;
        cv::add(moved, noise, frame, cv::noArray(), CV_8UC3);
        writer.write(frame);
    }
    std::printf("%s %s %s pitch %.1f px: %d frames at %.0f fps\n", scene.uin.c_str(), scene.size.c_str(),
                scene.polarity.c_str(), scene.pitchPx, frames, fps);
    return 0;
}
