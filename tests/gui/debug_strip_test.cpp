// The strip of the readers' pictures: every picture of the read has its place inside the strip, with
// its label under it, nothing covering anything else, from the narrowest video column to a wide one,
// at UI scales 1 and 1.5, labels measured in the interface font. Where all fit in one row the strip
// is laid out as it always was.

#include "gui/debug_strip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/fonts.h"
#include "gui/theme.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

struct Picture {
    const char* label;
    int width, height;
};

// What one read hands on: the first reader's pictures, then the grid sampler's.
const std::vector<Picture> kSquareRead{{"input", 96, 96},     {"nn_prob", 224, 224},   {"nn_bits", 224, 224},
                                       {"dm_render", 224, 224}, {"result", 96, 96},     {"gs_input", 120, 120},
                                       {"gs_bg_norm", 120, 120}, {"gs_grid_mean", 224, 224}};
const std::vector<Picture> kRectRead{{"input", 256, 64},       {"nn_prob", 512, 128}, {"nn_bits", 512, 128},
                                     {"dm_render", 512, 128},  {"result", 256, 64},   {"gs_dm_render", 512, 128}};
// A rectangular code read by both readers: MicroUNet's five, then the grid sampler's five.
const std::vector<Picture> kRectBothReaders{
    {"input", 256, 64},        {"nn_prob", 512, 128},   {"nn_bits", 512, 128},      {"dm_render", 512, 128},
    {"result", 256, 64},       {"gs_input", 256, 64},   {"gs_bg_norm", 256, 64},    {"gs_grid_mean", 512, 128},
    {"gs_after_rotate", 512, 128}, {"gs_dm_render", 512, 128}};
const std::vector<Picture> kSixOfTheSample{{"input", 1280, 720}, {"nn_prob", 224, 224}, {"nn_bits", 224, 224},
                                           {"dm_render", 224, 224}, {"result", 96, 96}, {"gs_input", 120, 120}};

bool overlap(const ImVec4& a, const ImVec4& b) {
    return a.x < b.x + b.z - 0.01f && b.x < a.x + a.z - 0.01f && a.y < b.y + b.w - 0.01f && b.y < a.y + a.w - 0.01f;
}
bool inside(const ImVec4& r, const ImVec4& area) {
    return r.x >= area.x - 0.01f && r.y >= area.y - 0.01f && r.x + r.z <= area.x + area.z + 0.01f &&
           r.y + r.w <= area.y + area.w + 0.01f;
}
std::string show(const ImVec4& r) {
    return std::to_string(r.z) + "x" + std::to_string(r.w) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

class DebugStrip : public ::testing::TestWithParam<float> {
protected:
    void SetUp() override {
        applyUiScale(GetParam());
        ASSERT_TRUE(imgui_.fontsLoaded());
        syncFontsToUiScale(nullptr);
        ASSERT_FALSE(fontsNeedRebuild());
    }
    void TearDown() override { applyUiScale(1.0f); }
    std::vector<StripPicture> pictures(const std::vector<Picture>& read) const {
        std::vector<StripPicture> p;
        for (const Picture& q : read)
            p.push_back({static_cast<float>(q.width), static_cast<float>(q.height), measureText(q.label, 14.0f).x});
        return p;
    }
    testing::HeadlessImGui imgui_;
};

TEST_P(DebugStrip, EveryPictureOfTheReadIsShownInsideTheStripAndNothingCoversAnother) {
    const float s = GetParam();
    const float labelHeight = measureText("Ag", 14.0f).y;
    // 400: the smallest window's column; 404: a 1024 x 700 screen's; 700: the usual 1280 window's.
    for (const float units : {400.0f, 404.0f, 500.0f, 700.0f, 990.0f, 1280.0f}) {
        for (const auto* read : {&kSquareRead, &kRectRead, &kRectBothReaders, &kSixOfTheSample}) {
            const ImVec4 strip(290.0f * s, 570.0f * s, units * s, 150.0f * s);
            const std::vector<StripPicture> in = pictures(*read);
            const std::vector<StripPlace> out = layoutDebugStrip(in, strip.x, strip.y, strip.z, strip.w, s);
            ASSERT_EQ(out.size(), in.size());
            std::vector<ImVec4> taken;
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::string where = std::string((*read)[i].label) + " in a strip " + std::to_string(units) +
                                          " units wide at scale " + std::to_string(s) + ": " + show(out[i].image);
                const ImVec4& image = out[i].image;
                // Shown, large enough to make out, its shape kept.
                EXPECT_GE(std::min(image.z, image.w), 20.0f * s) << where;
                EXPECT_NEAR(image.z / image.w, in[i].width / in[i].height, 0.01f * in[i].width / in[i].height) << where;
                EXPECT_TRUE(inside(image, strip)) << where;
                // The whole label, under its picture and inside the strip.
                const ImVec4 label(out[i].label.x, out[i].label.y, in[i].labelWidth, labelHeight);
                EXPECT_FLOAT_EQ(out[i].label.x, image.x) << where;
                EXPECT_GE(out[i].label.y, image.y + image.w) << where;
                EXPECT_GE(out[i].labelRoom, in[i].labelWidth) << where << ": the label is cut";
                EXPECT_TRUE(inside(label, strip)) << where << ", label " << show(label);
                for (const ImVec4& other : taken) {
                    EXPECT_FALSE(overlap(image, other)) << where << " covers " << show(other);
                    EXPECT_FALSE(overlap(label, other)) << where << ": its label covers " << show(other);
                }
                taken.push_back(image);
                taken.push_back(label);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, DebugStrip, ::testing::Values(1.0f, 1.5f));

// Pictures that fit in one row stand as the strip always had them: 6 below its top, 122 high, 8 from
// its left and 8 apart, each label 2 under its picture; a picture without a size has no place.
TEST(DebugStripLayout, PicturesThatFitInOneRowKeepTheirFullHeight) {
    const std::vector<StripPicture> in{{96, 96, 30}, {0, 0, 40}, {200, 100, 60}, {120, 120, 150}};
    const std::vector<StripPlace> out = layoutDebugStrip(in, 290, 570, 700, 150, 1.0f);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FLOAT_EQ(out[0].image.x, 298);
    EXPECT_FLOAT_EQ(out[0].image.y, 576);
    EXPECT_FLOAT_EQ(out[0].image.w, 122);
    EXPECT_FLOAT_EQ(out[0].image.z, 122);
    EXPECT_FLOAT_EQ(out[0].label.y, 576 + 122 + 2);
    EXPECT_FLOAT_EQ(out[1].image.z, 0);
    EXPECT_FLOAT_EQ(out[2].image.x, 298 + 122 + 8);
    EXPECT_FLOAT_EQ(out[2].image.z, 244);
    EXPECT_FLOAT_EQ(out[3].image.x, 298 + 122 + 8 + 244 + 8);
    EXPECT_FLOAT_EQ(out[3].labelRoom, 150);  // a label wider than its picture takes its own width
}

}  // namespace
}  // namespace tarvel::gui
