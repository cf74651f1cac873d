// The camera check program, run as a person would, against the fake camera (CI has no camera).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "source/video_fixture.h"

using namespace tarvel::testing;

namespace {

// Returns the exit status of camera-check, or -1 when the shell did not exit normally. A hung run
// is ended by timeout after 60 seconds and comes back as 124, so it fails the comparison instead
// of blocking the suite. The three strings go into a shell command unquoted, which is why callers
// put single quotes round the paths in env and args.
int runTool(const std::string& env, const std::string& args, const std::string& outFile) {
    const std::string cmd = env + " timeout 60 " + std::string(TARVEL_BIN_DIR) + "/camera-check " + args + " >" + outFile + " 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A file that cannot be opened gives an empty string, so a find on the result then fails as for
// missing text.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CameraCheck, ChecksTheFakeCameraAndSavesAFrame) {
    TempDir dir;
    const std::string clip = dir.file("clip.avi");
    ASSERT_TRUE(writeNumberedClip(clip, 5));
    const std::string env = "TARVEL_CAM_BACKEND=fake TARVEL_CAM_FAKE_VIDEO='" + clip + "' TARVEL_CAM_FAKE_SNAP_FILE='" +
                            dir.file("t") + "'";
    const std::string log = dir.file("out.txt");
    EXPECT_EQ(runTool(env, "--out '" + dir.path() + "'", log), 0) << slurp(log);
    const std::string out = slurp(log);
    EXPECT_NE(out.find("TARVEL Fake Camera (Snap)"), std::string::npos) << out;
    EXPECT_NE(out.find("size        320x240"), std::string::npos) << out;
    EXPECT_NE(out.find("brightness"), std::string::npos) << out;
    EXPECT_NE(out.find("snapshot button found"), std::string::npos) << out;
    const cv::Mat saved = cv::imread(dir.file("camera-check-fake.png"));
    ASSERT_FALSE(saved.empty());
    // Only a lower bound: the test does not depend on which later frame of the clip was saved.
    EXPECT_GE(frameNumber(saved), 1);
}

TEST(CameraCheck, FailsPlainlyWhenTheCameraCannotBeOpened) {
    TempDir dir;
    const std::string log = dir.file("out.txt");
    const std::string env = "TARVEL_CAM_BACKEND=fake TARVEL_CAM_FAKE_VIDEO='" + dir.file("missing.avi") + "'";
    EXPECT_EQ(runTool(env, "--out '" + dir.path() + "'", log), 1);
    EXPECT_NE(slurp(log).find("open FAILED"), std::string::npos) << slurp(log);
    // An unknown option has its own exit status, 2, apart from 1 for a camera that does not open.
    EXPECT_EQ(runTool(env, "--bogus", log), 2);
}
