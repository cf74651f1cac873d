#pragma once
// The strip of the readers' pictures under the video (--debug-frames). Every picture of the read is
// shown: in one row at full height where they fit, otherwise in as many rows and as large as lets
// each picture and its label fit the strip's width.

#include <imgui.h>

#include <vector>

#include "gui/video_panel.h"

namespace tarvel::gui {

// One picture to place: its size in pixels and the width of its label as drawn.
struct StripPicture {
    float width = 0;
    float height = 0;
    float labelWidth = 0;
};

// Where one picture goes: the image (x, y, width, height) and the label's top-left corner with the
// width it may take (a longer label is cut there).
struct StripPlace {
    ImVec4 image{0, 0, 0, 0};
    ImVec2 label{0, 0};
    float labelRoom = 0;
};

// Places every picture in the strip (x, y, width, height, screen pixels) at UI scale s, in order, left
// to right and row under row. A picture without a positive size gets no place (an empty image).
std::vector<StripPlace> layoutDebugStrip(const std::vector<StripPicture>& pictures, float x, float y, float width,
                                         float height, float s);

// The strip as a child window at (x, y); entries without a texture or a size are left out.
void drawDebugStrip(const std::vector<NamedTexture>& strip, float x, float y, float width, float height);

}  // namespace tarvel::gui
