#pragma once
// Test videos for the source and record tests: numbered MJPG clips from the shared test kit, and a
// private temporary folder.

#include "kit/clips.h"
#include "kit/program_run.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <string>

namespace tarvel::testing {

using testkit::frameNumber;
using testkit::numberedFrame;
using testkit::writeNumberedClip;
using TempDir = testkit::TempFolder;

}  // namespace tarvel::testing
