/*
 * Turns a frame into one oriented detection through an ONNX model. A run letterboxes the centred
 * region into a 256x256 RGB tensor, executes the session, checks the three output tensors and
 * decodes them: the top-scoring box wins, and the boxes that overlap it vote on the angle. The
 * letterbox from the first step carries the scale, padding and origin that decoding needs to map
 * the box back to frame pixels. Runs share one input buffer, so a mutex admits one at a time.
 */
#include "engines/angle_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/cancel.h"
#include "engines/aligned_crop.h"
#include "engines/ort_frame.h"

namespace tarvel::yolo {

namespace {

constexpr int kSide = 256;
constexpr int kPlanes = 3;
constexpr int kPadGrey = 114;
constexpr float kByteDivisor = 255.0f;
constexpr std::size_t kOutputCount = 3;
constexpr int kBoxWidth = 4;
// A box votes when its IoU with the best box reaches this. Two 100x100 boxes shifted by 20 along
// one axis share 8000 of 12000, about 0.67, and vote; a shift of 50 gives 5000 of 15000, about
// 0.33, and does not.
constexpr float kVoteIoU = 0.5f;
constexpr float kVoteMinScore = 0.05f;
constexpr float kIoUEpsilon = 1e-9f;
constexpr double kMinWeight = 1e-9;
// The square branch of the decoder reads components 4 and 5, so a shorter angle vector leaves the
// angle at 0 for both symbol classes.
constexpr int kMinAngleComponents = 6;
const std::vector<std::int64_t> kInputShape{1, kPlanes, kSide, kSide};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("AngleDetector: " + what); }

// A declared extent matches when it is the wanted value or free.
bool inputMatches(const std::vector<std::int64_t>& shape) {
    if (shape.size() != kInputShape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] != kInputShape[i] && shape[i] != -1) return false;
    return true;
}

bool allFinite(const float* values, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

std::int32_t toInt32(std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<std::int32_t>::max()) fail("output extent out of range");
    return static_cast<std::int32_t>(v);
}

}  // namespace

AngleLetterbox letterboxAngleInput(const cv::Mat& frame, double fraction, std::vector<float>& buffer) {
    return letterboxAngleInput(frame, fraction, fraction, buffer);
}

AngleLetterbox letterboxAngleInput(const cv::Mat& frame, double fractionX, double fractionY, std::vector<float>& buffer) {
    cv::Mat bgr = frame;
    if (frame.type() == CV_8UC4) cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
    // Copying another type into the canvas would silently leave it grey, so refuse it here.
    if (bgr.type() != CV_8UC3) fail("frame must be 8-bit BGR or BGRA, got type=" + std::to_string(frame.type()));
    const cv::Rect region = localizer::centerCropRect(bgr.cols, bgr.rows, fractionX, fractionY);
    if (region.empty()) fail("detection region is empty");
    // One scale serves both axes, so angles survive the resize; the tighter side decides. A
    // 320x240 region gives min(256/240, 256/320) = 0.8, a 256x192 image and 64 spare rows, 32
    // above and 32 below.
    const double scale = std::min(static_cast<double>(kSide) / region.height, static_cast<double>(kSide) / region.width);
    const int nw = static_cast<int>(std::nearbyint(region.width * scale));
    const int nh = static_cast<int>(std::nearbyint(region.height * scale));
    const int padW = kSide - nw;
    const int padH = kSide - nh;
    AngleLetterbox lb{scale, padW * 0.5, padH * 0.5, region.x, region.y};

    cv::Mat resized;
    cv::resize(bgr(region), resized, cv::Size(nw, nh), 0, 0, cv::INTER_LINEAR);
    cv::Mat canvas(kSide, kSide, CV_8UC3, cv::Scalar::all(kPadGrey));
    resized.copyTo(canvas(cv::Rect(padW / 2, padH / 2, nw, nh)));

    buffer.resize(static_cast<std::size_t>(kPlanes) * kSide * kSide);
    const std::size_t plane = static_cast<std::size_t>(kSide) * kSide;
    for (int y = 0; y < kSide; ++y) {
        const std::uint8_t* row = canvas.ptr<std::uint8_t>(y);
        for (int x = 0; x < kSide; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * kSide + x;
            buffer[i] = row[3 * x + 2] / kByteDivisor;
            buffer[plane + i] = row[3 * x + 1] / kByteDivisor;
            buffer[2 * plane + i] = row[3 * x] / kByteDivisor;
        }
    }
    return lb;
}

// Expects row-major arrays of N x 4, N x C and N x A finite values, with box corners as fractions
// of the letterbox side; run checks extents and finiteness before calling. With no boxes or no
// classes the default result comes back, with score 0 and angle 0.
AngleDetection decodeAngleDetection(const float* boxes, const float* scores, const float* angles, std::int32_t N,
                                    std::int32_t C, std::int32_t A, const AngleLetterbox& lb) {
    AngleDetection result;
    if (N < 1 || C < 1) return result;
    std::vector<float> best(static_cast<std::size_t>(N));
    for (std::int32_t i = 0; i < N; ++i) {
        const float* s = scores + static_cast<std::size_t>(i) * C;
        best[i] = *std::max_element(s, s + C);
    }
    // The strict comparison keeps the earliest box when highest class scores tie.
    std::int32_t b = 0;
    for (std::int32_t i = 1; i < N; ++i)
        if (best[i] > best[b]) b = i;
    result.score = best[b];

    auto corners = [&](std::int32_t i, float out[4]) {
        for (int k = 0; k < kBoxWidth; ++k) out[k] = boxes[static_cast<std::size_t>(i) * kBoxWidth + k] * kSide;
    };
    float bb[4];
    corners(b, bb);
    const float bestArea = (bb[2] - bb[0]) * (bb[3] - bb[1]);

    std::vector<double> acc(static_cast<std::size_t>(std::max(A, 0)), 0.0);
    double weight = 0.0;
    for (std::int32_t j = 0; j < N; ++j) {
        float bj[4];
        corners(j, bj);
        // Disjoint boxes give a negative width or height; clamping each to 0 keeps two negatives
        // from multiplying into a false overlap.
        const float iw = std::max(0.0f, std::min(bb[2], bj[2]) - std::max(bb[0], bj[0]));
        const float ih = std::max(0.0f, std::min(bb[3], bj[3]) - std::max(bb[1], bj[1]));
        const float inter = iw * ih;
        const float area = (bj[2] - bj[0]) * (bj[3] - bj[1]);
        const float iou = inter / (area + bestArea - inter + kIoUEpsilon);
        if (iou < kVoteIoU || best[j] < kVoteMinScore) continue;
        weight += best[j];
        for (std::int32_t k = 0; k < A; ++k)
            acc[k] += static_cast<double>(angles[static_cast<std::size_t>(j) * A + k]) * best[j];
    }
    std::vector<float> mean(acc.size());
    // When the best box scores under 0.05 or has no area, nobody votes and the weight stays 0. The
    // divisor floor then turns 0/0 into 0, and atan2(0, 0) yields angle 0.
    for (std::size_t k = 0; k < acc.size(); ++k) mean[k] = static_cast<float>(acc[k] / std::max(kMinWeight, weight));

    if (C > 1) {
        const float* s = scores + static_cast<std::size_t>(b) * C;
        result.isRect = (std::max_element(s, s + C) - s) == 0;
    }
    if (A >= kMinAngleComponents) {
        // The components act as sine and cosine of twice the angle (rect) or four times it
        // (square), because the direction repeats after a half or a quarter turn. Equal rect votes
        // at 89 and -89 degrees, doubled to 178 and -178, average to 180 and halve to 90 instead
        // of cancelling to 0. Results stay within 90 degrees of zero for rect and 45 for square.
        result.angle = result.isRect ? std::atan2(mean[0], mean[1]) * 0.5 : std::atan2(mean[4], mean[5]) * 0.25;
    }
    const float padX = static_cast<float>(lb.padX);
    const float padY = static_cast<float>(lb.padY);
    const float scale = static_cast<float>(lb.scale);
    // Undoes the letterbox in reverse: padding off, scale out, crop origin back. With a 320x240
    // region at (160, 120), scale 0.8 and padY 32, y = 128 becomes (128 - 32) / 0.8 + 120 = 240.
    // Nothing clamps the result, so it may lie outside the region.
    result.x0 = (bb[0] - padX) / scale + static_cast<float>(lb.originX);
    result.y0 = (bb[1] - padY) / scale + static_cast<float>(lb.originY);
    result.x1 = (bb[2] - padX) / scale + static_cast<float>(lb.originX);
    result.y1 = (bb[3] - padY) / scale + static_cast<float>(lb.originY);
    return result;
}

AngleDetector::AngleDetector(const std::vector<std::uint8_t>& modelBytes) { build(modelBytes.data(), modelBytes.size()); }

AngleDetector::AngleDetector(const SecureBytes& modelBytes) { build(modelBytes.data(), modelBytes.size()); }

AngleDetector::AngleDetector(const std::string& modelPath) {
    std::ifstream in(modelPath, std::ios::binary);
    if (!in) fail("model not found: " + modelPath);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    build(bytes.data(), bytes.size());
}

void AngleDetector::build(const std::uint8_t* data, std::size_t size) {
    if (size == 0) fail("model bytes are empty");
    session_ = ort::sessionFromBytes(ort::EngineKind::AngleDetector, data, size);
    if (session_.GetInputCount() < 1) fail("model has no input");
    inputName_ = ort::inputName(session_, 0);
    const auto shape = ort::inputShape(session_, 0);
    if (!inputMatches(shape) || ort::inputElementType(session_, 0) != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        fail("input must be float [1,3,256,256], got " + ort::formatExtents(shape));
    if (session_.GetOutputCount() != kOutputCount) fail("ожидается 3 выхода (boxes_norm, scores, angle)");
    // Outputs are bound by position: the names are stored in the model's order, and run reads 0 as
    // boxes, 1 as scores and 2 as angles.
    for (std::size_t i = 0; i < kOutputCount; ++i) outputNames_.push_back(ort::outputName(session_, i));
    inputBuffer_.assign(static_cast<std::size_t>(kPlanes) * kSide * kSide, 0.0f);
}

AngleDetection AngleDetector::run(const cv::Mat& frame, double fraction) { return run(frame, fraction, fraction); }

AngleDetection AngleDetector::run(const cv::Mat& frame, double fractionX, double fractionY) {
    // Held until the result is decoded: the tensor created below points into inputBuffer_ without
    // copying it, so another run must not refill the buffer meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    const AngleLetterbox lb = letterboxAngleInput(frame, fractionX, fractionY, inputBuffer_);
    const Ort::MemoryInfo memory = ort::cpuMemory();
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, inputBuffer_.data(), inputBuffer_.size(),
                                                       kInputShape.data(), kInputShape.size());
    const char* const inputNames[] = {inputName_.c_str()};
    const char* const outputNames[] = {outputNames_[0].c_str(), outputNames_[1].c_str(), outputNames_[2].c_str()};
    Ort::Value outputs[kOutputCount] = {Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
    ort::runCancellable(session_, cancelToken, inputNames, &input, 1, outputNames, outputs, kOutputCount);

    // The runtime does not hold a model to its declared outputs, so every read below is checked.
    ort::OutputInfo info[kOutputCount];
    for (std::size_t i = 0; i < kOutputCount; ++i) {
        info[i] = ort::outputInfo(outputs[i]);
        if (info[i].type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            fail("output " + std::to_string(i) + " is not a float tensor");
        if (info[i].shape.size() != 3) fail("unexpected output ranks");
        // A batch extent of 0 beside a positive N means an empty tensor, from which the decoder
        // would still read N rows.
        if (info[i].shape[0] < 1 && info[i].shape[1] > 0) fail("outputs hold no batch");
    }
    if (info[0].shape[1] != info[1].shape[1] || info[0].shape[1] != info[2].shape[1])
        fail("boxes/scores/angle N mismatch (" + std::to_string(info[0].shape[1]) + " vs " +
             std::to_string(info[1].shape[1]) + " vs " + std::to_string(info[2].shape[1]) + ")");
    if (info[0].shape[2] != 4) fail("boxes trailing dim must be 4, got " + std::to_string(info[0].shape[2]));
    const std::int32_t N = toInt32(info[0].shape[1]);
    const std::int32_t C = toInt32(info[1].shape[2]);
    const std::int32_t A = toInt32(info[2].shape[2]);
    const float* boxes = outputs[0].GetTensorData<float>();
    const float* scores = outputs[1].GetTensorData<float>();
    const float* angles = outputs[2].GetTensorData<float>();
    // A NaN compares false with everything, so it would slip through the rejection test of the
    // vote and spoil the averaged angle.
    if (!allFinite(boxes, static_cast<std::size_t>(N) * kBoxWidth) ||
        !allFinite(scores, static_cast<std::size_t>(N) * C) || !allFinite(angles, static_cast<std::size_t>(N) * A))
        fail("non-finite output");
    return decodeAngleDetection(boxes, scores, angles, N, C, A, lb);
}

}  // namespace tarvel::yolo
