#include "kit/clips.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <stdexcept>

namespace tarvel::testkit {
namespace {

// Surface and mark grey levels: dark marks on light metal, or light marks on dark metal.
constexpr int kLightSurface = 150, kDarkSurface = 70;
constexpr int kLightMark = 200, kDarkMark = 50;
constexpr double kSurfaceNoise = 12.0, kSurfaceBlur = 2.0;
// Brushing and pits: texture a few modules across, the kind of surface a microscope shows on metal
// (and the kind the presence gate looks for).
constexpr int kTextureCell = 12;
constexpr double kTextureSigma = 22.0;
constexpr double kSymbolBlur = 0.8, kSymbolNoise = 3.0;
constexpr uint32_t kSeedBase = 100;

}  // namespace

cv::Mat symbolClipFrame(const ClipSpec& spec, int index, bool withSymbol) {
    const uint32_t seed = kSeedBase + static_cast<uint32_t>(index);
    cv::Mat frame(spec.height, spec.width, CV_8UC1);
    cv::theRNG().state = seed;
    cv::randn(frame, spec.lightOnDark ? kDarkSurface : kLightSurface, kSurfaceNoise);
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), kSurfaceBlur);
    cv::Mat coarse(spec.height / kTextureCell + 1, spec.width / kTextureCell + 1, CV_32F);
    cv::randn(coarse, 0.0, kTextureSigma);
    cv::resize(coarse, coarse, frame.size(), 0, 0, cv::INTER_CUBIC);
    cv::Mat surface;
    frame.convertTo(surface, CV_32F);
    surface += coarse;
    surface.convertTo(frame, CV_8U);
    if (withSymbol && !spec.uin.empty()) {
        RenderOptions o;
        o.modulePx = spec.modulePx;
        o.rotationDeg = spec.rotationDeg;
        o.lightOnDark = spec.lightOnDark;
        o.darkLevel = spec.lightOnDark ? kDarkSurface : kDarkMark;
        o.lightLevel = spec.lightOnDark ? kLightMark : kLightSurface + 35;
        o.blurSigma = kSymbolBlur;
        o.noiseSigma = kSymbolNoise;
        o.seed = seed;
        const RenderedSymbol r = renderDm(encodeDm(spec.uin, spec.size), o);
        const int x = (spec.width - r.image.cols) / 2;
        const int y = (spec.height - r.image.rows) / 2;
        if (x < 0 || y < 0) throw std::runtime_error("clip frame too small for the symbol");
        r.image.copyTo(frame(cv::Rect(x, y, r.image.cols, r.image.rows)));
    }
    cv::Mat bgr;
    cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

void writeSymbolClip(const std::string& path, const ClipSpec& spec) {
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), spec.fps,
                           cv::Size(spec.width, spec.height), true);
    if (!writer.isOpened()) throw std::runtime_error("cannot write clip " + path);
    for (int i = 0; i < spec.frames; ++i) writer.write(symbolClipFrame(spec, i, i >= spec.firstSymbolFrame));
    writer.release();
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 0 || ec) throw std::runtime_error("clip not written: " + path);
}

}  // namespace tarvel::testkit
