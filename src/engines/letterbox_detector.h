#pragma once

// The square-input detector: a search region of the frame letterboxed into S x S, the single best
// box above a confidence threshold mapped back to frame pixels. Plus the geometry around it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

namespace tarvel {
class CancelToken;
}

namespace tarvel::yolo {

struct SearchRegion {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t frameWidth = 0, frameHeight = 0;
};

struct Detection {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float score = 0;
    std::int32_t classId = 0;
};

struct LetterboxGeometry {
    double padY = 0;
    double padX = 0;
    double scale = 1;
};

SearchRegion centerSearchRegion(int frameWidth, int frameHeight, float fraction);
// Centred region of fx, fy of each side (a fraction outside (0, 1] becomes 0.5), single precision.
SearchRegion centerSearchRegionXY(int frameWidth, int frameHeight, float fx, float fy);
double boxIoU(double ax0, double ay0, double ax1, double ay1, double bx0, double by0, double bx1, double by1);
LetterboxGeometry letterboxGeometry(int width, int height, int side);
cv::Point2d unletterboxPoint(double x, double y, const SearchRegion& region, const LetterboxGeometry& geometry);
// The highest-scoring row whose best class score is at least the threshold, in letterbox pixels.
std::optional<Detection> bestDetection(const float* boxes, const float* scores, std::int32_t N, std::int32_t C,
                                       float threshold, std::int32_t side);

class DetectorModel {
public:
    // inputSizeOverride >= 1 fixes the input side S; otherwise S comes from the model.
    DetectorModel(const std::vector<std::uint8_t>& modelBytes, std::int32_t inputSizeOverride);
    DetectorModel(const std::string& modelPath, std::int32_t inputSizeOverride);
    DetectorModel(const DetectorModel&) = delete;
    DetectorModel& operator=(const DetectorModel&) = delete;

    // The best box in frame pixels, or none. The overlap limit does not change the result.
    std::optional<Detection> detect(const cv::Mat& frame, const SearchRegion& region, float confidence,
                                    float overlapLimit);
    std::int32_t inputSize() const { return inputSize_; }

    CancelToken* cancelToken = nullptr;  // set by the owning pipeline before the first call

private:
    void resolveIo(std::int32_t inputSizeOverride);
    void letterbox(const cv::Mat& frame, const SearchRegion& region);

    Ort::Session session_{nullptr};
    std::vector<float> inputBuffer_;
    std::vector<std::int64_t> inputShape_;
    std::string inputName_;
    std::string boxesName_ = "boxes_norm";
    std::string scoresName_ = "scores";
    std::int32_t inputSize_ = 0;
    std::mutex mutex_;  // one detect at a time; taken before the token's mutex
};

}  // namespace tarvel::yolo
