// The foot of the video picture: the status line and the zoom row never cover each other, from the
// narrowest video column (400 units, the smallest window) up to a wide one, at UI scales 1 and 1.5,
// with the texts measured in the interface font at that scale.

#include "gui/video_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/fonts.h"
#include "gui/theme.h"
#include "headless_imgui.h"

namespace tarvel::gui {
namespace {

bool overlap(const ImVec4& a, const ImVec4& b) {
    return a.x < b.x + b.z && b.x < a.x + a.z && a.y < b.y + b.w && b.y < a.y + a.w;
}

bool inside(const ImVec4& r, const ImVec4& panel) {
    return r.x >= panel.x && r.y >= panel.y && r.x + r.z <= panel.x + panel.z && r.y + r.w <= panel.y + panel.w;
}

std::string show(const ImVec4& r) {
    return std::to_string(r.z) + "x" + std::to_string(r.w) + "+" + std::to_string(r.x) + "+" + std::to_string(r.y);
}

class VideoFoot : public ::testing::TestWithParam<float> {
protected:
    void SetUp() override {
        applyUiScale(GetParam());
        ASSERT_FLOAT_EQ(uiScale(), GetParam());
        ASSERT_TRUE(imgui_.fontsLoaded());
        syncFontsToUiScale(nullptr);
        ASSERT_FALSE(fontsNeedRebuild());
    }
    void TearDown() override { applyUiScale(1.0f); }
    testing::HeadlessImGui imgui_;
};

TEST_P(VideoFoot, TheStatusLineAndTheZoomRowNeverCoverEachOther) {
    const float s = GetParam();
    // 400: the smallest window's column; 404: a 1024 x 700 screen's; 700: the usual 1280 window's.
    const std::vector<float> columns{400, 404, 450, 500, 560, 640, 700};
    const std::vector<std::string> texts{"Поиск DataMatrix…", "✓ 0905208776994666"};
    for (const std::string& text : texts) {
        const ImVec2 size = measureText(text, 14.0f);
        ASSERT_GT(size.x, 0.0f);
        for (const float units : columns) {
            const ImVec4 panel(290.0f * s, 0.0f, units * s, 620.0f * s);
            const VideoFootLayout foot = layoutVideoFoot(panel.x, panel.y, panel.z, panel.w, s, size);
            const std::string where = text + " in a column of " + std::to_string(units) + " units at scale " +
                                      std::to_string(s) + ": status " + show(foot.status) + ", row from " +
                                      show(foot.zoomMinus) + " to " + show(foot.zoomPlus);
            // The whole text fits at every width down to the smallest: nothing is cut there.
            EXPECT_FLOAT_EQ(foot.status.z, size.x) << where;
            for (const ImVec4& part : {foot.zoomMinus, foot.zoomSlider, foot.zoomPlus}) {
                EXPECT_FALSE(overlap(foot.status, part)) << where;
                EXPECT_TRUE(inside(part, panel)) << where;
            }
            EXPECT_FALSE(overlap(foot.zoomMinus, foot.zoomSlider)) << where;
            EXPECT_FALSE(overlap(foot.zoomSlider, foot.zoomPlus)) << where;
            EXPECT_TRUE(inside(foot.status, panel)) << where;
        }
    }
}

TEST_P(VideoFoot, AWideColumnKeepsTheRowAtItsPlaceAndANarrowerOneCutsTheText) {
    const float s = GetParam();
    const ImVec2 size = measureText("Поиск DataMatrix…", 14.0f);
    // Wide: the row centred 56 units above the bottom, the text 29 above it, both at their places.
    const VideoFootLayout wide = layoutVideoFoot(0, 0, 700 * s, 620 * s, s, size);
    EXPECT_FLOAT_EQ(wide.zoomMinus.y, 620 * s - 56 * s);
    EXPECT_FLOAT_EQ(wide.zoomMinus.x, std::floor((700 * s - 242 * s) / 2));
    EXPECT_FLOAT_EQ(wide.status.y, 620 * s - 29 * s);
    EXPECT_FLOAT_EQ(wide.status.x, 18 * s);
    // Narrower than any window makes it: the text is cut to the panel less its margins.
    const VideoFootLayout narrow = layoutVideoFoot(0, 0, 100 * s, 620 * s, s, size);
    EXPECT_FLOAT_EQ(narrow.statusMaxWidth, 64 * s);
    EXPECT_FLOAT_EQ(narrow.status.z, 64 * s);
    EXPECT_LE(measureText(ellipsize("Поиск DataMatrix…", narrow.statusMaxWidth, 14.0f), 14.0f).x, 64 * s);
}

INSTANTIATE_TEST_SUITE_P(Scales, VideoFoot, ::testing::Values(1.0f, 1.5f),
                         [](const ::testing::TestParamInfo<float>& i) { return i.param == 1.0f ? "scale_1" : "scale_1_5"; });

}  // namespace
}  // namespace tarvel::gui
