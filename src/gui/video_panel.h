#pragma once
// The video panel: the live camera or file picture covering the middle column (zoomed, turned when
// the focus wheel is on top) with the detector's search region, the animated outline of a code
// being found, the localiser's debug overlay, a vignette, the status line, the zoom controls and the
// recording badge; without a picture the camera's state, and the help screen when access is blocked.

#include <cstdint>
#include <vector>

#include "gui/screen_app.h"
#include "gui/screen_helpers.h"

namespace tarvel::gui {

// A texture with its size and a label, for the debug strip and the localiser map.
struct NamedTexture {
    std::uint64_t id = 0;
    int width = 0;
    int height = 0;
    const char* label = "";
};

// What the panel says without a picture: the camera's state, or the file that could not be opened;
// nothing while a clip is the source and its first frame is not yet up.
std::vector<MessageLine> videoStateLines(ScreenApp& app);

// The help screen for a blocked camera as paragraphs (the first its heading, an empty one a blank
// line), for the privacy code of ScreenApp::cameraPrivacyState; wrapped to the panel when drawn.
std::vector<MessageLine> cameraHelpParagraphs(int privacyCode);

// The foot of the picture in the scanning phase: the status line at the bottom left and the zoom row
// ("−", slider, "+"), centred, above the bottom edge. Rectangles are x, y, width, height in screen
// pixels. Where the row would cover the status line (a narrow column), it rises above the line; a
// status text wider than the panel allows is cut to statusMaxWidth with an ellipsis.
struct VideoFootLayout {
    ImVec4 status;
    float statusMaxWidth = 0.0f;
    ImVec4 zoomMinus;
    ImVec4 zoomSlider;
    ImVec4 zoomPlus;
};

// For the panel (x, y, width, height), UI scale s and the measured size of the status text.
VideoFootLayout layoutVideoFoot(float x, float y, float width, float height, float s, ImVec2 statusText);

void renderVideoPanel(ScreenApp& app, std::uint64_t previewTexture, int frameWidth, int frameHeight,
                      const NamedTexture& locMap, float x, float y, float width, float height);

// Where the frame goes in the panel (x, y, width, height): covering it, zoomed by `zoom` (1 to 3)
// about its centre, turned by 180 degrees when asked.
PreviewPlacement placePreview(float zoom, bool rotated180, int frameWidth, int frameHeight, ImVec4 panel);
// The green frame of the search region, `fractionX` x `fractionY` of the frame about its centre, as
// screen corners (left, top, right, bottom) kept one pixel inside the panel.
ImVec4 searchFrameRect(const PreviewPlacement& pp, float fractionX, float fractionY);

}  // namespace tarvel::gui
