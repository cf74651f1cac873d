#pragma once
// The camera list entry, for the application's own files.

#include "source/camera_device_info.h"
