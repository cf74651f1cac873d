/*
 * Opens a video or still through a descriptor that has itself been checked, and reads frames with
 * decoder exceptions turned into plain failures. openVideoFile() vets the path text and file type,
 * opens the file, checks the type again on the descriptor, then gives the decoder that
 * descriptor's /proc name. The file extension picks between the image codecs and the video
 * backends. The descriptor stays in OpenedVideo beside the capture, because the /proc name is
 * valid only while it is open.
 */
#include "source/video_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <opencv2/imgcodecs.hpp>

namespace tarvel::source {

namespace {

// Looks at the last path component alone: "/a.png/clip" has its dot before the last slash and is
// no image, while "/a/SHOT.PNG" is lower-cased to "png" and is one.
bool hasImageExtension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const char* const kImageExtensions[] = {"png", "jpg", "jpeg", "bmp", "tif", "tiff",
                                                   "webp", "pgm", "ppm", "pbm", "pnm"};
    for (const char* e : kImageExtensions) {
        if (ext == e) return true;
    }
    return false;
}

// The decoder reads the checked descriptor by its /proc name, so a file swapped after the check is
// never the one decoded.
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool tryCapture(cv::VideoCapture& capture, const std::string& name, int api) {
    try {
        if (capture.open(name, api) && capture.isOpened()) return true;
    } catch (const std::exception&) {
    }
    // A failed attempt is released so that the same capture object can be tried with the next
    // backend.
    try {
        capture.release();
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

std::string refuseVideoPath(const std::string& path, bool requireAbsolute) {
    if (path.empty()) return "empty path";
    // c_str() ends at the first NUL, so stat and open would see a shorter name than the one given.
    if (path.find('\0') != std::string::npos) return "path holds a NUL byte";
    if (requireAbsolute && path[0] != '/') return "not an absolute path";
    if (path.find("://") != std::string::npos) return "a URL, not a file";
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) return std::string("cannot stat: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    return "";
}

bool openVideoFile(const std::string& path, bool requireAbsolute, OpenedVideo& out, std::string* why) {
    // Each failure clears out as well, so the caller is left with no open descriptor or
    // half-opened decoder.
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        out = OpenedVideo{};
        return false;
    };
    const std::string refused = refuseVideoPath(path, requireAbsolute);
    if (!refused.empty()) return fail(refused);
    // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; fstat refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    // Built before the move below, after which fd no longer holds the number.
    const std::string name = descriptorPath(fd.get());
    out.fd = std::move(fd);
    // Tests the caller's path, because the /proc name carries no extension.
    if (hasImageExtension(path)) {
        try {
            out.image = cv::imread(name, cv::IMREAD_COLOR);
        } catch (const std::exception&) {
            out.image.release();
        }
        if (out.image.empty()) return fail("cannot decode the image");
        if (!out.image.isContinuous()) out.image = out.image.clone();
        out.still = true;
        return true;
    }
    if (tryCapture(out.capture, name, cv::CAP_FFMPEG)) return true;
    // OpenCV's own MJPG reader, for AVI clips when FFmpeg is not available.
    if (tryCapture(out.capture, name, cv::CAP_OPENCV_MJPEG)) return true;
    return fail("cannot decode the video");
}

// Leaves out unchanged when it returns false.
bool readVideoFrame(cv::VideoCapture& capture, bool loop, cv::Mat& out) {
    auto readOnce = [&](cv::Mat& img) {
        try {
            return capture.read(img) && !img.empty();
        } catch (const std::exception&) {
            img.release();
            return false;
        }
    };
    cv::Mat img;
    // A failed read may be the end or a broken frame; both lead to one rewind and one more try.
    // After the last frame of a ten-frame clip the next call returns the first again, while a file
    // that yields nothing fails after two reads instead of looping forever.
    if (!readOnce(img)) {
        if (!loop) return false;
        try {
            // The result of the seek is not looked at; the read after it decides.
            capture.set(cv::CAP_PROP_POS_FRAMES, 0);
        } catch (const std::exception&) {
            return false;
        }
        if (!readOnce(img)) return false;
    }
    out = img.isContinuous() ? img : img.clone();
    return true;
}

}  // namespace tarvel::source
