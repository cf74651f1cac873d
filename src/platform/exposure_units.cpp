/*
 * Converts exposure between log2 seconds and the 100 µs counts of V4L2, and maps the automatic
 * flag to the V4L2 menu. The functions keep no state; the caller supplies the control's range.
 */
#include "platform/exposure_units.h"

#include <linux/videodev2.h>

#include <cmath>

namespace tarvel::platform {

namespace {

constexpr double kUnitsPerSecond = 10000.0;  // V4L2 exposure_time_absolute counts 100 µs
constexpr double kAutoThreshold = 0.5;

}  // namespace

long exposureToV4l2Units(double log2Seconds, const ControlRange& range) {
    const long lo = range.minimum;
    // A reversed range collapses to its minimum, so lo <= hi holds below.
    const long hi = range.maximum < range.minimum ? range.minimum : range.maximum;
    if (!std::isfinite(log2Seconds)) return lo;
    // Beyond these the result clamps anyway; bounding first keeps pow and the conversion in range.
    const double v = std::fmin(std::fmax(log2Seconds, -40.0), 40.0);
    // For -5 this is 0.03125 x 10000 = 312.5, which rounds to 313.
    const double units = std::round(std::exp2(v) * kUnitsPerSecond);
    long value;
    if (units <= static_cast<double>(lo)) {
        value = lo;
    } else if (units >= static_cast<double>(hi)) {
        value = hi;
    } else {
        value = static_cast<long>(units);
    }
    // Lowering can also move a value off the maximum: with range 1 to 10 and step 4, 10 becomes 10
    // - 9 % 4 = 9. It cannot go below lo.
    if (range.step > 1) value -= (value - lo) % range.step;
    return value;
}

double v4l2UnitsToExposure(long units) {
    // Keeps log2 away from zero and negative input; 1 unit gives about -13.3.
    if (units < 1) units = 1;
    return std::log2(static_cast<double>(units) / kUnitsPerSecond);
}

int v4l2AutoExposureMode(bool automatic) {
    return automatic ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
}

bool autoExposureRequested(double value) { return value >= kAutoThreshold; }

}  // namespace tarvel::platform
