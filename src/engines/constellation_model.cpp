/*
 * Runs one of two ONNX models over the middle band of a square grey or colour frame and returns
 * sigmoid heatmaps covering the whole square at half resolution. Construction loads both models
 * and records their band sizes, tensor names and digests. selectField must then match a band size
 * before infer is called, and its choice stays in force until the next selectField. Both take the
 * same mutex, which also protects the input buffer that the tensor points into.
 */
#include "engines/constellation_model.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/cancel.h"
#include "core/sha256.h"
#include "engines/file_digest.h"
#include "engines/known_models.h"
#include "engines/ort_frame.h"

namespace tarvel::localizer {

namespace {

// Only stride() reads this. infer spells the same factor out as 2 and 4 in its shape check,
// heatmap size and row offset, so a change has to reach those as well.
constexpr int kStride = 2;
constexpr float kByteDivisor = 255.0f;
constexpr int kRectField = 0;
constexpr int kSquareField = 1;
const char* const kFieldNames[2] = {"rect", "square"};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("FieldConstellationModel" + what); }

}  // namespace

FieldConstellationModel::FieldConstellationModel(const std::vector<std::uint8_t>& rectModel,
                                                 const std::vector<std::uint8_t>& squareModel) {
    const std::uint8_t* data[2] = {rectModel.data(), squareModel.data()};
    const std::size_t size[2] = {rectModel.size(), squareModel.size()};
    build(data, size);
}

FieldConstellationModel::FieldConstellationModel(const SecureBytes& rectModel, const SecureBytes& squareModel) {
    const std::uint8_t* data[2] = {rectModel.data(), squareModel.data()};
    const std::size_t size[2] = {rectModel.size(), squareModel.size()};
    build(data, size);
}

void FieldConstellationModel::build(const std::uint8_t* const data[2], const std::size_t size[2]) {
    if (size[0] == 0 || size[1] == 0) fail(": model bytes are empty");
    for (int f = 0; f < 2; ++f) {
        fields_[f].sha256 = sha256Hex(data[f], size[f]);
        fields_[f].session = ort::sessionFromBytes(ort::EngineKind::Constellation, data[f], size[f]);
    }
    for (int f = 0; f < 2; ++f) checkFieldInput(fields_[f], kFieldNames[f]);
}

FieldConstellationModel::FieldConstellationModel(const std::string& rectModelPath, const std::string& squareModelPath) {
    const std::string* paths[2] = {&rectModelPath, &squareModelPath};
    for (int f = 0; f < 2; ++f) {
        fields_[f].sha256 = sha256FileHex(*paths[f]);
        fields_[f].session = ort::sessionFromFile(ort::EngineKind::Constellation, *paths[f]);
    }
    for (int f = 0; f < 2; ++f) checkFieldInput(fields_[f], kFieldNames[f]);
}

// H and W must be fixed because selectField compares them exactly and infer sizes its tensor from
// them; the batch extent is left unchecked, and infer feeds 1. Call order matters: each call
// appends to sha256_, giving the rect digest, a plus sign, then the square digest.
void FieldConstellationModel::checkFieldInput(ConstellationFieldInfo& field, const std::string& name) {
    const auto shape = ort::inputShape(field.session, 0);
    const bool fixed = shape.size() == 4 && shape[1] == 1 && shape[2] > 0 && shape[3] > 0 &&
                       shape[2] <= std::numeric_limits<std::int32_t>::max() &&
                       shape[3] <= std::numeric_limits<std::int32_t>::max() &&
                       ort::inputElementType(field.session, 0) == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    if (!fixed) fail("(" + name + "): ожидается вход [1,1,H,W] с фиксированными H,W");
    field.width = static_cast<std::int32_t>(shape[3]);
    field.height = static_cast<std::int32_t>(shape[2]);
    field.inputName = ort::inputName(field.session, 0);
    field.outputName = ort::outputName(field.session, 0);
    sha256_ = sha256_.empty() ? field.sha256 : sha256_ + "+" + field.sha256;
    // The shape test also catches swapped arguments: a 152x152 model given as rect fails because
    // its width does not exceed its height.
    const bool suits = name == kFieldNames[kRectField] ? field.width > field.height : field.width == field.height;
    if (!suits)
        fail(": вход " + name + " " + std::to_string(field.width) + "x" + std::to_string(field.height) +
             " не похож на поле " + name);
}

bool FieldConstellationModel::selectField(int width, int bandHeight) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int f : {kRectField, kSquareField}) {
        if (width == fields_[f].width && bandHeight == fields_[f].height) {
            selectedField_ = f;
            frameSide_ = width;
            return true;
        }
    }
    // A failed match drops the earlier choice, so a following infer throws instead of running the
    // field picked before.
    selectedField_ = -1;
    frameSide_ = 0;
    return false;
}

int FieldConstellationModel::stride() const { return kStride; }

Heatmap FieldConstellationModel::infer(const cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (selectedField_ < 0) fail(": вход не выбран (selectField)");
    // Only the band's rows reach the model, so only they are turned grey.
    const bool convertible = frame.depth() == CV_8U && (frame.channels() == 1 || frame.channels() == 3 || frame.channels() == 4);
    if (!convertible) fail(": frame must be 8-bit grey or BGR");
    ConstellationFieldInfo& field = fields_[selectedField_];
    const int S = frameSide_;
    const int W = field.width;
    const int H = field.height;
    if (frame.cols != S || frame.rows != S)
        fail(": кроп " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows) + " != кадр' " + std::to_string(S));
    const int y0 = (S - H) / 2;
    // An even y0 puts the band's first row on a whole heatmap row; an odd one would fall between
    // two.
    if (S != W || y0 < 0 || y0 % 2 != 0) fail(": поле не ложится в кадр'");
    const cv::Mat band = frame.rowRange(y0, y0 + H);
    // A one-channel band is used in place, sharing the frame's pixels. For colour the conversion
    // changes the type, so OpenCV allocates new pixels and the frame is not overwritten.
    cv::Mat grey = band;
    if (band.channels() == 3) cv::cvtColor(band, grey, cv::COLOR_BGR2GRAY);
    else if (band.channels() == 4) cv::cvtColor(band, grey, cv::COLOR_BGRA2GRAY);

    // Built once, on the first call that gets here; each pixel then costs a lookup instead of a
    // division.
    static const std::array<float, 256> kScaled = [] {
        std::array<float, 256> t{};
        for (int v = 0; v < 256; ++v) t[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v) / kByteDivisor;
        return t;
    }();
    input_.resize(static_cast<std::size_t>(H) * W);
    for (int r = 0; r < H; ++r) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(r);
        float* dst = input_.data() + static_cast<std::size_t>(r) * W;
        for (int c = 0; c < W; ++c) dst[c] = kScaled[row[c]];
    }
    const std::vector<std::int64_t> shape{1, 1, H, W};
    const Ort::MemoryInfo memory = ort::cpuMemory();
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), shape.data(), shape.size());
    Ort::Value output{nullptr};
    const char* const inputNames[] = {field.inputName.c_str()};
    const char* const outputNames[] = {field.outputName.c_str()};
    ort::runCancellable(field.session, cancelToken_, inputNames, &input, 1, outputNames, &output, 1);

    // The runtime does not hold a model to its declared output, so the shape is checked before reading.
    const ort::OutputInfo info = ort::outputInfo(output);
    if (info.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) fail(": output is not a float tensor");
    if (info.shape.size() != 4) fail(": output must be [1,C,H/2,W/2], got " + ort::formatExtents(info.shape));
    const std::int64_t C = info.shape[1];
    const std::int64_t h = info.shape[2];
    const std::int64_t w = info.shape[3];
    // This also rejects an odd H or W, since no doubled integer equals it, and it ties h and w to
    // the area filled below.
    if (2 * h != H || 2 * w != W) fail(": stride != 2");
    if (C > std::numeric_limits<std::int32_t>::max()) fail(": output extent out of range");
    if (info.shape[0] < 1 && C > 0) fail(": output holds no batch");

    Heatmap heatmap;
    heatmap.channels = static_cast<std::int32_t>(C);
    heatmap.height = S / 2;
    heatmap.width = S / 2;
    // Rows above and below the band keep 0, meaning no response; a logit of 0 inside the band
    // gives 0.5.
    heatmap.data.assign(static_cast<std::size_t>(C) * heatmap.height * heatmap.width, 0.0f);
    if (C > 0 && H > 1 && W > 1) {
        const float* logits = output.GetTensorData<float>();
        // The band starts at (S - H) / 2 in the frame, hence at half of that here. For S = 360 and
        // H = 152 this is 52, so the 76 output rows land in rows 52 to 127 of 180.
        const int rowOffset = (S - H) / 4;
        for (std::int64_t c = 0; c < C; ++c)
            for (std::int64_t j = 0; j < h; ++j)
                for (std::int64_t k = 0; k < w; ++k) {
                    const float logit = logits[(c * h + j) * w + k];
                    if (!std::isfinite(logit)) fail(": non-finite output");
                    // A strongly negative logit such as -1000 makes exp overflow to infinity, and
                    // the quotient is then 0, so the sigmoid needs no clamp.
                    heatmap.data[(static_cast<std::size_t>(c) * heatmap.height + rowOffset + j) * heatmap.width + k] =
                        1.0f / (1.0f + std::exp(-logit));
                }
    }
    return heatmap;
}

// One unlisted digest is enough to make the pair unknown.
bool FieldConstellationModel::isKnownModel() const {
    return engines::isKnownConstellationModel(fields_[kRectField].sha256) &&
           engines::isKnownConstellationModel(fields_[kSquareField].sha256);
}

}  // namespace tarvel::localizer
