#pragma once
// Whether the camera is blocked for this user. Linux has no consent store: a camera node that
// exists but cannot be opened for lack of permission is the "blocked" state.

#include "platform/camera_list.h"

#include <string>
#include <vector>

namespace tarvel::platform {

// The code the interface shows.
enum CameraPrivacy : int {
    kCameraAllowed = 0,         // not denied, or nothing to tell
    kCameraDeniedMachine = 1,   // denied by a system policy (EPERM)
    kCameraDeniedUser = 2,      // this user may not open the node (EACCES: not in the video group)
    kCameraDeniedDesktop = 3,   // kept for the code table; Linux has no such place
};

// Probes the machine's camera nodes (opened and closed again at once, nothing streamed).
int queryCameraPrivacy();
// The same over another tree and probe (tests).
int queryCameraPrivacy(const CameraTree& tree, const VideoNodeProbe& probe);

// The code for the errno values of opening each camera node (0 = opened): a policy denial wins
// over a user denial; any other failure tells nothing.
int classifyCameraAccess(const std::vector<int>& openErrnos);

// Always true: a help page can be offered.
bool canOpenCameraPrivacySettings();
// Writes the help page (how to get camera access on Linux) into the data folder and opens it with
// xdg-open; false without a desktop or when it could not be started.
bool openCameraPrivacySettings();

}  // namespace tarvel::platform
