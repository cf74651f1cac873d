#pragma once
// Localiser diagnostics that ride with a recognition result: the constellation overlay, the
// registered outline and why localisation stopped.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel {

struct LocalizerDebug {
    int32_t frameWidth = 0;
    int32_t frameHeight = 0;
    int32_t cropX = 0;  // crop rectangle in frame pixels
    int32_t cropY = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    std::vector<cv::Point2f> points;  // overlay peaks, normalised to the frame (0..1)
    std::vector<float> heat;          // one per point
    float overlayPeakThr = 0.f;
    float decodePeakThr = 0.f;
    int32_t peakCount = 0;
    float confidence = 0.f;
    std::string className;  // "dm_square" or "dm_rect"
    int32_t rows = 0;
    int32_t cols = 0;
    // The first three heatmap channels as an 8-bit BGR picture: channel 0 (module centres) in red,
    // channel 1 (finder L) in green, channel 2 (timing) in blue.
    cv::Mat heatmapImage;
    // Where that picture's top-left, top-right, bottom-right and bottom-left corners lie, normalised
    // like the points: the map is cut from the aligned crop, which the frame may hold turned.
    std::array<cv::Point2f, 4> heatmapCorners{};
    bool quadValid = false;
    std::unique_ptr<std::array<cv::Point2f, 4>> quad;  // normalised to the crop
    int32_t modulesA = 0;
    int32_t modulesB = 0;
    int32_t lCorner = -1;
    std::string reason;  // for example "peaks<8"
    int32_t imageWidth = 0;  // candidate exit: image size and box
    int32_t imageHeight = 0;
    int32_t boxX = 0;
    int32_t boxY = 0;
    int32_t boxWidth = 0;
    int32_t boxHeight = 0;
};

}  // namespace tarvel
