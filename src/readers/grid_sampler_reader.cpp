/*
 * Reads a symbol from a warped crop by measuring grey levels, with no network involved. process()
 * normalises the background, takes one mean per module cell, uses those means to find the turn and
 * the dark and light levels, then thresholds and decodes. Options pass through strict readers, so
 * a value of the wrong type throws out of process() instead of falling back to a default. The
 * class holds no state between calls, which is why reset() and setCancelToken() have empty bodies.
 * One Stopwatch times the steps in sequence, so a step added or moved needs its own lap or its
 * time lands in the next metric.
 */
#include "readers/grid_sampler_reader.h"

#include "core/json_read.h"
#include "dmdecode/ecc200.h"
#include "dmdecode/grid_ops.h"
#include "imgproc/grid_levels.h"
#include "imgproc/grid_sampling.h"
#include "imgproc/preprocess.h"
#include "recognition/metrics.h"

#include <string>

namespace tarvel::pipeline {
namespace {

constexpr const char* kName = "gridsampler";
constexpr const char* kRoute = "dmdecode";
constexpr const char* kRectLabel = "dm_rect";
constexpr int kRenderCellPx = 10;
constexpr int kSampleRadius = 2;
constexpr double kMadFactor = 2.0;
constexpr double kMinDelta = 3.0;
constexpr double kMadFloor = 1.0;
constexpr double kConfThreshold = 0.6;

using json = nlohmann::json;

// Uses the id that the JSON library itself gives a type mismatch, so a handler for
// json::type_error treats both alike.
[[noreturn]] void typeError(const json& value, const char* expected) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

// Strict readers: a missing key gives the default, a value of the wrong type raises the JSON
// library's type error, and so does an options value that is not an object.
const json* find(const json& options, const char* key) {
    // A JSON null is not an object either, so a default-constructed value throws here; a caller
    // without options has to pass an empty object.
    if (!options.is_object()) (void)options.value(key, 0);  // raises the library's own error
    const auto it = options.find(key);
    return it == options.end() ? nullptr : &*it;
}

double readDouble(const json& options, const char* key, double defaultValue) {
    const json* v = find(options, key);
    if (!v) return defaultValue;
    if (!v->is_number()) typeError(*v, "number");
    return v->get<double>();
}

int readInt(const json& options, const char* key, int defaultValue) {
    const json* v = find(options, key);
    if (!v) return defaultValue;
    // Booleans count as 1 or 0 here, while readDouble rejects them as a type error.
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (!v->is_number()) typeError(*v, "number");
    // Clamped into the int range: a number beyond it has no defined conversion. NaN has no nearest value.
    return jsonNumberClampedAs<int>(*v).value_or(defaultValue);
}

bool readBool(const json& options, const char* key, bool defaultValue) {
    const json* v = find(options, key);
    if (!v) return defaultValue;
    if (!v->is_boolean()) typeError(*v, "boolean");
    return v->get<bool>();
}

class Stopwatch {
public:
    Stopwatch() : last_(perfCounter()) {}
    // Milliseconds since the previous lap (or since construction).
    double lap() {
        // One clock reading ends this lap and starts the next, so consecutive laps leave no gap
        // between them.
        const int64_t now = perfCounter();
        const double ms = perfElapsedMs(last_, now);
        last_ = now;
        return ms;
    }

private:
    int64_t last_;
};

// Flattens row by row, so cell (r, c) lands at r * cols + c. The width comes from the first row,
// so all rows must be equally long.
CellGrid toCellGrid(const MeanGrid& grid) {
    CellGrid g;
    g.rows = static_cast<int>(grid.size());
    g.cols = grid.empty() ? 0 : static_cast<int>(grid[0].size());
    for (const auto& row : grid) g.values.insert(g.values.end(), row.begin(), row.end());
    return g;
}

CellBits toCellBits(const dmdecode::BitGrid& bits) {
    CellBits b;
    b.rows = static_cast<int>(bits.size());
    b.cols = bits.empty() ? 0 : static_cast<int>(bits[0].size());
    for (const auto& row : bits)
        for (const bool v : row) b.bits.push_back(v ? 1 : 0);
    return b;
}

}  // namespace

std::string GridSamplerPipeline::name() const { return kName; }

void GridSamplerPipeline::reset() {}

void GridSamplerPipeline::setCancelToken(CancelToken*) {}

std::unique_ptr<Result> GridSamplerPipeline::process(const PipelineInput& input, const json& options) {
    auto result = std::make_unique<Result>();
    result->pipelineName = name();
    // Returns before the options are read, so a wrong option type goes unnoticed without an image,
    // and the metrics and frame fields stay unset.
    if (!input.image || input.image->empty()) return result;
    const int64_t start = perfCounter();
    Stopwatch watch;

    const double bgSigma = readDouble(options, "bg_sigma", 7.0);
    const double centerFrac = readDouble(options, "center_frac", 0.6);
    const int modulePx = readInt(options, "module_px", 8);
    const bool debugFrames = readBool(options, "debug_frames", false);
    const bool excludeFinder = readBool(options, "gs_exclude_finder_levels", false);
    const bool rect = input.label == kRectLabel;
    // The grid size and the profile handed to decodeGrid must describe the same symbol, so both
    // follow from the label.
    const int rows = rect ? 8 : 14;
    const int cols = rect ? 32 : 14;
    const bool square = rows == cols;
    const dmdecode::Profile& profile = square ? dmdecode::squareProfile() : dmdecode::rectProfile();

    result->frameIndex = input.frameIndex;
    result->timestampMs = input.timestampMs;
    result->route = kRoute;
    std::vector<std::pair<std::string, cv::Mat>> pictures;
    if (debugFrames) pictures.emplace_back("input", input.image->clone());
    auto& m = result->metrics;
    // Drops the time spent on options and the input copy, so that preprocess_gray covers the grey
    // conversion alone.
    watch.lap();

    const cv::Mat gray = imgproc::toGray(*input.image);
    m["preprocess_gray"] = watch.lap();
    const cv::Mat normalised = imgproc::normalizeBackground(gray, bgSigma);
    m["bg_norm"] = watch.lap();
    // Copied after the lap, so with debug frames on this copy is counted in grid_mean.
    if (debugFrames) pictures.emplace_back("bg_norm", normalised.clone());

    GridSamplingParams params;
    params.cellPx = modulePx;
    params.centerFrac = centerFrac;
    params.radius = kSampleRadius;
    params.madFactor = kMadFactor;
    params.minDelta = kMinDelta;
    params.madFloor = kMadFloor;
    params.confThreshold = kConfThreshold;
    params.smoothing = "off";
    const CellGrid cells = sampleCellMeans(normalised, rows, cols, params);
    m["grid_mean"] = watch.lap();
    MeanGrid means = zeroMeanGrid(rows, cols);
    // Guards the indexing below: with any other number of values the means stay as zeroMeanGrid
    // made them. In a 14x14 grid, row 2, column 3 reads value 2 * 14 + 3 = 31.
    if (cells.values.size() == static_cast<size_t>(rows) * static_cast<size_t>(cols))
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                means[static_cast<size_t>(r)][static_cast<size_t>(c)] = cells.values[static_cast<size_t>(r * cols + c)];
    if (debugFrames) pictures.emplace_back("grid_mean", renderCellMeans(cells, kRenderCellPx));

    // Read after the sampling, so a wrong type in this option throws later than in the others.
    const int lCorner = readInt(options, "gs_l_corner", -1);
    const GridOrientation orientation = estimateOrientation(means, square, lCorner);
    const MeanGrid upright = rotateMeanGrid(means, orientation.angle, square);
    m["orientation"] = watch.lap();
    if (debugFrames) pictures.emplace_back("after_rotate", renderCellMeans(toCellGrid(upright), kRenderCellPx));

    // Works on the turned grid because this call is not given the angle.
    const ModuleLevels levels = estimateLevels(upright, square, excludeFinder);
    m["levels"] = watch.lap();
    dmdecode::BitGrid bits = thresholdMeanGrid(upright, levels.threshold);
    m["binarize"] = watch.lap();
    // Drawn before forceFinderPattern runs, so the picture shows the cells as thresholded, not the
    // grid the decoder receives.
    if (debugFrames) pictures.emplace_back("dm_render", renderCellBits(toCellBits(bits), kRenderCellPx, false));

    dmdecode::forceFinderPattern(bits);
    const dmdecode::DecodeResult decoded = dmdecode::decodeGrid(bits, profile);
    m["decode"] = watch.lap();
    const bool valid = isSixteenDigits(decoded.payload);
    m["validate_debug"] = watch.lap();

    result->code = decoded.payload;
    result->valid = valid;
    // Any non-empty payload counts as found; one that fails the digit check keeps its code but is
    // not valid.
    result->found = !decoded.payload.empty();
    if (debugFrames) result->debugImages = std::move(pictures);
    // Measured from the start, so it includes the option reading and debug copies that the first
    // metric leaves out.
    m["total"] = perfElapsedMs(start, perfCounter());
    return result;
}

}  // namespace tarvel::pipeline
