/*
 * Turns one opened video or still into numbered, time-stamped frames. The constructor decides the
 * kind once and caches size, rate and count, so the getters work without the decoder. read() then
 * clones the still or pulls the next picture from the decoder, and numbers it only after that
 * succeeded. The methods after construction share one mutex, so a close() from another thread
 * waits for a running read() and later reads find the closed flag.
 */
#include "source/file_source.h"

#include "core/log.h"
#include "source/video_file.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace tarvel::source {

struct FileSource::State {
    std::string path;
    OpenedVideo video;
    int index = 0;
    bool closed = false;
    bool loop = true;
    std::mutex mutex;  // every field and the decoder
    int width = 0;
    int height = 0;
    double fps = 0.0;
    int frameCount = 0;
    std::chrono::steady_clock::time_point openTime;
    bool stillDelivered = false;  // a still without loop is delivered once
};

FileSource::FileSource(const std::string& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.path = path;
    // Taken before the open, so the first timestamp includes the time the open took.
    s.openTime = std::chrono::steady_clock::now();
    std::string why;
    if (!openVideoFile(path, true, s.video, &why)) {
        logf("[source] file not opened (%s): %s\n", why.c_str(), path.c_str());
        throw std::runtime_error("FileSource: failed to open video " + path);
    }
    if (s.video.still) {
        s.width = s.video.image.cols;
        s.height = s.video.image.rows;
        s.frameCount = 1;
    } else {
        // These come from the decoder's own properties; for a still, fps keeps its 0.0.
        s.width = static_cast<int>(s.video.capture.get(cv::CAP_PROP_FRAME_WIDTH));
        s.height = static_cast<int>(s.video.capture.get(cv::CAP_PROP_FRAME_HEIGHT));
        s.fps = s.video.capture.get(cv::CAP_PROP_FPS);
        s.frameCount = static_cast<int>(s.video.capture.get(cv::CAP_PROP_FRAME_COUNT));
    }
}

FileSource::~FileSource() { close(); }

void FileSource::setLoop(bool loop) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loop = loop;
}

bool FileSource::read(Frame& out) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return false;
    cv::Mat image;
    if (s.video.still) {
        if (s.stillDelivered && !s.loop) return false;
        // Each delivery is its own picture: a caller may draw on the one it holds.
        image = s.video.image.clone();
        s.stillDelivered = true;
    } else if (!readVideoFrame(s.video.capture, s.loop, image)) {
        return false;
    }
    // Counts deliveries, not positions in the file: with a three-frame clip in a loop, the fourth
    // read gives index 4. A failed read returned earlier, leaving both the count and the caller's
    // frame as they were.
    s.index += 1;
    // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
    out.timestampMs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                           s.openTime)
                          .count() /
                      1000000;
    out.image = std::make_shared<cv::Mat>(image);
    out.index = s.index;
    return true;
}

// Also runs from the destructor, so an exception from the decoder's release is swallowed. The
// decoder goes before the descriptor it reads through.
void FileSource::close() {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed) return;
    s.closed = true;
    if (s.video.capture.isOpened()) {
        try {
            s.video.capture.release();
        } catch (const std::exception&) {
        }
    }
    s.video.image.release();
    s.video.fd.reset();
}

int FileSource::width() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->width;
}

int FileSource::height() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->height;
}

double FileSource::fps() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->fps;
}

int FileSource::frameCount() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->frameCount;
}

std::string refuseFileSourcePath(const std::string& path) { return refuseVideoPath(path, true); }

}  // namespace tarvel::source
