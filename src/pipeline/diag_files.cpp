/*
 * Makes diagnostic folders and stores images in them as PNG, turning each failure into a false
 * return. DumpFolders wraps the two free functions: every call tries the file system afresh, and a
 * failure goes on to reportOnce, which logs it once per option and folder. That record of reported
 * failures is the state threads share, and its mutex covers just the lookup.
 */
#include "pipeline/diag_files.h"

#include "core/log.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tarvel::pipeline {

namespace {

constexpr mode_t kFileMode = 0644;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool plainName(const std::string& name) {
    // An embedded NUL would end the name early at c_str(), so a different, shorter name would be
    // opened.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

bool ensureDumpFolder(const std::string& folder, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(folder), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    // create_directories accepts a link to an existing directory, so the path is looked at again
    // without following the link.
    const fs::file_status st = fs::symlink_status(fs::path(folder), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    if (fs::is_symlink(st) || !fs::is_directory(st)) {
        error = std::make_error_code(std::errc::not_a_directory).message();
        return false;
    }
    return true;
}

bool writeDumpPng(const std::string& folder, const std::string& name, const cv::Mat& image) {
    if (!plainName(name) || image.empty()) return false;
    std::vector<uchar> bytes;
    try {
        // Encoding comes before the open, so a failed encode leaves an existing file of that name
        // untruncated.
        if (!cv::imencode(".png", image, bytes)) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return false;
    // Opening relative to the held descriptor keeps the file in the folder opened above even if
    // its path is renamed meanwhile.
    const Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (file.get() < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take fewer bytes than asked: of 10000, after 4096 the next call starts at
        // offset 4096 with 5904 left.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool DumpFolders::ready(const std::string& option, const std::string& folder) {
    std::string error;
    if (ensureDumpFolder(folder, error)) return true;
    reportOnce(option, folder, "cannot be made: " + error);
    return false;
}

bool DumpFolders::write(const std::string& option, const std::string& folder, const std::string& name,
                        const cv::Mat& image) {
    errno = 0;
    if (writeDumpPng(folder, name, image)) return true;
    const int error = errno;
    reportOnce(option, folder,
               "takes no picture (" + name + "): " + (error != 0 ? std::strerror(error) : "it could not be encoded"));
    return false;
}

void DumpFolders::reportOnce(const std::string& option, const std::string& folder, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // insert yields false for a pair already present; the newline keeps "a" with "bc" apart
        // from "ab" with "c".
        if (!reported_.insert(option + '\n' + folder).second) return;
    }
    logf("[detector] \"%s\" folder %s %s; its pictures are skipped, recognition goes on\n", option.c_str(),
         folder.c_str(), why.c_str());
}

}  // namespace tarvel::pipeline
