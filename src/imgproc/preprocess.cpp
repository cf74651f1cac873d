/*
 * Provides stateless image steps: grey conversion, background levelling, shrinking, filtering, two
 * ways of thresholding, and a search for bright blobs over several scales. Each function leaves
 * its input unchanged and returns its result as a new matrix or record, so the steps can be
 * chained in different orders. The centres and the typical radius found by detectBlobs are in the
 * form that drawBlobs takes.
 */
#include "imgproc/preprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::imgproc {
namespace {

constexpr double kNeutralOffset = 128.0;   // background-normalised images centre on mid grey
// Used when the image has no grey steps from which a threshold could be derived.
constexpr double kDefaultThreshold = 128.0;
constexpr double kNoBlobRadius = 5.0;
constexpr double kBlobRadiusDivisor = 64.0;
constexpr double kBlobRadiusMin = 3.0;
constexpr double kBlobRadiusMax = 15.0;
// Must be at least 1, because the minimum test reads the pixels next to each candidate.
constexpr int kBlobBorder = 2;
// A scale loop of more steps than this is a caller's mistake, not a blob search.
constexpr int kMaxBlobScales = 4096;

// A centred window needs an odd side, so 4 becomes 5. Zero and negative sizes become 1, which
// leaves the image unchanged.
int oddKernel(int k) {
    if (k <= 0) return 1;
    return k % 2 == 0 ? k + 1 : k;
}

}  // namespace

cv::Mat toGray(const cv::Mat& image) {
    if (image.empty()) return cv::Mat();
    // Cloned so that the result never shares pixels with the input.
    if (image.channels() == 1) return image.clone();
    cv::Mat out;
    cv::cvtColor(image, out, cv::COLOR_BGR2GRAY);
    return out;
}

cv::Mat normalizeBackground(const cv::Mat& image, double sigma) {
    // The negated test also treats a NaN sigma as a request for no levelling.
    if (!(sigma > 0)) return image.clone();
    cv::Mat background;
    cv::GaussianBlur(image, background, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
    cv::Mat fi, fb, diff, out;
    // The subtraction runs in float because the difference can leave the 8-bit range. The final
    // conversion rounds and saturates: pixel 90 on background 150 gives 68, and pixel 250 on
    // background 100 gives 278, stored as 255.
    image.convertTo(fi, CV_32F);
    background.convertTo(fb, CV_32F);
    cv::addWeighted(fi, 1.0, fb, -1.0, kNeutralOffset, diff);
    diff.convertTo(out, CV_8U);
    return out;
}

// Returns whether the image is flat, not the deviation itself. An empty image counts as flat.
bool grayStdDev(const cv::Mat& image) {
    if (image.empty()) return true;
    const cv::Mat g = toGray(image);
    cv::Scalar mean, stddev;
    cv::meanStdDev(g, mean, stddev);
    return stddev[0] < kFlatStdDev;
}

ScaledImage resizeToFit(const cv::Mat& image, int maxSide) {
    ScaledImage out;
    // Only shrinks: an image that already fits is cloned and keeps the default scale factors.
    if (image.rows > 0 && image.cols > 0 && maxSide > 0 && maxSide < std::max(image.rows, image.cols)) {
        int cols2 = 0, rows2 = 0;
        if (image.cols < image.rows) {
            // The product is taken in 64 bits to avoid overflow, and the division rounds down.
            cols2 = static_cast<int>(static_cast<long long>(maxSide) * image.cols / image.rows);
            rows2 = maxSide;
        } else {
            rows2 = static_cast<int>(static_cast<long long>(image.rows) * maxSide / image.cols);
            cols2 = maxSide;
        }
        // A very thin image would otherwise lose its short side: 5 rows scaled from 2000 columns
        // to 300 come out as 0.
        cols2 = std::max(cols2, 1);
        rows2 = std::max(rows2, 1);
        cv::resize(image, out.image, cv::Size(cols2, rows2), 0, 0, cv::INTER_LINEAR);
        // Taken from the final size rather than from maxSide, so the rounding is included. 1000 x
        // 333 shrunk to 100 x 33 gives 10 for x and about 10.09 for y. Multiplying by these leads
        // back to input coordinates.
        out.scaleX = static_cast<double>(image.cols) / cols2;
        out.scaleY = static_cast<double>(image.rows) / rows2;
        return out;
    }
    out.image = image.clone();
    return out;
}

ImageStats imageStats(const cv::Mat& image) {
    ImageStats s;
    if (image.empty()) return s;
    // minMaxLoc needs a single channel, so the channels are laid side by side. Minimum and maximum
    // therefore cover all channels, while mean and stddev below come from the first one only.
    cv::minMaxLoc(image.reshape(1), &s.min, &s.max);
    cv::Scalar mean, stddev;
    cv::meanStdDev(image, mean, stddev);
    s.mean = mean[0];
    s.stddev = stddev[0];
    return s;
}

cv::Mat gaussianBlur(const cv::Mat& image, double sigma) {
    cv::Mat out;
    // A zero size lets OpenCV derive the kernel from sigma, which must then be positive.
    cv::GaussianBlur(image, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
    return out;
}

cv::Mat boxBlur(const cv::Mat& image, int k) {
    const int kk = oddKernel(k);
    cv::Mat out;
    cv::blur(image, out, cv::Size(kk, kk), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    return out;
}

cv::Mat applyClahe(const cv::Mat& image, double clipLimit, int tiles) {
    // The tile grid needs at least one tile in each direction.
    const int t = std::max(tiles, 1);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(clipLimit, cv::Size(t, t));
    cv::Mat out;
    clahe->apply(image, out);
    return out;
}

cv::Mat unsharpMask(const cv::Mat& image, double sigma, double amount) {
    const cv::Mat blurred = gaussianBlur(image, sigma);
    cv::Mat out;
    // The weights add up to 1, so even areas keep their grey and only differences from the blur
    // grow. With amount 0.5, a pixel of 200 over a blur of 180 becomes 210; results outside the
    // range of the depth saturate.
    cv::addWeighted(image, 1.0 + amount, blurred, -amount, 0.0, out, image.depth());
    return out;
}

cv::Mat invertImage(const cv::Mat& image) {
    cv::Mat out;
    // For 8-bit pixels this equals 255 - v.
    cv::bitwise_not(image, out);
    return out;
}

ThresholdedImage gradientWeightedThreshold(const cv::Mat& gray) {
    ThresholdedImage res;
    res.threshold = kDefaultThreshold;
    // Other types and images without inner pixels skip the estimate and are thresholded at the
    // default.
    if (gray.rows > 2 && gray.cols > 2 && gray.type() == CV_8UC1) {
        double sumW = 0.0, sumWI = 0.0;
        for (int y = 1; y <= gray.rows - 2; ++y) {
            const uint8_t* up = gray.ptr<uint8_t>(y - 1);
            const uint8_t* row = gray.ptr<uint8_t>(y);
            const uint8_t* down = gray.ptr<uint8_t>(y + 1);
            for (int x = 1; x <= gray.cols - 2; ++x) {
                const int gx = std::abs(int(row[x + 1]) - int(row[x - 1]));
                const int gy = std::abs(int(down[x]) - int(up[x]));
                // The larger of the two central differences is the weight, so flat areas add
                // nothing and edges set the level. Grey 100 with weight 50 and grey 200 with
                // weight 150 give (5000 + 30000) / 200 = 175.
                const double g = std::max(gx, gy);
                sumW += g;
                sumWI += g * row[x];
            }
        }
        if (sumW > 0) res.threshold = sumWI / sumW;
    }
    if (!gray.empty()) cv::threshold(gray, res.image, res.threshold, 255, cv::THRESH_BINARY);
    return res;
}

cv::Mat localContrastThreshold(const cv::Mat& gray, double level, int r, int minContrast) {
    if (gray.empty()) return cv::Mat();
    CV_Assert(gray.type() == CV_8UC1);
    r = std::max(r, 1);
    // Dilating gives the local maximum and eroding the local minimum. The wide window supplies the
    // midpoint, the narrow one tells whether there is contrast close to the pixel.
    const cv::Mat wide = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(4 * r + 1, 4 * r + 1));
    const cv::Mat narrow = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * r + 1, 2 * r + 1));
    cv::Mat maxW, minW, maxN, minN;
    cv::dilate(gray, maxW, wide);
    cv::erode(gray, minW, wide);
    cv::dilate(gray, maxN, narrow);
    cv::erode(gray, minN, narrow);
    cv::Mat out(gray.size(), CV_8UC1);
    for (int y = 0; y < gray.rows; ++y) {
        for (int x = 0; x < gray.cols; ++x) {
            double mid = (maxW.at<uint8_t>(y, x) + minW.at<uint8_t>(y, x)) * 0.5;
            // In a nearly flat spot the local midpoint is unreliable, so it is moved halfway to
            // the global level. A wide range of 60 to 200 gives 130; with level 90 it becomes 110,
            // and a pixel of 120 turns white instead of black.
            if (maxN.at<uint8_t>(y, x) - minN.at<uint8_t>(y, x) <= minContrast) mid = (mid + level) * 0.5;
            out.at<uint8_t>(y, x) = gray.at<uint8_t>(y, x) >= mid ? 255 : 0;
        }
    }
    return out;
}

// Opening removes bright details narrower than the kernel.
cv::Mat morphOpen(const cv::Mat& image, int k) {
    const int kk = oddKernel(k);
    cv::Mat out;
    cv::morphologyEx(image, out, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kk, kk)));
    return out;
}

// Closing fills dark gaps narrower than the kernel.
cv::Mat morphClose(const cv::Mat& image, int k) {
    const int kk = oddKernel(k);
    cv::Mat out;
    cv::morphologyEx(image, out, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kk, kk)));
    return out;
}

// Searches for minima of the Laplacian of the blurred image across position and scale. The
// Laplacian is negative at the centre of a bright spot, so dark spots are not reported.
BlobSet detectBlobs(const cv::Mat& gray, double sigmaMin, double sigmaMax, double sigmaStep, double threshold) {
    BlobSet res;
    res.radius = kNoBlobRadius;
    if (gray.rows == 0 || gray.cols == 0 || sigmaMax < sigmaMin) return res;
    auto fallbackRadius = [&] {
        // A guess from the image size: a shorter side of 640 gives 10, and the result stays within
        // 3 to 15.
        return std::clamp(std::min(gray.rows, gray.cols) / kBlobRadiusDivisor, kBlobRadiusMin, kBlobRadiusMax);
    };
    // A step that does not advance the scale would never end the loop.
    if (!(sigmaStep > 0) || !std::isfinite(sigmaMin) || !std::isfinite(sigmaMax) ||
        (sigmaMax - sigmaMin) / sigmaStep > kMaxBlobScales) {
        res.radius = fallbackRadius();
        return res;
    }

    std::vector<double> sigmas;
    std::vector<cv::Mat> laps;
    for (double s = sigmaMin; s <= sigmaMax; s += sigmaStep) {
        cv::Mat blurred, lap;
        cv::GaussianBlur(gray, blurred, cv::Size(0, 0), s, s, cv::BORDER_REFLECT_101);
        cv::Laplacian(blurred, lap, CV_64F, 1, 1, 0, cv::BORDER_REFLECT_101);
        // The response weakens as the blur grows; multiplying by sigma squared makes the scales
        // comparable.
        lap *= s * s;
        sigmas.push_back(s);
        laps.push_back(lap);
    }

    std::vector<double> radii;
    // A negative threshold counts as 0, so a candidate always has a negative response.
    const double limit = -std::max(0.0, threshold);
    // The first and last scales serve only as neighbours, so fewer than three scales find nothing.
    // Sigmas 2, 3, 4 and 5 can yield blobs at 3 and 4 only.
    for (size_t si = 1; si + 1 < laps.size(); ++si) {
        const cv::Mat& L = laps[si];
        for (int y = kBlobBorder; y <= gray.rows - 1 - kBlobBorder; ++y) {
            for (int x = kBlobBorder; x <= gray.cols - 1 - kBlobBorder; ++x) {
                const double v = L.at<double>(y, x);
                if (!(v < limit)) continue;
                // Across scales only the same pixel is compared; within the scale all eight
                // neighbours are. The comparisons are strict, so a plateau of equal values gives
                // no blob.
                bool minimum = v < laps[si - 1].at<double>(y, x) && v < laps[si + 1].at<double>(y, x);
                for (int dy = -1; dy <= 1 && minimum; ++dy)
                    for (int dx = -1; dx <= 1 && minimum; ++dx)
                        if ((dx != 0 || dy != 0) && !(v < L.at<double>(y + dy, x + dx))) minimum = false;
                if (!minimum) continue;
                res.centres.emplace_back(x, y);
                // A disc of radius r responds most strongly at sigma = r / sqrt(2), so sigma 3
                // stands for a radius of about 4.24.
                radii.push_back(sigmas[si] * std::sqrt(2.0));
            }
        }
    }
    if (radii.empty()) {
        res.radius = fallbackRadius();
        return res;
    }
    std::sort(radii.begin(), radii.end());
    // The median keeps a few outsized blobs from shifting the radius; an even count takes the
    // upper of the two middle values.
    res.radius = radii[radii.size() / 2];
    return res;
}

cv::Mat drawBlobs(const cv::Mat& gray, const std::vector<cv::Point>& centres, double radius) {
    cv::Mat out;
    cv::cvtColor(gray, out, cv::COLOR_GRAY2BGR);
    // Limited before the cast, and at least 2 so that the circle remains visible.
    const int r = std::max(2, static_cast<int>(std::clamp(radius, 0.0, 1e6)));
    for (const cv::Point& c : centres) cv::circle(out, c, r, cv::Scalar(255, 255, 0), 1, cv::LINE_8);
    return out;
}

}  // namespace tarvel::imgproc
