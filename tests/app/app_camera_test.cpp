// The application with the fake camera: opening, loss and reopening on a hand-driven clock, a close
// during an open, captures with and without consent, recordings, the confidence hold, and switching
// between the camera and a file.

#include "app_kit.h"

#include "app/scan_host.h"
#include "recognition/pipeline.h"
#include "upload/upload_queue.h"

#include <opencv2/videoio.hpp>

namespace tarvel::apptest {
namespace {

// Each test builds one App around a fake camera that plays a generated clip, then moves it forward
// by calling tick() on the test thread while opening and capturing go on in the background. The
// fixture's start() puts settings, consent and environment variables in place before init(),
// openAndWait() waits out the asynchronous open, and the test then reads the app's state. Captures
// are checked through a second UploadQueue loaded from the default queue folder, so a test sees
// what the app has stored there, not what it still holds in memory. For that reason tests either
// poll the queue or call shutdown() before reading it.
std::vector<upload::UploadItem> queuedUploads() {
    upload::UploadQueue q(upload::defaultQueueDir());
    q.load();
    return q.snapshot();
}

// Every frame the same valid code.
class CodePipeline : public Pipeline {
public:
    explicit CodePipeline(std::string code) : code_(std::move(code)) {}
    std::string name() const override { return "code"; }
    // Ignores the picture and the parameters. The frame index is passed through so the result
    // still belongs to the frame it was asked for.
    std::unique_ptr<Result> process(const pipeline::PipelineInput& in, const nlohmann::json&) override {
        auto r = std::make_unique<Result>();
        r->frameIndex = in.frameIndex;
        r->code = code_;
        r->found = r->valid = true;
        return r;
    }
    void reset() override {}
    void setCancelToken(CancelToken*) override {}

private:
    std::string code_;
};

// Every frame a confident detection without a code.
class ConfidentPipeline : public Pipeline {
public:
    std::string name() const override { return "confident"; }
    std::unique_ptr<Result> process(const pipeline::PipelineInput& in, const nlohmann::json&) override {
        auto r = std::make_unique<Result>();
        r->frameIndex = in.frameIndex;
        r->detection = std::make_unique<pipeline::DetectionInfo>();
        // 0.5 is exact in binary, so it survives the widening from float to double and can be
        // compared as 0.5 in the stored capture context.
        r->detection->confidence = 0.5f;
        return r;
    }
    void reset() override {}
    void setCancelToken(CancelToken*) override {}
};

// The App gets a plain pointer to `store`, so the store has to outlive it: it is declared before
// `app`, and TearDown() destroys the app first of all.
struct CameraFixture : ::testing::Test {
    DataFolder folder;
    ModelStore store;
    ManualClock clock;
    std::unique_ptr<App> app;
    std::string uin = testkit::randomUin(77);
    // Inputs of start(), together with `symbol` and `fps`: a test sets them before calling it, and
    // a later change has no effect on the running app.
    bool consent = false;
    bool symbol = true;
    // Text rather than a number because it goes straight into an environment variable; "0.2" means
    // one frame every five seconds.
    const char* fps = "30";

    // The environment belongs to the whole process, so variables left set would reach the next
    // test. The app goes first, while the settings it was started with are still in place.
    void TearDown() override {
        app.reset();
        for (const char* v : {"TARVEL_CAM_BACKEND", "TARVEL_CAM_FAKE_VIDEO", "TARVEL_CAM_FAKE_FPS"}) unsetenv(v);
    }
    // Settings, consent, clip and variables are all in place before the App is constructed, so
    // both its constructor and init() find them. The return type is void because the ASSERT macros
    // need that.
    void start(bool manualClock = false) {
        folder.writeConfig([](Config& c) { c.pipeline_params["presence_gate_enabled"] = false; });
        if (consent) folder.writeConsent(1);
        const std::string clip = folder.file("camera.avi");
        // Six frames with the symbol from frame 0 on, or with -1 no symbol at all: writeClip()
        // then clears the code it passes on.
        writeClip(clip, uin, 6, symbol ? 0 : -1);
        setenv("TARVEL_CAM_BACKEND", "fake", 1);
        setenv("TARVEL_CAM_FAKE_VIDEO", clip.c_str(), 1);
        setenv("TARVEL_CAM_FAKE_FPS", fps, 1);
        ASSERT_TRUE(fillModelStore(store));
        app = std::make_unique<App>();
        app->modelStore_ = &store;
        app->setSoundOutput(std::make_unique<CountingSound>());
        // Answers at once with a default result, so a confirmed code in these tests does not
        // contact the register.
        app->setLookupFunction([](const std::string&, const giis::ProxyConfig&) { return giis::LookupResult{}; });
        // Installed before init(), so no moment taken from the real clock gets compared with one
        // from the manual clock. The function shares ownership of the counter, and advanceMs()
        // therefore moves the app's time directly.
        if (manualClock) app->setClock(clock.fn());
        ASSERT_TRUE(app->init());
    }
    // The tests see state 0 when closed, 1 while opening, 2 when open and 3 when lost. Waiting for
    // "not 1" rather than for 2 makes a failed open show up at once instead of after the
    // ten-second limit. No tick is needed for the open to finish.
    void openAndWait() {
        app->openCamera(0, 640, 480);
        ASSERT_TRUE(waitFor([&] { return app->cameraState() != 1; }));
        ASSERT_EQ(app->cameraState(), 2);
    }
    void firstFrame() {
        ASSERT_TRUE(tickUntil(*app, [&] { return !app->previewFrame().empty(); }, std::chrono::seconds(10)));
    }
};

TEST_F(CameraFixture, ConsentQueuesTheDecodedFrame) {
    consent = true;
    start();
    openAndWait();
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; }));
    EXPECT_EQ(app->confirmCode(), uin);
    std::vector<upload::UploadItem> items;
    // The capture is stored in the background some time after the confirmation appears, so the
    // folder is read again until an item turns up. `items` lives outside the lambda to keep the
    // last reading for the checks below.
    ASSERT_TRUE(waitFor([&] {
        items = queuedUploads();
        return !items.empty();
    }));
    const upload::UploadItem& item = items.front();
    EXPECT_EQ(item.category, upload::UploadCategory::scan);
    EXPECT_EQ(item.content_type, "image/jpeg");
    EXPECT_EQ(item.capture_context["source"], "decoded_frame");
    EXPECT_EQ(item.capture_context["decoded_uin"], uin);
    EXPECT_EQ(item.capture_context["os"], "Linux");
    EXPECT_FALSE(item.capture_context["os_release"].get<std::string>().empty());
    EXPECT_FALSE(item.capture_context.contains("detector_confidence"));
    EXPECT_TRUE(fs::exists(item.file_path)) << item.file_path;
    // rfind() with start position 0 can match only at the very beginning, so this is a "starts
    // with" test: 0 on a match, npos otherwise.
    EXPECT_EQ(item.file_path.rfind(folder.data() + "/output/img_decoded_", 0), 0u) << item.file_path;
}

TEST_F(CameraFixture, NoConsentNoCapture) {
    start();
    openAndWait();
    // Reaching the confirmation proves that a frame was decoded which could have been captured;
    // without this step an empty queue would prove nothing.
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; }));
    app->shutdown();  // drains the recorder
    EXPECT_TRUE(queuedUploads().empty());
    // Passes when the folder is missing or when it exists but is empty. The exists() check comes
    // first because is_empty() throws on a missing path.
    EXPECT_FALSE(fs::exists(folder.data() + "/output") && !fs::is_empty(folder.data() + "/output"));
}

TEST_F(CameraFixture, RecordingReadsBackAtItsDeclaredRate) {
    consent = true;
    // Without a symbol nothing is decoded, which is what the "no_decode" outcome below relies on.
    symbol = false;
    start();
    const std::string path = folder.file("rec.avi");
    app->startRecording(path);
    EXPECT_FALSE(app->isRecording()) << "no camera yet";
    openAndWait();
    app->startRecording(path);
    EXPECT_TRUE(app->isRecording());
    const auto begin = std::chrono::steady_clock::now();
    // Real time, since start() was called without the manual clock. The app is ticked throughout,
    // as it would be by its main loop.
    while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(1500)) {
        app->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    app->stopRecording();
    EXPECT_FALSE(app->isRecording());
    // Shutting down completes the background work, so the file can be read back and its queue
    // entry is stored.
    app->shutdown();

    cv::VideoCapture in(path);
    ASSERT_TRUE(in.isOpened());
    int frames = 0;
    cv::Mat f;
    // Frames are counted by decoding them to the end, not taken from the file's header, so a frame
    // that cannot be read is not counted.
    while (in.read(f)) {
        ASSERT_EQ(f.cols, 640);
        ASSERT_EQ(f.rows, 480);
        ++frames;
    }
    EXPECT_DOUBLE_EQ(in.get(cv::CAP_PROP_FPS), 15.0);
    const auto items = queuedUploads();
    ASSERT_EQ(items.size(), 1u);
    // The clip plays at the declared 15 frames per second, whatever rate the camera delivered (30
    // here): never more frames than the rate's slots in the recording's time, and not thinned to
    // fewer. Slots after the last frame taken, or in a stall of the camera or the tick longer than
    // eight slots, stay empty; on a loaded machine (or under the thread sanitizer) that costs a few
    // frames, so the lower bound is half the slots, far below any such loss.
    const double slots = items[0].duration_ms * 15.0 / 1000.0;
    // For a recording of 1500 ms there are 22.5 slots, so 12 to 23 frames pass. Writing each
    // camera frame at 30 per second would give about 45 and fail here.
    EXPECT_LE(frames, slots + 1.0);
    EXPECT_GE(frames, slots / 2.0);
    EXPECT_EQ(items[0].category, upload::UploadCategory::video);
    EXPECT_EQ(items[0].content_type, "video/x-msvideo");
    EXPECT_EQ(items[0].capture_context["source"], "recording");
    EXPECT_EQ(items[0].capture_context["outcome"], "no_decode");
    // Leaves 100 ms of room below the 1500 ms loop for the time between starting the recording and
    // its measured duration.
    EXPECT_GE(items[0].duration_ms, 1400);
}

TEST_F(CameraFixture, ClipThatCannotBeWrittenIsNeverQueued) {
    consent = true;
    symbol = false;
    start();
    openAndWait();
    app->startRecording(folder.file("no/such/folder/rec.avi"));
    // The recording counts as running at first even though the folder does not exist: the writer's
    // failure surfaces only during the ticks that follow.
    ASSERT_TRUE(app->isRecording());
    ::testing::internal::CaptureStderr();
    // The result is kept and asserted only after the captured text has been fetched. An assertion
    // here would leave the test on failure with stderr still redirected.
    const bool aborted = tickUntil(*app, [&] { return !app->isRecording(); }, std::chrono::seconds(10));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(aborted);
    EXPECT_NE(log.find("[App] recording aborted: writer open failed ("), std::string::npos) << log;
    app->shutdown();
    EXPECT_TRUE(queuedUploads().empty());
}

TEST_F(CameraFixture, FrameTimeoutLosesTheCameraAndReopenRecovers) {
    symbol = false;
    fps = "0.2";  // one frame, then none for five seconds of real time
    start(/*manualClock=*/true);
    openAndWait();
    // The timeout below is measured from this frame, which arrived while the manual clock stood
    // still.
    firstFrame();
    // The limit is 5000 ms without a frame: at 4999 the camera is still open, and one more
    // millisecond loses it. The slow frame rate keeps a second frame from arriving in between and
    // restarting the count.
    clock.advanceMs(4999);
    app->tick();
    EXPECT_TRUE(app->isCameraOpen());
    clock.advanceMs(1);
    app->tick();
    EXPECT_FALSE(app->isCameraOpen());
    EXPECT_TRUE(app->isCameraLost());
    EXPECT_EQ(app->cameraState(), 3);
    EXPECT_EQ(app->lostDeviceIndex(), 0);

    // Reopening goes through the same call as a first open and clears both the lost flag and the
    // remembered device index.
    openAndWait();
    EXPECT_FALSE(app->isCameraLost());
    EXPECT_EQ(app->lostDeviceIndex(), -1);
    // Delivery switched off: no loss however long frames stay away.
    app->setCameraGrabbing(false);
    clock.advanceMs(60000);
    app->tick();
    EXPECT_TRUE(app->isCameraOpen());
    app->setCameraGrabbing(true);  // counts from now
    // 64000 ms have passed since delivery was switched off, but only 4000 since it was switched on
    // again, which is below the limit of 5000.
    clock.advanceMs(4000);
    app->tick();
    EXPECT_TRUE(app->isCameraOpen());
    app->closeCamera();
    EXPECT_EQ(app->cameraState(), 0);
    EXPECT_FALSE(app->isCameraLost());
}

TEST_F(CameraFixture, CloseDuringOpenStaysClosed) {
    symbol = false;
    start(/*manualClock=*/true);
    // Repeated because the close can meet the background open at a different point each time.
    for (int round = 0; round < 5; ++round) {
        app->openCamera(0, 640, 480);
        app->closeCamera();
        // Reads the internal flag because the public state can already be 0 while the open is
        // still running. Checking earlier would miss an open that finishes late and brings the
        // camera back.
        ASSERT_TRUE(waitFor([&] { return !app->cameraOpening_.load(); }));
        EXPECT_EQ(app->cameraState(), 0) << round;
        EXPECT_FALSE(app->isCameraOpen()) << round;
        // Beyond the five-second frame timeout, so a timeout still counting for the abandoned open
        // would report a loss in the following ticks.
        clock.advanceMs(6000);
        for (int i = 0; i < 3; ++i) app->tick();
        EXPECT_FALSE(app->isCameraLost()) << round;
        EXPECT_TRUE(app->previewFrame().empty()) << round;
    }
    openAndWait();  // the device was released: it opens again
}

TEST_F(CameraFixture, SwitchBetweenCameraAndFile) {
    // The camera's clip has no symbol, so the confirmation further down can come only from the
    // file.
    symbol = false;
    start();
    gui::AppScanHost host(app.get());
    host.openCamera(0, 640, 480);
    ASSERT_TRUE(waitFor([&] { return host.cameraState() == 2; }));
    EXPECT_TRUE(host.isCameraOpen());
    firstFrame();
    const std::string clip = folder.file("file.avi");
    // 360 rows against the camera's 480: the height of the preview tells which source a frame came
    // from.
    writeClip(clip, uin, 6, 0, 640, 360);
    ASSERT_TRUE(host.openFile(clip));
    EXPECT_FALSE(host.isCameraOpen());
    EXPECT_EQ(host.cameraState(), 0);
    ASSERT_TRUE(tickUntil(*app, [&] { return app->previewFrame().rows == 360; }));
    ASSERT_TRUE(tickUntil(*app, [&] { return host.isConfirming(); }));
    host.dismissConfirm();
    host.closeFile();
    host.openCamera(0, 640, 480);
    ASSERT_TRUE(waitFor([&] { return host.cameraState() == 2; }));
    // Waiting for the height to change back shows that new camera frames have replaced the last
    // picture of the file.
    ASSERT_TRUE(tickUntil(*app, [&] { return app->previewFrame().rows == 480; }));
    host.closeCamera();
    EXPECT_EQ(host.cameraState(), 0);
}

// Confident frames 500 ms apart without a code: one capture once the run lasted 2 s.
TEST_F(CameraFixture, ConfidenceHoldCapturesOncePerRun) {
    consent = true;
    symbol = false;
    start(/*manualClock=*/true);
    app->setPipelineForTesting(std::make_unique<ConfidentPipeline>());
    openAndWait();
    uint64_t handled = app->resultCount();
    int steps = 0;
    // The clock moves at most 500 ms per tick, and only after a new result was counted, so time
    // passes no faster than results come in. Ten steps make 5000 ms: the run reaches 2 s at the
    // fourth step, and a hold that fired again every 2 s would leave a second item by the eighth.
    ASSERT_TRUE(tickUntil(*app, [&] {
        if (app->resultCount() > handled) {
            handled = app->resultCount();
            clock.advanceMs(500);
            ++steps;
        }
        return steps >= 10;
    }));
    app->shutdown();
    const auto items = queuedUploads();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].capture_context["source"], "confidence_hold");
    EXPECT_EQ(items[0].capture_context["outcome"], "not_decoded");
    EXPECT_DOUBLE_EQ(items[0].capture_context["detector_confidence"].get<double>(), 0.5);
}

// While recording, codes are listed and signalled, not confirmed; the same code counts again only
// after 2 s without it.
TEST_F(CameraFixture, RecordingListsCodesOncePerSighting) {
    consent = true;
    symbol = false;
    start(/*manualClock=*/true);
    auto sound = std::make_unique<CountingSound>();
    // The counter is shared, so this copy still shows the beeps after the sound object has been
    // handed to the app.
    auto beeps = sound->beeps;
    sound->start();
    app->setSoundOutput(std::move(sound));
    app->setPipelineForTesting(std::make_unique<CodePipeline>("1234123412341234"));
    openAndWait();
    // -1 stands for no code so far, as distinct from 0 ms ago.
    EXPECT_EQ(app->msSinceLastCode(), -1);
    // The photo while scanning names the last code decoded while recording: none yet.
    app->startRecording(folder.file("codes.avi"));
    ASSERT_TRUE(app->isRecording());
    ASSERT_TRUE(tickUntil(*app, [&] { return app->resultCount() >= 5; }));
    EXPECT_EQ(app->scanPhase(), ScanPhase::scanning);
    EXPECT_EQ(app->decodedCodes().size(), 1u);
    EXPECT_EQ(app->lastCode(), "1234123412341234");
    // Each sighting within 2 s of the previous one keeps the code counted once.
    for (int i = 0; i < 2; ++i) {
        clock.advanceMs(1500);
        const uint64_t seen = app->resultCount();
        // Two further results are awaited because the first may belong to a frame that was already
        // in work when the clock moved.
        ASSERT_TRUE(tickUntil(*app, [&] { return app->resultCount() >= seen + 2; }));
        EXPECT_EQ(app->decodedCodes().size(), 1u) << i;
    }
    clock.advanceMs(2001);
    const uint64_t seen = app->resultCount();
    ASSERT_TRUE(tickUntil(*app, [&] { return app->resultCount() >= seen + 2; }));
    EXPECT_EQ(app->decodedCodes().size(), 2u) << "counted again after a gap of more than 2 s";
    app->stopRecording();
    EXPECT_EQ(app->lastCode(), "1234123412341234") << "kept after the recording";
    EXPECT_GE(app->msSinceLastCode(), 0);
    app->takeScreenshot(folder.file("photo.png"));
    app->shutdown();
    // One signal for each of the two listed entries; the repeated reads in between stayed silent.
    EXPECT_EQ(beeps->load(), 2);
    bool photo = false, clip = false, decoded = false;
    // The order of the queue is not assumed: each expected source sets its flag, and the checks
    // after the loop catch one that is absent.
    for (const auto& item : queuedUploads()) {
        const std::string source = item.capture_context["source"];
        if (source == "screenshot") {
            photo = true;
            EXPECT_EQ(item.content_type, "image/png");
            EXPECT_EQ(item.capture_context["outcome"], "scanning");
            EXPECT_EQ(item.capture_context["decoded_uin"], "1234123412341234");
        } else if (source == "recording") {
            clip = true;
            EXPECT_EQ(item.capture_context["outcome"], "decoded");
        } else if (source == "decoded_frame") {
            decoded = true;
        }
    }
    EXPECT_TRUE(photo);
    EXPECT_TRUE(clip);
    EXPECT_TRUE(decoded);
}

TEST_F(CameraFixture, ZeroFilledFramesMarkTheCameraBlocked) {
    symbol = false;
    start();
    const std::string black = folder.file("black.avi");
    // cv::Size takes width before height while zeros() takes rows before columns, so both describe
    // the same 320 by 240 picture. The explicit cv::Mat turns OpenCV's lazy expression into a real
    // matrix.
    ASSERT_NO_THROW(testkit::writeClip(black, 4, 30.0, cv::Size(320, 240),
                                       [](int) { return cv::Mat(cv::Mat::zeros(240, 320, CV_8UC3)); }));
    app->closeCamera();
    // Replaces the clip that start() had set, and has to happen before the open below for the
    // black frames to be played.
    setenv("TARVEL_CAM_FAKE_VIDEO", black.c_str(), 1);
    openAndWait();
    ASSERT_TRUE(tickUntil(*app, [&] { return app->isCameraBlocked(); }));
    // A blocked camera still counts as open: frames keep arriving, they just hold nothing. It is a
    // separate flag, not another state.
    EXPECT_EQ(app->cameraState(), 2);
    app->closeCamera();
    EXPECT_FALSE(app->isCameraBlocked());
}

}  // namespace
}  // namespace tarvel::apptest
