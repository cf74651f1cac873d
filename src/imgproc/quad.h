#pragma once
// Symbol quadrilaterals, perspective warps and point mapping.

#include <opencv2/core.hpp>

#include <vector>

namespace tarvel::imgproc {

// Four corners; where the order matters: top-left, top-right, bottom-right, bottom-left.
struct Quad {
    cv::Point pts[4];
};
struct QuadF {
    cv::Point2f pts[4];
};

struct WarpResult {
    cv::Mat image;    // the warped symbol
    cv::Mat inverse;  // 3 x 3 CV_64F: warped pixel -> source pixel
};

struct QuadFit {
    Quad quad;
    std::vector<cv::Point> contour;  // the outline the quad was fitted to
    bool found = false;
};

// Maps the corners onto the centres of the corner pixels of a w x h image (bilinear, black
// border). Non-positive sizes or non-finite corners give an empty result.
WarpResult warpQuad(const cv::Mat& src, const Quad& quad, int w, int h);
WarpResult warpQuadF(const cv::Mat& src, const QuadF& quad, int w, int h);
WarpResult warpQuadSquare(const cv::Mat& src, const Quad& quad, int size);

// Corners scaled and truncated toward zero (clamped to the int range).
Quad scaleQuad(const Quad& quad, double sx, double sy);
Quad translateQuad(const Quad& quad, int dx, int dy);
// Homography applied to a point, rounded half away from zero; an unusable matrix leaves the
// point unchanged, a zero w divides by 1.
cv::Point mapPoint(const cv::Point& p, const cv::Mat& H);
Quad mapQuad(const Quad& quad, const cv::Mat& H);

// Quad around the largest region of the probability map at or above the threshold. A ragged map
// (a row of another length than row 0) gives found = false.
QuadFit largestQuad(const std::vector<std::vector<float>>& probs, float threshold, float epsFactor);

// View of the part of the rectangle inside the image, or an empty Mat.
cv::Mat clippedRoi(const cv::Mat& image, const cv::Rect& rect);

}  // namespace tarvel::imgproc
