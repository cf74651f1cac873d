/*
 * Reads the sample clip, drops the frames before the item is held, and shifts the rest so that the
 * code lands where a test wants it. The clip writer reads the frames once and shifts each one as
 * writeClip asks for it.
 */
#include "kit/sample_frames.h"

#include "kit/clips.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <stdexcept>

namespace tarvel::testkit {

std::vector<cv::Mat> heldSampleFrames(const std::string& samplePath) {
    cv::VideoCapture in(samplePath);
    std::vector<cv::Mat> frames;
    int index = 0;
    // The counter also runs over the skipped frames. Each kept frame is cloned because the next
    // read may reuse f's buffer.
    for (cv::Mat f; in.read(f); ++index)
        if (index >= kSampleHeldFrom) frames.push_back(f.clone());
    // A clip that opens but has 12 frames or fewer ends here too, so callers may use front().
    if (frames.empty()) throw std::runtime_error("cannot read " + samplePath);
    return frames;
}

cv::Mat withSampleCodeAt(const cv::Mat& heldFrame, cv::Point2d middle) {
    // A pure translation: for a middle of (640, 360) it moves the picture 640 - 474 = 166 right
    // and 462 - 360 = 102 up.
    const cv::Matx23d shift(1, 0, middle.x - kSampleCodeMiddle.x, 0, 1, middle.y - kSampleCodeMiddle.y);
    cv::Mat moved;
    cv::warpAffine(heldFrame, moved, shift, heldFrame.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    return moved;
}

void writeSampleClipWithCodeAt(const std::string& path, const std::string& samplePath, cv::Point2d middle) {
    const std::vector<cv::Mat> frames = heldSampleFrames(samplePath);
    writeClip(path, static_cast<int>(frames.size()), 10.0, frames.front().size(),
              [&](int i) { return withSampleCodeAt(frames[static_cast<std::size_t>(i)], middle); });
}

}  // namespace tarvel::testkit
