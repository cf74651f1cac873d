#pragma once
// Folders and picture files of the diagnostic dumps. Files are written only as plain names inside
// the configured folder, never through a symbolic link.

#include <opencv2/core.hpp>

#include <mutex>
#include <set>
#include <string>

namespace tarvel::pipeline {

// Creates the folder with its missing parents. False with the system's message when it cannot be
// created, or when the folder itself is a symbolic link or not a directory.
bool ensureDumpFolder(const std::string& folder, std::string& error);

// Writes the image as PNG under `name` in the folder. False when the name is not a plain file name,
// the folder cannot be opened, the name is a symbolic link, or encoding or writing fails.
bool writeDumpPng(const std::string& folder, const std::string& name, const cv::Mat& image);

// The diagnostic folders one pipeline writes into. A folder that cannot be made, or a picture that
// cannot be written there, costs only that picture: the first failure of each folder is logged in one
// line that names its option, later ones are silent, and the folder is tried again on every frame.
// Safe to use from several threads.
class DumpFolders {
public:
    // Whether the folder exists (made with its parents when missing) as a directory of its own.
    bool ready(const std::string& option, const std::string& folder);
    // Writes the image as writeDumpPng does; false when it could not.
    bool write(const std::string& option, const std::string& folder, const std::string& name, const cv::Mat& image);

private:
    void reportOnce(const std::string& option, const std::string& folder, const std::string& why);

    std::mutex mutex_;
    std::set<std::string> reported_;  // option and folder of each failure in the log
};

}  // namespace tarvel::pipeline
