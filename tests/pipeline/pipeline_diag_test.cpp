/*
 * Exercises the diagnostic side of the pipeline: picture files written to disk, the stage trace in
 * the result, and the rectangle path with its relaxed stage. The folder helpers are called
 * directly with good and bad paths; the other tests render a scene, prepare the heatmap for the
 * same detector fixture, set options and run whole frames. The common rule is that diagnostics may
 * fail or be absent without changing what is read. Disk tests each work in their own temporary
 * folder.
 */
#include "pipeline_kit.h"

#include "pipeline/default_params.h"
#include "pipeline/diag_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvel::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::buildPipeline;
using testing::frameInput;
using testing::renderScene;
using testing::sceneHeatmap;
using testkit::DmSize;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        // The process id keeps test programs running side by side apart, and the counter does the
        // same for folders within one process.
        path_ = fs::temp_directory_path() / ("pipeline_diag_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        // Process ids are reused, so a folder left by an earlier run may still hold files that
        // would upset the existence checks.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        // With an error code, a failed removal is not thrown as a filesystem error out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

TEST(DiagFilesTest, DumpFilesStayInsideTheFolder) {
    TempDir dir;
    const cv::Mat img(8, 8, CV_8UC1, cv::Scalar(100));
    EXPECT_TRUE(writeDumpPng(dir.path().string(), "frame_1_reg.png", img));
    EXPECT_TRUE(fs::exists(dir.path() / "frame_1_reg.png"));
    // A dump name must be one plain file name: anything with a separator, and the two dot names,
    // is refused.
    for (const char* bad : {"../escape.png", "a/b.png", "..", "."})
        EXPECT_FALSE(writeDumpPng(dir.path().string(), bad, img)) << bad;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.png"));

    // A planted link at the file name is not followed.
    const fs::path victim = dir.path() / "victim.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the link is tried.
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir.path() / "frame_2_reg.png");
    EXPECT_FALSE(writeDumpPng(dir.path().string(), "frame_2_reg.png", img));
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST(DiagFilesTest, FolderMustBeARealDirectory) {
    TempDir dir;
    std::string error;
    // Neither a nor b exists yet, so missing parents must be made too.
    EXPECT_TRUE(ensureDumpFolder((dir.path() / "a" / "b").string(), error));
    EXPECT_TRUE(ensureDumpFolder((dir.path() / "a" / "b").string(), error));  // existing is fine
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(ensureDumpFolder((dir.path() / "file" / "below").string(), error));
    EXPECT_FALSE(error.empty());
    // The link leads to a real directory made above, so the refusal can only come from the link
    // itself.
    fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    EXPECT_FALSE(ensureDumpFolder((dir.path() / "link").string(), error));
}

// A dump or debug folder that cannot be made (below a regular file), or that takes no file (/proc):
// every frame is still read, and one line, on the first frame, names the option and the folder.
TEST(DiagFilesTest, AnUnusableDiagnosticFolderCostsOnlyItsPicturesWithOneLine) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // A path below a regular file fails for every user, root included, which a folder without
    // write permission would not.
    const std::string below = (dir.path() / "file" / "dumps").string();
    struct Case {
        const char* key;
        std::string folder;
        const char* why;
    };
    const std::vector<Case> cases{
        {"mu_dump_dir", below, " cannot be made: Not a directory"},
        {"mu16_dump_dir", below, " cannot be made: Not a directory"},
        {"det_debug_dir", below, " cannot be made: Not a directory"},
        {"mu_dump_dir", "/proc", " takes no picture (frame_"},
        {"det_debug_dir", "/proc", " takes no picture (warp_"},
    };
    const auto scene = renderScene(DmSize::Square14x14, 41);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.folder);
        // Each case gets a new pipeline, so a report already made in one case cannot silence the
        // next.
        auto built = buildPipeline("det_square");
        // The heatmap depends on the crop, and the crop on the detection, so both calls must name
        // the same detector model.
        built.constellation->heatmap = sceneHeatmap(scene, "det_square");
        auto options = defaultPipelineParams();
        options[c.key] = c.folder;
        // Debug pictures need their own switch as well as a folder; the dump cases run with that
        // switch off.
        options["det_debug"] = std::string(c.key) == "det_debug_dir";
        ::testing::internal::CaptureStderr();
        // Three frames with indexes 1 to 3 would show a report repeated for each frame.
        for (int frame = 0; frame < 3; ++frame) {
            const auto result = built.pipeline->process(frameInput(scene.frame, frame + 1), options);
            EXPECT_TRUE(result->valid) << frame;
            EXPECT_EQ(result->code, scene.uin) << frame;
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string line = std::string("[detector] \"") + c.key + "\" folder " + c.folder + c.why;
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << log;
        // The search starts behind the first match and looks only for the option's name, so a
        // second line with another reason fails the test too.
        EXPECT_EQ(log.find(std::string("\"") + c.key + "\" folder", at + line.size()), std::string::npos) << log;
    }
}

TEST(DiagFilesTest, DebugPicturesLandInTheDebugFolder) {
    TempDir dir;
    const auto scene = renderScene(DmSize::Square14x14, 42);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto options = defaultPipelineParams();
    options["det_debug"] = true;
    // The dbg folder does not exist yet; the pipeline has to make it.
    options["det_debug_dir"] = (dir.path() / "dbg").string();
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_TRUE(result->valid);
    EXPECT_TRUE(fs::exists(dir.path() / "dbg" / "warp_reg.png"));
}

TEST(StageTraceTest, RegisteredSquareRead) {
    const auto scene = renderScene(DmSize::Square14x14, 43);
    auto built = buildPipeline("det_square");
    built.constellation->heatmap = sceneHeatmap(scene, "det_square");
    auto options = defaultPipelineParams();
    options["stage_trace"] = true;
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    ASSERT_TRUE(result->valid);
    // The trace is dereferenced next, so a missing one must end the test here.
    ASSERT_TRUE(result->stageTrace);
    const StageTrace& t = *result->stageTrace;
    EXPECT_TRUE(t.detectorRan);
    EXPECT_EQ(t.field, 1);
    EXPECT_TRUE(t.sem3PeaksOk);
    EXPECT_TRUE(t.regRan);
    EXPECT_TRUE(t.registered);
    EXPECT_EQ(t.regReason, 0);
    EXPECT_TRUE(t.tag == "reg" || t.tag == "refit") << t.tag;
    EXPECT_FALSE(t.relaxedRan);
    EXPECT_FALSE(result->relaxedStage);
    // The registered corners come back in frame pixels, around the frame centre.
    for (const auto& c : t.registeredCorners) {
        // Fourteen modules of 8 pixels make a side of 112, so the corners of an upright symbol lie
        // 56 pixels from the centre (320, 320) on each axis; 70 leaves 14 to spare.
        EXPECT_NEAR(c.x, 320, 70);
        EXPECT_NEAR(c.y, 320, 70);
    }
}

TEST(RectangleTest, EightByThirtyTwoDecodes) {
    const auto scene = renderScene(DmSize::Rect8x32, 44);
    auto built = buildPipeline("det_rect");
    built.constellation->heatmap = sceneHeatmap(scene, "det_rect");
    auto options = defaultPipelineParams();
    options["perf_timings"] = true;
    options["stage_trace"] = true;
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    // The message is built only on failure. Indexing gives 0 for a missing metric there, while
    // at() would throw and hide the message.
    EXPECT_TRUE(result->valid) << "reg_ok=" << result->metrics["dp.reg_ok"] << " tag=" << result->stageTrace->tag;
    EXPECT_EQ(result->code, scene.uin);
    EXPECT_EQ(result->metrics.at("dp.is_rect"), 1.0);
}

TEST(RectangleTest, RelaxedStageRunsWhenNothingElseReads) {
    const auto scene = renderScene(DmSize::Rect8x32, 45);
    auto built = buildPipeline("det_rect", false);  // no grid reader: only the relaxed fit can read it
    built.constellation->heatmap = sceneHeatmap(scene, "det_rect");
    auto options = defaultPipelineParams();
    options["perf_timings"] = true;
    options["stage_trace"] = true;
    options["rect_relaxed_f_deadline_ms"] = 60000.0;  // the outcome must not hang on the machine's load
    auto result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_EQ(result->metrics.at("dp.n_relaxed_f"), 1.0);
    ASSERT_TRUE(result->relaxedStage);
    EXPECT_TRUE(result->stageTrace->relaxedRan);
    EXPECT_TRUE(result->relaxedStage->seeded);
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->code, scene.uin);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(result->route.rfind("rect_relaxed_f_", 0), 0u) << result->route;
    EXPECT_EQ(result->stageTrace->tag, "relaxed");
    EXPECT_TRUE(result->stageTrace->relaxedDecoded);
    EXPECT_TRUE(result->detection);
    // Switched off, the stage leaves no trace at all.
    options["rect_relaxed_f_enabled"] = false;
    // The same pipeline runs again, so this also shows that the first run's relaxed result is not
    // carried over.
    result = built.pipeline->process(frameInput(scene.frame), options);
    EXPECT_EQ(result->metrics.count("dp.n_relaxed_f"), 0u);
    EXPECT_FALSE(result->relaxedStage);
}

}  // namespace
}  // namespace tarvel::pipeline
