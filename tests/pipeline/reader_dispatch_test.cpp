#include "pipeline_kit.h"

#include "core/cancel.h"
#include "engines/angle_detector.h"
#include "engines/engine_test_util.h"
#include "engines/microunet16_engine.h"
#include "engines/microunet_engine.h"
#include "pipeline/crop_steps.h"
#include "readers/grid_sampler_reader.h"
#include "readers/microunet16_reader.h"
#include "readers/microunet_reader.h"

#include <gtest/gtest.h>

namespace tarvel::pipeline {
namespace {

struct Dispatch {
    std::unique_ptr<DetectorPipeline> pipeline;
    Metrics metrics;
    PipelineInput crop;
    nlohmann::json options = nlohmann::json::object();

    explicit Dispatch(const cv::Mat& image, bool withMu16 = false, const char* mu16Model = "mu16_echo.onnx",
                      bool withMu = false) {
        std::unique_ptr<localizer::IConstellationModel> model = std::make_unique<testing::FakeConstellation>();
        std::shared_ptr<MicroUNet16Pipeline> mu16;
        if (withMu16)
            mu16 = std::make_shared<MicroUNet16Pipeline>(std::make_shared<decoder::MicroUNet16Engine>(
                std::string(TARVEL_FIXTURES_DIR) + "/engines/" + mu16Model));
        std::shared_ptr<MicroUNetPipeline> mu;
        if (withMu)
            mu = std::make_shared<MicroUNetPipeline>(std::make_shared<decoder::MicroUNetEngine>(
                std::string(TARVEL_FIXTURES_DIR) + "/engines/decoder_square_echo.onnx",
                std::string(TARVEL_FIXTURES_DIR) + "/engines/decoder_rect_echo.onnx"));
        pipeline = std::make_unique<DetectorPipeline>(
            std::make_unique<yolo::AngleDetector>(testing::fixture("det_square")), std::move(model), mu,
            std::make_shared<GridSamplerPipeline>(), mu16);
        metrics.enabled = true;
        crop.image = std::make_shared<cv::Mat>(image);
    }

    std::unique_ptr<Result> read(bool isRect, bool useL, int fixedTurn, bool mu16Enabled, QuadN quad, int lCorner) {
        ReaderContext ctx{false,  metrics, mu16Enabled, crop.image->cols, crop.image->rows, crop, false, *pipeline,
                          options, "",      "",          isRect, useL,    fixedTurn, isRect ? 256 : 112,
                          isRect ? 64 : 112, isRect ? "dm_rect" : "dm_square", "", options, false, true};
        return pipeline->readQuad(ctx, quad, lCorner, "reg");
    }
};

cv::Mat noise(int side) {
    cv::Mat m(side, side, CV_8UC3);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(255));
    return m;
}

const QuadN kSquare{cv::Point2f(0.1f, 0.1f), cv::Point2f(0.9f, 0.1f), cv::Point2f(0.9f, 0.9f), cv::Point2f(0.1f, 0.9f)};
// A rectangle standing upright: its p0->p3 edge is the long one.
const QuadN kPortrait{cv::Point2f(0.4f, 0.1f), cv::Point2f(0.6f, 0.1f), cv::Point2f(0.6f, 0.9f), cv::Point2f(0.4f, 0.9f)};

TEST(ReaderDispatchTest, FlatWarpsRunNoReader) {
    Dispatch main(cv::Mat(152, 152, CV_8UC3, cv::Scalar::all(128)));
    EXPECT_FALSE(main.read(false, true, -1, false, kSquare, 3));
    EXPECT_EQ(main.metrics.values["dp.n_flat_warp"], 1.0);
    EXPECT_EQ(main.metrics.values.count("dp.n_gs"), 0u);

    // The 16x16 path tests both of its warps and gives up without a reader.
    Dispatch mu16(cv::Mat(152, 152, CV_8UC3, cv::Scalar::all(128)), true);
    EXPECT_FALSE(mu16.read(false, true, -1, true, kSquare, 3));
    EXPECT_EQ(mu16.metrics.values["dp.n_flat_warp"], 2.0);
    EXPECT_EQ(mu16.metrics.values.count("dp.n_mu16"), 0u);
    EXPECT_EQ(mu16.metrics.values.count("dp.n_gs"), 0u);
}

TEST(ReaderDispatchTest, MicroUNet16PathRunsBothReaders) {
    Dispatch d(noise(152), true);
    auto r = d.read(false, true, -1, true, kSquare, 2);
    ASSERT_TRUE(r);  // neither reads noise: the 16x16 reader's result comes back
    EXPECT_EQ(d.metrics.values["dp.n_mu16"], 1.0);
    EXPECT_EQ(d.metrics.values["dp.n_gs"], 1.0);
    EXPECT_EQ(d.metrics.values.count("dp.n_mu"), 0u);
    // Without an L corner the 16x16 reader is skipped.
    Dispatch noL(noise(152), true);
    noL.read(false, true, -1, true, kSquare, -1);
    EXPECT_EQ(noL.metrics.values.count("dp.n_mu16"), 0u);
}

std::vector<std::string> pictureNames(const Result& r) {
    std::vector<std::string> names;
    for (const auto& p : r.debugImages) {
        EXPECT_FALSE(p.second.empty()) << p.first;
        names.push_back(p.first);
    }
    return names;
}

// With "debug_frames" the read that is reported carries the pictures of both readers that looked at
// the quadrilateral, the grid sampler's named apart; without it there are none.
TEST(ReaderDispatchTest, TheReportedReadCarriesBothReadersPicturesOnlyWhenAsked) {
    const std::vector<std::string> gs = {"gs_input", "gs_bg_norm", "gs_grid_mean", "gs_after_rotate", "gs_dm_render"};
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "debug_frames" : "no debug_frames");
        // Main path: neither reader reads noise, and the MicroUNet's outcome is the one reported.
        Dispatch main(noise(152), false, "mu16_echo.onnx", true);
        main.options["debug_frames"] = asked;
        auto r = main.read(false, true, -1, false, kSquare, 3);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->pipelineName, "microunet");
        EXPECT_EQ(main.metrics.values["dp.n_gs"], 1.0);
        std::vector<std::string> want;
        if (asked) {
            want = {"input", "nn_prob", "nn_bits", "dm_render", "result"};
            want.insert(want.end(), gs.begin(), gs.end());
        }
        EXPECT_EQ(pictureNames(*r), want);

        // The 16x16 path: the reader's input stands for its read, then the grid sampler's pictures.
        Dispatch mu16(noise(152), true);
        mu16.options["debug_frames"] = asked;
        auto r16 = mu16.read(false, true, -1, true, kSquare, 2);
        ASSERT_TRUE(r16);
        want.clear();
        if (asked) {
            want = {"input"};
            want.insert(want.end(), gs.begin(), gs.end());
        }
        EXPECT_EQ(pictureNames(*r16), want);
        if (asked) EXPECT_EQ(r16->debugImages.front().second.size(), cv::Size(128, 128));
    }
}

// The worker's token reaches the 16x16 network through the pipeline: a stop ends its inference
// instead of waiting it out (the slow network runs for seconds on a bright warp).
TEST(ReaderDispatchTest, CancelEndsARunningMicroUNet16Inference) {
    CancelToken token;
    // White with a sparse grid of dark dots: not a flat warp, and as bright as the network's slowest input.
    cv::Mat bright(152, 152, CV_8UC3, cv::Scalar::all(255));
    for (int y = 2; y < bright.rows; y += 8)
        for (int x = 2; x < bright.cols; x += 8) bright.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
    Dispatch d(bright, true, "mu16_slow.onnx");
    d.options["bg_norm_sigma"] = 0.0;  // the network sees the warp itself, not its mid-grey residue
    d.pipeline->setCancelToken(&token);
    EXPECT_THROW(tarvel::test::cancelDuring(token, [&] { d.read(false, true, -1, true, kSquare, 2); }),
                 OperationCancelled);
    EXPECT_EQ(d.metrics.values["dp.n_mu16"], 1.0);  // it was the 16x16 reader's run that ended
    d.pipeline->setCancelToken(nullptr);
}

TEST(ReaderDispatchTest, RectangleOrientationTable) {
    struct Case {
        const char* name;
        QuadN quad;
        int lCorner;
        bool useL;
        int fixedTurn;
        int lAfter;    // "dp.l_corner"
        int align;     // "dp.mu_align"
        float q0x;     // "dp.q0x", crop pixels of 360
    } cases[] = {
        {"portrait turned, L 0 -> 1, start 2 reorders", kPortrait, 0, true, -1, 1, 1, 144},
        {"portrait turned, L 1 -> 2, start 3 is odd", kPortrait, 1, true, -1, 2, -1, 144},
        {"landscape kept, fixed1 is odd", kSquare, -1, false, 1, -1, -1, 36},
        {"landscape kept, fixed2 reorders", kSquare, -1, false, 2, -1, 1, 36},
        {"no start", kSquare, 2, false, -1, 2, 0, 36},
    };
    for (const auto& c : cases) {
        Dispatch d(noise(360));
        d.read(true, c.useL, c.fixedTurn, false, c.quad, c.lCorner);
        EXPECT_EQ(d.metrics.values["dp.l_corner"], c.lAfter) << c.name;
        EXPECT_EQ(d.metrics.values["dp.mu_align"], c.align) << c.name;
        EXPECT_EQ(d.metrics.values["dp.q0x"], c.q0x) << c.name;
        EXPECT_EQ(d.metrics.values.count("dp.n_mu_align_skip") == 1, c.align == -1) << c.name;
    }
}

}  // namespace
}  // namespace tarvel::pipeline
