/*
 * Hands out the embedded fonts, logo and icons as pointer and size pairs, and decodes the PNGs
 * among them. The pairs point at static arrays, so nothing is copied or freed and they stay valid
 * for the whole run.
 */
#include "gui/assets.h"

#include <opencv2/imgcodecs.hpp>

// Defined in the source that the build generates from assets/ (embed_assets.cmake).
#define TARVEL_ASSET(id)                       \
    extern const unsigned char tarvel_asset_##id[]; \
    extern const std::size_t tarvel_asset_##id##_size;
// Declared outside the namespace to match the generated definitions. TARVEL_ASSET(logo_png)
// declares tarvel_asset_logo_png and tarvel_asset_logo_png_size.
TARVEL_ASSET(Inter_Medium_subset_ttf)
TARVEL_ASSET(Inter_SemiBold_subset_ttf)
TARVEL_ASSET(lucide_subset_ttf)
TARVEL_ASSET(logo_png)
TARVEL_ASSET(icon_16_png)
TARVEL_ASSET(icon_32_png)
TARVEL_ASSET(icon_48_png)
TARVEL_ASSET(icon_64_png)
TARVEL_ASSET(icon_128_png)
#undef TARVEL_ASSET

namespace tarvel::gui {

EmbeddedFile interMediumFont() { return {tarvel_asset_Inter_Medium_subset_ttf, tarvel_asset_Inter_Medium_subset_ttf_size}; }
EmbeddedFile interSemiBoldFont() { return {tarvel_asset_Inter_SemiBold_subset_ttf, tarvel_asset_Inter_SemiBold_subset_ttf_size}; }
EmbeddedFile iconFont() { return {tarvel_asset_lucide_subset_ttf, tarvel_asset_lucide_subset_ttf_size}; }
EmbeddedFile logoPng() { return {tarvel_asset_logo_png, tarvel_asset_logo_png_size}; }

// Each side is written by hand and must match the picture in its row.
std::vector<WindowIconPng> windowIconPngs() {
    return {
        {16, {tarvel_asset_icon_16_png, tarvel_asset_icon_16_png_size}},
        {32, {tarvel_asset_icon_32_png, tarvel_asset_icon_32_png_size}},
        {48, {tarvel_asset_icon_48_png, tarvel_asset_icon_48_png_size}},
        {64, {tarvel_asset_icon_64_png, tarvel_asset_icon_64_png_size}},
        {128, {tarvel_asset_icon_128_png, tarvel_asset_icon_128_png_size}},
    };
}

cv::Mat decodePng(const EmbeddedFile& file) {
    if (file.data == nullptr || file.size == 0) return {};
    // Wraps the bytes as a single row without copying. The cast is there because cv::Mat takes a
    // non-const pointer; imdecode only reads them.
    const cv::Mat bytes(1, static_cast<int>(file.size), CV_8UC1, const_cast<unsigned char*>(file.data));
    return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

}  // namespace tarvel::gui
