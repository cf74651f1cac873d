#pragma once
// The files of assets/ compiled into the program (see src/gui/CMakeLists.txt), so the program needs
// nothing beside it, whether it runs from the build folder or an installed place.

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tarvel::gui {

struct EmbeddedFile {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

EmbeddedFile interMediumFont();
EmbeddedFile interSemiBoldFont();
EmbeddedFile iconFont();
EmbeddedFile logoPng();

// The window icon (the orange tile) as PNGs, smallest first, with their side in pixels.
struct WindowIconPng {
    int side = 0;
    EmbeddedFile png;
};
std::vector<WindowIconPng> windowIconPngs();

// An embedded PNG decoded as stored, alpha kept (the logo and icons: 8-bit BGRA); empty when it does
// not decode. Upload it with IRenderer::uploadTexture, or swap to RGBA for glfwSetWindowIcon.
cv::Mat decodePng(const EmbeddedFile& file);

}  // namespace tarvel::gui
