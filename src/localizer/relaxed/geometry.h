#pragma once
// Geometry shared by the relaxed rectangle decoders: heatmap cells <-> crop pixels, peaks of one
// heatmap channel, the 8x32 module lattice of a quadrilateral, the pixel images that the pixel
// route samples, the fixed-pattern contrast of a lattice, and a module pitch along the columns.
//
// Candidate orientation: row 0 lies along the long solid finder side and column 31 along the short
// one, i.e. the upright symbol turned a half turn (candidate module (i, j) = symbol (7-i, 31-j)).

#include "engines/heatmap.h"
#include "localizer/relaxed/l_ruler.h"
#include "localizer/relaxed/rect_relaxed_types.h"

#include <opencv2/core.hpp>

#include <vector>

namespace tarvel::localizer::rect_relaxed_f {

// Expected value (true = dark) of the 88 fixed-pattern modules in candidate orientation; false
// from isFixedPatternModule for every other module.
bool isFixedPatternModule(int row, int col);
bool fixedPatternDark(int row, int col);

cv::Point2d heatmapCellToImage(double col, double row, const CropBox& box);
cv::Point2d imageToHeatmapCell(cv::Point2d p, const CropBox& box);

// True when the heatmap's data matches its extents, it has at least `minChannels` channels and
// the box matches the heatmap and has a finite positive size. Every decoder entry checks this
// before reading a channel.
bool heatmapMatchesBox(const Heatmap& heatmap, const CropBox& box, int minChannels = 1);

// Local maxima (plateaus as one peak, 8-connected) above the threshold, whole cells, in the order
// their groups start in a row-major scan. A bad channel or heatmap gives none.
std::vector<cv::Point2f> heatmapLocalMaxima(const Heatmap& heatmap, int channel, float threshold);
// The same in crop pixels, with the heat of each peak. A box that does not match the heatmap
// gives an empty list.
PeakList heatmapPeaksInImage(const Heatmap& heatmap, int channel, float threshold, const CropBox& box);

// The peaks of `peaks` (taken at a lower threshold) whose heat exceeds `threshold`: the same list,
// in the same order, as heatmapPeaksInImage at that threshold, since a plateau passes or fails a
// threshold as a whole.
PeakList peaksAbove(const PeakList& peaks, float threshold);

// Module centres of the quadrilateral whose corners are the outer corners of modules (0,0), (0,31),
// (7,31), (7,0); phases move every centre by that fraction of a module.
ModuleGrid rectModuleCenters(const Quad& quad, double rowPhase, double colPhase);

// Bilinear sample with the border replicated; 0 for an empty image or a non-finite position.
double sampleBilinearClamped(const cv::Mat& image, double x, double y);

struct PixelImages {
    bool ready = false;
    cv::Mat gray;     // CV_32F, grey levels 0..255 of a region of the crop
    cv::Mat blurred;  // Gaussian blur of gray
    double originX = 0.0;  // crop position of the region's first column and row
    double originY = 0.0;
};

// Grey and blurred images of the crop region around the grids (not ready for an empty crop, no
// grids, a grid with non-finite centres, or a region clipped to nothing).
PixelImages preparePixelImages(const cv::Mat& crop, const std::vector<ModuleGrid>& grids);

// Mean high-pass darkness of the expected-dark fixed-pattern modules minus that of the light ones.
double finderContrast(const PixelImages& images, const ModuleGrid& grid);

struct RulerPitch {
    bool ok = false;
    double pitch = 0.0;
    double medianPitch = 0.0;
    int keptSamples = 0;
    int totalSamples = 0;
};

// Module pitch along the symbol's columns from pairs of channel-0 peaks of one module column. The
// pair scan is quadratic in the peak count, so for a flood of peaks (a noisy heatmap) the stop
// predicate (may be empty) is polled and a stop gives a result that is not ok; a symbol's own
// peaks never reach that count, so they are never cut short.
RulerPitch estimateRulerPitch(const Heatmap& heatmap, const CropBox& box, const LRulerFit& ruler,
                              const StopPredicate& stop = {});

// Peak counts from which the quadratic pair scans of the pitch estimates poll their stop predicate,
// and how many pairs lie between two polls.
constexpr size_t kPairScanPollPeaks = 600;
constexpr size_t kPairScanPollPairs = 8192;

}  // namespace tarvel::localizer::rect_relaxed_f
