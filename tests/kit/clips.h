#pragma once
// Test clips: MJPG AVI files written at test time, with a symbol from the independent encoder
// (libdmtx) on a lightly textured grey surface, as a microscope would show a marked item.
//
//   ClipSpec c; c.uin = "0905208776994666"; c.size = DmSize::Rect8x32; c.lightOnDark = true;
//   writeSymbolClip("/tmp/x.avi", c);   // throws std::runtime_error when it cannot be written

#include "kit/dm_symbols.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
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
    bool texture = true;                // brushing and pits; false: only fine noise
};

// An MJPG AVI of `frames` frames of `size`, frame(i) giving frame i (BGR); throws std::runtime_error
// when the file cannot be opened or nothing was written.
void writeClip(const std::string& path, int frames, double fps, cv::Size size,
               const std::function<cv::Mat(int index)>& frame);

// One frame of the clip (BGR): the surface, with the symbol centred when `withSymbol`.
cv::Mat symbolClipFrame(const ClipSpec& spec, int index, bool withSymbol);

// Writes the clip; throws std::runtime_error when the writer cannot open or write the file.
void writeSymbolClip(const std::string& path, const ClipSpec& spec);

// A clip whose frames say which one they are: frame n carries n as a row of large black and white
// blocks that survive JPEG (read back with frameNumber), and a symbol from the independent encoder.
cv::Mat numberedFrame(int number, int width, int height);
// The number a numberedFrame carries (after a JPEG round trip); -1 when unreadable.
int frameNumber(const cv::Mat& frame);
// Frames numbered 1..count; false when the file was not written.
bool writeNumberedClip(const std::string& path, int count, int width = 320, int height = 240, double fps = 30);

}  // namespace tarvel::testkit
