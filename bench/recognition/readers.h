#pragma once
// The readers the recognition benchmark compares: each takes one whole BGR frame and answers with
// the decoded text (empty when it read nothing). Every reader runs on the caller's thread.

#include <opencv2/core.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::bench {

// What a frame of the set shows, for the diagnostic dump: the label columns and, when the CSV has
// them, the symbol's true outer corners (finder-L corner first, as the frame generator writes them).
struct FrameTruth {
    std::string uin;
    std::string size;      // "14x14", "8x32" or empty
    std::string polarity;  // "dark", "light" or empty
    double pitchPx = 0.0;
    double angleDeg = 0.0;
    bool hasCorners = false;
    std::array<cv::Point2f, 4> corners{};
};

class FrameReader {
public:
    virtual ~FrameReader() = default;
    virtual std::string name() const = 0;
    // One line on how the reader is set up, for the report.
    virtual std::string setup() const = 0;
    virtual std::string read(const cv::Mat& bgr) = 0;
    // Where the last read stopped ("det_conf", "soft_pending", ...); empty for readers that do not say.
    virtual std::string lastStage() const { return {}; }
    // One JSON object on one line about the last read measured against the truth; empty for readers
    // that do not say.
    virtual std::string lastDiagnosis(const FrameTruth&) const { return {}; }
    // Milliseconds the last read spent in each of its stages (only stages that ran); empty for
    // readers that do not time themselves or when stage timing is off.
    virtual std::map<std::string, double> lastStageTimes() const { return {}; }
};

// zxing-cpp, DataMatrix only, try-harder and try-rotate on.
std::unique_ptr<FrameReader> makeZxingReader();

// libdmtx: regions searched at 1/shrink resolution until one decodes or `timeoutMs` has passed.
std::unique_ptr<FrameReader> makeDmtxReader(int shrink, int timeoutMs);

// Our detector pipeline with the models in `modelsDir` and the application's default options, with
// `overrides` ("key=json value" each) on top. With `softConfirm` false a code read only with erasures
// counts at once instead of waiting for a second sighting. With `diagnose` the pipeline also keeps
// its stage trace, localiser record and counters for lastDiagnosis. With `stageTimes` it times its
// stages (the pipeline's "perf_timings") for lastStageTimes. Throws std::runtime_error when the
// pipeline is not part of this build, a model cannot be loaded or an override is malformed.
std::unique_ptr<FrameReader> makeDetectorPipelineReader(const std::string& modelsDir, bool softConfirm,
                                                        const std::vector<std::string>& overrides, bool diagnose = false,
                                                        bool stageTimes = false);
bool detectorPipelineBuilt();

}  // namespace tarvel::bench
