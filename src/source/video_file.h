#pragma once
// Opening a video file for playback without letting its name choose what OpenCV does: the file is
// opened by us first (absolute path when required, regular file only), and the decoder reads it
// through that descriptor with a named backend, never CAP_ANY.

#include "core/unique_fd.h"

#include <opencv2/videoio.hpp>

#include <string>

namespace tarvel::source {

struct OpenedVideo {
    UniqueFd fd;            // keeps the checked file for the decoder's lifetime
    bool still = false;     // an image file: `image` holds it, `capture` stays closed
    cv::Mat image;
    cv::VideoCapture capture;
};

// Why `path` is refused, or "" when it may be opened.
std::string refuseVideoPath(const std::string& path, bool requireAbsolute);

// Opens the file; false with *why set when it is refused or cannot be decoded. Never throws.
bool openVideoFile(const std::string& path, bool requireAbsolute, OpenedVideo& out, std::string* why);

// The next frame of an opened capture, rewinding once at the end when `loop` is set; a decoding
// exception is a failed read. The frame is made continuous.
bool readVideoFrame(cv::VideoCapture& capture, bool loop, cv::Mat& out);

}  // namespace tarvel::source
