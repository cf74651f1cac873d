/*
 * Makes repeatable test video: grey, metal-like frames with a rendered symbol in the middle, and
 * frames that carry their own number as black and white blocks. Both kinds go through one writer,
 * which asks a callback for each frame in turn and throws if the file does not open or ends up
 * empty. Random content is seeded from the frame index or number, so a frame does not depend on
 * what was drawn before it. The number reader relies on the block size and bit order used for
 * drawing.
 */
#include "kit/clips.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tarvel::testkit {
namespace {

// Surface and mark grey levels: dark marks on light metal, or light marks on dark metal.
constexpr int kLightSurface = 150, kDarkSurface = 70;
constexpr int kLightMark = 200, kDarkMark = 50;
// The noise is drawn first and then blurred: a Gaussian of sigma 2 cuts independent noise about
// sevenfold, so 12 levels end as a grain of roughly 1.7.
constexpr double kSurfaceNoise = 12.0, kSurfaceBlur = 2.0;
// Brushing and pits: texture a few modules across, the kind of surface a microscope shows on metal
// (and the kind the presence gate looks for).
constexpr int kTextureCell = 12;
constexpr double kTextureSigma = 22.0;
constexpr double kSymbolBlur = 0.8, kSymbolNoise = 3.0;
constexpr uint32_t kSeedBase = 100;
// Numbered frames: ten bits of blocks along the top, read back as on above the first level and off
// below the second (anything between is a damaged frame).
constexpr int kIndexBits = 10;
constexpr int kIndexBlock = 24;
constexpr double kBitOn = 192, kBitOff = 64;
constexpr double kNumberedModulePx = 6;

}  // namespace

cv::Mat symbolClipFrame(const ClipSpec& spec, int index, bool withSymbol) {
    const uint32_t seed = kSeedBase + static_cast<uint32_t>(index);
    cv::Mat frame(spec.height, spec.width, CV_8UC1);
    // Resets OpenCV's per-thread generator, which both randn calls below draw from; without it a
    // frame would depend on earlier draws.
    cv::theRNG().state = seed;
    cv::randn(frame, spec.lightOnDark ? kDarkSurface : kLightSurface, kSurfaceNoise);
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), kSurfaceBlur);
    if (spec.texture) {
        // One random value per 12-pixel cell, enlarged to frame size: 640x480 gives a grid of
        // 54x41. The + 1 keeps the grid non-empty for frames smaller than a cell. The sum is made
        // in float because the values can be negative.
        cv::Mat coarse(spec.height / kTextureCell + 1, spec.width / kTextureCell + 1, CV_32F);
        cv::randn(coarse, 0.0, kTextureSigma);
        cv::resize(coarse, coarse, frame.size(), 0, 0, cv::INTER_CUBIC);
        cv::Mat surface;
        frame.convertTo(surface, CV_32F);
        surface += coarse;
        surface.convertTo(frame, CV_8U);
    }
    if (withSymbol && !spec.uin.empty()) {
        RenderOptions o;
        o.modulePx = spec.modulePx;
        o.rotationDeg = spec.rotationDeg;
        o.lightOnDark = spec.lightOnDark;
        o.darkLevel = spec.lightOnDark ? kDarkSurface : kDarkMark;
        // In the dark-on-light case the symbol sits on a patch of level 185, brighter than the
        // surrounding 150.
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

void writeClip(const std::string& path, int frames, double fps, cv::Size size,
               const std::function<cv::Mat(int index)>& frame) {
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size, true);
    if (!writer.isOpened()) throw std::runtime_error("cannot write clip " + path);
    for (int i = 0; i < frames; ++i) writer.write(frame(i));
    // Releasing finishes the file, so its size is checked afterwards. On error file_size returns a
    // huge value, not zero, hence the extra test of ec.
    writer.release();
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 0 || ec) throw std::runtime_error("clip not written: " + path);
}

void writeSymbolClip(const std::string& path, const ClipSpec& spec) {
    writeClip(path, spec.frames, spec.fps, cv::Size(spec.width, spec.height),
              [&spec](int i) { return symbolClipFrame(spec, i, i >= spec.firstSymbolFrame); });
}

cv::Mat numberedFrame(int number, int width, int height) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
    for (int b = 0; b < kIndexBits; ++b) {
        // Lowest bit first, from the left: number 5 turns blocks 0 and 2 white. Bits above the
        // tenth are dropped, so 1024 reads back as 0.
        const bool on = ((number >> b) & 1) != 0;
        cv::rectangle(frame, cv::Rect(b * kIndexBlock, 0, kIndexBlock, kIndexBlock),
                      on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
    }
    RenderOptions o;
    o.modulePx = kNumberedModulePx;
    const RenderedSymbol sym = renderDm(encodeDm(randomUin(static_cast<uint32_t>(number) + 1), DmSize::Square14x14), o);
    cv::Mat bgr;
    cv::cvtColor(sym.image, bgr, cv::COLOR_GRAY2BGR);
    // At least 28 pixels down, so the symbol cannot cover the blocks; where it does not fit, the
    // frame keeps just its number.
    const int x = std::max(0, (width - bgr.cols) / 2), y = std::max(kIndexBlock + 4, (height - bgr.rows) / 2);
    if (x + bgr.cols <= width && y + bgr.rows <= height) bgr.copyTo(frame(cv::Rect(x, y, bgr.cols, bgr.rows)));
    return frame;
}

int frameNumber(const cv::Mat& frame) {
    if (frame.empty() || frame.cols < kIndexBits * kIndexBlock || frame.rows < kIndexBlock) return -1;
    int n = 0;
    for (int b = 0; b < kIndexBits; ++b) {
        // Averages the inner 16x16 pixels of a 24-pixel block, leaving out the edges where JPEG
        // smears neighbouring blocks together.
        const cv::Scalar m = cv::mean(frame(cv::Rect(b * kIndexBlock + 4, 4, kIndexBlock - 8, kIndexBlock - 8)));
        const double v = (m[0] + m[1] + m[2]) / 3.0;
        if (v > kBitOn) {
            n |= 1 << b;
        } else if (v > kBitOff) {
            return -1;
        }
    }
    return n;
}

bool writeNumberedClip(const std::string& path, int count, int width, int height, double fps) {
    try {
        writeClip(path, count, fps, cv::Size(width, height), [&](int i) { return numberedFrame(i + 1, width, height); });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace tarvel::testkit
