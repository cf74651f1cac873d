#pragma once
// Stateless image operations on cv::Mat: grey conversion, background flattening, statistics,
// blurs, contrast, thresholds, morphology and blob detection. Inputs are never modified.

#include <opencv2/core.hpp>

#include <vector>

namespace tarvel::imgproc {

struct ScaledImage {
    cv::Mat image;
    double scaleX = 1.0;  // source columns / result columns
    double scaleY = 1.0;  // source rows / result rows
};

struct ImageStats {
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double stddev = 0.0;
};

struct ThresholdedImage {
    cv::Mat image;  // 0 and 255
    double threshold = 0.0;
};

struct BlobSet {
    std::vector<cv::Point> centres;
    double radius = 0.0;
};

// Grey copy (BGR/BGRA converted, one channel cloned); never shares data with the input.
cv::Mat toGray(const cv::Mat& image);
// image - GaussianBlur(image, sigma) + 128 as 8-bit; sigma <= 0 returns a clone.
cv::Mat normalizeBackground(const cv::Mat& image, double sigma);
// Below this grey standard deviation a warp carries no usable contrast.
constexpr double kFlatStdDev = 2.0;
// True when the image is empty or its grey standard deviation is below kFlatStdDev.
bool grayStdDev(const cv::Mat& image);

ScaledImage resizeToFit(const cv::Mat& image, int maxSide);
ImageStats imageStats(const cv::Mat& image);
cv::Mat gaussianBlur(const cv::Mat& image, double sigma);
cv::Mat boxBlur(const cv::Mat& image, int k);
cv::Mat applyClahe(const cv::Mat& image, double clipLimit, int tiles);
cv::Mat unsharpMask(const cv::Mat& image, double sigma, double amount);
cv::Mat invertImage(const cv::Mat& image);
// Global threshold at the gradient-weighted mean grey level (128 for tiny or flat images).
ThresholdedImage gradientWeightedThreshold(const cv::Mat& gray);
// 255 where the pixel reaches the local mid-range (pulled toward `level` where contrast is low).
cv::Mat localContrastThreshold(const cv::Mat& gray, double level, int r, int minContrast);
cv::Mat morphOpen(const cv::Mat& image, int k);
cv::Mat morphClose(const cv::Mat& image, int k);
// Scale-normalised Laplacian-of-Gaussian minima (bright blobs on a darker ground). A non-positive or non-finite
// sigma step gives no centres.
BlobSet detectBlobs(const cv::Mat& gray, double sigmaMin, double sigmaMax, double sigmaStep, double threshold);
cv::Mat drawBlobs(const cv::Mat& gray, const std::vector<cv::Point>& centres, double radius);

}  // namespace tarvel::imgproc
