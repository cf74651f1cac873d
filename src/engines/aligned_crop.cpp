/*
 * Turns a detected box and an angle into an affine map that sets the code upright at a fixed pixel
 * size, then samples the frame through it. The box sides and the angle give a code length, the
 * length gives the scale, and scale, centre and rotation fill a 2x3 matrix that warpAlignedCrop
 * applies. Scale and centre both come from the box, so a box cut by its region has to go through
 * completeClippedBox before a transform is built from it to have any effect. No state is kept
 * between calls.
 */
#include "engines/aligned_crop.h"

#include "engines/affine_warp.h"

#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace tarvel::localizer {

namespace {

constexpr double kDefaultFraction = 0.5;
constexpr double kCutDistance = 3.0;  // an edge nearer than this to the region's edge was cut
constexpr double kRectAspect = 0.423;
constexpr double kSquareAspect = 1.0;
constexpr int kRectSide = 360;
constexpr int kSquareSide = 152;
constexpr int kBandHeight = 152;
constexpr double kNoBlurScale = 0.999;  // shrinking by less than 0.1 % needs no anti-alias blur
constexpr double kBlurFactor = 0.5;
// Neighbourhood copied around the blurred pixels: more than the 8-bit kernel's half size (3 sigma).
constexpr double kBlurReachSigmas = 4.0;
constexpr int kBlurReachSlack = 2;

// Width (p) and height (q) of the upright bounding box around a code of length 1 and height
// aspect, turned by the angle. With aspect 0.423, angle 0 gives p = 1, q = 0.423, and a quarter
// turn swaps them.
struct Projection {
    double p, q;
};

Projection project(double angle, double aspect) {
    const double c = std::fabs(std::cos(angle));
    const double s = std::fabs(std::sin(angle));
    return {c + aspect * s, s + aspect * c};
}

// k, the centre and the side of the aligned frame, checked so the map is always finite.
struct Alignment {
    double k, cx, cy, cosA, sinA;
    int side;
};

// Throws std::invalid_argument on unusable input. The negated comparison on length also catches
// NaN, and the second test catches finite corners whose difference overflows.
Alignment alignment(const Box& box, double angle, bool isRect) {
    if (!std::isfinite(box.x0) || !std::isfinite(box.y0) || !std::isfinite(box.x1) || !std::isfinite(box.y1))
        throw std::invalid_argument("aligned crop: box is not finite");
    if (!std::isfinite(angle)) throw std::invalid_argument("aligned crop: angle is not finite");
    const int side = isRect ? kRectSide : kSquareSide;
    const double aspect = isRect ? kRectAspect : kSquareAspect;
    const double length = estimateCodeLength(box.x1 - box.x0, box.y1 - box.y0, angle, aspect);
    if (!(length > 0.0) || !std::isfinite(length)) throw std::invalid_argument("aligned crop: box has no size");
    Alignment a{};
    a.k = side / length;
    a.cx = (box.x0 + box.x1) / 2.0;
    a.cy = (box.y0 + box.y1) / 2.0;
    a.cosA = std::cos(angle);
    a.sinA = std::sin(angle);
    a.side = side;
    return a;
}

// Row 0 projects onto the direction (cos, sin), so that direction in the frame becomes the
// output's x axis. The last column is chosen so that (cx, cy) lands exactly on the target.
cv::Mat transformTo(const Alignment& a, double targetX, double targetY) {
    cv::Mat m(2, 3, CV_64F);
    m.at<double>(0, 0) = a.k * a.cosA;
    m.at<double>(0, 1) = a.k * a.sinA;
    m.at<double>(0, 2) = targetX - a.k * (a.cx * a.cosA + a.cy * a.sinA);
    m.at<double>(1, 0) = -a.k * a.sinA;
    m.at<double>(1, 1) = a.k * a.cosA;
    m.at<double>(1, 2) = targetY - a.k * (-a.cx * a.sinA + a.cy * a.cosA);
    return m;
}

}  // namespace

cv::Rect centerCropRect(int frameWidth, int frameHeight, double fraction) {
    return centerCropRect(frameWidth, frameHeight, fraction, fraction);
}

cv::Rect centerCropRect(int frameWidth, int frameHeight, double fractionX, double fractionY) {
    // Written as a negation so that NaN falls back to the default too. Sizes truncate: width 641
    // at 0.5 gives 320, starting at column 160.
    if (!(fractionX > 0.0) || fractionX > 1.0) fractionX = kDefaultFraction;
    if (!(fractionY > 0.0) || fractionY > 1.0) fractionY = kDefaultFraction;
    const int width = static_cast<int>(frameWidth * fractionX);
    const int height = static_cast<int>(frameHeight * fractionY);
    return {(frameWidth - width) / 2, (frameHeight - height) / 2, width, height};
}

// Least-squares length L for boxWidth = L p and boxHeight = L q, so both sides share the error. A
// square code at angle 0 in a 100 x 110 box gives 210 / 2 = 105.
double estimateCodeLength(double boxWidth, double boxHeight, double angle, double aspect) {
    const Projection pq = project(angle, aspect);
    return (boxWidth * pq.p + boxHeight * pq.q) / (pq.p * pq.p + pq.q * pq.q);
}

Box completeClippedBox(const Box& box, double angle, bool isRect, const cv::Rect& region, std::string& mode) {
    const Projection pq = project(angle, isRect ? kRectAspect : kSquareAspect);
    // The distance counts on both sides of the region's edge, so a box reaching slightly past it
    // is cut as well.
    const bool left = std::fabs(box.x0 - region.x) < kCutDistance;
    const bool right = std::fabs(box.x1 - (region.x + region.width)) < kCutDistance;
    const bool top = std::fabs(box.y0 - region.y) < kCutDistance;
    const bool bottom = std::fabs(box.y1 - (region.y + region.height)) < kCutDistance;
    const bool cutX = left || right;
    const bool cutY = top || bottom;
    const double bw = box.x1 - box.x0;
    const double bh = box.y1 - box.y0;
    Box out = box;
    // With both axes cut, neither side is a full measure to derive the other from, so the box
    // stays as it is.
    if (cutX && cutY) {
        mode = "corner";
    } else if (!cutX && !cutY) {
        mode = "inside";
    } else if (cutX) {
        if (left && right) {
            mode = "both_x";
            return out;
        }
        // The uncut height fixes the length, and the length fixes the width. For a rectangle at
        // angle 0, height 42.3 expects width 100; a box 80 wide cut at the right keeps x0 and gets
        // x1 = x0 + 100, which may lie beyond the region.
        const double expected = bh * pq.p / pq.q;
        if (bw >= expected) {
            mode = "x_noop";
            return out;
        }
        mode = "x";
        if (right) out.x1 = box.x0 + expected;
        else out.x0 = box.x1 - expected;
    } else {
        if (top && bottom) {
            mode = "both_y";
            return out;
        }
        const double expected = bw * pq.q / pq.p;
        if (bh >= expected) {
            mode = "y_noop";
            return out;
        }
        mode = "y";
        if (bottom) out.y1 = box.y0 + expected;
        else out.y0 = box.y1 - expected;
    }
    return out;
}

cv::Mat alignedCropTransform(const Box& box, double angle, bool isRect, int& side, int& bandHeight) {
    const Alignment a = alignment(box, angle, isRect);
    side = a.side;
    bandHeight = kBandHeight;
    return transformTo(a, a.side / 2.0, a.side / 2.0);
}

// Same scale and rotation as alignedCropTransform, with the centre on row 76. For a rectangle this
// lifts the picture by 180 - 76 = 104 rows; for a square the two matrices are equal.
cv::Mat alignedBandTransform(const Box& box, double angle, bool isRect, int& side, int& bandHeight) {
    const Alignment a = alignment(box, angle, isRect);
    side = a.side;
    bandHeight = kBandHeight;
    return transformTo(a, a.side / 2.0, kBandHeight / 2.0);
}

cv::Mat warpAlignedCrop(const cv::Mat& frame, const cv::Mat& transform, int width, int height) {
    cv::Mat m;
    transform.convertTo(m, CV_64F);
    // The 2x2 part is a rotation times k, so the root of its determinant gives the scale back.
    const double s = std::sqrt(std::fabs(cv::determinant(m(cv::Rect(0, 0, 2, 2)))));
    const cv::Matx23d t(m.ptr<double>(0)[0], m.ptr<double>(0)[1], m.ptr<double>(0)[2], m.ptr<double>(1)[0],
                        m.ptr<double>(1)[1], m.ptr<double>(1)[2]);
    const cv::Size size(width, height);
    cv::Mat out;
    if (s < kNoBlurScale) {
        // Blur grows with the shrink: s = 0.5 gives sigma 0.5 * sqrt(3), about 0.87, and below a
        // reach of 4 + 2 = 6 pixels.
        const double sigma = kBlurFactor * std::sqrt(1.0 / (s * s) - 1.0);
        // Only the pixels the warp reads are blurred, from a copy of them and their neighbourhood:
        // OpenCV blurs a whole image with other arithmetic than a view into one (up to one grey
        // level apart), and the copy is whole. Its own edges lie a kernel away from what is read,
        // or on the frame's edges, where the frame's reflection is the copy's.
        // A frame that is itself a view is blurred whole, as such.
        cv::Mat blurred(frame.size(), frame.type());
        // Must name the same interpolation as the warp below, since cubic taps would read pixels
        // outside this rectangle.
        const cv::Rect read = affineWarpFootprint(frame.size(), t, size, cv::INTER_LINEAR);
        if (frame.isSubmatrix()) {
            cv::GaussianBlur(frame, blurred, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
        } else if (!read.empty()) {
            const int reach = static_cast<int>(std::ceil(sigma * kBlurReachSigmas)) + kBlurReachSlack;
            const cv::Rect around =
                cv::Rect(read.x - reach, read.y - reach, read.width + 2 * reach, read.height + 2 * reach) &
                cv::Rect(0, 0, frame.cols, frame.rows);
            const cv::Mat source = frame(around).clone();
            // A header onto blurred, so the result lands at its frame position and t holds
            // unshifted. Pixels outside around stay uninitialised.
            cv::Mat part = blurred(around);
            cv::GaussianBlur(source, part, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
        }
        warpAffineReplicate(blurred, out, t, size, cv::INTER_LINEAR);
    } else {
        warpAffineReplicate(frame, out, t, size, s < 1.0 ? cv::INTER_LINEAR : cv::INTER_CUBIC);
    }
    return out;
}

}  // namespace tarvel::localizer
