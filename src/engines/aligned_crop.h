#pragma once

// Geometry between the oriented detection and the constellation model: the detection region, the
// repair of a box the region cut, and the affine map into the aligned frame (360x360 for the 8x32
// symbol, 152x152 for the 14x14 one) where the symbol stands upright, centred, its length spanning
// the frame, with a field band of 152 rows centred vertically.

#include <string>

#include <opencv2/core.hpp>

namespace tarvel::localizer {

// A box in frame pixels: top-left (x0, y0), bottom-right (x1, y1).
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The centred part of a W x H frame, f of each side; f outside (0, 1] becomes 0.5.
cv::Rect centerCropRect(int frameWidth, int frameHeight, double fraction);
// The same with a fraction per axis (a zoomed view shows less of one side than of the other).
cv::Rect centerCropRect(int frameWidth, int frameHeight, double fractionX, double fractionY);

// Least-squares length L of an L x aspect*L rectangle at `angle` whose axis-aligned box is bw x bh.
double estimateCodeLength(double boxWidth, double boxHeight, double angle, double aspect);

// Extends a box that the region's edge cut on one axis to the size the other axis implies.
// `mode` becomes "inside", "corner", "both_x", "both_y", "x", "x_noop", "y" or "y_noop".
Box completeClippedBox(const Box& box, double angle, bool isRect, const cv::Rect& region, std::string& mode);

// Frame -> aligned frame (2x3, CV_64F); writes the side S and the band height 152. A box of zero or
// non-finite size, or a non-finite angle, throws std::invalid_argument.
cv::Mat alignedCropTransform(const Box& box, double angle, bool isRect, int& side, int& bandHeight);
// The same scale and rotation into an S x 152 frame holding only the band.
cv::Mat alignedBandTransform(const Box& box, double angle, bool isRect, int& side, int& bandHeight);

// Warps into width x height (replicated border); blurs first when the map shrinks the image.
cv::Mat warpAlignedCrop(const cv::Mat& frame, const cv::Mat& transform, int width, int height);

}  // namespace tarvel::localizer
