/*
 * Builds a repeatable test scene for the relaxed rectangle decoder, with one seed feeding the
 * text, the rendering and the heatmap. The symbol is centred on a square crop and its homography
 * is shifted by the same offset. The heatmap is then built from the shifted rendering, the peaks
 * are read back from the heatmap, and the angle, pitches and corners come from the true mapping,
 * so the shift has to come first.
 */
#include "localizer/rect_relaxed_scene.h"

#include "localizer/relaxed/geometry.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace tarvel::testkit {

RectScene makeRectScene(const RectSceneSpec& spec) {
    RectScene s;
    s.uin = randomUin(spec.seed);
    const DmSymbol sym = encodeDm(s.uin, DmSize::Rect8x32);
    RenderOptions ro;
    ro.modulePx = spec.modulePx;
    ro.rotationDeg = spec.rotationDeg;
    ro.cornerJitterPx = spec.cornerJitterPx;
    ro.blurSigma = spec.blurSigma;
    ro.noiseSigma = spec.noiseSigma;
    ro.lightOnDark = spec.lightOnDark;
    ro.seed = spec.seed;
    RenderedSymbol r = renderDm(sym, ro);

    // Centre the rendering on a crop of kSceneSide pixels filled with its ground level.
    const int ground = spec.lightOnDark ? ro.darkLevel : ro.lightLevel;
    cv::Mat canvas(kSceneSide, kSceneSide, CV_8UC1, cv::Scalar(ground));
    const int ox = (kSceneSide - r.image.cols) / 2, oy = (kSceneSide - r.image.rows) / 2;
    const cv::Rect dst(ox, oy, r.image.cols, r.image.rows);
    // A rendering larger than the crop gives negative offsets: at 400 pixels wide ox is -20, and
    // columns 20 to 379 are copied.
    const cv::Rect clipped = dst & cv::Rect(0, 0, kSceneSide, kSceneSide);
    r.image(cv::Rect(clipped.x - ox, clipped.y - oy, clipped.width, clipped.height)).copyTo(canvas(clipped));
    cv::cvtColor(canvas, s.crop, cv::COLOR_GRAY2BGR);
    const cv::Mat T = (cv::Mat_<double>(3, 3) << 1, 0, ox, 0, 1, oy, 0, 0, 1);
    r.homography = T * r.homography;
    // The temporary header wraps the Matx storage; size and type already match, so the result is
    // written straight into it.
    r.homography.convertTo(cv::Mat(3, 3, CV_64F, s.moduleToCrop.val), CV_64F);
    r.image = canvas;

    HeatmapSpec hs;
    hs.width = hs.height = kSceneSide / kSceneStride;
    hs.missingPeaks = spec.missingPeaks;
    hs.extraPeaks = spec.extraPeaks;
    hs.seed = spec.seed;
    const SyntheticHeatmap hm = buildHeatmap(sym, cellsFromRendering(r, kSceneStride, 1.0), hs);
    s.heatmap = hm.heatmap;
    s.box = {0.0, 0.0, double(kSceneSide), double(kSceneSide), hs.height, hs.width};
    s.finderPeaks = localizer::rect_relaxed_f::heatmapPeaksInImage(s.heatmap, 1, 0.15f, s.box).points;

    auto px = [&](double x, double y) {
        const cv::Point2f p = mapModulePoint(s.moduleToCrop, {x, y});
        return cv::Point2d(p.x, p.y);
    };
    // The short finder side is the left column (module x 0.5), the long one the bottom row.
    const cv::Point2d shortDir = px(0.5, 0.5) - px(0.5, 7.5);
    s.angleDeg = std::atan2(shortDir.y, shortDir.x) * 180.0 / CV_PI;
    // Row centres 0.5 and 7.5 lie seven modules apart, so a 70 pixel span gives a pitch of 10.
    s.pitchPx = cv::norm(shortDir) / 7.0;
    s.longPitchPx = cv::norm(px(31.5, 7.5) - px(0.5, 7.5)) / 31.0;
    // Candidate orientation: the upright symbol turned a half turn.
    s.quad = {cv::Point2f(px(32, 8)), cv::Point2f(px(0, 8)), cv::Point2f(px(0, 0)), cv::Point2f(px(32, 0))};
    return s;
}

}  // namespace tarvel::testkit
