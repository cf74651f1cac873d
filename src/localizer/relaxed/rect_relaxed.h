#pragma once
// The relaxed rectangle decoder: the last attempt on an 8x32 symbol that the grid readers missed.
// It finds the 8x32 module centres by the joint-grid, registered-grid or L-ruler route, reads them
// on heatmap channel 0 ("ch0") or on the crop's pixels ("pixel") and decodes them as ECC200, under
// a deadline measured with the options' clock.
//
//   RectRelaxedFStats stats;
//   auto r = decodeRectRelaxedF(crop, heatmap, box, finderPeaks, angleDeg, pitchPx, std::nullopt,
//                               dmdecode::rectProfile(), options, &token, &stats);
//
// With no override option set the call is the legacy decoder's. Returns the first grid that
// decodes, or nothing; `stats` (may be null) is overwritten before every return. Throws
// tarvel::OperationCancelled when the L-ruler route or the legacy decoder finds the token
// cancelled at a checkpoint. A heatmap that does not match its extents or the box gives nothing.

#include "core/cancel.h"
#include "dmdecode/profile.h"
#include "engines/heatmap.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <array>
#include <optional>
#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

std::optional<RectRelaxedFResult> decodeRectRelaxedF(const cv::Mat& crop, const Heatmap& heatmap, const CropBox& box,
                                                     const std::vector<cv::Point2d>& peaks, double angleDeg,
                                                     double pitchPx,
                                                     const std::optional<std::array<double, 3>>& pitchTriple,
                                                     const dmdecode::Profile& profile,
                                                     const RectRelaxedFOptions& options, CancelToken* cancel,
                                                     RectRelaxedFStats* stats);

// The fixed-recipe decoder that decodeRectRelaxedF hands a call to when no override option is set.
std::optional<RectRelaxedFResult> decodeLegacyRectRelaxedF(const cv::Mat& crop, const Heatmap& heatmap,
                                                           const CropBox& box, const std::vector<cv::Point2d>& peaks,
                                                           double angleDeg, double pitchPx,
                                                           const std::optional<std::array<double, 3>>& pitchTriple,
                                                           const dmdecode::Profile& profile,
                                                           const RectRelaxedFOptions& options, CancelToken* cancel,
                                                           RectRelaxedFStats* stats);

// True when the options carry no override, so that decodeRectRelaxedF forwards to the legacy decoder.
bool usesLegacyDecoder(const RectRelaxedFOptions& options);

}  // namespace tarvel::localizer::rect_relaxed_f
