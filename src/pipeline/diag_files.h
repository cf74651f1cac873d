#pragma once
// Folders and picture files of the diagnostic dumps. Files are written only as plain names inside
// the configured folder, never through a symbolic link.

#include <opencv2/core.hpp>

#include <string>

namespace tarvel::pipeline {

// Creates the folder with its missing parents. False with the system's message when it cannot be
// created, or when the folder itself is a symbolic link or not a directory.
bool ensureDumpFolder(const std::string& folder, std::string& error);

// Writes the image as PNG under `name` in the folder. False when the name is not a plain file name,
// the folder cannot be opened, the name is a symbolic link, or encoding or writing fails.
bool writeDumpPng(const std::string& folder, const std::string& name, const cv::Mat& image);

}  // namespace tarvel::pipeline
