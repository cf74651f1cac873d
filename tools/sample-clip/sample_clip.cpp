// Writes a short microscope clip for demonstrations and end-to-end runs: a generated frame of a
// laser-marked item (the symbol from libdmtx, on textured metal) that slides into view out of focus,
// settles and is held still with the small shake and sensor noise of a hand-held item.
//
//   sample_clip [--seed S] [--index I] [--fps F] [--seconds T] [--size 14x14|8x32] [--min-pitch PX]
//               [--max-pitch PX] [--case dotpeen|glare|light|small] [--polarity dark|light]
//               [--metal gold|rose|silver] [--polished] OUTPUT.avi
//
// The scene is the first frame of the recognition set's generator, at or after the index, that has
// what the options ask for (--polished: brushing under 4.5 grey levels and no mirrored bands). Prints
// the UIN the clip carries. The same arguments always give the same clip.
#include "frame_set.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// The item slides in over this share of the clip and comes into focus while it does.
constexpr double kArrivalShare = 0.25;
constexpr double kArrivalOffsetPx = 360.0;  // where the slide starts, right of the resting place
constexpr double kMaxArrivalBlur = 6.0;     // defocus at the start of the slide, pixels
constexpr double kShakePx = 0.6;            // hand shake while held
constexpr double kNoiseSigma = 1.0;         // fresh sensor noise on every frame, grey levels
constexpr double kJpegQuality = 60;         // keeps the committed clip small; the microscope's own MJPG is no better
constexpr double kPolishedBrushingGrey = 4.5;  // the smoothest third of the generator's brushing
constexpr int kSceneTries = 2000;

int usage() {
    std::fprintf(stderr,
                 "usage: sample_clip [--seed S] [--index I] [--fps F] [--seconds T] [--size 14x14|8x32] [--min-pitch PX]\n"
                 "                   [--max-pitch PX] [--case dotpeen|glare|light|small] [--polarity dark|light]\n"
                 "                   [--metal gold|rose|silver] [--polished] OUTPUT.avi\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    tarvel::bench::FrameSetOptions options;
    options.seed = 20261217;
    int index = 4;
    double fps = 15.0, seconds = 4.0;
    double minPitch = 0.0, maxPitch = 1e9;
    bool polished = false;
    std::string wantSize, wantPolarity, wantMetal, out;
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
        else if (a == "--max-pitch" && (v = next())) maxPitch = std::atof(v);
        else if (a == "--polarity" && (v = next())) wantPolarity = v;
        else if (a == "--metal" && (v = next())) wantMetal = v;
        else if (a == "--polished") polished = true;
        else if (a == "--case" && (v = next())) {
            try {
                options.frameCase = tarvel::bench::frameCaseFromName(v);
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "sample_clip: %s\n", e.what());
                return 2;
            }
        }
        else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
        else return usage();
    }
    if (out.empty() || fps <= 0 || seconds <= 0) return usage();

    auto wanted = [&](const tarvel::bench::GeneratedFrame& f) {
        return !f.uin.empty() && (wantSize.empty() || f.size == wantSize) && f.pitchPx >= minPitch && f.pitchPx <= maxPitch &&
               (wantPolarity.empty() || f.polarity == wantPolarity) && (wantMetal.empty() || f.metal == wantMetal) &&
               (!polished || (f.brushingGrey < kPolishedBrushingGrey && f.reflectionBands == 0));
    };
    tarvel::bench::GeneratedFrame scene;
    for (int tries = 0; tries < kSceneTries; ++tries, ++index) {
        scene = tarvel::bench::generateFrame(options, index);
        if (wanted(scene)) break;
    }
    if (!wanted(scene)) {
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
    std::printf("%s %s %s on %s pitch %.1f px brushing %.1f bands %d, frame %d: %d frames at %.0f fps\n", scene.uin.c_str(),
                scene.size.c_str(), scene.polarity.c_str(), scene.metal.c_str(), scene.pitchPx, scene.brushingGrey,
                scene.reflectionBands, index, frames, fps);
    return 0;
}
