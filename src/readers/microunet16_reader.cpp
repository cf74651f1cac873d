/*
 * Decodes a square symbol from one pass of a 16x16 network. decode() brings the crop to the
 * network's input size, runs the engine, cuts the grid down to the symbol's cells and thresholds
 * their probabilities into bits. The hard bits are decoded first; the probabilities are tried
 * again only when that fails and the soft option is on. The correction limits come last, so they
 * apply to whichever result was kept.
 */
#include "readers/microunet16_reader.h"

#include "dmdecode/decode_route.h"
#include "dmdecode/grid_ops.h"
#include "engines/microunet16_engine.h"
#include "imgproc/preprocess.h"
#include "recognition/metrics.h"
#include "readers/reader_options.h"

#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <utility>

namespace tarvel::pipeline {
namespace {

constexpr const char* kName = "microunet16_experimental";
constexpr int kInputSide = 128;
constexpr size_t kGridSide = 16;
constexpr size_t kSymbolSide = 14;
constexpr float kDefaultSigma = 7.0f;
constexpr float kDefaultThreshold = 0.5f;

}  // namespace

dmdecode::ProbGrid innerSymbolCells(const std::vector<std::vector<float>>& grid) {
    // Every row is read, so every row must have the full width, not only the first.
    bool square = grid.size() == kGridSide;
    for (const auto& row : grid) square = square && row.size() == kGridSide;
    if (!square) throw std::runtime_error("mu16 engine returned a non-16x16 grid");
    dmdecode::ProbGrid cells(kSymbolSide, std::vector<float>(kSymbolSide));
    // Shifts by one cell to skip the ring: cells[0][0] is grid[1][1] and cells[13][13] is
    // grid[14][14], so rows and columns 0 and 15 are dropped.
    for (size_t r = 0; r < kSymbolSide; ++r)
        for (size_t c = 0; c < kSymbolSide; ++c) cells[r][c] = grid[r + 1][c + 1];
    return cells;
}

MicroUNet16Pipeline::MicroUNet16Pipeline(std::shared_ptr<decoder::MicroUNet16Engine> e) : engine(std::move(e)) {
    // Tests the member, since the parameter has already been moved from.
    if (!engine) throw std::invalid_argument("MicroUNet16Pipeline: engine must not be null");
}

std::unique_ptr<Result> MicroUNet16Pipeline::decode(const PipelineInput& input, const nlohmann::json& options) {
    auto result = std::make_unique<Result>();
    result->pipelineName = kName;
    // Without an image the result carries just the pipeline name; the engine is not run and no
    // metrics are set.
    if (!input.image || input.image->empty()) return result;
    const int64_t start = perfCounter();

    const float sigma = readFloatOption(options, "bg_norm_sigma", kDefaultSigma);
    const float threshold = readFloatOption(options, "threshold", kDefaultThreshold);
    cv::Mat gray = imgproc::toGray(*input.image);
    // The resize does not keep the aspect ratio, so a crop that is not square gets stretched. It
    // comes before the background step, so sigma acts at the 128-pixel scale whatever the crop
    // size.
    if (gray.rows != kInputSide || gray.cols != kInputSide) {
        cv::Mat resized;
        cv::resize(gray, resized, cv::Size(kInputSide, kInputSide), 0, 0, cv::INTER_LINEAR);
        gray = resized;
    }
    const cv::Mat pre = imgproc::normalizeBackground(gray, sigma);
    const double preMs = perfElapsedMs(start, perfCounter());

    int64_t t0 = perfCounter();
    const std::vector<std::vector<float>> out = engine->infer(pre);
    const double inferMs = perfElapsedMs(t0, perfCounter());

    const dmdecode::ProbGrid logits = innerSymbolCells(out);
    // Restarted after the ring is cut off, so that step counts in total but in neither infer nor
    // decode.
    t0 = perfCounter();
    const dmdecode::ProbGrid probs = dmdecode::sigmoidGrid(logits);
    const dmdecode::BitGrid bits = dmdecode::probsToBits(probs, threshold);
    const dmdecode::Profile& profile = dmdecode::squareProfile();
    ReaderOutcome outcome = dmdecodeRoute(bits, profile, nullptr);
    if (readBoolOption(options, "soft_erasure", false) && !outcome.valid) {
        ReaderOutcome soft = dmdecodeSoftRoute(probs, profile, readIntOption(options, "soft_max_erase", 0), nullptr);
        // A failed soft attempt is discarded, so the code and counts reported are those of the
        // hard route.
        if (soft.valid) outcome = std::move(soft);
    }
    if (outcome.valid) {
        const int32_t maxCorrected = readIntOption(options, "mu_max_corrected", -1);
        const int32_t maxErasures = readIntOption(options, "mu_max_erasures", -1);
        // A negative limit is off, while 0 is a real limit that accepts no corrections. With a
        // limit of 2, 2 corrected passes and 3 clears valid; code and found stay as they were.
        if ((maxCorrected >= 0 && outcome.corrected > maxCorrected) ||
            (maxErasures >= 0 && outcome.erasures > maxErasures))
            outcome.valid = false;
    }
    const int64_t end = perfCounter();

    auto& m = result->metrics;
    m["preprocess"] = preMs;
    m["infer"] = inferMs;
    m["decode"] = perfElapsedMs(t0, end);
    m["total"] = perfElapsedMs(start, end);
    m["orient_passes"] = 1;
    // The single pass is made at angle 0, so 0 means accepted and -1 means no valid read.
    m["orient_rot_used"] = outcome.valid ? 0 : -1;
    m["dm_quarter_turns"] = outcome.quarterTurns;
    result->code = outcome.code;
    result->valid = outcome.valid;
    result->found = outcome.found;
    result->route = outcome.route;
    result->rsCorrected = outcome.corrected;
    result->rsErasures = outcome.erasures;
    result->frameIndex = input.frameIndex;
    result->timestampMs = input.timestampMs;
    return result;
}

}  // namespace tarvel::pipeline
