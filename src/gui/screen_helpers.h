#pragma once
// What the screens share: the process-wide screen state, overlay layers and card placement, centred
// message lines, dashed lines, the settings panel's rows, the camera queries several screens ask,
// and the names of photos and recordings. GUI thread only.

#include <imgui.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gui/card_types.h"
#include "gui/screen_app.h"
#include "gui/transitions.h"

namespace tarvel::gui {

struct UiState {
    std::vector<CameraInfo> cameras;
    bool forceCameraRefresh = true;
    bool connectPending = false;
    bool firstAutoConnectDone = false;
    int selectedCamera = 0;
    float cameraListAge = 0.0f;
    float reconnectCooldown = 0.0f;
    double focusLostAt = -1.0;
    float privacyCheckAge = 0.0f;
    bool privacyDenied = false;
    std::string connectedCameraPath;
    std::string connectedCameraName;
    double previewFadeStart = -1.0;
    float exposureValue = -5.0f;
    bool exposureKnown = false;
    // The history list. Rows are identified by their position in the application's history, which
    // only ever grows, never by their code and minute (one code can be confirmed twice a minute).
    int historyRowsSeen = 0;
    std::vector<double> historyAppearTimes;
    bool historyRowsInitialised = false;
    bool historyNewestFirst = true;
    int copiedRow = -1;
    double copiedUntil = 0.0;
    bool historyCardOpen = false;
    int historyCardRow = -1;
    HistoryEntry historyCardEntry;
    double confirmCopiedUntil = 0.0;
    Transition confirmTransition;
    Transition historyCardTransition;
    Transition updateDialogTransition;
    bool debugSectionShown = false;
    float peakCutoff = 0.05f;
    float mapOpacity = 0.45f;
    int minPeaks = 60;
};

UiState& uiState();

// The measured content height of the last card body (pixels); the next card's body is no taller.
float& lastCardBodyHeight();

struct PreviewPlacement {
    bool valid = false;
    ImVec4 image{0, 0, 0, 0};   // x, y, width, height of the drawn picture
    ImVec4 drawUv{0, 0, 1, 1};  // x0, y0, x1, y1 as drawn (swapped when turned)
    ImVec4 panel{0, 0, 0, 0};
    ImVec2 origin{0, 0};
    bool rotated180 = false;
    bool hasImage = false;
    ImVec2 offset{0, 0};
    ImVec2 size{0, 0};
    ImVec2 uv0{0, 0};
    ImVec2 uv1{1, 1};
};
// The placement the video panel published this frame.
PreviewPlacement& currentPreviewPlacement();

// The middle column without the debug strip, written by the main window every frame.
ImVec4& videoArea();

struct MessageLine {
    std::string text;
    ImU32 color = IM_COL32(255, 255, 255, 255);
};

bool cameraAccessBlocked(ScreenApp& app);
void connectSelectedCamera(ScreenApp& app);
ImVec2 previewToScreen(const PreviewPlacement& placement, ImVec2 point);
void drawCentredLines(ImDrawList* list, ImVec4 area, const std::vector<MessageLine>& lines, float reservedHeight);
void drawDashedLine(ImDrawList* list, ImVec2 from, ImVec2 to, ImU32 colour, float thickness, float dash, float gap,
                    float phase);
// Begins a full-window overlay window that takes the focus; always end it with ImGui::End.
bool beginOverlayLayer(const char* name);
// Every frame an overlay is not open: its dim layer and card fade out from the captured geometry.
void drawClosingOverlay(Transition& transition);
CardRect placeCard(ImVec4 area, float headerHeight, float cardWidth);
CardRect cardRect();
bool sliderRow(ImVec2& cursor, const char* label, float* value, float minimum, float maximum);
float toggleRow(const char* id, const char* title, const char* description, float x, float y, bool* value,
                bool* changed);
std::pair<std::string, std::string> splitKeyValue(const std::string& text);
// One key-value line of the settings panel's information block; moves cursorY below it.
void settingsInfoRow(const std::string& text, float x, float& cursorY, float panelWidth);
std::string wideToUtf8(const char16_t* text, std::size_t length);
std::filesystem::path outputDir();
std::string outputPath(const std::string& fileName);
std::string uniquePath(const std::string& path);

// The fade pass of an animated card: what is drawn between begin and end (the card's body child
// window included) fades and shifts with the transition and is captured for its closing fade.
void beginFadePass(Transition& transition);
bool fadePassActive();
// Finishes the pass for what the current window drew so far (before a child window takes over).
void fadePassFlush();
// Fades, shifts and captures a whole child window's list with the active pass.
void fadePassApplyTo(ImDrawList* childList);
void endFadePass();

}  // namespace tarvel::gui
