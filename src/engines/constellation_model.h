#pragma once

// The constellation heatmap model: a grey band of the aligned frame in, per-channel heatmaps at
// stride 2 over the whole square frame out (channel 0: module centres). One ONNX model per field
// shape: "rect" (band wider than high) and "square".

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>
#include <opencv2/core.hpp>

#include "core/secure_bytes.h"
#include "engines/heatmap.h"

namespace tarvel {
class CancelToken;
}

namespace tarvel::localizer {

class IConstellationModel {
public:
    virtual ~IConstellationModel() = default;
    virtual Heatmap infer(const cv::Mat& frame) = 0;
    virtual void setCancelToken(CancelToken* token) = 0;
    virtual int frameSize() const = 0;
    virtual int stride() const = 0;
    virtual const std::string& modelSha256() const = 0;
    virtual bool isKnownModel() const = 0;
    // Chooses the field for the next infer calls; false when no field has a width x bandHeight band.
    // The pipeline holds the model through this interface, so the choice is reachable from here.
    virtual bool selectField(int width, int bandHeight) = 0;
};

struct ConstellationFieldInfo {
    Ort::Session session{nullptr};
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string inputName;
    std::string outputName;
    std::string sha256;
};

class FieldConstellationModel : public IConstellationModel {
public:
    // Builds and checks both fields (input [N,1,H,W] float with H, W fixed; rect W > H, square W == H).
    FieldConstellationModel(const std::vector<std::uint8_t>& rectModel, const std::vector<std::uint8_t>& squareModel);
    FieldConstellationModel(const SecureBytes& rectModel, const SecureBytes& squareModel);
    FieldConstellationModel(const std::string& rectModelPath, const std::string& squareModelPath);
    FieldConstellationModel(const FieldConstellationModel&) = delete;
    FieldConstellationModel& operator=(const FieldConstellationModel&) = delete;

    // Chooses the field whose band is width x bandHeight (rect first); false when none fits.
    bool selectField(int width, int bandHeight) override;
    // Heatmaps of an S x S frame (8-bit grey or BGR). Checks the output ([1,C,H/2,W/2] float,
    // finite) and throws std::runtime_error "FieldConstellationModel: ..." otherwise.
    Heatmap infer(const cv::Mat& frame) override;
    void setCancelToken(CancelToken* token) override { cancelToken_ = token; }
    int frameSize() const override { return frameSide_; }
    int stride() const override;
    const std::string& modelSha256() const override { return sha256_; }
    // Both model files are among the shipped ones.
    bool isKnownModel() const override;

private:
    void build(const std::uint8_t* const data[2], const std::size_t size[2]);
    void checkFieldInput(ConstellationFieldInfo& field, const std::string& name);

    ConstellationFieldInfo fields_[2];  // 0: "rect", 1: "square"
    std::int32_t selectedField_ = -1;
    std::int32_t frameSide_ = 0;
    std::string sha256_;
    std::vector<float> input_;
    CancelToken* cancelToken_ = nullptr;
    std::mutex mutex_;  // guards the selection and the input buffer; taken before the token's mutex
};

}  // namespace tarvel::localizer
