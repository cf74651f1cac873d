#pragma once
// The whole-frame recogniser: the oriented detector finds the symbol, an aligned crop is cut and
// checked, the constellation heatmap marks the module centres, registration fits the outline, the
// grid readers and the fallbacks read it, and a soft (erasure) decode is confirmed on a later frame
// before it counts.

#include "pipeline/diag_files.h"
#include "recognition/metrics.h"
#include "recognition/pipeline.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvel {
class CancelToken;
namespace yolo {
class AngleDetector;
struct Detection;
}  // namespace yolo
namespace localizer {
class IConstellationModel;
}
}  // namespace tarvel

namespace tarvel::pipeline {

class MicroUNetPipeline;
class GridSamplerPipeline;
class MicroUNet16Pipeline;
struct ReaderContext;

// A code read only with erasures waits for a second sighting within the window before it counts.
class SoftConfirmation {
public:
    // Nanoseconds of some monotonic clock; the steady clock when empty.
    std::function<int64_t()> clock;

    // Called with a valid result; true when it is reported as valid, false when it was demoted to a
    // soft candidate (code emptied, valid false). Reads "soft_confirm_enabled" and
    // "soft_confirm_window_ms" (JSON type errors propagate).
    bool accept(Result& result, const nlohmann::json& options, Metrics& metrics);

    double windowMs() const { return windowMs_; }
    const std::optional<std::pair<std::string, int64_t>>& pending() const { return pending_; }

private:
    int64_t now() const;

    double windowMs_ = 1000.0;
    std::optional<std::pair<std::string, int64_t>> pending_;  // code and when it was last seen
};

// Frames in a row without a valid code, capped.
constexpr int32_t kNoDecodeStreakCap = 1000000;
int32_t nextNoDecodeStreak(int32_t streak, bool valid);

class DetectorPipeline : public Pipeline {
public:
    // Takes both models only when both are present; otherwise throws std::runtime_error and leaves
    // them with the caller. Reader pointers may be null.
    DetectorPipeline(std::unique_ptr<yolo::AngleDetector>&& detector,
                     std::unique_ptr<localizer::IConstellationModel>&& constellation,
                     std::shared_ptr<MicroUNetPipeline> microUNet, std::shared_ptr<GridSamplerPipeline> gridSampler,
                     std::shared_ptr<MicroUNet16Pipeline> microUNet16);
    ~DetectorPipeline() override;
    DetectorPipeline(const DetectorPipeline&) = delete;
    DetectorPipeline& operator=(const DetectorPipeline&) = delete;

    std::string name() const override;  // "DetectorPipeline"
    // Never null. Throws OperationCancelled, engine errors and the JSON library's type errors.
    std::unique_ptr<Result> process(const PipelineInput& input, const nlohmann::json& options) override;
    // Zeroes the no-decode streak; a pending soft code stays.
    void reset() override;
    // Hands the token to the detector, the constellation model, the MicroUNet reader and the
    // 16x16 reader's network.
    void setCancelToken(CancelToken* token) override;

    // Time source of the soft confirmation (nanoseconds); empty: the steady clock.
    void setClock(std::function<int64_t()> clock) { soft.clock = std::move(clock); }
    // Whether the MicroUNet reader's square decoder is one of the shipped models: "mu_orient_mode"
    // "auto" then orients by the finder L.
    void setSquareDecoderKnown(bool known) { squareDecoderKnown = known; }

    int32_t noDecodeStreak() const { return streak; }
    const SoftConfirmation& softConfirmation() const { return soft; }

    // The per-crop core: constellation, registration, readers, fallbacks and soft confirmation on
    // one aligned crop, in crop coordinates. Never null.
    std::unique_ptr<Result> processCrop(const PipelineInput& input, const nlohmann::json& options,
                                        const yolo::Detection& box);
    // One quadrilateral (normalised to the crop) read by the grid readers; null when unread.
    std::unique_ptr<Result> readQuad(const ReaderContext& ctx, std::array<cv::Point2f, 4> quad, int32_t lCorner,
                                     const char* tag);

private:
    friend std::unique_ptr<Result> runAlignedFront(DetectorPipeline& pipeline, const PipelineInput& input,
                                                   const nlohmann::json& options);

    bool selectConstellationField(int width, int bandHeight);
    void checkCancelled() const;

    std::unique_ptr<yolo::AngleDetector> detector;
    std::unique_ptr<localizer::IConstellationModel> constellation;
    std::shared_ptr<MicroUNetPipeline> microUNet;
    std::shared_ptr<GridSamplerPipeline> gridSampler;
    std::shared_ptr<MicroUNet16Pipeline> microUNet16;
    CancelToken* cancelToken = nullptr;
    SoftConfirmation soft;
    int32_t streak = 0;
    bool squareDecoderKnown = false;
    DumpFolders dumpFolders;
};

}  // namespace tarvel::pipeline
