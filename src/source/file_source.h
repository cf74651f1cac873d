#pragma once
// A video file (or one still image) played as a frame source, by default in an endless loop. Frames
// come out as fast as the caller reads them; the caller paces playback.
//
// The path may come from another program (a daemon scan request), so only an absolute path of an
// existing regular file is opened, through a named decoder (FFmpeg for video, the image codecs for
// a still): never a device node, FIFO, URL or capture-pipeline text.

#include "source/frame_source.h"

#include <memory>
#include <string>

namespace tarvel::source {

class FileSource final : public FrameSource {
public:
    // Opens the file. Throws std::runtime_error "FileSource: failed to open video <path>" when the
    // path is refused or the file cannot be decoded; then nothing stays open.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // Rewind at the end of the file (on by default).
    void setLoop(bool loop);
    // False when closed, at the end without loop, or when the file fails to decode (a broken file
    // never throws out of read).
    bool read(Frame& out) override;
    void close() override;
    // Read once at open; kept after close.
    int width() override;
    int height() override;
    double fps() override;
    int frameCount() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Why a path is not opened as a file source, or "" when it may be: "not an absolute path",
// "no such file", "not a regular file", ...
std::string refuseFileSourcePath(const std::string& path);

}  // namespace tarvel::source
