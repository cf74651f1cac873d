#pragma once

// The oriented code detector: a centred region of the frame, letterboxed into 256x256, gives the
// best box in frame pixels, its score, the symbol class (8x32 or 14x14) and the symbol's angle,
// voted by the boxes that overlap the best one. No confidence threshold is applied here.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "core/secure_bytes.h"

namespace tarvel {
class CancelToken;
}

namespace tarvel::yolo {

struct AngleDetection {
    float score = 0.0f;
    bool isRect = true;  // class 0 (8x32); also true for a single-class model and for no box
    double angle = 0.0;  // radians, frame pixels (y down): the long axis / a side runs along (cos, sin)
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

struct AngleLetterbox {
    double scale = 1.0;
    double padX = 0.0;
    double padY = 0.0;
    std::int32_t originX = 0;
    std::int32_t originY = 0;
};

// Letterboxes the centred region (fraction f of each side) of a BGR (or BGRA) frame into the
// 3x256x256 RGB planes of `buffer` (byte / 255, grey 114 padding).
AngleLetterbox letterboxAngleInput(const cv::Mat& frame, double fraction, std::vector<float>& buffer);
// The same with a fraction per axis.
AngleLetterbox letterboxAngleInput(const cv::Mat& frame, double fractionX, double fractionY, std::vector<float>& buffer);

// Best box, its class and the score-weighted angle vote of the boxes overlapping it.
AngleDetection decodeAngleDetection(const float* boxes, const float* scores, const float* angles, std::int32_t N,
                                    std::int32_t C, std::int32_t A, const AngleLetterbox& letterbox);

class AngleDetector {
public:
    // Checks the model at once: one float input [1,3,256,256] (free extents accepted) and exactly
    // three outputs. The bytes are not kept.
    explicit AngleDetector(const std::vector<std::uint8_t>& modelBytes);
    explicit AngleDetector(const SecureBytes& modelBytes);
    explicit AngleDetector(const std::string& modelPath);
    AngleDetector(const AngleDetector&) = delete;
    AngleDetector& operator=(const AngleDetector&) = delete;

    // Throws OperationCancelled, the runtime's Ort::Exception, OpenCV's exception for an unusable
    // frame, or std::runtime_error "AngleDetector: ..." for outputs outside the contract
    // ([1,N,4], [1,N,C], [1,N,A] float, finite).
    AngleDetection run(const cv::Mat& frame, double fraction);
    // The centred region with a fraction per axis.
    AngleDetection run(const cv::Mat& frame, double fractionX, double fractionY);

    CancelToken* cancelToken = nullptr;  // set by the owning pipeline before the first run

private:
    void build(const std::uint8_t* data, std::size_t size);

    Ort::Session session_{nullptr};
    std::string inputName_;
    std::vector<std::string> outputNames_;
    std::vector<float> inputBuffer_;
    std::mutex mutex_;  // one run at a time; taken before the token's mutex
};

}  // namespace tarvel::yolo
