#pragma once
// Test videos: MJPG AVI clips written at test time, each frame carrying a DataMatrix symbol from the
// independent encoder and its own frame number as a row of large black/white blocks that survive
// JPEG, so a reader can tell which frame it got.

#include "kit/dm_symbols.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>

namespace tarvel::testing {

constexpr int kIndexBits = 10;
constexpr int kIndexBlock = 24;

inline cv::Mat numberedFrame(int number, int width, int height) {
    cv::Mat frame(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
    for (int b = 0; b < kIndexBits; ++b) {
        const bool on = ((number >> b) & 1) != 0;
        cv::rectangle(frame, cv::Rect(b * kIndexBlock, 0, kIndexBlock, kIndexBlock),
                      on ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0), cv::FILLED);
    }
    testkit::RenderOptions o;
    o.modulePx = 6;
    const testkit::RenderedSymbol sym =
        testkit::renderDm(testkit::encodeDm(testkit::randomUin(static_cast<uint32_t>(number) + 1), testkit::DmSize::Square14x14), o);
    cv::Mat bgr;
    cv::cvtColor(sym.image, bgr, cv::COLOR_GRAY2BGR);
    const int x = std::max(0, (width - bgr.cols) / 2), y = std::max(kIndexBlock + 4, (height - bgr.rows) / 2);
    if (x + bgr.cols <= width && y + bgr.rows <= height) bgr.copyTo(frame(cv::Rect(x, y, bgr.cols, bgr.rows)));
    return frame;
}

// The frame number a numberedFrame carries (after a JPEG round trip); -1 when unreadable.
inline int frameNumber(const cv::Mat& frame) {
    if (frame.empty() || frame.cols < kIndexBits * kIndexBlock || frame.rows < kIndexBlock) return -1;
    int n = 0;
    for (int b = 0; b < kIndexBits; ++b) {
        const cv::Scalar m = cv::mean(frame(cv::Rect(b * kIndexBlock + 4, 4, kIndexBlock - 8, kIndexBlock - 8)));
        const double v = (m[0] + m[1] + m[2]) / 3.0;
        if (v > 192) {
            n |= 1 << b;
        } else if (v > 64) {
            return -1;
        }
    }
    return n;
}

// Writes frames numbered 1..count as an MJPG AVI; true when the file was written.
inline bool writeNumberedClip(const std::string& path, int count, int width = 320, int height = 240, double fps = 30) {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(width, height), true);
    if (!writer.isOpened()) return false;
    for (int i = 1; i <= count; ++i) writer.write(numberedFrame(i, width, height));
    writer.release();
    return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0;
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ledra-src-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace tarvel::testing
