/*
 * Runs disk work as a queue of commands consumed by one thread. Producers reserve bytes, clone the
 * image and enqueue; run() pops one command at a time and execute() applies it to the sink, then
 * reports through onDone. The mutex guards the queue and its byte count, while the clip state
 * belongs to the worker alone and needs no lock. A clip is an Open, its Writes and a Close in that
 * order, and any failure in between is remembered in clipGood until the Close reports it.
 */
#include "record/recorder.h"

#include "core/log.h"
#include "core/paths.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace tarvel::record {

namespace {

constexpr int kJpegQuality = 95;
constexpr double kSlowCommandMs = 200.0;

// Reject carries a still refused by the budget: it has no pixels, but passes through the queue so
// its failure is reported in turn.
enum class Kind { Open = 0, Write = 1, Close = 2, Imwrite = 3, Reject = 4 };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Open: return "open";
        case Kind::Write: return "write";
        case Kind::Close: return "close";
        case Kind::Imwrite: return "imwrite";
        case Kind::Reject: return "reject";
    }
    return "?";
}

// One queued job. The image is the command's own copy, and bytes is what it holds of the budget, 0
// for commands without pixels.
struct RecorderCommand {
    Kind kind = Kind::Open;
    uint64_t clipId = 0;
    std::string path;
    cv::Mat image;
    int width = 0;
    int height = 0;
    double fps = 15.0;
    bool discard = false;
    UploadMeta meta;
    uint64_t bytes = 0;
};

class OpenCvSink final : public IRecorderSink {
public:
    bool open(const std::string& path, int width, int height, double fps) override {
        writer_.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(width, height), true);
        return writer_.isOpened();
    }
    void write(const cv::Mat& frame) override {
        if (writer_.isOpened()) writer_.write(frame);
    }
    void close() override { writer_.release(); }
    bool isOpen() const override { return writer_.isOpened(); }
    bool imwrite(const std::string& path, const cv::Mat& image) override {
        // The match is on these exact spellings; any other extension is written with the default
        // parameters of cv::imwrite.
        const std::string ext = pathFromUtf8(path).extension().string();
        if (ext == ".jpg" || ext == ".JPG" || ext == ".jpeg" || ext == ".JPEG") {
            return cv::imwrite(path, image, std::vector<int>{cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
        }
        return cv::imwrite(path, image);
    }

private:
    cv::VideoWriter writer_;
};

// Pixel data only: a 1920x1080 three-channel 8-bit image counts 1920 * 1080 * 3 = 6,220,800 bytes.
uint64_t imageBytes(const cv::Mat& m) { return static_cast<uint64_t>(m.total()) * static_cast<uint64_t>(m.elemSize()); }

}  // namespace

std::unique_ptr<IRecorderSink> makeOpenCvSink() { return std::make_unique<OpenCvSink>(); }

// Shared by the producers and the worker. It lives on the heap, so the reference held by the
// thread stays good until the destructor has joined it.
struct RecorderWorker::State {
    std::unique_ptr<IRecorderSink> sink;
    RecorderDone onDone;
    std::mutex mutex;  // queue, queuedBytes, stopping, started, dropLogged
    std::condition_variable wake;
    std::deque<RecorderCommand> queue;
    uint64_t queuedBytes = 0;  // queued images plus images admitted and being copied
    bool stopping = false;
    bool started = false;
    std::thread thread;
    // Worker thread only.
    bool clipGood = false;
    bool clipSizeLogged = false;
    cv::Size clipSize;
    // Atomic because the worker sets it while another thread takes it; a later failure overwrites
    // one not yet taken.
    std::atomic<uint64_t> failedClipId{0};
    std::atomic<uint64_t> dropped{0};
    bool dropLogged = false;

    // Admission reserves the bytes at once, so the budget holds however many producers call in;
    // the caller copies the image outside the lock and then queues it (or gives the bytes back).
    bool tryReserve(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        // A refusal during shutdown isn't counted as a drop.
        if (stopping) return false;
        // With frames of 6,220,800 bytes, five fit into 33,554,432 (31,104,000) and a sixth is
        // refused until the worker takes one. An image larger than the whole budget is refused
        // even when the queue is empty.
        if (queuedBytes + bytes <= kQueueBudgetBytes) {
            queuedBytes += bytes;
            return true;
        }
        const uint64_t n = dropped.fetch_add(1) + 1;
        // Logged once per congestion; run() rearms it when the reserved bytes fall to 0.
        if (!dropLogged) {
            dropLogged = true;
            logf("[recorder] queue full (%llu bytes) — dropping frames, disk is behind (dropped=%llu)\n",
                 static_cast<unsigned long long>(queuedBytes), static_cast<unsigned long long>(n));
        }
        return false;
    }

    // Queues a command whose bytes were reserved (or are 0).
    void enqueue(RecorderCommand&& cmd) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // stop() may have come while the caller was cloning; the reservation is returned
            // because no worker will pop this command.
            if (stopping) {
                queuedBytes -= cmd.bytes;
                return;
            }
            queue.push_back(std::move(cmd));
        }
        wake.notify_one();
    }

    void report(const std::string& path, const UploadMeta& meta, bool ok) {
        if (onDone) onDone(path, meta, ok);
    }

    void execute(RecorderCommand& cmd);
    void tailClose();
    void run();
};

// Sink exceptions are caught per command so that a failure still reaches the state or the
// callback. Whatever onDone throws passes through to run().
void RecorderWorker::State::execute(RecorderCommand& cmd) {
    const auto start = std::chrono::steady_clock::now();
    switch (cmd.kind) {
        case Kind::Open: {
            // An Open without a preceding Close ends the old clip here, without a report for it.
            if (sink->isOpen()) {
                try {
                    sink->close();
                } catch (...) {
                    logf("[recorder] stale close threw\n");
                }
            }
            bool ok = false;
            try {
                ok = sink->open(cmd.path, cmd.width, cmd.height, cmd.fps);
            } catch (...) {
                logf("[recorder] open threw: %s\n", cmd.path.c_str());
            }
            clipGood = ok;
            clipSize = cv::Size(cmd.width, cmd.height);
            clipSizeLogged = false;
            if (!ok) {
                logf("[recorder] open failed: %s\n", cmd.path.c_str());
                // Frames already queued for this clip still arrive; clipGood stays false, so its
                // Close reports failure.
                failedClipId = cmd.clipId;
            }
            break;
        }
        case Kind::Write: {
            // The writer silently drops a frame of another size; the clip would then look good
            // while missing frames, so such a frame marks it bad.
            if (sink->isOpen() && cmd.image.size() != clipSize) {
                if (!clipSizeLogged) {
                    logf("[recorder] frame %dx%d differs from the clip's %dx%d, clip marked bad\n", cmd.image.cols,
                         cmd.image.rows, clipSize.width, clipSize.height);
                    clipSizeLogged = true;
                }
                clipGood = false;
                break;
            }
            try {
                sink->write(cmd.image);
            } catch (...) {
                if (clipGood) logf("[recorder] write threw, clip marked bad\n");
                clipGood = false;
            }
            break;
        }
        case Kind::Close: {
            // Taken before closing, since the close itself can still turn a good clip into a
            // failed one.
            bool result = clipGood;
            try {
                sink->close();
            } catch (const std::exception&) {
                logf("[recorder] close threw: %s\n", cmd.path.c_str());
                result = false;
            } catch (...) {
                logf("[recorder] close threw: %s\n", cmd.path.c_str());
                result = false;
            }
            // A second Close without a new Open thus reports failure instead of repeating the last
            // result.
            clipGood = false;
            if (cmd.discard) {
                try {
                    // The error_code form keeps a file that is already gone, or can't be removed,
                    // from raising an exception. A discarded clip isn't reported.
                    std::error_code ec;
                    std::filesystem::remove(pathFromUtf8(cmd.path), ec);
                } catch (const std::exception&) {
                }
            } else if (!cmd.path.empty()) {
                report(cmd.path, cmd.meta, result);
            }
            break;
        }
        case Kind::Imwrite: {
            bool ok = false;
            try {
                ok = sink->imwrite(cmd.path, cmd.image);
            } catch (...) {
                logf("[recorder] imwrite threw: %s\n", cmd.path.c_str());
            }
            if (!ok) logf("[recorder] imwrite failed: %s\n", cmd.path.c_str());
            report(cmd.path, cmd.meta, ok);
            break;
        }
        case Kind::Reject:
            report(cmd.path, cmd.meta, false);
            break;
    }
    // The time includes the completion callback, so a slow onDone shows up here too.
    const double ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1000000.0;
    if (ms > kSlowCommandMs) {
        // The conditional makes a temporary string, which the reference keeps alive for the log
        // call.
        const std::string& path = cmd.kind == Kind::Write ? std::string() : cmd.path;
        logf("[recorder] SLOW %s took %.0f ms: %s\n", kindName(cmd.kind), ms, path.c_str());
    }
}

// Closes a clip that never got its Close command; it reports nothing.
void RecorderWorker::State::tailClose() {
    try {
        if (sink && sink->isOpen()) sink->close();
    } catch (...) {
        logf("[recorder] tail close threw\n");
    }
}

// The stop flag is looked at only when the queue is empty, which is what drains all earlier
// commands before the thread ends.
void RecorderWorker::State::run() {
    for (;;) {
        RecorderCommand cmd;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A loop rather than a single wait, because a condition variable may wake without
            // cause.
            while (queue.empty()) {
                if (stopping) {
                    // Closing can wait on the disk, so the lock is released first.
                    lock.unlock();
                    tailClose();
                    return;
                }
                wake.wait(lock);
            }
            cmd = std::move(queue.front());
            queue.pop_front();
            // Bytes are freed when the command is taken, not when it is finished: the image being
            // written is held in addition to the budget.
            queuedBytes -= cmd.bytes;
            if (queuedBytes == 0) dropLogged = false;
        }
        // A failing command, such as one whose callback throws, must not end the thread and strand
        // the rest of the queue.
        try {
            execute(cmd);
        } catch (const std::exception& e) {
            logf("[recorder] command failed: %s\n", e.what());
        } catch (...) {
            logf("[recorder] command failed: unknown\n");
        }
    }
}

RecorderWorker::RecorderWorker(std::unique_ptr<IRecorderSink> sink, RecorderDone onDone)
    : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    state_->onDone = std::move(onDone);
}

RecorderWorker::~RecorderWorker() { stop(); }

void RecorderWorker::start() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    // Does nothing on a second call, after stop() or without a sink. Commands queued before the
    // start wait and run in order.
    if (s.started || s.stopping || !s.sink) return;
    s.started = true;
    s.thread = std::thread([&s] {
        // An exception leaving a thread function would terminate the process.
        try {
            s.run();
        } catch (const std::exception& e) {
            logf("[recorder] fatal in run(): %s\n", e.what());
        } catch (...) {
            logf("[recorder] fatal in run(): unknown\n");
        }
    });
}

void RecorderWorker::open(uint64_t clipId, const std::string& path, int width, int height, double fps) {
    RecorderCommand cmd;
    cmd.kind = Kind::Open;
    cmd.clipId = clipId;
    cmd.path = path;
    cmd.width = width;
    cmd.height = height;
    cmd.fps = fps;
    state_->enqueue(std::move(cmd));
}

void RecorderWorker::write(const cv::Mat& frame) {
    if (frame.empty()) return;
    const uint64_t bytes = imageBytes(frame);
    // Reserving before the clone means a refused frame costs no copy.
    if (!state_->tryReserve(bytes)) return;
    RecorderCommand cmd;
    cmd.kind = Kind::Write;
    // A deep copy, since cv::Mat copies share pixels and the caller may reuse its buffer.
    cmd.image = frame.clone();
    cmd.bytes = bytes;
    state_->enqueue(std::move(cmd));
}

// Takes no budget, so a full queue can't keep a clip from being closed.
void RecorderWorker::close(const std::string& path, const UploadMeta& meta, bool discard) {
    RecorderCommand cmd;
    cmd.kind = Kind::Close;
    cmd.path = path;
    cmd.meta = meta;
    cmd.discard = discard;
    state_->enqueue(std::move(cmd));
}

void RecorderWorker::imwrite(const std::string& path, const cv::Mat& image, const UploadMeta& meta) {
    if (image.empty()) return;
    const uint64_t bytes = imageBytes(image);
    RecorderCommand cmd;
    cmd.path = path;
    cmd.meta = meta;
    // Both outcomes queue a command, so a refused still is answered after the commands ahead of
    // it. After stop() the Reject is turned away as well and no callback follows.
    if (state_->tryReserve(bytes)) {
        cmd.kind = Kind::Imwrite;
        cmd.image = image.clone();
        cmd.bytes = bytes;
    } else {
        cmd.kind = Kind::Reject;
    }
    state_->enqueue(std::move(cmd));
}

// Read and reset in one step, so a failure stored meanwhile by the worker isn't lost. Id 0 means
// none, so clips need nonzero ids.
uint64_t RecorderWorker::takeFailedOpenClip() { return state_->failedClipId.exchange(0); }

uint64_t RecorderWorker::droppedCount() const { return state_->dropped.load(); }

// Blocks until the queue is drained. Don't call it from the completion callback: that runs on the
// very thread being joined.
void RecorderWorker::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    if (s.thread.joinable()) s.thread.join();
    // Covers a worker that never ran or ended by an exception. With the thread gone, the sink can
    // be used from here.
    s.tailClose();
}

}  // namespace tarvel::record
