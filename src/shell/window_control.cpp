#include "shell/window_control.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarvel {
namespace shell {

namespace {

constexpr int kIconSizes[] = {256, 128, 64, 48, 32, 16};
constexpr float kWindowWidthUnits = 1280.0f, kWindowHeightUnits = 720.0f;
constexpr float kMinWindowWidthUnits = 980.0f, kMinWindowHeightUnits = 560.0f;
constexpr int kWorkAreaMarginX = 40, kWorkAreaMarginY = 80;  // pixels left free around the window
constexpr int kModules = 14;         // a square symbol's module grid
constexpr int kTileModules = 18;     // the grid plus a two-module margin on every side
constexpr std::uint8_t kTile[3] = {0xF2, 0x7A, 0x1D};  // the brand orange
constexpr std::uint8_t kInk[3] = {0xFF, 0xFF, 0xFF};

// A fixed module pattern in the shape of an ECC200 symbol: solid finder on the left and bottom,
// alternating clock track on the top and right, and a scattered data area.
bool moduleDark(int row, int col) {
    if (col == 0 || row == kModules - 1) return true;
    if (row == 0) return col % 2 == 0;
    if (col == kModules - 1) return row % 2 == 1;
    const unsigned h = static_cast<unsigned>(row * 31 + col * 17 + row * col * 7);
    return (h * 2654435761u >> 13) % 5 < 2;
}

platform::IconImage drawIcon(int size) {
    platform::IconImage image;
    image.width = size;
    image.height = size;
    image.rgba.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
    const double module = static_cast<double>(size) / kTileModules;
    const double radius = size * 0.18;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Rounded tile: outside the corner circles stays transparent.
            const double cx = x + 0.5 < radius ? radius : (x + 0.5 > size - radius ? size - radius : x + 0.5);
            const double cy = y + 0.5 < radius ? radius : (y + 0.5 > size - radius ? size - radius : y + 0.5);
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy > radius * radius) continue;
            const int col = static_cast<int>(std::floor(x / module)) - 2;
            const int row = static_cast<int>(std::floor(y / module)) - 2;
            const bool ink = row >= 0 && row < kModules && col >= 0 && col < kModules && moduleDark(row, col);
            const std::uint8_t* colour = ink ? kInk : kTile;
            std::uint8_t* px = &image.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                                            static_cast<std::size_t>(x)) * 4];
            px[0] = colour[0];
            px[1] = colour[1];
            px[2] = colour[2];
            px[3] = 0xFF;
        }
    }
    return image;
}

}  // namespace

bool forceForeground(GLFWwindow* window) {
    if (window == nullptr) return false;
    if (platform::raiseAndFocus(window, kForegroundSettleMs)) return true;
    // Refused by the desktop: the task bar keeps asking until the operator switches over.
    platform::requestAttention(window);
    return false;
}

void showTopmostWithoutActivation(TopmostState& state) {
    state.snapTopmost = true;
    if (state.window == nullptr) return;
    platform::showWithoutActivation(state.window);
    platform::setTopmost(state.window, true);
}

void dropTopmost(TopmostState& state) {
    if (state.window != nullptr) platform::setTopmost(state.window, false);
    state.snapTopmost = false;
}

std::vector<platform::IconImage> makeWindowIconImages() {
    std::vector<platform::IconImage> images;
    for (int size : kIconSizes) images.push_back(drawIcon(size));
    return images;
}

bool setWindowIcon(WindowIcons& icons, GLFWwindow* window) {
    if (window == nullptr) return false;
    if (icons.images.empty()) icons.images = makeWindowIconImages();
    return platform::setWindowIcons(window, icons.images);
}

WindowPlacement placeMainWindow(float s, const WorkArea& area) {
    WindowPlacement p;
    p.width = static_cast<int>(kWindowWidthUnits * s);
    p.height = static_cast<int>(kWindowHeightUnits * s);
    p.minWidth = static_cast<int>(kMinWindowWidthUnits * s);
    p.minHeight = static_cast<int>(kMinWindowHeightUnits * s);
    if (area.width > 0 && area.height > 0) {
        p.width = std::max(std::min(p.width, area.width - kWorkAreaMarginX), 1);
        p.height = std::max(std::min(p.height, area.height - kWorkAreaMarginY), 1);
        p.centred = true;
        p.x = area.x + (area.width - p.width) / 2;
        p.y = area.y + (area.height - p.height) / 2;
    }
    p.minWidth = std::min(p.minWidth, p.width);
    p.minHeight = std::min(p.minHeight, p.height);
    return p;
}

void showMainWindow(GLFWwindow* window, float s) {
    if (window == nullptr) return;
    WorkArea area;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    const WindowPlacement p = placeMainWindow(s, area);
    glfwSetWindowSize(window, p.width, p.height);
    glfwSetWindowSizeLimits(window, p.minWidth, p.minHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwShowWindow(window);
    // Mapped now (or asked for, before anything that follows): a move is a request the window
    // manager carries out for a window it manages.
    if (p.centred) glfwSetWindowPos(window, p.x, p.y);
}

int windowVisibleFlag(GLFWwindow* window) {
    if (window == nullptr) return 0;
    return glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0 ? 1 : 0;
}

}  // namespace shell
}  // namespace tarvel
