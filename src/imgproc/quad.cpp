/*
 * Warps quadrilaterals out of an image, moves points and quads between coordinate systems, and
 * fits a quad to a probability map. The warp functions end in warpCorners, which returns the
 * warped image together with the inverse matrix; mapPoint and mapQuad can apply that matrix to
 * carry positions in the warped image back to the source. Conversions from double to int go
 * through clampToInt, while translateQuad adds plain ints. No state is kept between calls.
 */
#include "imgproc/quad.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvel::imgproc {
namespace {

// Coordinates beyond this cannot come from a real frame; converting them to int would overflow.
constexpr double kCoordLimit = 1e9;

// Casting NaN or an out-of-range double to int is undefined in C++, so NaN becomes 0 and
// everything else, infinities included, is limited to plus or minus 1e9 first.
int clampToInt(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<int>(std::clamp(v, -kCoordLimit, kCoordLimit));
}

bool finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

WarpResult warpCorners(const cv::Mat& src, const cv::Point2f (&pts)[4], int w, int h) {
    WarpResult res;
    if (w <= 0 || h <= 0) return res;
    for (const auto& p : pts)
        if (!finite(p)) return res;
    const cv::Point2f srcPts[4] = {pts[0], pts[1], pts[2], pts[3]};
    // Targets are pixel centres, so a 100 x 50 result spans x 0 to 99 and y 0 to 49.
    const cv::Point2f dstPts[4] = {{0.f, 0.f}, {float(w - 1), 0.f}, {float(w - 1), float(h - 1)}, {0.f, float(h - 1)}};
    const cv::Mat forward = cv::getPerspectiveTransform(srcPts, dstPts, cv::DECOMP_LU);
    res.inverse = cv::getPerspectiveTransform(dstPts, srcPts, cv::DECOMP_LU);
    cv::warpPerspective(src, res.image, forward, cv::Size(w, h), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    return res;
}

}  // namespace

WarpResult warpQuad(const cv::Mat& src, const Quad& quad, int w, int h) {
    const cv::Point2f pts[4] = {quad.pts[0], quad.pts[1], quad.pts[2], quad.pts[3]};
    return warpCorners(src, pts, w, h);
}

WarpResult warpQuadF(const cv::Mat& src, const QuadF& quad, int w, int h) { return warpCorners(src, quad.pts, w, h); }

WarpResult warpQuadSquare(const cv::Mat& src, const Quad& quad, int size) { return warpQuad(src, quad, size, size); }

Quad scaleQuad(const Quad& quad, double sx, double sy) {
    Quad out;
    // Truncation moves negative values up and positive ones down: x = 7 at scale 0.5 gives 3, x =
    // -7 gives -3.
    for (int i = 0; i < 4; ++i)
        out.pts[i] = cv::Point(clampToInt(std::trunc(quad.pts[i].x * sx)), clampToInt(std::trunc(quad.pts[i].y * sy)));
    return out;
}

Quad translateQuad(const Quad& quad, int dx, int dy) {
    Quad out;
    for (int i = 0; i < 4; ++i) out.pts[i] = quad.pts[i] + cv::Point(dx, dy);
    return out;
}

cv::Point mapPoint(const cv::Point& p, const cv::Mat& H) {
    if (H.empty() || H.rows != 3 || H.cols != 3 || H.channels() != 1) return p;
    cv::Mat h;
    // The at<double> reads below need CV_64F elements, so a float matrix is converted first.
    H.convertTo(h, CV_64F);
    const double x = p.x, y = p.y;
    double w = h.at<double>(2, 0) * x + h.at<double>(2, 1) * y + h.at<double>(2, 2);
    if (w == 0.0) w = 1.0;
    const double u = (h.at<double>(0, 0) * x + h.at<double>(0, 1) * y + h.at<double>(0, 2)) / w;
    const double v = (h.at<double>(1, 0) * x + h.at<double>(1, 1) * y + h.at<double>(1, 2)) / w;
    if (!std::isfinite(u) || !std::isfinite(v)) return p;
    return cv::Point(clampToInt(std::round(u)), clampToInt(std::round(v)));
}

Quad mapQuad(const Quad& quad, const cv::Mat& H) {
    Quad out;
    for (int i = 0; i < 4; ++i) out.pts[i] = mapPoint(quad.pts[i], H);
    return out;
}

QuadFit largestQuad(const std::vector<std::vector<float>>& probs, float threshold, float epsFactor) {
    QuadFit fit;
    if (probs.empty() || probs[0].empty()) return fit;
    const size_t cols = probs[0].size();
    for (const auto& row : probs)
        if (row.size() != cols) return fit;  // a ragged map has no defined mask
    cv::Mat mask(static_cast<int>(probs.size()), static_cast<int>(cols), CV_8UC1);
    for (int r = 0; r < mask.rows; ++r)
        for (int c = 0; c < mask.cols; ++c)
            mask.at<uint8_t>(r, c) = probs[static_cast<size_t>(r)][static_cast<size_t>(c)] >= threshold ? 255 : 0;

    std::vector<std::vector<cv::Point>> contours;
    // Outer outlines suffice: holes inside a region neither compete as contours nor reduce its
    // area.
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty()) return fit;
    size_t best = 0;
    // Starting below zero lets a contour of area 0, such as a single pixel, still be chosen. Equal
    // areas keep the earlier contour.
    double bestArea = -1.0;
    for (size_t i = 0; i < contours.size(); ++i) {
        const double a = cv::contourArea(contours[i], false);
        if (a > bestArea) {
            bestArea = a;
            best = i;
        }
    }
    fit.contour = contours[best];
    std::vector<cv::Point> approx;
    // The tolerance grows with the outline: a perimeter of 400 and an epsFactor of 0.02 allow 8
    // pixels of deviation.
    cv::approxPolyDP(fit.contour, approx, cv::arcLength(fit.contour, true) * epsFactor, true);
    if (approx.size() == 4) {
        for (int i = 0; i < 4; ++i) fit.quad.pts[i] = approx[static_cast<size_t>(i)];
    } else {
        cv::Point2f corners[4];
        // Any other corner count falls back to the tightest rotated rectangle, with its corners
        // truncated to int. Neither branch reorders the corners.
        cv::minAreaRect(fit.contour).points(corners);
        for (int i = 0; i < 4; ++i) fit.quad.pts[i] = cv::Point(clampToInt(corners[i].x), clampToInt(corners[i].y));
    }
    fit.found = true;
    return fit;
}

cv::Mat clippedRoi(const cv::Mat& image, const cv::Rect& rect) {
    if (image.empty() || rect.width <= 0 || rect.height <= 0) return cv::Mat();
    const cv::Rect inter = rect & cv::Rect(0, 0, image.cols, image.rows);
    if (inter.width <= 0 || inter.height <= 0) return cv::Mat();
    // The result shares pixels with the image, so writing through it changes the image.
    return image(inter);
}

}  // namespace tarvel::imgproc
