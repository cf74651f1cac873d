#pragma once

// The affine warp of the aligned crop, pixel for pixel what cv::warpAffine gives with a replicated
// border, in a fraction of its time for 8-bit images of one or three channels.

#include <opencv2/core.hpp>

namespace tarvel::localizer {

// dst (size x type of src) = cv::warpAffine(src, dst, transform, size, interpolation,
// cv::BORDER_REPLICATE), interpolation cv::INTER_LINEAR or cv::INTER_CUBIC. Only the source pixels
// the warp samples are read. Other depths, channel counts and interpolations go to OpenCV; so does
// everything when this build of OpenCV was found to compute other pixels.
void warpAffineReplicate(const cv::Mat& src, cv::Mat& dst, const cv::Matx23d& transform, cv::Size size,
                         int interpolation);

// Whether warpAffineReplicate computes with its own loops on this build (false: OpenCV does).
bool affineWarpIsOwn();

// The bounding rectangle of the source pixels that warpAffineReplicate (and cv::warpAffine) reads
// for a `size` output from a source of srcSize; empty for an empty source or output.
cv::Rect affineWarpFootprint(cv::Size srcSize, const cv::Matx23d& transform, cv::Size size, int interpolation);

}  // namespace tarvel::localizer
