#pragma once
// The 8x32 grid fitted jointly from the line registration's side lines and the heatmap: the short
// timing side re-measured from its peaks, the four lines intersected into the corner modules, the
// lattice mapped through them and refined by six control-point offsets that maximise the contrast
// of the fixed pattern in the crop's pixels.

#include "engines/heatmap.h"
#include "localizer/registration.h"
#include "localizer/relaxed/geometry.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>

namespace tarvel::localizer::rect_relaxed_f {

struct JointGridFit {
    ModuleGrid centers{};  // zero unless ok
    bool ok = false;
};

// A base grid with six control offsets (dx, dy): row 0 at columns 0, 15.5 and 31, then row 7 at
// the same columns; the offset of a module interpolates them bilinearly.
struct BorderWarp {
    ModuleGrid grid{};
    PixelImages images;
    std::array<uint8_t, kGridModules> pattern{};  // fixed pattern (1 dark), 0 elsewhere
    std::array<cv::Point2d, 6> offsets{};

    cv::Point2d offsetAt(int row, int col) const;
    // Fixed-pattern contrast of the offset grid minus a small penalty on the offsets.
    double score() const;
};

// Writes finderScore (initial, then best) and margin (best - initial) into `stats`. Every failure,
// a stop included, gives ok false.
JointGridFit fitJointGrid(const cv::Mat& crop, const Heatmap& heatmap, const CropBox& box,
                          const RegistrationDebug& lines, const StopPredicate& stop, RectRelaxedFStats& stats,
                          double minSupport);

}  // namespace tarvel::localizer::rect_relaxed_f
