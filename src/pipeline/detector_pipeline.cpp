/*
 * Turns one frame into a result: the detector proposes one box, tests on its score, position and
 * the frame's presence verdict decide whether it is worth reading, and a square crop aligned to it
 * goes to processCrop. What comes back in crop coordinates is carried to the frame through the
 * inverse of the crop's affine transform. process hands all of this to runAlignedFront, which
 * works on the pipeline's own models, cancel token and no-decode streak. The constellation field
 * has to be chosen for the crop's size before processCrop runs, and a frame that stops earlier
 * names its stage in failStage.
 */
#include "pipeline/detector_pipeline.h"

#include "core/cancel.h"
#include "core/log.h"
#include "engines/aligned_crop.h"
#include "engines/angle_detector.h"
#include "engines/constellation_model.h"
#include "engines/microunet16_engine.h"
#include "localizer/localizer_debug.h"
#include "pipeline/crop_steps.h"
#include "pipeline/presence_gate.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace tarvel::pipeline {

namespace {

constexpr double kRadToDeg = 180.0 / CV_PI;
// The field number goes to processCrop as the class of the whole-crop box and to the stage trace.
constexpr int kRectField = 0;
constexpr int kSquareField = 1;
constexpr double kDefaultRegionFrac = 0.7;
constexpr double kDefaultAlignedDetConf = 0.52986;

// One flag for the whole process, so the note appears once however many frames or pipelines carry
// the option.
std::once_flag gEffortNote;

// Rounds outwards to whole pixels and keeps at least one pixel inside a non-empty frame. With
// width 640, x from -3.2 to 10.4 gives left 0 and width 11; x from 700 to 720 gives left 639 and
// width 1. Narrowing to float comes first, so a tiny excess such as 10.00000001 becomes 10 and
// does not push ceil to 11.
cv::Rect rectFromBox(double x1, double y1, double x2, double y2, int width, int height) {
    const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
    const float fx2 = static_cast<float>(x2), fy2 = static_cast<float>(y2);
    const int left = std::clamp(static_cast<int>(std::floor(fx1)), 0, std::max(width - 1, 0));
    const int top = std::clamp(static_cast<int>(std::floor(fy1)), 0, std::max(height - 1, 0));
    const int right = static_cast<int>(std::ceil(fx2));
    const int bottom = static_cast<int>(std::ceil(fy2));
    return cv::Rect(left, top, std::min(std::max(left + 1, right), width) - left,
                    std::min(std::max(top + 1, bottom), height) - top);
}

// Frame -> crop affine inverted, for points reported by the core.
struct BackMap {
    cv::Matx23d inv;
    double cropSide = 1.0;
    double frameWidth = 1.0;
    double frameHeight = 1.0;

    // Takes crop pixels and returns frame pixels, not clamped, so a point may land outside the
    // frame.
    cv::Point2d pixel(double x, double y) const {
        return cv::Point2d(inv(0, 0) * x + inv(0, 1) * y + inv(0, 2), inv(1, 0) * x + inv(1, 1) * y + inv(1, 2));
    }
    // Takes fractions of the crop and returns fractions of the frame. With a crop side of 200,
    // (0.5, 0.5) is crop pixel (100, 100); if that maps to frame pixel (320, 240) of a 640x480
    // frame, the answer is again (0.5, 0.5).
    cv::Point2f normalised(const cv::Point2f& p) const {
        const cv::Point2d f = pixel(p.x * cropSide, p.y * cropSide);
        return cv::Point2f(static_cast<float>(f.x / frameWidth), static_cast<float>(f.y / frameHeight));
    }
};

}  // namespace

// Has to stay outside the unnamed namespace: the class befriends the function of this namespace,
// and one of the same name inside the unnamed one would have no access to the private members used
// below.
std::unique_ptr<Result> runAlignedFront(DetectorPipeline& p, const PipelineInput& input, const nlohmann::json& options);

DetectorPipeline::DetectorPipeline(std::unique_ptr<yolo::AngleDetector>&& detectorIn,
                                   std::unique_ptr<localizer::IConstellationModel>&& constellationIn,
                                   std::shared_ptr<MicroUNetPipeline> microUNetIn,
                                   std::shared_ptr<GridSamplerPipeline> gridSamplerIn,
                                   std::shared_ptr<MicroUNet16Pipeline> microUNet16In) {
    // The test comes before the moves: both models arrive as rvalue references, so nothing has
    // been taken from the caller when this throws.
    if (!detectorIn || !constellationIn)
        throw std::runtime_error("DetectorPipeline(aligned): нужны детектор и созвездие");
    detector = std::move(detectorIn);
    constellation = std::move(constellationIn);
    microUNet = std::move(microUNetIn);
    gridSampler = std::move(gridSamplerIn);
    microUNet16 = std::move(microUNet16In);
}

// Defined here, where the model types are complete; the header only declares them, and unique_ptr
// needs the full type to delete its object.
DetectorPipeline::~DetectorPipeline() = default;

std::string DetectorPipeline::name() const { return "DetectorPipeline"; }

void DetectorPipeline::reset() { streak = 0; }

// The token is kept as a raw pointer and not owned, so it has to outlive its use here or be
// replaced, with null for no cancellation. The detector and the constellation need no null test
// because the constructor refuses to build without them; the readers may be absent.
void DetectorPipeline::setCancelToken(CancelToken* token) {
    cancelToken = token;
    detector->cancelToken = token;
    constellation->setCancelToken(token);
    if (microUNet) microUNet->setCancelToken(token);
    if (microUNet16) microUNet16->network().cancelToken = token;
    if (gridSampler) gridSampler->setCancelToken(token);
}

void DetectorPipeline::checkCancelled() const {
    if (cancelToken && cancelToken->isCancelled()) throwOperationCancelled();
}

bool DetectorPipeline::selectConstellationField(int width, int bandHeight) {
    return constellation && constellation->selectField(width, bandHeight);
}

std::unique_ptr<Result> DetectorPipeline::process(const PipelineInput& input, const nlohmann::json& options) {
    return runAlignedFront(*this, input, options);
}

std::unique_ptr<Result> runAlignedFront(DetectorPipeline& p, const PipelineInput& input, const nlohmann::json& options) {
    // A frame without a picture leaves the streak as it was and carries no alignedFront, unlike
    // the early exits further down.
    if (!input.image || input.image->empty()) return makeResult(p);
    // The detector works on the raw picture when there is one, while the presence gate and the
    // crop use input.image. Box and transform are in D's pixels, so both pictures must share size
    // and geometry for the crop to land on the symbol.
    const cv::Mat& D = input.rawImage && !input.rawImage->empty() ? *input.rawImage : *input.image;
    const bool perf = options.value("perf_timings", false);
    const int64_t t0 = perfCounter();
    if (options.is_object()) {
        // The is_string test keeps get_ref from throwing on a value of another kind.
        const auto it = options.find("recognition_effort");
        if (it != options.end() && it->is_string() && it->get_ref<const std::string&>() != "off")
            std::call_once(gEffortNote, [] {
                logf("[detector] recognition_effort не поддержан фронтом комплекта aligned-crop — игнорируется\n");
            });
    }
    const double regionFrac = options.value("det_region_frac", kDefaultRegionFrac);
    // The application sends per axis the region whose codes count (the window's frame around what
    // the operator sees) and the larger one around it that the detector looks at, so that a code
    // filling a small region is still shown to the detector at a size it finds.
    const double regionX = options.value("det_region_frac_x", regionFrac);
    const double regionY = options.value("det_region_frac_y", regionFrac);
    // Each axis falls back from search to region to the common fraction. With det_region_frac 0.5
    // and only det_search_frac_x set, to 0.8, the search is 0.8 by 0.5 and the counted region 0.5
    // by 0.5.
    const double searchX = options.value("det_search_frac_x", regionX);
    const double searchY = options.value("det_search_frac_y", regionY);
    const double detConf = options.value("aligned_det_conf", kDefaultAlignedDetConf);
    const bool wantCandidates = options.value("roi_highlight", false) || options.value("loc_overlay", false) ||
                                options.value("ingest_capture", false);
    // Falls back to the detection threshold, and then no candidate can appear: one needs a score
    // below detConf yet not below the smaller of the two. With detConf 0.53 and this at 0.3, a
    // score of 0.4 is shown as a candidate but not read.
    const double candConf = options.value("roi_candidate_conf", detConf);
    const bool gateOn = options.value("presence_gate_enabled", true);
    const bool traceOn = options.value("stage_trace", false);

    p.checkCancelled();
    const int64_t tDet = perfCounter();
    const yolo::AngleDetection det = p.detector->run(D, searchX, searchY);
    const double detMs = perfElapsedMs(tDet, perfCounter());
    // Built from the same fractions the detector was given, so it stands for the searched area;
    // the clipped-box completion and the reported ROI use it.
    const cv::Rect region = localizer::centerCropRect(D.cols, D.rows, searchX, searchY);
    // A code counts where its middle is: one cut by the frame's edge is read while the operator sees
    // most of it inside, and one beside the frame never is.
    const cv::Rect counted = localizer::centerCropRect(D.cols, D.rows, regionX, regionY);
    // Both edges count as inside: for a region at x 96 with width 448, a middle at 544 passes and
    // one at 544.5 does not.
    const double midX = (det.x0 + det.x1) / 2, midY = (det.y0 + det.y1) / 2;
    const bool inside = midX >= counted.x && midX <= counted.x + counted.width && midY >= counted.y &&
                        midY <= counted.y + counted.height;

    auto front = std::make_unique<AlignedFrontInfo>();
    front->confidence = det.score;
    front->isRect = det.isRect;
    front->angleDeg = det.angle * kRadToDeg;
    front->detBox = {det.x0, det.y0, det.x1, det.y1};
    const int field = det.isRect ? kRectField : kSquareField;
    const std::string className = det.isRect ? "dm_rect" : "dm_square";

    double gateMs = -1.0;  // the presence gate's own time, when it ran
    // Ends a frame that never reaches processCrop, so the miss is added to the streak here. It
    // moves front into the result: call it once, as the last step, and do not touch front
    // afterwards.
    auto finishEarly = [&](std::unique_ptr<Result> result, const char* stage) {
        front->failStage = stage;
        p.streak = nextNoDecodeStreak(p.streak, false);
        if (perf) {
            result->metrics["dp.aligned_det_ms"] = detMs;
            if (gateMs >= 0.0) result->metrics["dp.presence_ms"] = gateMs;
            result->metrics["dp.aligned_front_ms"] = perfElapsedMs(t0, perfCounter());
        }
        result->alignedFront = std::move(front);
        return result;
    };

    if (det.score < detConf) {
        auto result = makeResult(p);
        if (wantCandidates && inside && det.score >= std::min(detConf, candConf)) {
            bool pass = true;
            // A weak box is shown only if the presence gate passes too, so a picture the gate
            // rejects draws no candidate.
            if (gateOn) {
                const int64_t tGate = perfCounter();
                pass = evaluatePresence(*input.image, readPresenceOptions(options)).code == kPresencePass;
                gateMs = perfElapsedMs(tGate, perfCounter());
            }
            if (pass) {
                auto dbg = std::make_unique<LocalizerDebug>();
                dbg->frameWidth = D.cols;
                dbg->frameHeight = D.rows;
                const cv::Rect r = rectFromBox(det.x0, det.y0, det.x1, det.y1, D.cols, D.rows);
                dbg->cropX = r.x;
                dbg->cropY = r.y;
                dbg->cropWidth = r.width;
                dbg->cropHeight = r.height;
                dbg->confidence = det.score;
                dbg->className = className;
                result->localizerDebug = std::move(dbg);
            }
        }
        if (traceOn) {
            auto trace = std::make_unique<StageTrace>();
            trace->detectorRan = true;
            trace->field = field;
            trace->detConfidence = det.score;
            result->stageTrace = std::move(trace);
        }
        return finishEarly(std::move(result), "det_conf");
    }

    // A confident box outside the counted region still counts as a frame without a code, but
    // leaves neither a candidate nor a trace.
    if (!inside) return finishEarly(makeResult(p), "outside");

    // Runs after the score and position tests, so its time is spent only on a box that would be
    // read. It judges the whole picture, not the crop.
    if (gateOn) {
        const int64_t tGate = perfCounter();
        const PresenceVerdict verdict = evaluatePresence(*input.image, readPresenceOptions(options));
        gateMs = perfElapsedMs(tGate, perfCounter());
        if (verdict.code != kPresencePass) {
            auto result = makeResult(p);
            result->presenceVerdict = presenceVerdictText(verdict.code);
            if (traceOn) {
                auto trace = std::make_unique<StageTrace>();
                trace->presenceRan = true;
                trace->presenceStdP90 = verdict.stdP90;
                result->stageTrace = std::move(trace);
            }
            return finishEarly(std::move(result), "presence");
        }
    }

    std::string clipCase;
    const localizer::Box detBox{det.x0, det.y0, det.x1, det.y1};
    // Gets the searched region rather than the counted one, since a symbol is cut off where the
    // detector's view ends. clipCase is filled by the call.
    const localizer::Box cropBox = localizer::completeClippedBox(detBox, det.angle, det.isRect, region, clipCase);
    int W = 0, bandH = 0;
    // W and bandH are set by this call. W is the side of the square crop; bandH serves only to
    // choose the constellation field.
    const cv::Mat M = localizer::alignedCropTransform(cropBox, det.angle, det.isRect, W, bandH);
    if (!p.selectConstellationField(W, bandH)) {
        logf("[detector] aligned: нет входа созвездия под поле %dx%d\n", W, bandH);
        return finishEarly(makeResult(p), "no_field");
    }
    front->cropBox = {cropBox.x0, cropBox.y0, cropBox.x1, cropBox.y1};
    front->clipCase = clipCase;
    front->cropSide = W;

    p.checkCancelled();
    PipelineInput cropInput;
    cropInput.image = std::make_shared<cv::Mat>(localizer::warpAlignedCrop(*input.image, M, W, W));
    cropInput.timestampMs = input.timestampMs;
    cropInput.frameIndex = input.frameIndex;
    // The crop is already cut to the symbol, so the core gets a box covering all of it with full
    // score. The detector's real score replaces that 1 in the detection and debug data below.
    yolo::Detection whole;
    whole.x0 = 0.f;
    whole.y0 = 0.f;
    whole.x1 = static_cast<float>(W);
    whole.y1 = static_cast<float>(W);
    whole.score = 1.f;
    whole.classId = field;

    // Closes the front's own time: dp.aligned_front_ms on the full path runs from t0 to here and
    // leaves out processCrop, while on an early exit it runs to that exit.
    const int64_t t2 = perfCounter();
    auto result = p.processCrop(cropInput, options, whole);

    BackMap back;
    cv::Mat inv;
    cv::invertAffineTransform(M, inv);
    // at<double> below reads raw doubles, so the matrix must be of that depth whatever the
    // inversion produced.
    inv.convertTo(inv, CV_64F);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) back.inv(r, c) = inv.at<double>(r, c);
    back.cropSide = W;
    back.frameWidth = D.cols;
    back.frameHeight = D.rows;

    if (result->detection) {
        DetectionInfo& info = *result->detection;
        if (info.quad) {
            // The corners must be on the frame before the loop below, which multiplies them by the
            // frame's size.
            for (auto& c : *info.quad) c = back.normalised(c);
            for (int i = 0; i < 4; ++i) {
                // The result's quad lists the corners in reverse: entry 0 takes corner 3 and entry
                // 3 takes corner 0. The cast cuts the fraction off, so 0.4999 of 640 columns
                // (319.9) becomes 319.
                const cv::Point2f& c = (*info.quad)[3 - i];
                result->quad[i] = cv::Point(static_cast<int>(c.x * D.cols), static_cast<int>(c.y * D.rows));
            }
        }
        info.roiX = region.x;
        info.roiY = region.y;
        info.roiWidth = region.width;
        info.roiHeight = region.height;
        info.frameWidth = D.cols;
        info.frameHeight = D.rows;
        info.className = className;
        info.confidence = det.score;
    } else if (result->found) {
        // Without detection data the quad itself is mapped; it holds crop pixels, hence pixel and
        // not normalised.
        for (auto& q : result->quad) {
            const cv::Point2d f = back.pixel(q.x, q.y);
            q = cv::Point(static_cast<int>(f.x), static_cast<int>(f.y));
        }
    }
    if (result->localizerDebug) {
        LocalizerDebug& dbg = *result->localizerDebug;
        dbg.frameWidth = D.cols;
        dbg.frameHeight = D.rows;
        const cv::Rect r = rectFromBox(det.x0, det.y0, det.x1, det.y1, D.cols, D.rows);
        dbg.cropX = r.x;
        dbg.cropY = r.y;
        dbg.cropWidth = r.width;
        dbg.cropHeight = r.height;
        // Debug points, quad and map corners are fractions of the crop and become fractions of the
        // frame.
        for (auto& pt : dbg.points) pt = back.normalised(pt);
        if (dbg.quad)
            for (auto& c : *dbg.quad) c = back.normalised(c);
        // The map stays (it is made only while the response map is switched on), placed on the frame
        // by its corners.
        if (!dbg.heatmapImage.empty())
            for (auto& c : dbg.heatmapCorners) c = back.normalised(c);
        dbg.confidence = det.score;
        dbg.className = className;
    }
    if (result->stageTrace) {
        StageTrace& trace = *result->stageTrace;
        trace.detectorRan = true;
        trace.detConfidence = det.score;
        trace.field = field;
        // Trace corners are crop pixels and stay pixels, now of the frame, so they skip the
        // division by its size. Each set is mapped only when its flag says that it was filled.
        auto mapCorners = [&](std::array<cv::Point2f, 4>& corners) {
            for (auto& c : corners) {
                const cv::Point2d f = back.pixel(c.x, c.y);
                c = cv::Point2f(static_cast<float>(f.x), static_cast<float>(f.y));
            }
        };
        if (trace.registered) mapCorners(trace.registeredCorners);
        if (trace.relaxedDecoded) mapCorners(trace.relaxedCorners);
    }
    if (perf) {
        result->metrics["dp.aligned_det_ms"] = detMs;
        if (gateMs >= 0.0) result->metrics["dp.presence_ms"] = gateMs;
        result->metrics["dp.aligned_front_ms"] = perfElapsedMs(t0, t2);
    }
    // No early exit was taken on this path, so front is still owned here and its failStage was
    // never set.
    result->alignedFront = std::move(front);
    return result;
}

}  // namespace tarvel::pipeline
