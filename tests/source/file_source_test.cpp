/*
 * Reads numbered clips and a still image through FileSource and checks order, looping, timestamps,
 * closing and refused paths. Here each read fetches the next frame on demand, so the tests can
 * demand exact numbers, with no polling. The frame's index counts deliveries and keeps growing
 * when the clip starts over, while the number drawn in the picture restarts. Paths that can't be
 * opened throw from the constructor; after that, trouble shows as a read that returns false.
 */
#include "source/file_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "source/video_fixture.h"

using tarvel::source::FileSource;
using tarvel::source::Frame;
using namespace tarvel::testing;

namespace {

class FileSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        clip = dir.file("clip.avi");
        ASSERT_TRUE(writeNumberedClip(clip, kFrames));
    }
    static constexpr int kFrames = 12;
    TempDir dir;
    std::string clip;
};

}  // namespace

TEST_F(FileSourceTest, DeliversEveryFrameInOrderAndLoops) {
    FileSource src(clip);
    EXPECT_EQ(src.width(), 320);
    EXPECT_EQ(src.height(), 240);
    EXPECT_EQ(src.frameCount(), kFrames);
    EXPECT_NEAR(src.fps(), 30.0, 0.01);
    int64_t lastTs = -1;
    // 25 reads cover two full passes and the first frame of a third. Read 13 expects (13 - 1) % 12
    // + 1 = 1, the first wrap.
    for (int i = 1; i <= 2 * kFrames + 1; ++i) {
        Frame f;
        ASSERT_TRUE(src.read(f)) << i;
        ASSERT_TRUE(f.image);
        EXPECT_TRUE(f.image->isContinuous());
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(frameNumber(*f.image), (i - 1) % kFrames + 1) << "read " << i;
        // Equal stamps are allowed, since two reads can fall within the same millisecond.
        EXPECT_GE(f.timestampMs, lastTs);
        lastTs = f.timestampMs;
    }
}

TEST_F(FileSourceTest, WithoutLoopTheEndIsFinal) {
    FileSource src(clip);
    src.setLoop(false);
    Frame f;
    for (int i = 1; i <= kFrames; ++i) ASSERT_TRUE(src.read(f));
    EXPECT_EQ(frameNumber(*f.image), kFrames);
    Frame after;
    EXPECT_FALSE(src.read(after));
    // Asked twice, because the end must hold and not restart the clip on the next call.
    EXPECT_FALSE(src.read(after));
    EXPECT_FALSE(after.image);
}

TEST_F(FileSourceTest, DeliveredFramesAreIndependentOfLaterReads) {
    FileSource src(clip);
    Frame first, second;
    ASSERT_TRUE(src.read(first));
    ASSERT_TRUE(src.read(second));
    // Checked only after both reads: if the frames shared one decode buffer, the first would now
    // show number 2.
    EXPECT_EQ(frameNumber(*first.image), 1);
    EXPECT_EQ(frameNumber(*second.image), 2);
}

TEST_F(FileSourceTest, TimestampsCountFromConstruction) {
    FileSource src(clip);
    // The clock must already run during this pause; counted from the first read, the stamp would
    // be near 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Frame f;
    ASSERT_TRUE(src.read(f));
    EXPECT_GE(f.timestampMs, 60);
}

TEST_F(FileSourceTest, CloseStopsReadsAndKeepsProperties) {
    FileSource src(clip);
    Frame f;
    ASSERT_TRUE(src.read(f));
    src.close();
    EXPECT_FALSE(src.read(f));
    // Closing twice is allowed, and the properties below must survive it.
    src.close();
    EXPECT_EQ(src.width(), 320);
    EXPECT_EQ(src.height(), 240);
    EXPECT_EQ(src.frameCount(), kFrames);
}

TEST_F(FileSourceTest, RefusedPathsThrowTheOpenErrorAtOnce) {
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(dir.file("fifo.avi").c_str(), 0600), 0);
    std::ofstream(dir.file("garbage.avi")) << "this is not a video at all";
    const std::string cases[] = {
        "clip.avi",                                   // relative
        dir.file("missing.avi"),                      // absent
        dir.path(),                                   // a folder
        "/dev/null",                                  // a device node
        dir.file("fifo.avi"),                         // a FIFO: must not block either
        "http://127.0.0.1:1/clip.avi",                // a URL
        "videotestsrc ! videoconvert ! appsink",      // a capture pipeline
        "/dev/video0",                                // a camera by path
        dir.file("garbage.avi"),                      // not decodable
        "",
    };
    for (const std::string& path : cases) {
        try {
            FileSource src(path);
            ADD_FAILURE() << "opened: " << path;
        } catch (const std::runtime_error& e) {
            // The message carries the path exactly as given, also when it is empty. Another
            // exception type would escape this handler and fail the test.
            EXPECT_EQ(std::string(e.what()), "FileSource: failed to open video " + path);
        }
    }
}

TEST_F(FileSourceTest, TruncatedFileEndsInFailedReadsNotExceptions) {
    const std::string cut = dir.file("cut.avi");
    {
        std::ifstream in(clip, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the first two thirds of the bytes: the header and early frames stay, while the
        // later frames and the index at the end of an AVI are gone.
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    }
    std::unique_ptr<FileSource> src;
    try {
        src = std::make_unique<FileSource>(cut);
    } catch (const std::runtime_error&) {
        return;  // refusing it at once is as good
    }
    int good = 0;
    // Looping is on, so 36 attempts go past the cut and also exercise what follows it. Failed
    // reads are fine, but at least one frame must have come out.
    for (int i = 0; i < 3 * kFrames; ++i) {
        Frame f;
        EXPECT_NO_THROW(if (src->read(f)) ++good);
    }
    EXPECT_GT(good, 0);
}

TEST_F(FileSourceTest, StillImageLoopsAsOneFrame) {
    const std::string png = dir.file("still.png");
    ASSERT_TRUE(cv::imwrite(png, numberedFrame(7, 320, 240)));
    FileSource src(png);
    EXPECT_EQ(src.frameCount(), 1);
    Frame a, b;
    ASSERT_TRUE(src.read(a));
    ASSERT_TRUE(src.read(b));
    EXPECT_EQ(frameNumber(*a.image), 7);
    // The second delivery of the same picture still counts up.
    EXPECT_EQ(b.index, 2);
    // Each delivery has its own pixels, so changing one frame can't alter another.
    EXPECT_NE(a.image->data, b.image->data);
    src.setLoop(false);
    // The picture has already been delivered, so without looping nothing is left to read.
    EXPECT_FALSE(src.read(b));
}
