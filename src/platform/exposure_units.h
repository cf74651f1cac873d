#pragma once
// The scanner's exposure values are log2 seconds (-5 is about 1/32 s) with an automatic flag; V4L2
// wants exposure_time_absolute in 100 µs units and its own auto-exposure menu. Both camera backends
// convert through these functions, so the same request gives the same exposure on either.

namespace tarvel::platform {

// A V4L2 integer control's range.
struct ControlRange {
    long minimum = 0;
    long maximum = 0;
    long step = 1;
};

// log2 seconds -> 100 µs units: 2^v s x 10000, rounded, clamped to the range and lowered onto the
// range's step grid counted from its minimum. A value that is not finite gives the minimum.
long exposureToV4l2Units(double log2Seconds, const ControlRange& range);

// 100 µs units -> log2 seconds; units below 1 count as 1.
double v4l2UnitsToExposure(long units);

// The V4L2 auto-exposure menu value for the automatic flag: automatic is aperture priority (what UVC
// cameras call "auto"), manual is V4L2_EXPOSURE_MANUAL.
int v4l2AutoExposureMode(bool automatic);

// The automatic flag of the scanner's auto-exposure number (TARVEL_CAM_AUTOEXP): at least 0.5.
bool autoExposureRequested(double value);

}  // namespace tarvel::platform
