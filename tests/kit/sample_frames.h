#pragma once
// The project's own sample clip (samples/sample.avi, 1280x720): the item slides into place and is
// held still from its 12th frame on, with the code's middle at about kSampleCodeMiddle and the code
// about 120 pixels across. Tests move the held frames to put the code where they need it.
//
//   const auto frames = heldSampleFrames(samplePath);
//   const cv::Mat centred = withSampleCodeAt(frames[0], {640, 360});

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace tarvel::testkit {

constexpr int kSampleHeldFrom = 12;
const cv::Point2d kSampleCodeMiddle(474.0, 462.0);

// The held frames; throws std::runtime_error when the clip cannot be read.
std::vector<cv::Mat> heldSampleFrames(const std::string& samplePath);

// A held frame moved so that the code's middle lies at `middle` (frame pixels), edges reflected.
cv::Mat withSampleCodeAt(const cv::Mat& heldFrame, cv::Point2d middle);

// An MJPG clip of the held frames with the code's middle at `middle`, at 10 frames a second.
void writeSampleClipWithCodeAt(const std::string& path, const std::string& samplePath, cv::Point2d middle);

}  // namespace tarvel::testkit
