/*
 * Checks the detector pipeline with GoogleTest, from whole frames down to single decision
 * functions. A frame test renders a scene, builds a pipeline on a fixture detector, gives the fake
 * constellation model a heatmap or a refusal, calls process, and reads the result, its metrics and
 * the fake's counters. The heatmap has to be set before process, because the fake answers with
 * what it holds. A built pipeline keeps state between frames, such as the streak of frames without
 * a decode, so tests that process several frames depend on their order. The later tests mostly
 * feed small option objects and case tables straight to the stage functions.
 */
#include "pipeline_kit.h"

#include "core/cancel.h"
#include "engines/angle_detector.h"
#include "localizer/localizer_debug.h"
#include "pipeline/crop_steps.h"
#include "pipeline/default_params.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace tarvel::pipeline {
namespace {

using testing::buildPipeline;
using testing::frameInput;
using testing::renderScene;
using testing::sceneHeatmap;
using testkit::DmSize;

// Builds on the default parameters and switches the timings on, because the tests read "dp."
// metrics and a run without timings can come back with an empty metric map. It returns a fresh
// object, so a test may change or erase keys without touching another test.
nlohmann::json liveOptions() {
    nlohmann::json o = defaultPipelineParams();
    o["perf_timings"] = true;
    return o;
}

// The pipeline's answer on `frame` with the localizer's overlay on, and its response map while `maps`.
std::unique_ptr<Result> withOverlay(testing::Built& built, const cv::Mat& frame, bool maps = true) {
    // Both overlay keys are written on each call, "loc_maps" also when it is false, so the outcome
    // does not hang on the defaults of these keys.
    auto options = liveOptions();
    options["loc_overlay"] = true;
    options["loc_maps"] = maps;
    return built.pipeline->process(frameInput(frame), options);
}

// The symbol's outer corners in frame pixels.
std::array<cv::Point2d, 4> trueCorners(const testing::Scene& s) {
    // Module coordinates run from 0 to the number of columns or rows, so the outer corners of a 14
    // x 14 symbol are (0,0), (14,0), (14,14) and (0,14), in that order. Module centres would lie
    // half a unit further in.
    std::array<cv::Point2d, 4> out;
    const cv::Vec3d pts[4] = {{0, 0, 1}, {double(s.symbol.cols), 0, 1}, {double(s.symbol.cols), double(s.symbol.rows), 1},
                              {0, double(s.symbol.rows), 1}};
    for (int i = 0; i < 4; ++i) {
        // The mapping is a homography on homogeneous points, so the result has to be divided by
        // its third coordinate; without that a scene with perspective would give wrong pixels.
        const cv::Vec3d f = s.moduleToFrame * pts[i];
        out[i] = cv::Point2d(f[0] / f[2], f[1] / f[2]);
    }
    return out;
}

// Measures the distance to the closest true corner, so a quad may start at any corner and run
// either way round. A coordinate that is not finite never compares smaller than the start value,
// so the answer stays 1e30 and the caller's upper bound fails.
double nearestCorner(const std::array<cv::Point2d, 4>& truth, cv::Point2d p) {
    double best = 1e30;
    for (const auto& t : truth) best = std::min(best, std::hypot(t.x - p.x, t.y - p.y));
    return best;
}

// Runs the complete path on a clean symbol: detector box, aligned crop, registration from the
// heatmap peaks, then the read. The source "gridsampler" pins which reader answered, so a decode
// by another route would not pass here.
TEST(DetectorPipelineEndToEnd, SquareSymbolFromLibdmtxDecodesThroughGridSampler) {
    const auto scene = renderScene(DmSize::Square14x14, 11);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto result = built.pipeline->process(frameInput(scene.frame), liveOptions());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->code, scene.uin);
    EXPECT_TRUE(result->found);
    EXPECT_EQ(result->pipelineName, "DetectorPipeline");
    EXPECT_EQ(result->sourcePipeline, "gridsampler");
    ASSERT_TRUE(result->alignedFront);
    EXPECT_EQ(result->alignedFront->failStage, "");
    EXPECT_EQ(result->alignedFront->cropSide, 152);
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 0);
    // Looking a metric up with `at` throws when the key is absent, so these lines demand that the
    // stage reported its counter as well as the value it holds.
    EXPECT_EQ(result->metrics.at("dp.reg_ok"), 1.0);
    EXPECT_EQ(result->metrics.at("dp.n_reg_refit_ok"), 1.0);
    EXPECT_GT(result->metrics.at("dp.total_ms"), 0.0);

    // The result's corners lie on the symbol's corners in the frame, and the detection record holds
    // the same corners normalised, in reverse order.
    ASSERT_TRUE(result->detection);
    ASSERT_TRUE(result->detection->quad);
    const auto truth = trueCorners(scene);
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT(nearestCorner(truth, cv::Point2d(result->quad[i])), 3.0) << i;
        // Index 3 - i undoes the reversal: result corner 0 is compared with record corner 3. The
        // record is divided by the frame side of 640, so 0.5 stands for pixel 320.
        const cv::Point2f n = (*result->detection->quad)[3 - i];
        EXPECT_NEAR(n.x * 640, result->quad[i].x, 1.0);
        EXPECT_NEAR(n.y * 640, result->quad[i].y, 1.0);
    }
    EXPECT_EQ(result->detection->className, "dm_square");
    EXPECT_EQ(result->detection->frameWidth, 640);
}

// The window zoomed in shows part of the frame; the application sends that part per axis and the
// detector searches it, not the capture region of the whole frame. The fixture detector answers the
// same box in its 256 x 256 input whatever it is shown, so where that box lands in the frame tells
// which region was letterboxed into the input.
TEST(DetectorPipelineEndToEnd, TheDetectorSearchesThePerAxisRegion) {
    const auto scene = renderScene(DmSize::Square14x14, 11);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto options = liveOptions();
    auto whole = built.pipeline->process(frameInput(scene.frame), options);
    ASSERT_TRUE(whole->alignedFront);
    const std::array<double, 4> box0 = whole->alignedFront->detBox;
    // The default region: 448 x 448 at (96, 96), 256/448 input pixels a frame pixel, no padding.
    const double s0 = 256.0 / 448.0;
    // Undoes the default letterbox to get the fixture's fixed answer in input pixels. A box edge
    // at frame x = 320 gives (320 - 96) * 256 / 448 = 128, the middle of the input. The same four
    // numbers are then projected through the smaller region.
    const double in[4] = {(box0[0] - 96) * s0, (box0[1] - 96) * s0, (box0[2] - 96) * s0, (box0[3] - 96) * s0};

    // The fractions apply to a 640 pixel side and the region is centred: 0.5 gives 320 pixels from
    // (640 - 320) / 2 = 160, and 0.4 gives 256 pixels from (640 - 256) / 2 = 192. They differ on
    // purpose, so that swapped axes would show.
    options["det_region_frac_x"] = 0.5;
    options["det_region_frac_y"] = 0.4;
    auto part = built.pipeline->process(frameInput(scene.frame), options);
    ASSERT_TRUE(part->alignedFront);
    // 320 x 256 at (160, 192): 0.8 input pixels a frame pixel, 205 input rows, 25.5 rows of padding.
    const double expected[4] = {in[0] / 0.8 + 160, (in[1] - 25.5) / 0.8 + 192, in[2] / 0.8 + 160,
                                (in[3] - 25.5) / 0.8 + 192};
    // The padding exists in y alone, so input 128 lands on 128 / 0.8 + 160 = 320 in x but on (128
    // - 25.5) / 0.8 + 192 = 320.125 in y. The tolerance of 0.01 is tight enough to notice that
    // eighth of a pixel.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(part->alignedFront->detBox[i], expected[i], 0.01) << i;
    // The box has moved while the fake still answers the same heatmap, so a registered symbol is
    // not demanded here. When there is a detection, its region fields have to name the searched
    // part.
    if (part->detection) {
        EXPECT_EQ(part->detection->roiX, 160);
        EXPECT_EQ(part->detection->roiWidth, 320);
        EXPECT_EQ(part->detection->roiY, 192);
        EXPECT_EQ(part->detection->roiHeight, 256);
    }

    // Without the per-axis keys the capture region of the whole frame is searched.
    options.erase("det_region_frac_x");
    options.erase("det_region_frac_y");
    auto again = built.pipeline->process(frameInput(scene.frame), options);
    // The near-zero tolerance also shows that the frame with the smaller region left nothing
    // behind in the pipeline that changes the next search.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(again->alignedFront->detBox[i], box0[i], 1e-9) << i;
}

TEST(DetectorPipelineEndToEnd, OverlayComesBackNormalisedToTheFrame) {
    const auto scene = renderScene(DmSize::Square14x14, 14);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto result = withOverlay(built, scene.frame);
    ASSERT_TRUE(result->localizerDebug);
    const LocalizerDebug& dbg = *result->localizerDebug;
    EXPECT_EQ(dbg.frameWidth, 640);
    // The response map comes along, laid on the frame by the aligned crop's corners, which hold the
    // symbol.
    ASSERT_FALSE(dbg.heatmapImage.empty());
    EXPECT_EQ(dbg.heatmapImage.type(), CV_8UC3);
    std::vector<cv::Point2f> mapQuad;
    // The corners are normalised to the frame, so they are scaled back by 640 before they meet the
    // scene's corners, which are in pixels.
    for (const auto& c : dbg.heatmapCorners) mapQuad.emplace_back(c.x * 640, c.y * 640);
    // With its last argument true the polygon test returns a signed distance, positive inside.
    // Above 4.0 means each symbol corner lies more than four pixels within the map's outline, not
    // merely on it.
    for (const auto& t : trueCorners(scene))
        EXPECT_GT(cv::pointPolygonTest(mapQuad, cv::Point2f(float(t.x), float(t.y)), true), 4.0) << t;
    // A quad spread over the whole frame would pass the inside check above, so the area is bounded
    // too, at a quarter of the frame.
    EXPECT_LT(cv::contourArea(mapQuad), 640.0 * 640.0 / 4) << "the map covers the crop, not the frame";
    // Eight is the least number of peaks that gets as far as registration; with fewer the
    // localizer gives up with the reason "peaks<8". Each point also carries one heat value, hence
    // the equal sizes.
    ASSERT_GE(dbg.points.size(), 8u);
    EXPECT_EQ(dbg.points.size(), dbg.heat.size());
    // Every module peak lies on the symbol, 112 pixels around the frame centre.
    for (const auto& p : dbg.points) {
        // A deviation of 0.1 is 64 of the 640 pixels, while half the symbol is 56, which leaves 8
        // pixels of room around it.
        EXPECT_NEAR(p.x, 0.5, 0.1);
        EXPECT_NEAR(p.y, 0.5, 0.1);
    }
    ASSERT_TRUE(dbg.quad);
    EXPECT_TRUE(dbg.quadValid);
    const auto truth = trueCorners(scene);
    for (const auto& c : *dbg.quad) EXPECT_LT(nearestCorner(truth, cv::Point2d(c.x * 640, c.y * 640)), 6.0);
}

// The response map of a rectangular symbol, whose map is not symmetric. Its picture is BGR with the
// module centres (channel 0) in red, the finder L (channel 1) in green and the timing (channel 2) in
// blue; laid on the frame by its corners it puts red on the dark modules and green on the finder, and
// a map turned or transposed on the crop would miss both.
TEST(DetectorPipelineEndToEnd, TheResponseMapOfARectangularSymbolLiesOnItInItsOwnColours) {
    const auto scene = renderScene(DmSize::Rect8x32, 23);
    auto built = buildPipeline("det_rect");
    built.constellation->heatmap = sceneHeatmap(scene, "det_rect");
    // A reference to the very heatmap the fake answers with, so the picture is compared with the
    // model's output value by value.
    const localizer::Heatmap& hm = built.constellation->heatmap;
    auto result = withOverlay(built, scene.frame);
    ASSERT_TRUE(result->localizerDebug);
    const LocalizerDebug& dbg = *result->localizerDebug;
    const cv::Mat& map = dbg.heatmapImage;
    ASSERT_EQ(map.type(), CV_8UC3);
    ASSERT_EQ(map.rows, hm.height);
    ASSERT_EQ(map.cols, hm.width);
    // The channels are stored one whole plane after another, so the value of channel k at (x, y)
    // sits at k * plane + y * width + x. The pixel loop below relies on this layout.
    const std::size_t plane = static_cast<std::size_t>(hm.width) * hm.height;
    for (int y = 0; y < map.rows; ++y)
        for (int x = 0; x < map.cols; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * hm.width + x;
            const cv::Vec3b p = map.at<cv::Vec3b>(y, x);
            // saturate_cast rounds and clamps to 0..255: a response of 0.2 becomes 51 and one of
            // 1.2 becomes 255. Comparing exactly requires the picture to be made with the same
            // scaling, without stretching the contrast.
            ASSERT_EQ(p[2], cv::saturate_cast<uchar>(hm.data[i] * 255.0f)) << "red: module centres at " << x << "," << y;
            ASSERT_EQ(p[1], cv::saturate_cast<uchar>(hm.data[plane + i] * 255.0f)) << "green: the L at " << x << "," << y;
            ASSERT_EQ(p[0], cv::saturate_cast<uchar>(hm.data[2 * plane + i] * 255.0f)) << "blue: timing at " << x << "," << y;
        }

    // Frame pixels to the picture's pixels through its four corners, whose edges lie half a cell
    // outside the outer cell centres.
    std::vector<cv::Point2f> frameCorners, pictureCorners;
    for (const auto& c : dbg.heatmapCorners) frameCorners.emplace_back(c.x * 640, c.y * 640);
    const float w = static_cast<float>(map.cols), h = static_cast<float>(map.rows);
    // Pixel centres have whole coordinates, so a picture w pixels wide reaches from -0.5 to w -
    // 0.5. The order is top left, top right, bottom right, bottom left and has to match the order
    // of the overlay's corners, because the transform pairs the points by index.
    pictureCorners = {{-0.5f, -0.5f}, {w - 0.5f, -0.5f}, {w - 0.5f, h - 0.5f}, {-0.5f, h - 0.5f}};
    const cv::Matx33d toPicture = cv::getPerspectiveTransform(frameCorners, pictureCorners);
    // Looks up the picture's colour at the centre of a module by going from module to frame to
    // picture. Each of the two homographies needs its own division by the third coordinate, and
    // the half added to row and column moves from the module's corner to its centre.
    const auto pictureAt = [&](int r, int c) {
        const cv::Vec3d f = scene.moduleToFrame * cv::Vec3d(c + 0.5, r + 0.5, 1.0);
        const cv::Vec3d p = toPicture * cv::Vec3d(f[0] / f[2], f[1] / f[2], 1.0);
        const int x = static_cast<int>(std::lround(p[0] / p[2])), y = static_cast<int>(std::lround(p[1] / p[2]));
        // EXPECT is used because the fatal ASSERT macros need a function returning void and this
        // lambda returns a pixel. The code therefore runs on after a failure, and the clamps in
        // the return keep the lookup inside the picture.
        EXPECT_TRUE(x >= 0 && y >= 0 && x < map.cols && y < map.rows) << "module " << r << "," << c << " off the map";
        return map.at<cv::Vec3b>(std::clamp(y, 0, map.rows - 1), std::clamp(x, 0, map.cols - 1));
    };
    double darkRed = 0, lightRed = 0, finderGreen = 0;
    int dark = 0, light = 0, finder = 0;
    for (int r = 0; r < scene.symbol.rows; ++r)
        for (int c = 0; c < scene.symbol.cols; ++c) {
            const cv::Vec3b p = pictureAt(r, c);
            if (scene.symbol.at(r, c)) {
                darkRed += p[2];
                ++dark;
            } else {
                lightRed += p[2];
                ++light;
            }
            // The finder L is the left column and the bottom row. With 8 rows and 32 columns that
            // is 8 + 32 - 1 = 39 modules, the shared corner being counted once. It is tallied
            // apart from dark and light, so an L module counts in both tallies.
            if (c == 0 || r == scene.symbol.rows - 1) {
                finderGreen += p[1];
                ++finder;
            }
        }
    // The counts are divisors below, so an empty class has to end the test before the averages are
    // formed.
    ASSERT_GT(dark, 0);
    ASSERT_GT(light, 0);
    // Averages over a class are compared, so a few weak modules do not decide the outcome. The gap
    // between 120 for dark and 60 for light is what a turned or transposed map could not keep up.
    EXPECT_GT(darkRed / dark, 120.0) << "the dark modules' centres are not red";
    EXPECT_LT(lightRed / light, 60.0) << "the light modules are red";
    EXPECT_GT(finderGreen / finder, 120.0) << "the finder L is not green";
}

// The response map is made and handed on only while it is switched on.
TEST(DetectorPipelineEndToEnd, TheResponseMapTravelsOnlyWhenAskedFor) {
    const auto scene = renderScene(DmSize::Square14x14, 14);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    // The same pipeline runs with maps on first and off second, so the second frame also shows
    // that no picture is carried over from the first.
    for (const bool maps : {true, false}) {
        auto result = withOverlay(built, scene.frame, maps);
        ASSERT_TRUE(result->localizerDebug);
        EXPECT_EQ(result->localizerDebug->heatmapImage.empty(), !maps) << (maps ? "maps on" : "maps off");
    }
}

TEST(DetectorPipelineEndToEnd, LightOnDarkSymbolIsInvertedForTheReadersByTheLTest) {
    const auto scene = renderScene(DmSize::Square14x14, 12, true);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    built.constellation->known = true;  // polarity-capable: "auto" reads as "l"
    auto options = liveOptions();
    options["presence_gate_enabled"] = false;  // a dark frame around a small symbol reads as "underexposed"
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->code, scene.uin);
    // The verdict and the invert counter are checked besides the code, because a correct code
    // alone would not tell that the L test made the decision.
    EXPECT_EQ(result->metrics.at("dp.l_polarity_verdict"), 1.0);
    EXPECT_GE(result->metrics.at("dp.n_l_polarity_invert"), 1.0);
}

TEST(DetectorPipelineEndToEnd, SoftConfirmationAppliesOnlyToSoftRoutes) {
    // A hard decode through the grid sampler is reported at once even with soft confirmation on.
    const auto scene = renderScene(DmSize::Square14x14, 13);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto options = liveOptions();
    // Guards the premise: were soft confirmation off in the defaults, the test would pass without
    // showing anything about it.
    ASSERT_TRUE(options["soft_confirm_enabled"].get<bool>());
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->valid);
    // The absent counter means something because the live options switch metrics on; with them off
    // it would be absent in any case.
    EXPECT_EQ(result->metrics.count("dp.soft_candidate"), 0u);
}

// ---------------------------------------------------------------- early exits

TEST(DetectorPipelineExits, EmptyImageGivesOnlyTheName) {
    auto built = buildPipeline("det_square");
    PipelineInput in;
    // The options are a JSON string here, although a real frame with options that are not an
    // object throws. That this call returns shows that the empty image is handled before the
    // options are read.
    auto result = built.pipeline->process(in, nlohmann::json("not an object"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->pipelineName, "DetectorPipeline");
    EXPECT_FALSE(result->alignedFront);
    // An empty image is not counted as a frame without a decode, so the streak stays at 0.
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 0);
}

TEST(DetectorPipelineExits, LowDetectorConfidenceEndsAtDetConf) {
    const auto scene = renderScene(DmSize::Square14x14, 21);
    auto built = buildPipeline("det_square_weak");  // score 0.40
    // A bare object with two keys, so the confidence threshold is the pipeline's own default; the
    // score of 0.40 lies below it.
    auto options = nlohmann::json{{"perf_timings", true}, {"stage_trace", true}};
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    ASSERT_TRUE(result->alignedFront);
    EXPECT_EQ(result->alignedFront->failStage, "det_conf");
    EXPECT_NEAR(result->alignedFront->confidence, 0.40f, 1e-4);
    EXPECT_FALSE(result->found);
    EXPECT_FALSE(result->valid);
    EXPECT_FALSE(result->localizerDebug);
    ASSERT_TRUE(result->stageTrace);
    EXPECT_EQ(result->stageTrace->field, 1);
    EXPECT_EQ(result->metrics.count("dp.aligned_det_ms"), 1u);
    EXPECT_EQ(result->metrics.count("dp.aligned_front_ms"), 1u);
    // The exit comes before the constellation model, so no inference is spent on a weak box. The
    // frame still counts as undecoded and raises the streak.
    EXPECT_EQ(built.constellation->inferCalls, 0);
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 1);

    // Without timings the same exit carries no metric at all.
    result = built.pipeline->process(frameInput(scene.frame), nlohmann::json::object());
    EXPECT_TRUE(result->metrics.empty());
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 2);
    built.pipeline->reset();
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 0);
}

TEST(DetectorPipelineExits, CandidateHighlightNeedsTheCandidateThreshold) {
    const auto scene = renderScene(DmSize::Square14x14, 22);
    auto built = buildPipeline("det_square_weak");
    // The fixture's score of 0.40 lies between the two thresholds: at 0.3 the box counts as a
    // candidate and is highlighted, at 0.6 it does not. Both frames end at "det_conf" all the
    // same.
    struct Case {
        double candidateConf;
        bool highlighted;
    } cases[] = {{0.3, true}, {0.6, false}};
    for (const auto& c : cases) {
        auto options = nlohmann::json{{"roi_highlight", true}, {"roi_candidate_conf", c.candidateConf}};
        auto result = built.pipeline->process(frameInput(scene.frame), options);
        EXPECT_EQ(result->alignedFront->failStage, "det_conf");
        // Fatal on purpose: the block below dereferences the overlay, which has to exist by then.
        ASSERT_EQ(static_cast<bool>(result->localizerDebug), c.highlighted) << c.candidateConf;
        if (c.highlighted) {
            // The detector's box of 128 x 128 frame pixels around the centre.
            EXPECT_NEAR(result->localizerDebug->cropX, 256, 1);
            EXPECT_NEAR(result->localizerDebug->cropWidth, 128, 2);
            EXPECT_EQ(result->localizerDebug->frameWidth, 640);
        }
    }
}

TEST(DetectorPipelineExits, PresenceGateNamesTheVerdict) {
    auto built = buildPipeline("det_square");
    struct Case {
        int level;
        const char* verdict;
    } cases[] = {{128, "empty"}, {230, "overexposed"}, {5, "underexposed"}};
    for (const auto& c : cases) {
        // One grey level over the whole frame holds no symbol structure, so the brightness alone
        // separates the three verdicts.
        const cv::Mat flat(640, 640, CV_8UC3, cv::Scalar::all(c.level));
        auto result = built.pipeline->process(frameInput(flat), nlohmann::json{{"stage_trace", true}, {"perf_timings", true}});
        ASSERT_TRUE(result->alignedFront);
        EXPECT_EQ(result->alignedFront->failStage, "presence") << c.level;
        EXPECT_EQ(result->presenceVerdict, c.verdict) << c.level;
        ASSERT_TRUE(result->stageTrace);
        EXPECT_TRUE(result->stageTrace->presenceRan);
        EXPECT_EQ(result->stageTrace->field, -1);
        EXPECT_EQ(result->metrics.count("dp.aligned_front_ms"), 1u);
    }
    // The fake's counter runs over all frames of this test. It is still 0 after the three gated
    // frames and becomes 1 with the frame that is let through.
    EXPECT_EQ(built.constellation->inferCalls, 0);
    // With the gate off the same frame goes on to the constellation model.
    const cv::Mat flat(640, 640, CV_8UC3, cv::Scalar::all(128));
    auto result = built.pipeline->process(frameInput(flat), nlohmann::json{{"presence_gate_enabled", false}});
    EXPECT_EQ(result->presenceVerdict, "");
    // An empty stage name means the front part went through, not that something was read; a flat
    // frame has nothing to decode.
    EXPECT_EQ(result->alignedFront->failStage, "");
    EXPECT_EQ(built.constellation->inferCalls, 1);
}

TEST(DetectorPipelineExits, NoConstellationFieldEndsAtNoField) {
    const auto scene = renderScene(DmSize::Rect8x32, 23);
    auto built = buildPipeline("det_rect");
    // The fake refuses a field, which ends the frame after a successful detection but before a
    // crop exists. That is why the rectangle flag is set while the crop side remains 0.
    built.constellation->fieldOk = false;
    auto result = built.pipeline->process(frameInput(scene.frame), nlohmann::json{{"perf_timings", true}});
    ASSERT_TRUE(result->alignedFront);
    EXPECT_EQ(result->alignedFront->failStage, "no_field");
    EXPECT_TRUE(result->alignedFront->isRect);
    EXPECT_EQ(result->alignedFront->cropSide, 0);
    EXPECT_EQ(result->alignedFront->clipCase, "");
    // The requested field is recorded although the model then refuses it, which shows that a
    // rectangular box asks for a wide band, 360 by 152, and not for a square.
    EXPECT_EQ(built.constellation->selectedWidth, 360);
    EXPECT_EQ(built.constellation->selectedBand, 152);
    EXPECT_EQ(result->metrics.count("dp.aligned_det_ms"), 1u);
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 1);
}

TEST(DetectorPipelineExits, TooFewPeaksReadsNothing) {
    const auto scene = renderScene(DmSize::Square14x14, 24);
    auto built = buildPipeline("det_square");  // the fake answers an all-zero heatmap
    auto options = liveOptions();
    options["stage_trace"] = true;
    options["loc_overlay"] = true;
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_FALSE(result->found);
    EXPECT_FALSE(result->valid);
    EXPECT_FALSE(result->detection);
    EXPECT_EQ(result->alignedFront->failStage, "");
    ASSERT_TRUE(result->localizerDebug);
    EXPECT_EQ(result->localizerDebug->reason, "peaks<8");
    ASSERT_TRUE(result->stageTrace);
    // The trace follows the frame up to where it stopped: the crop was made, the peaks were too
    // few, and registration did not run, so its reason keeps the value -1. A registration that ran
    // and was rejected gives a reason above 0 instead.
    EXPECT_TRUE(result->stageTrace->sem3CropOk);
    EXPECT_FALSE(result->stageTrace->sem3PeaksOk);
    EXPECT_FALSE(result->stageTrace->regRan);
    EXPECT_EQ(result->stageTrace->regReason, -1);
    EXPECT_EQ(result->metrics.at("dp.n_sem3"), 1.0);
    // A registration that did not succeed is reported as 0.0, whereas a stage counter such as
    // "dp.n_warp" has no entry at all when nothing was counted. Hence `at` here and `count` on the
    // next line.
    EXPECT_EQ(result->metrics.at("dp.reg_ok"), 0.0);
    EXPECT_EQ(result->metrics.count("dp.n_warp"), 0u);  // "raw_box_fallback" is off in the live options
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 1);

    // With the raw box read on, the whole crop is read once.
    options["raw_box_fallback"] = 1;
    result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->stageTrace->rawRan);
    EXPECT_GE(result->metrics.at("dp.n_warp"), 1.0);
    // A text is not a flag: the fallback keeps its default (on).
    options["raw_box_fallback"] = "no";
    result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->stageTrace->rawRan);
}

TEST(DetectorPipelineExits, RegistrationRejectIsReported) {
    const auto scene = renderScene(DmSize::Square14x14, 25);
    auto built = buildPipeline("det_square");
    // A dozen peaks on one line: enough peaks, no outline.
    localizer::Heatmap hm;
    // Same planar layout as above: three planes of 76 x 76, zero except for a few cells in the
    // first plane, the module centres.
    hm.channels = 3;
    hm.width = hm.height = 76;
    hm.data.assign(3 * 76 * 76, 0.f);
    // Puts peaks in row 38 at columns 8, 13 and so on up to 8 + 5 * 11 = 63, which stays inside
    // the width of 76. Twelve peaks pass the minimum of eight, and the steps of five cells keep
    // them apart as separate peaks.
    for (int k = 0; k < 12; ++k) hm.data[static_cast<size_t>(38) * 76 + 8 + 5 * k] = 0.9f;
    built.constellation->heatmap = hm;
    auto options = liveOptions();
    options["stage_trace"] = true;
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_FALSE(result->found);
    ASSERT_TRUE(result->localizerDebug);  // "roi_highlight" is on in the live options
    EXPECT_EQ(result->localizerDebug->reason, "register_lines");
    EXPECT_TRUE(result->stageTrace->sem3PeaksOk);
    EXPECT_TRUE(result->stageTrace->regRan);
    EXPECT_FALSE(result->stageTrace->registered);
    EXPECT_GT(result->stageTrace->regReason, 0);
    EXPECT_EQ(result->metrics.at("dp.reg_ok"), 0.0);
}

TEST(DetectorPipelineExits, CoreCandidateRuleKeepsTheWholeCropAsBox) {
    const auto scene = renderScene(DmSize::Square14x14, 28);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    // The front hands the core a score of 1.0: a "det_conf" above it makes every crop a candidate.
    auto options = nlohmann::json{{"det_conf", 1.5}, {"roi_highlight", true}, {"roi_candidate_conf", 0.5},
                                   {"perf_timings", true}};
    // The score 1.0 is below 1.5, so the core turns the crop down, yet it is above the candidate
    // threshold of 0.5, so the crop is kept as a highlight. The box then measures 152, the full
    // crop side.
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_FALSE(result->found);
    EXPECT_FALSE(result->valid);
    ASSERT_TRUE(result->localizerDebug);
    EXPECT_EQ(result->localizerDebug->boxWidth, 152);
    EXPECT_EQ(result->localizerDebug->boxHeight, 152);
    // The core decides before inference, so the counter is 0 here. The second call, without the
    // highlight flag, raises it to 1 although "det_conf" is still 1.5.
    EXPECT_EQ(built.constellation->inferCalls, 0);
    EXPECT_EQ(result->metrics.count("dp.total_ms"), 1u);
    EXPECT_EQ(built.pipeline->noDecodeStreak(), 1);
    // Without a candidate flag the threshold is not consulted by the core at all.
    result = built.pipeline->process(frameInput(scene.frame), nlohmann::json{{"det_conf", 1.5}});
    EXPECT_EQ(built.constellation->inferCalls, 1);
}

TEST(DetectorPipelineExits, WrongOptionTypeFailsTheFrame) {
    const auto scene = renderScene(DmSize::Square14x14, 26);
    auto built = buildPipeline("det_square");
    // A text where a number is needed is not replaced by a default; the JSON library's type error
    // leaves process and reaches the caller. The second case gives an array where the options
    // object belongs.
    EXPECT_THROW(built.pipeline->process(frameInput(scene.frame), nlohmann::json{{"aligned_det_conf", "high"}}),
                 nlohmann::json::type_error);
    EXPECT_THROW(built.pipeline->process(frameInput(scene.frame), nlohmann::json::array()), nlohmann::json::type_error);
}

TEST(DetectorPipelineConstruction, MissingModelLeavesThemWithTheCaller) {
    auto detector = std::make_unique<yolo::AngleDetector>(testing::fixture("det_square"));
    std::unique_ptr<localizer::IConstellationModel> none;
    try {
        // std::move is just a cast, so the detector changes hands only if the constructor really
        // takes it. The constructor therefore has to check its arguments before moving from them;
        // a parameter taken by value would leave the caller's pointer empty after the throw.
        DetectorPipeline p(std::move(detector), std::move(none), nullptr, nullptr, nullptr);
        FAIL() << "constructed without a constellation model";
    } catch (const std::runtime_error& e) {
        // The message is compared byte for byte, Cyrillic letters included, so a change of wording
        // or of the source's encoding fails the test.
        EXPECT_STREQ(e.what(), "DetectorPipeline(aligned): нужны детектор и созвездие");
    }
    EXPECT_TRUE(detector);
}

TEST(DetectorPipelineConstruction, CancelledTokenStopsTheFrame) {
    const auto scene = renderScene(DmSize::Square14x14, 27);
    auto built = buildPipeline("det_square");
    // The pipeline is given a plain pointer and hands the same one to the constellation model. The
    // token therefore has to stay alive during each process call that may look at it.
    CancelToken token;
    built.pipeline->setCancelToken(&token);
    EXPECT_EQ(built.constellation->token, &token);
    token.cancel();
    // Cancelling is reported by an exception, not by an empty result, so a caller cannot take a
    // stopped frame for one without a symbol.
    EXPECT_THROW(built.pipeline->process(frameInput(scene.frame), liveOptions()), OperationCancelled);
}

// ---------------------------------------------------------------- stage decisions

TEST(SoftConfirmationTest, TimingTable) {
    // One frame of a case: when it is seen, what was read by which route, and whether that read is
    // passed on at once.
    struct Sighting {
        int64_t atMs;
        const char* code;
        const char* route;
        bool reported;
    };
    // A soft read is held back until the same code comes again within 1000 ms. In the expired case
    // 1001 is too late after 0 and becomes a new first sighting, so 1500 confirms it after 499 ms.
    // In the replacing case B takes the place of A, so A at 200 starts over although its first
    // sighting is just 200 ms old.
    struct Case {
        const char* name;
        std::vector<Sighting> frames;
    } cases[] = {
        {"confirmed within the window", {{0, "A", "dmdecode_soft", false}, {600, "A", "dmdecode_soft", true}}},
        {"window bound inclusive", {{0, "A", "dmdecode_soft", false}, {1000, "A", "dmdecode_soft", true}}},
        {"expired sighting restarts",
         {{0, "A", "dmdecode_soft", false}, {1001, "A", "dmdecode_soft", false}, {1500, "A", "dmdecode_soft", true}}},
        {"another code replaces", {{0, "A", "dmdecode_soft", false}, {100, "B", "dmdecode_soft", false},
                                   {200, "A", "dmdecode_soft", false}}},
        {"hard decode voids the pending code",
         {{0, "A", "dmdecode_soft", false}, {100, "A", "dmdecode", true}, {200, "A", "dmdecode_soft", false}}},
        {"relaxed routes are accepted at once", {{0, "A", "rect_relaxed_f_pixel", true}}},
    };
    for (const auto& c : cases) {
        // A new object for each case, since the pending code would otherwise run over into the
        // next one.
        SoftConfirmation soft;
        int64_t nowNs = 0;
        // The clock is replaced by a lambda that reads nowNs by reference, so assigning to that
        // variable moves the time and the test needs no waiting. The clock counts nanoseconds: 600
        // ms becomes 600000000.
        soft.clock = [&] { return nowNs; };
        const nlohmann::json options{{"soft_confirm_enabled", true}, {"soft_confirm_window_ms", 1000.0}};
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const auto& f = c.frames[i];
            nowNs = f.atMs * 1000000;
            Result r;
            r.valid = true;
            r.code = f.code;
            r.route = f.route;
            Metrics m;
            m.enabled = true;
            // accept also changes the result it is given: for a read held back it clears the valid
            // flag and the code, so a caller that ignores the return value cannot report it by
            // accident.
            EXPECT_EQ(soft.accept(r, options, m), f.reported) << c.name << " frame " << i;
            EXPECT_EQ(r.valid, f.reported) << c.name << " frame " << i;
            EXPECT_EQ(r.code.empty(), !f.reported) << c.name << " frame " << i;
        }
    }
}

TEST(SoftConfirmationTest, CountersAndSwitch) {
    SoftConfirmation soft;
    int64_t nowNs = 0;
    soft.clock = [&] { return nowNs; };
    const nlohmann::json on{{"soft_confirm_enabled", true}};
    // Feeds one soft read at the given time into the shared object and returns the counters of
    // that frame alone. The metrics start empty on each call, whereas the pending code lives on in
    // `soft`, so the order of the calls below matters.
    auto sight = [&](const char* code, int64_t ms, const nlohmann::json& options) {
        nowNs = ms * 1000000;
        Result r;
        r.valid = true;
        r.code = code;
        r.route = "dmdecode_soft";
        Metrics m;
        m.enabled = true;
        soft.accept(r, options, m);
        return m.values;
    };
    auto m = sight("A", 0, on);
    EXPECT_EQ(m["dp.soft_candidate"], 1.0);
    EXPECT_EQ(m.count("dp.soft_dropped"), 0u);
    // B replaces the pending A, so the frame counts one dropped code and one new candidate
    // together. The next B, 10 ms later, confirms it and leaves nothing pending.
    m = sight("B", 10, on);
    EXPECT_EQ(m["dp.soft_candidate"], 1.0);
    EXPECT_EQ(m["dp.soft_dropped"], 1.0);
    m = sight("B", 20, on);
    EXPECT_EQ(m["dp.soft_confirmed"], 1.0);
    EXPECT_FALSE(soft.pending());
    // Switched off: reported at once, nothing pending.
    m = sight("C", 30, nlohmann::json::object());
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(soft.pending());
}

// The streak saturates: 999999 goes to 1000000 and stays there, so a long run without a decode
// cannot overflow it. A decode sets it back to 0, even from the cap.
TEST(NoDecodeStreakTest, CapsAtOneMillion) {
    EXPECT_EQ(nextNoDecodeStreak(0, false), 1);
    EXPECT_EQ(nextNoDecodeStreak(999999, false), 1000000);
    EXPECT_EQ(nextNoDecodeStreak(1000000, false), 1000000);
    EXPECT_EQ(nextNoDecodeStreak(1000000, true), 0);
}

// Each entry is a shift in two axes and the sum of their absolute values, by which the list is
// sorted. Ties keep the order of generation, with the second axis outside and the first inside, so
// {0,-1} comes before {-1,0}. The zero shift is left out: radius 1 gives 3 * 3 - 1 = 8 entries,
// radius 2 gives 5 * 5 - 1 = 24, and radius 0 none.
TEST(PhaseSearchTest, NearestShiftsFirstInGenerationOrder) {
    const std::vector<std::array<int32_t, 3>> expected = {{0, -1, 1}, {-1, 0, 1}, {1, 0, 1}, {0, 1, 1},
                                                          {-1, -1, 2}, {1, -1, 2}, {-1, 1, 2}, {1, 1, 2}};
    EXPECT_EQ(phaseOffsets(1), expected);
    EXPECT_TRUE(phaseOffsets(0).empty());
    const auto two = phaseOffsets(2);
    EXPECT_EQ(two.size(), 24u);
    EXPECT_EQ(two.front(), (std::array<int32_t, 3>{0, -1, 1}));
    EXPECT_EQ(two.back(), (std::array<int32_t, 3>{2, 2, 4}));
}

TEST(PhaseSearchTest, RunsOnlyAfterAFailedRegisteredRead) {
    const auto scene = renderScene(DmSize::Square14x14, 31);
    // Without a grid reader nothing decodes: all eight shifts are tried.
    auto built = buildPipeline("det_square", false);
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto options = liveOptions();
    // The option is the radius of the search, so 1 stands for the eight shifts counted below.
    options["reg_phase_search"] = 1;
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->found);  // registered, not read
    EXPECT_FALSE(result->valid);
    EXPECT_EQ(result->metrics.at("dp.phase_tried"), 8.0);
    ASSERT_TRUE(result->detection);
    // A valid read leaves the phase search out.
    auto reading = buildPipeline("det_square");
    // Both pipelines get the same heatmap and options, so the grid reader is what differs between
    // them, and the absent counter can be put down to the successful read.
    reading.constellation->heatmap = built.constellation->heatmap;
    result = reading.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->metrics.count("dp.phase_tried"), 0u);
}

TEST(ReaderDispatchTest, OrientationTable) {
    // Each row gives the options and the symbol's shape, then the expected plan. "auto" becomes
    // "l" with a polarity-capable model and "brute" otherwise. "l_rect" on a square keeps its name
    // but does not use the L. "fixed4" and an unknown word fall back to "brute". The last
    // "l_square" row uses the L yet does not settle on a single orientation, because the multi
    // flag is off.
    struct Case {
        const char* mode;
        bool isRect;
        bool known;
        bool multi;
        const char* resolved;
        bool useL;
        int fixedTurn;
        bool single;
    } cases[] = {
        {"auto", false, true, true, "l", true, -1, true},
        {"auto", false, false, true, "brute", false, -1, false},
        {"l_rect", true, false, true, "l_rect", true, -1, true},
        {"l_rect", false, false, true, "l_rect", false, -1, false},
        {"l_square", false, false, false, "l_square", true, -1, false},
        {"fixed2", true, false, true, "fixed2", false, 2, true},
        {"fixed4", false, false, true, "brute", false, -1, false},
        {"neutral", false, false, true, "neutral", false, -1, true},
        {"sideways", false, true, true, "brute", false, -1, false},
    };
    for (const auto& c : cases) {
        const nlohmann::json options{{"mu_orient_mode", c.mode}, {"mu_multi_orient", c.multi}};
        const auto s = resolveOrientation(options, c.isRect, c.known);
        EXPECT_EQ(s.mode, c.resolved) << c.mode;
        EXPECT_EQ(s.useL, c.useL) << c.mode;
        EXPECT_EQ(s.fixedTurn, c.fixedTurn) << c.mode;
        EXPECT_EQ(s.singleOrientation, c.single) << c.mode;
    }
}

TEST(ReaderDispatchTest, RetryGateTable) {
    // With the retry off the gate stays shut, even at a streak of 100. The streak gate opens at 5,
    // not at 4. "l_weak" alone is not opened by a streak, while "l_weak_or_streak" is. An unknown
    // word behaves like "off", meaning no gate, so the retry is allowed.
    struct Case {
        bool retry;
        const char* gate;
        int streak;
        bool open;
    } cases[] = {{false, "off", 100, false}, {true, "off", 0, true},       {true, "streak", 4, false},
                 {true, "streak", 5, true},  {true, "l_weak", 100, false}, {true, "l_weak_or_streak", 5, true},
                 {true, "whatever", 0, true}};
    for (const auto& c : cases) {
        const nlohmann::json options{{"mu_orient_retry", c.retry}, {"mu_orient_retry_gate", c.gate}};
        EXPECT_EQ(resolveRetryGate(options, c.streak).open, c.open) << c.gate << " " << c.streak;
    }
}

TEST(RegistrationStageTest, GeometryCheck) {
    using Q = std::array<cv::Point2f, 4>;
    // The limits are tested from both sides. For a crop 152 wide, 1.25 * 152 = 190 is still
    // accepted and 191.6 is not. An area of 51 * 5 = 255 fails while 64 * 4 = 256 passes. The
    // short edge measures 100 - 96.1 = 3.9 and fails, although edges of 4 pass in the row above
    // it. Three corners on a line are accepted, a crossing outline is not.
    struct Case {
        const char* name;
        Q quad;
        bool ok;
    } cases[] = {
        {"square", Q{{{10, 10}, {100, 10}, {100, 100}, {10, 100}}}, true},
        {"corner at 1.25 W", Q{{{10, 10}, {190, 10}, {100, 100}, {10, 100}}}, true},
        {"corner beyond 1.25 W", Q{{{10, 10}, {191.6f, 10}, {100, 100}, {10, 100}}}, false},
        {"area 255", Q{{{0, 0}, {51, 0}, {51, 5}, {0, 5}}}, false},
        {"area 256", Q{{{0, 0}, {64, 0}, {64, 4}, {0, 4}}}, true},
        {"short edge", Q{{{0, 0}, {100, 0}, {100, 100}, {96.1f, 100}}}, false},
        {"bow tie", Q{{{10, 10}, {100, 100}, {100, 10}, {10, 100}}}, false},
        {"three collinear", Q{{{10, 10}, {55, 10}, {100, 10}, {10, 100}}}, true},
        {"not finite", Q{{{NAN, 10}, {100, 10}, {100, 100}, {10, 100}}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(quadGeometryOk(c.quad, 152, 152), c.ok) << c.name;
}

TEST(RegistrationStageTest, RefitModeReading) {
    // The mode may be a word or a flag: true means the same as "replace" and false means off. The
    // word "on" is not one of the modes and gives off, as does an absent key, although the default
    // parameters carry "retry".
    struct Case {
        nlohmann::json value;
        int32_t mode;
    } cases[] = {{"replace", kRefitReplace}, {"retry", kRefitRetry}, {"on", kRefitOff}, {true, kRefitReplace},
                 {false, kRefitOff}};
    for (const auto& c : cases)
        EXPECT_EQ(readRefitMode(nlohmann::json{{"reg_refit_all_peaks", c.value}}), c.mode) << c.value.dump();
    EXPECT_EQ(readRefitMode(nlohmann::json::object()), kRefitOff);
}

TEST(DefaultParamsTest, TypesAndValues) {
    const auto p = defaultPipelineParams();
    // The exact count makes an added or removed parameter fail here, so a change to the defaults
    // has to be made knowingly in both places.
    EXPECT_EQ(p.size(), 44u);
    // JSON keeps integers and floating-point numbers apart, so 1000 and 1000.0 have different
    // types. These checks hold the stored type and not just the value. The object is const, so the
    // keys looked up here have to exist.
    EXPECT_TRUE(p["module_px"].is_number_integer());
    EXPECT_TRUE(p["soft_confirm_window_ms"].is_number_float());
    EXPECT_EQ(p["aligned_det_conf"].get<double>(), 0.52986);
    EXPECT_EQ(p["reg_refit_all_peaks"], "retry");
    EXPECT_EQ(p["frame_destripe"], "auto");
    EXPECT_EQ(p["mu16_square_enabled"], false);
}

}  // namespace
}  // namespace tarvel::pipeline
