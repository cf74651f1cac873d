/*
 * Builds the synthetic inputs and the pipeline that the tests run on. A rendered symbol is pasted
 * into the middle of a frame, and its module-to-frame transform is kept with it. The heatmap
 * builder then repeats the detection and crop on that frame to carry the modules on into heatmap
 * cells, and the fake model returns the outcome when the pipeline asks for it.
 */
#include "pipeline_kit.h"

#include "engines/aligned_crop.h"
#include "engines/angle_detector.h"
#include "readers/grid_sampler_reader.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace tarvel::pipeline::testing {

namespace {

constexpr int kFrameSide = 640;
constexpr int kLight = 220;
// The pipeline must look at the same share of the frame, or the prepared heatmap belongs to a
// different crop.
constexpr double kRegionFrac = 0.7;

}  // namespace

bool FakeConstellation::selectField(int width, int bandHeight) {
    selectedWidth = width;
    selectedBand = bandHeight;
    return fieldOk;
}

localizer::Heatmap FakeConstellation::infer(const cv::Mat& frame) {
    ++inferCalls;
    // The hook runs before any answer is made, so a test can cancel in the middle of an inference;
    // the token is null until one is set.
    if (onInfer) onInfer(token);
    if (heatmap.channels > 0) return heatmap;
    localizer::Heatmap empty;
    empty.channels = 3;
    // Half the crop size follows from the stride of 2: 640 pixels give 320 cells.
    empty.width = frame.cols / 2;
    empty.height = frame.rows / 2;
    empty.data.assign(static_cast<size_t>(3) * empty.width * empty.height, 0.f);
    return empty;
}

std::string fixture(const std::string& name) { return std::string(TARVEL_FIXTURES_DIR) + "/pipeline/" + name + ".onnx"; }

Scene renderScene(testkit::DmSize size, uint32_t seed, bool lightOnDark) {
    Scene s;
    s.uin = testkit::randomUin(seed);
    s.symbol = testkit::encodeDm(s.uin, size);
    testkit::RenderOptions o;
    o.modulePx = 8.0;
    o.lightOnDark = lightOnDark;
    o.blurSigma = 0.6;
    o.seed = seed;
    const testkit::RenderedSymbol r = testkit::renderDm(s.symbol, o);
    const cv::Point2f centre = testkit::toImage(r, cv::Point2f(s.symbol.cols / 2.f, s.symbol.rows / 2.f));
    // Whole-pixel offsets let the image be pasted without resampling, at most half a pixel off
    // centre. A symbol centre at 100 gives an offset of 220.
    const int ox = static_cast<int>(std::lround(kFrameSide / 2.0 - centre.x));
    const int oy = static_cast<int>(std::lround(kFrameSide / 2.0 - centre.y));
    const int ground = lightOnDark ? o.darkLevel : kLight;
    cv::Mat grey(kFrameSide, kFrameSide, CV_8UC1, cv::Scalar(ground));
    r.image.copyTo(grey(cv::Rect(ox, oy, r.image.cols, r.image.rows)));
    cv::cvtColor(grey, s.frame, cv::COLOR_GRAY2BGR);
    const cv::Matx33d shift(1, 0, ox, 0, 1, oy, 0, 0, 1);
    cv::Matx33d H;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H(i, j) = r.homography.at<double>(i, j);
    // The shift stands on the left because it applies after H: modules to rendered image, then to
    // frame.
    s.moduleToFrame = shift * H;
    return s;
}

localizer::Heatmap sceneHeatmap(const Scene& scene, const std::string& detectorModel) {
    yolo::AngleDetector detector(fixture(detectorModel));
    const yolo::AngleDetection det = detector.run(scene.frame, kRegionFrac);
    const cv::Rect region = localizer::centerCropRect(scene.frame.cols, scene.frame.rows, kRegionFrac);
    std::string mode;
    const localizer::Box box =
        localizer::completeClippedBox(localizer::Box{det.x0, det.y0, det.x1, det.y1}, det.angle, det.isRect, region, mode);
    int side = 0, band = 0;
    const cv::Mat M = localizer::alignedCropTransform(box, det.angle, det.isRect, side, band);
    cv::Matx33d A = cv::Matx33d::eye();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) A(i, j) = M.at<double>(i, j);
    const cv::Matx33d toCells(0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);
    testkit::HeatmapSpec spec;
    spec.width = spec.height = side / 2;
    if (side != band) {
        // Rows are in cells: side 640 and band 320 give top 80 and bottom 240.
        spec.bandTop = (side - band) / 4;
        spec.bandBottom = spec.bandTop + band / 2;
    }
    return testkit::buildHeatmap(scene.symbol, toCells * A * scene.moduleToFrame, spec).heatmap;
}

Built buildPipeline(const std::string& detectorModel, bool withGridSampler) {
    auto detector = std::make_unique<yolo::AngleDetector>(fixture(detectorModel));
    auto fake = std::make_unique<FakeConstellation>();
    Built b;
    // Taken before the move below empties fake; valid only while the pipeline lives.
    b.constellation = fake.get();
    std::unique_ptr<localizer::IConstellationModel> model = std::move(fake);
    b.pipeline = std::make_unique<DetectorPipeline>(
        std::move(detector), std::move(model), nullptr,
        withGridSampler ? std::make_shared<GridSamplerPipeline>() : nullptr, nullptr);
    return b;
}

PipelineInput frameInput(const cv::Mat& frame, int32_t frameIndex) {
    PipelineInput in;
    // Copies only the header; the pixels stay shared with the caller's frame.
    in.image = std::make_shared<cv::Mat>(frame);
    in.frameIndex = frameIndex;
    in.timestampMs = 1000 + frameIndex;
    return in;
}

}  // namespace tarvel::pipeline::testing
