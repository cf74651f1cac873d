/*
 * Checks the recorder worker from the outside: tests queue open, write, close and imwrite
 * commands, then judge it by the completions it reports, its log on stderr, its drop counter and
 * the calls that reach its sink. One test writes real files through the OpenCV sink and reads them
 * back; the others hand the worker a FakeSink whose state they share. Completions arrive through a
 * callback, so a test waits for a number of them before it looks at results. Closing the gate in
 * the shared state holds the worker inside open, which lets a test fill the queue before anything
 * is written.
 */
#include "record/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "source/video_fixture.h"

using namespace tarvel::record;
using namespace tarvel::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Done {
    std::string path;
    UploadMeta meta;
    bool ok;
};

// Collects completions; waits with a limit.
class Completions {
public:
    // The returned function keeps a bare pointer to this object, so the object must outlive the
    // worker. The tests declare it before the worker, and it is therefore destroyed after it.
    RecorderDone callback() {
        return [this](const std::string& path, const UploadMeta& meta, bool ok) {
            std::lock_guard<std::mutex> lock(mu_);
            done_.push_back({path, meta, ok});
            cv_.notify_all();
        };
    }
    // True as soon as n or more completions are in, counting those that came before the call. It
    // cannot show that no more will follow; a test that needs an exact total stops the worker
    // first.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return done_.size() >= n; });
    }
    // Returns a copy taken under the lock, so a test can go through it while further completions
    // are still being added.
    std::vector<Done> all() {
        std::lock_guard<std::mutex> lock(mu_);
        return done_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Done> done_;
};

// A sink that records what reaches it; it can hold its first call, be slow, fail or throw.
struct FakeSink : IRecorderSink {
    // The worker takes ownership of the sink, so what a test sets and reads lives in this separate
    // object, held by both through a shared_ptr.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool gateOpen = true;
        // This switch and the ones below are read without the lock. A test changes them only while
        // the worker cannot be reading them: before the first command, while it is held at the
        // gate, or after the completion of the last command that uses them.
        bool openResult = true;
        bool throwOnWrite = false;
        bool throwOnImwrite = false;
        int slowMs = 0;
        std::vector<std::string> calls;
        std::vector<cv::Size> written;
        // Gives up after 20 seconds and lets the call go on, so a gate that is never opened cannot
        // hang the test run.
        void waitGate() {
            std::unique_lock<std::mutex> lock(mu);
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return gateOpen; });
        }
        void release() {
            {
                std::lock_guard<std::mutex> lock(mu);
                gateOpen = true;
            }
            cv.notify_all();
        }
        std::vector<std::string> callList() {
            std::lock_guard<std::mutex> lock(mu);
            return calls;
        }
    };
    explicit FakeSink(std::shared_ptr<Shared> s) : s(std::move(s)) {}
    // Takes the lock itself, so it must not be called with mu already held.
    void note(const std::string& c) {
        std::lock_guard<std::mutex> lock(s->mu);
        s->calls.push_back(c);
    }
    bool open(const std::string& path, int, int, double) override {
        s->waitGate();
        note("open " + path);
        open_ = s->openResult;
        return open_;
    }
    // A throwing write leaves no trace in the lists. Otherwise the call is noted in any case, but
    // the frame size only while the sink is open. The sleep comes before the lock, so a slow write
    // does not block a test that reads the lists.
    void write(const cv::Mat& frame) override {
        if (s->throwOnWrite) throw std::runtime_error("disk gone");
        if (s->slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(s->slowMs));
        std::lock_guard<std::mutex> lock(s->mu);
        if (open_) s->written.push_back(frame.size());
        s->calls.push_back("write");
    }
    void close() override {
        note("close");
        open_ = false;
    }
    bool isOpen() const override { return open_; }
    bool imwrite(const std::string& path, const cv::Mat&) override {
        if (s->slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(s->slowMs));
        if (s->throwOnImwrite) throw std::runtime_error("no space");
        note("imwrite " + path);
        return true;
    }
    std::shared_ptr<Shared> s;
    bool open_ = false;
};

// Fills in recognisable values, so a test can see that the metadata comes back with the completion
// as it was handed in; 0.75 is exact in a float.
UploadMeta metaFor(const std::string& source) {
    UploadMeta m;
    m.source = source;
    m.outcome = "decoded";
    m.decodedUin = "0123456789012345";
    m.contentType = "image/png";
    m.detectorConfidence = 0.75f;
    return m;
}

// One row of single-byte pixels, so the image data takes exactly the given number of bytes. Its
// size is bytes x 1, and a clip meant to accept it must be opened with that width and height 1.
cv::Mat bytesImage(std::size_t bytes) { return cv::Mat(1, static_cast<int>(bytes), CV_8UC1, cv::Scalar(7)); }

constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace

// Commands are carried out in the order they were queued, so the clip's completion is first and
// the PNG's second. The duration of 667 ms is ten frames at 15 per second, rounded.
TEST(Recorder, ClipAndStillsReadBackFrameForFrame) {
    TempDir dir;
    Completions done;
    RecorderWorker rec(makeOpenCvSink(), done.callback());
    rec.start();
    const std::string clip = dir.file("clip.avi");
    rec.open(1, clip, 320, 240, 15.0);
    for (int i = 1; i <= 10; ++i) rec.write(numberedFrame(i, 320, 240));
    UploadMeta clipMeta = metaFor("recording");
    clipMeta.isVideo = true;
    clipMeta.clipId = 1;
    clipMeta.durationMs = 667;
    rec.close(clip, clipMeta);
    const cv::Mat still = numberedFrame(42, 320, 240);
    rec.imwrite(dir.file("still.png"), still, metaFor("screenshot"));
    rec.imwrite(dir.file("still.JPEG"), still, metaFor("decoded_frame"));
    ASSERT_TRUE(done.waitFor(3));
    const auto all = done.all();
    EXPECT_EQ(all[0].path, clip);
    EXPECT_TRUE(all[0].ok);
    EXPECT_TRUE(all[0].meta.isVideo);
    EXPECT_EQ(all[0].meta.clipId, 1u);
    EXPECT_EQ(all[0].meta.durationMs, 667u);
    EXPECT_EQ(all[1].meta.source, "screenshot");
    EXPECT_FLOAT_EQ(all[1].meta.detectorConfidence, 0.75f);
    for (const Done& d : all) EXPECT_TRUE(d.ok) << d.path;

    cv::VideoCapture cap(clip);
    ASSERT_TRUE(cap.isOpened());
    for (int i = 1; i <= 10; ++i) {
        cv::Mat f;
        ASSERT_TRUE(cap.read(f)) << i;
        EXPECT_EQ(frameNumber(f), i);
    }
    // An eleventh read must fail: the clip holds the ten frames and no repeated one.
    cv::Mat extra;
    EXPECT_FALSE(cap.read(extra));
    const cv::Mat png = cv::imread(dir.file("still.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(png.empty());
    // PNG is lossless, so not one pixel may differ. The JPEG is lossy and only its frame number is
    // compared; its upper-case extension must be accepted too.
    EXPECT_EQ(cv::norm(png, still, cv::NORM_INF), 0.0);
    EXPECT_EQ(frameNumber(cv::imread(dir.file("still.JPEG"), cv::IMREAD_COLOR)), 42);
}

// A single 640 x 480 frame in a 320 x 240 clip fails the whole clip, although the other frames
// fit, and the odd frame must not reach the sink. Mat takes rows first, open takes the width
// first.
TEST(Recorder, FrameOfAnotherSizeMakesTheClipBad) {
    auto shared = std::make_shared<FakeSink::Shared>();
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    rec.open(3, "/clip.avi", 320, 240);
    rec.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(1)));
    rec.write(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1)));
    rec.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(1)));
    rec.close("/clip.avi", metaFor("recording"));
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_FALSE(done.all()[0].ok);
    std::lock_guard<std::mutex> lock(shared->mu);
    for (const cv::Size& s : shared->written) EXPECT_EQ(s, cv::Size(320, 240));
}

// The budget counts bytes, not frames: ten frames of 3 MiB make 30, an eleventh would make 33 and
// is refused, yet 2 MiB still fit and bring the queue to exactly 32. After that even one byte is
// too much.
TEST(Recorder, BudgetRefusesOverflowAndLogsOncePerEpisode) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->gateOpen = false;  // the worker sits in the first open while producers queue
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    rec.open(1, "/a.avi", static_cast<int>(3 * kMiB), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the worker take the open
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) rec.write(bytesImage(3 * kMiB));  // 30 MiB
    rec.write(bytesImage(3 * kMiB));                               // refused, logged
    rec.write(bytesImage(3 * kMiB));                               // refused, not logged
    rec.write(bytesImage(2 * kMiB));                               // exactly fills the budget
    rec.write(bytesImage(1));                                      // refused
    rec.imwrite("/over.png", bytesImage(1), metaFor("screenshot")); // refused still: reported failed
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Two 3 MiB frames, the one-byte frame and the still: a refused still counts as dropped like a
    // frame.
    EXPECT_EQ(rec.droppedCount(), 4u);
    std::size_t lines = 0;
    for (std::size_t p = log.find("queue full"); p != std::string::npos; p = log.find("queue full", p + 1)) ++lines;
    // The 2 MiB frame admitted between the refusals does not end the episode, so the later
    // refusals stay silent.
    EXPECT_EQ(lines, 1u) << log;
    // 31457280 is 10 x 3 x 1048576, the bytes queued before the refused frame, which is not
    // included.
    EXPECT_NE(log.find("[recorder] queue full (31457280 bytes) — dropping frames, disk is behind (dropped=1)"),
              std::string::npos)
        << log;

    shared->release();
    rec.close("/a.avi", metaFor("recording"));
    ASSERT_TRUE(done.waitFor(2));
    auto all = done.all();
    // The refused still never entered the queue, and its failure is reported ahead of the clip,
    // which is closed only later.
    EXPECT_EQ(all[0].path, "/over.png");
    EXPECT_FALSE(all[0].ok);
    EXPECT_EQ(all[1].path, "/a.avi");
    {
        std::lock_guard<std::mutex> lock(shared->mu);
        EXPECT_EQ(shared->written.size(), 10u);  // the 2 MiB frame was admitted, then refused for its size
    }
    // Drained to zero: the next overflow logs again.
    shared->gateOpen = false;
    rec.open(2, "/b.avi", static_cast<int>(3 * kMiB), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::testing::internal::CaptureStderr();
    // 36 MiB against a budget of 32: ten frames fit and the eleventh starts a new episode.
    for (int i = 0; i < 12; ++i) rec.write(bytesImage(3 * kMiB));
    const std::string again = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(again.find("queue full"), std::string::npos);
    shared->release();
}

// The gate stays closed until all producers are done, so nothing drains meanwhile and what is
// written later is what the queue held at once. The extra 17 bytes keep the frames from filling
// the budget evenly: 31 fit, and a 32nd would go 544 bytes over 32 MiB.
TEST(Recorder, BudgetHoldsAgainstManyProducersAndASlowSink) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->gateOpen = false;
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    rec.open(1, "/a.avi", static_cast<int>(kMiB + 17), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) rec.write(bytesImage(kMiB + 17));
        });
    }
    for (auto& p : producers) p.join();
    ::testing::internal::GetCapturedStderr();
    // Set before the release, whose lock makes the new value visible to the worker waiting at the
    // gate.
    shared->slowMs = 2;
    shared->release();
    rec.close("/a.avi", metaFor("recording"));
    ASSERT_TRUE(done.waitFor(1));
    std::lock_guard<std::mutex> lock(shared->mu);
    const uint64_t held = shared->written.size() * static_cast<uint64_t>(kMiB + 17);
    EXPECT_LE(held, RecorderWorker::kQueueBudgetBytes);
    // Each of the 4 x 20 frames is either written or counted as dropped; none is lost unseen or
    // counted twice.
    EXPECT_EQ(shared->written.size() + rec.droppedCount(), 80u);
}

TEST(Recorder, FailedOpenIsReportedOnceAndTheClipFails) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->openResult = false;
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    ::testing::internal::CaptureStderr();
    rec.open(77, "/bad.avi", 320, 240);
    rec.write(cv::Mat(240, 320, CV_8UC3));
    rec.close("/bad.avi", metaFor("recording"));
    ASSERT_TRUE(done.waitFor(1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[recorder] open failed: /bad.avi"), std::string::npos);
    EXPECT_FALSE(done.all()[0].ok);
    // Taking the id clears it: the second call gives 0, which means that no failed open is
    // waiting. A clip id therefore has to be nonzero to be told apart.
    EXPECT_EQ(rec.takeFailedOpenClip(), 77u);
    EXPECT_EQ(rec.takeFailedOpenClip(), 0u);
    std::lock_guard<std::mutex> lock(shared->mu);
    EXPECT_TRUE(shared->written.empty());
}

// An exception from the sink must not end the worker thread: the clip and the still fail, and a
// later still succeeds.
TEST(Recorder, ThrowingSinkMarksTheFileBadAndTheWorkerGoesOn) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->throwOnWrite = true;
    shared->throwOnImwrite = true;
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    ::testing::internal::CaptureStderr();
    rec.open(1, "/t.avi", 2, 2);
    rec.write(cv::Mat(2, 2, CV_8UC3));
    rec.write(cv::Mat(2, 2, CV_8UC3));
    rec.close("/t.avi", metaFor("recording"));
    rec.imwrite("/t.png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    ASSERT_TRUE(done.waitFor(2));
    // Only after the second completion is the worker done with /t.png; cleared earlier, the switch
    // might let that still succeed.
    shared->throwOnImwrite = false;
    rec.imwrite("/u.png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    ASSERT_TRUE(done.waitFor(3));
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto all = done.all();
    EXPECT_FALSE(all[0].ok);
    EXPECT_FALSE(all[1].ok);
    EXPECT_TRUE(all[2].ok);
    const auto first = log.find("write threw, clip marked bad");
    ASSERT_NE(first, std::string::npos);
    // Two frames were written to the bad clip, but the message appears once.
    EXPECT_EQ(log.find("write threw, clip", first + 1), std::string::npos);
    EXPECT_NE(log.find("[recorder] imwrite threw: /t.png"), std::string::npos);
}

TEST(Recorder, SlowCommandsAreLogged) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->slowMs = 260;
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    ::testing::internal::CaptureStderr();
    rec.imwrite("/slow.png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    ASSERT_TRUE(done.waitFor(1));
    // The completion alone does not show that the timing has been logged; stopping the worker
    // first makes sure the line is there before the captured text is read.
    rec.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[recorder] SLOW imwrite took "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms: /slow.png"), std::string::npos) << log;
}

// None of these commands may be reported: empty images are ignored, a clip replaced by the next
// open or closed with an empty path is closed silently, and a discarded clip is deleted.
TEST(Recorder, EmptyInputsEmptyPathsDiscardAndStaleClips) {
    TempDir dir;
    auto shared = std::make_shared<FakeSink::Shared>();
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    rec.write(cv::Mat());
    rec.imwrite("/empty.png", cv::Mat(), metaFor("screenshot"));
    rec.open(1, "/one.avi", 2, 2);
    rec.open(2, "/two.avi", 2, 2);  // closes the first without a report
    rec.close("", metaFor("recording"));
    const std::string doomed = dir.file("doomed.avi");
    // The fake sink creates no files, so the test puts one there for the discard to remove.
    std::ofstream(doomed) << "x";
    rec.open(3, doomed, 2, 2);
    rec.close(doomed, metaFor("recording"), true);
    // A normal still at the end of the queue: once it is reported, all the commands before it have
    // been handled.
    rec.imwrite("/marker.png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    ASSERT_TRUE(done.waitFor(1));
    rec.stop();
    const auto all = done.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].path, "/marker.png");
    EXPECT_FALSE(std::filesystem::exists(doomed));
    const std::vector<std::string> expected = {"open /one.avi", "close", "open /two.avi", "close",
                                               "open " + doomed, "close", "imwrite /marker.png"};
    EXPECT_EQ(shared->callList(), expected);
}

// Stopping carries out what is already queued. The four completions are the first clip and three
// stills; the clip left open is closed but not reported.
TEST(Recorder, StopDrainsTheQueueThenRefuses) {
    auto shared = std::make_shared<FakeSink::Shared>();
    shared->gateOpen = false;
    Completions done;
    RecorderWorker rec(std::make_unique<FakeSink>(shared), done.callback());
    rec.start();
    rec.open(1, "/a.avi", 2, 2);
    for (int i = 0; i < 4; ++i) rec.write(cv::Mat(2, 2, CV_8UC3));
    rec.close("/a.avi", metaFor("recording"));
    for (int i = 0; i < 3; ++i) rec.imwrite("/s" + std::to_string(i) + ".png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    rec.open(2, "/left-open.avi", 2, 2);
    // stop waits for the worker, which sits at the gate, so another thread has to open it. The
    // delay lets stop begin while the queue is still full.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shared->release();
    });
    rec.stop();
    releaser.join();
    EXPECT_EQ(done.all().size(), 4u);
    const auto calls = shared->callList();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "close");  // the tail close of the clip left open
    // After the stop a still is dropped without a completion, unlike one refused for the budget,
    // which is reported as failed. A second stop changes nothing.
    rec.imwrite("/late.png", cv::Mat(2, 2, CV_8UC3), metaFor("screenshot"));
    rec.write(cv::Mat(2, 2, CV_8UC3));
    rec.stop();
    EXPECT_EQ(done.all().size(), 4u);
    EXPECT_EQ(shared->callList().size(), calls.size());
}
