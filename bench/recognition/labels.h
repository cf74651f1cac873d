#pragma once
// The labels CSV of a frame folder: `file,uin` rows (uin empty for a frame without a symbol), with a
// header row naming the columns when present.
//
//   for (const Frame& f : readLabels(folder + "/labels.csv")) ... f.file, f.uin, f.truth.size ...

#include "readers.h"

#include <string>
#include <vector>

namespace tarvel::bench {

struct Frame {
    std::string file;
    std::string uin;
    std::string group;  // "14x14 dark" etc. when the CSV says so
    double pitchPx = 0.0;
    FrameTruth truth;
};

// Optional "size", "polarity" and "pitch_px" columns feed the breakdowns, "angle_deg" and
// "corner0_x" ... "corner3_y" the diagnostic dump. Throws std::runtime_error when the file cannot
// be read or a header lacks file or uin.
std::vector<Frame> readLabels(const std::string& csvPath);

}  // namespace tarvel::bench
