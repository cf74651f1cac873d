#pragma once
// The camera list entry, for the application's own files.

#include <string>

#if __has_include("source/camera_source.h")
#include "source/camera_source.h"
#else
// Until the frame-source folder provides it: the same record.
namespace tarvel::source {
struct CameraDeviceInfo {
    int index = -1;
    std::string name;
    std::string path;
    bool isWebcam = false;
    bool isVirtual = false;
};
}  // namespace tarvel::source
#endif
