/*
 * Runs a square-input detection network on a rectangular part of a frame and returns at most one
 * box in frame pixels. A constructor opens the session and lets resolveIo() settle the input side
 * and check the tensor names; after that each detect() call letterboxes the region into the member
 * buffer, runs the model, picks the best row and undoes the letterbox. The free functions hold the
 * geometry, and letterboxGeometry() must keep using the same scale and rounding as
 * DetectorModel::letterbox(), or boxes come back shifted. The input buffer is shared by calls on
 * one model, so detect() holds a mutex throughout.
 */
#include "engines/letterbox_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/cancel.h"
#include "engines/ort_frame.h"

namespace tarvel::yolo {

namespace {

constexpr float kDefaultFraction = 0.5f;
constexpr int kPadGrey = 114;
constexpr float kByteScale = 1.0f / 255.0f;
constexpr int kBoxWidth = 4;
const char* const kPreferredInput = "images";

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

SearchRegion centerSearchRegion(int frameWidth, int frameHeight, float fraction) {
    return centerSearchRegionXY(frameWidth, frameHeight, fraction, fraction);
}

SearchRegion centerSearchRegionXY(int frameWidth, int frameHeight, float fx, float fy) {
    // The negated comparison sends NaN to the default as well.
    if (!(fx > 0.0f) || fx > 1.0f) fx = kDefaultFraction;
    if (!(fy > 0.0f) || fy > 1.0f) fy = kDefaultFraction;
    // The single-precision fraction times the size, in double: 0.7f x 1920 stays just below 1344.
    const int width = static_cast<int>(static_cast<double>(fx) * frameWidth);
    const int height = static_cast<int>(static_cast<double>(fy) * frameHeight);
    // Integer halves put an odd spare pixel on the right or bottom: a 1921 wide frame at 0.5 gives
    // width 960, with 480 pixels to the left and 481 to the right.
    return {(frameWidth - width) / 2, (frameHeight - height) / 2, width, height, frameWidth, frameHeight};
}

double boxIoU(double ax0, double ay0, double ax1, double ay1, double bx0, double by0, double bx1, double by1) {
    // Each overlap is clamped on its own, since two negative extents would otherwise multiply into
    // a positive area. Boxes (0,0,2,2) and (1,1,3,3) share 1 of 4 + 4 - 1 = 7, so the result is
    // 1/7.
    const double iw = std::max(0.0, std::min(ax1, bx1) - std::max(ax0, bx0));
    const double ih = std::max(0.0, std::min(ay1, by1) - std::max(ay0, by0));
    const double inter = iw * ih;
    const double uni = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter;
    // Two boxes without area have no union to divide by and count as not overlapping.
    return uni <= 0.0 ? 0.0 : inter / uni;
}

// Scale and padding that fit width x height into a side x side square; both extents must be
// positive because they are divisors. A 960x540 region with side 640 gets scale 2/3, a 640x360
// picture, padX 0 and padY 140.
LetterboxGeometry letterboxGeometry(int width, int height, int side) {
    LetterboxGeometry g;
    g.scale = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
    g.padY = (side - std::round(height * g.scale)) * 0.5;
    g.padX = (side - std::round(width * g.scale)) * 0.5;
    return g;
}

// Inverse of the letterbox: padding comes off first because it is measured in scaled pixels, then
// the scale, then the region's origin is added. With scale 2/3, padY 140 and a region at (480,
// 270), the point (320, 320) maps to (960, 540).
cv::Point2d unletterboxPoint(double x, double y, const SearchRegion& region, const LetterboxGeometry& g) {
    return {(x - g.padX) / g.scale + region.x, (y - g.padY) / g.scale + region.y};
}

// Expects boxes as N rows of four values in units of the input side, and scores as N rows of C
// values. Multiplying by side turns 0.25 into pixel 160 when side is 640.
std::optional<Detection> bestDetection(const float* boxes, const float* scores, std::int32_t N, std::int32_t C,
                                       float threshold, std::int32_t side) {
    if (!boxes || !scores || N < 1 || C < 1) return std::nullopt;
    std::optional<Detection> best;
    for (std::int32_t i = 0; i < N; ++i) {
        const float* s = scores + static_cast<std::size_t>(i) * C;
        std::int32_t cls = 0;
        // On equal scores the lowest class index stays.
        for (std::int32_t c = 1; c < C; ++c)
            if (s[c] > s[cls]) cls = c;
        // Negated so that a NaN score fails the threshold.
        if (!(s[cls] >= threshold)) continue;
        // A later row must be strictly better, so the first of several equal rows wins.
        if (best && !(s[cls] > best->score)) continue;
        const float* b = boxes + static_cast<std::size_t>(i) * kBoxWidth;
        best = Detection{b[0] * side, b[1] * side, b[2] * side, b[3] * side, s[cls], cls};
    }
    return best;
}

DetectorModel::DetectorModel(const std::vector<std::uint8_t>& modelBytes, std::int32_t inputSizeOverride) {
    ort::requireApi();
    if (modelBytes.empty()) fail("Detector model bytes are empty");
    session_ = ort::sessionFromBytes(ort::EngineKind::Detector, modelBytes.data(), modelBytes.size());
    resolveIo(inputSizeOverride);
}

DetectorModel::DetectorModel(const std::string& modelPath, std::int32_t inputSizeOverride) {
    ort::requireApi();
    if (modelPath.empty()) fail("Detector model path is empty");
    session_ = ort::sessionFromFile(ort::EngineKind::Detector, modelPath);
    resolveIo(inputSizeOverride);
}

// Must run once the session exists. It picks the input, fixes the side, sizes the buffer and
// verifies the outputs, so a model with the wrong layout fails at construction and not in the
// first detect().
void DetectorModel::resolveIo(std::int32_t inputSizeOverride) {
    const std::size_t inputs = session_.GetInputCount();
    if (inputs == 0) fail("Detector model has no inputs");
    // Input 0 is the fallback when no input carries the preferred name.
    inputName_ = ort::inputName(session_, 0);
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < inputs; ++i) {
        if (ort::inputName(session_, i) == kPreferredInput) {
            inputName_ = kPreferredInput;
            chosen = i;
            break;
        }
    }
    const auto shape = ort::inputShape(session_, chosen);
    if (shape.size() != 4) fail("Detector: expected 4D input, got rank " + std::to_string(shape.size()));
    if (shape[1] != 3) fail("Detector: expected 3-channel input, got C=" + std::to_string(shape[1]));
    std::int32_t side = inputSizeOverride;
    // Without an override the side comes from the model's height alone, and the input is taken as
    // square. A dynamic extent is reported as a negative number and ends in the error below, as
    // does one too large for 32 bits.
    if (side < 1) {
        const std::int64_t h = shape[2];
        side = h < 1 || h > std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(h);
        if (side < 1) fail("Detector: dynamic input size and no override given");
    }
    inputSize_ = side;
    inputShape_ = {1, 3, side, side};
    // Allocated once here; letterbox() overwrites every element on each call.
    inputBuffer_.assign(static_cast<std::size_t>(3) * side * side, 0.0f);

    const std::size_t outputs = session_.GetOutputCount();
    if (outputs < 2) fail("Detector needs 2 outputs (boxes_norm, scores), got " + std::to_string(outputs));
    bool haveBoxes = false, haveScores = false;
    // Outputs are matched by name because the run asks for them by name, so their order in the
    // model does not matter.
    for (std::size_t i = 0; i < outputs; ++i) {
        const std::string name = ort::outputName(session_, i);
        if (name == boxesName_) haveBoxes = true;
        if (name == scoresName_) haveScores = true;
    }
    if (!haveBoxes) fail("Detector output 'boxes_norm' not found");
    if (!haveScores) fail("Detector output 'scores' not found");
}

void DetectorModel::letterbox(const cv::Mat& frame, const SearchRegion& region) {
    // This is a view sharing the frame's pixels, not a copy. OpenCV throws if the rectangle leaves
    // the frame.
    const cv::Mat crop = frame(cv::Rect(region.x, region.y, region.width, region.height));
    if (crop.empty()) fail("Detector: search region is empty");  // the scale would be infinite
    const double scale = std::min(static_cast<double>(inputSize_) / crop.rows, static_cast<double>(inputSize_) / crop.cols);
    const int nw = static_cast<int>(std::round(crop.cols * scale));
    const int nh = static_cast<int>(std::round(crop.rows * scale));
    cv::Mat resized;
    cv::resize(crop, resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    // When the spare space is odd the extra pixel goes to the bottom or right: 281 spare rows
    // become 140 above and 141 below.
    const int dy = inputSize_ - nh;
    const int dx = inputSize_ - nw;
    cv::Mat padded;
    cv::copyMakeBorder(resized, padded, dy / 2, dy - dy / 2, dx / 2, dx - dx / 2, cv::BORDER_CONSTANT,
                       cv::Scalar::all(kPadGrey));
    // Both checks must precede the loop, which reads three bytes per pixel through raw pointers. A
    // fourth channel is stepped over through ch.
    if (padded.channels() < 3) fail("Detector: letterboxed image has < 3 channels");
    if (padded.depth() != CV_8U) fail("Detector: expected an 8-bit frame");
    const std::size_t plane = static_cast<std::size_t>(inputSize_) * inputSize_;
    const int ch = padded.channels();
    for (int y = 0; y < inputSize_; ++y) {
        const std::uint8_t* row = padded.ptr<std::uint8_t>(y);
        for (int x = 0; x < inputSize_; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * inputSize_ + x;
            const std::uint8_t* px = row + static_cast<std::size_t>(x) * ch;
            // Interleaved pixels become three separate planes in reverse channel order, so
            // OpenCV's usual BGR arrives as RGB.
            inputBuffer_[i] = px[2] * kByteScale;
            inputBuffer_[plane + i] = px[1] * kByteScale;
            inputBuffer_[2 * plane + i] = px[0] * kByteScale;
        }
    }
}

std::optional<Detection> DetectorModel::detect(const cv::Mat& frame, const SearchRegion& region, float confidence,
                                               float /*overlapLimit: only the single best box is returned*/) {
    // Held to the end because the input tensor below refers to the member buffer, which another
    // call would overwrite.
    std::lock_guard<std::mutex> lock(mutex_);
    letterbox(frame, region);
    const Ort::MemoryInfo memory = ort::cpuMemory();
    // The tensor borrows inputBuffer_ without copying, so the buffer must not be resized before
    // the run ends.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, inputBuffer_.data(), inputBuffer_.size(),
                                                       inputShape_.data(), inputShape_.size());
    const char* const inputNames[] = {inputName_.c_str()};
    const char* const outputNames[] = {boxesName_.c_str(), scoresName_.c_str()};
    // Left null for the run to fill in, as the number of rows is read from the result.
    Ort::Value outputs[2] = {Ort::Value{nullptr}, Ort::Value{nullptr}};
    ort::runCancellable(session_, cancelToken, inputNames, &input, 1, outputNames, outputs, 2);

    const ort::OutputInfo boxes = ort::outputInfo(outputs[0]);
    const ort::OutputInfo scores = ort::outputInfo(outputs[1]);
    if (boxes.shape.size() != 3 || scores.shape.size() != 3) fail("Detector: unexpected output ranks");
    if (boxes.shape[1] != scores.shape[1])
        fail("Detector: boxes/scores N mismatch (" + std::to_string(boxes.shape[1]) + " vs " +
             std::to_string(scores.shape[1]) + ")");
    if (boxes.shape[2] != 4) fail("Detector: boxes trailing dim must be 4, got " + std::to_string(boxes.shape[2]));
    // Batch 0 must exist and hold floats before any value is read.
    if (boxes.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || scores.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        fail("Detector: outputs must be float tensors");
    const std::int64_t n = boxes.shape[1];
    const std::int64_t c = scores.shape[2];
    // Checked before narrowing to 32 bits; it also keeps the products below within 64 bits.
    if (n > std::numeric_limits<std::int32_t>::max() || c > std::numeric_limits<std::int32_t>::max())
        fail("Detector: output extent out of range");
    if (static_cast<std::uint64_t>(boxes.elements) < static_cast<std::uint64_t>(n) * 4 ||
        static_cast<std::uint64_t>(scores.elements) < static_cast<std::uint64_t>(n) * c)
        return std::nullopt;  // an empty batch holds no boxes
    // Built from the same region extents and side as the crop, so it describes exactly the scaling
    // just applied.
    const LetterboxGeometry g = letterboxGeometry(region.width, region.height, inputSize_);
    std::optional<Detection> best =
        bestDetection(outputs[0].GetTensorData<float>(), outputs[1].GetTensorData<float>(), static_cast<std::int32_t>(n),
                      static_cast<std::int32_t>(c), confidence, inputSize_);
    if (!best) return std::nullopt;
    // Corners are mapped without clipping, so a box reaching into the padding can extend beyond
    // the region or the frame.
    const cv::Point2d p0 = unletterboxPoint(best->x0, best->y0, region, g);
    const cv::Point2d p1 = unletterboxPoint(best->x1, best->y1, region, g);
    best->x0 = static_cast<float>(p0.x);
    best->y0 = static_cast<float>(p0.y);
    best->x1 = static_cast<float>(p1.x);
    best->y1 = static_cast<float>(p1.y);
    return best;
}

}  // namespace tarvel::yolo
