#pragma once
// Test clips: MJPG AVI files written at test time, with a symbol from the independent encoder
// (libdmtx) on a lightly textured grey surface, as a microscope would show a marked item.
//
//   ClipSpec c; c.uin = "0905208776994666"; c.size = DmSize::Rect8x32; c.lightOnDark = true;
//   writeSymbolClip("/tmp/x.avi", c);   // throws std::runtime_error when it cannot be written

#include "kit/dm_symbols.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>

namespace tarvel::testkit {

struct ClipSpec {
    std::string uin;                    // empty: no symbol in any frame
    DmSize size = DmSize::Square14x14;
    bool lightOnDark = false;           // light marks on dark metal
    int frames = 30;
    int firstSymbolFrame = 0;           // frames before it show the bare surface
    int width = 640;
    int height = 480;
    double fps = 15.0;
    double modulePx = 9.0;
    double rotationDeg = 8.0;
};

// One frame of the clip (BGR): the surface, with the symbol centred when `withSymbol`.
cv::Mat symbolClipFrame(const ClipSpec& spec, int index, bool withSymbol);

// Writes the clip; throws std::runtime_error when the writer cannot open or write the file.
void writeSymbolClip(const std::string& path, const ClipSpec& spec);

}  // namespace tarvel::testkit
