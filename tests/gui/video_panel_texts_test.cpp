// What the video panel tells the operator without a picture: the camera help speaks of this system
// (the video group, another program holding the camera, the udev rule that ships with the program),
// and a clip that could not be opened is named as such, not taken for a missing camera.

#include "gui/video_panel.h"

#include "fake_screen_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::gui {
namespace {

std::string joined(const std::vector<MessageLine>& lines) {
    std::string text;
    for (const MessageLine& line : lines) text += line.text + "\n";
    return text;
}

TEST(VideoPanelTexts, CameraHelpGivesTheStepsOfThisSystem) {
    struct Case {
        int privacyCode;
        std::vector<const char*> says;
    };
    const std::vector<Case> cases{
        {0, {"Камера не отдаёт изображение", "другая программа", "«Проверить снова»", "объектив"}},
        {1, {"правилами безопасности", "администратора"}},
        {2, {"группу video", "sudo usermod -aG video $USER", "войдите в систему заново", "70-ledra-camera.rules"}},
        {3, {"группу video", "sudo usermod -aG video $USER", "войдите в систему заново"}},
    };
    for (const Case& c : cases) {
        const std::vector<MessageLine> paragraphs = cameraHelpParagraphs(c.privacyCode);
        const std::string text = joined(paragraphs);
        ASSERT_GE(paragraphs.size(), 3u);
        EXPECT_EQ(paragraphs[0].color, IM_COL32(255, 255, 255, 255)) << "the heading is white";
        EXPECT_TRUE(paragraphs[1].text.empty()) << "a blank line under the heading";
        for (const char* phrase : c.says) EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
        for (const char* foreign : {"Windows", "Параметрах", "Конфиденциальность", "антивирус", "Kaspersky"})
            EXPECT_EQ(text.find(foreign), std::string::npos) << foreign << "\n" << text;
    }
    // The rule the help names is the one that ships with the program.
    EXPECT_TRUE(std::filesystem::exists(std::string(TARVEL_SOURCE_DIR) + "/packaging/70-ledra-camera.rules"));
}

TEST(VideoPanelTexts, AClipThatCouldNotBeOpenedIsNamed) {
    uiState() = UiState{};
    testing::FakeScreenApp app;  // no camera on the machine
    app.failedFilePath = "/home/operator/clips/ring 17.avi";
    const std::vector<MessageLine> lines = videoStateLines(app);
    const std::string text = joined(lines);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].text, "Не удалось открыть файл");
    EXPECT_EQ(lines[1].text, "ring 17.avi");
    EXPECT_EQ(text.find("Камера не найдена"), std::string::npos) << text;

    // A camera being opened or lost since is the newer news.
    app.opening = true;
    EXPECT_EQ(videoStateLines(app)[0].text, "Подключение камеры…");
    app.opening = false;
    app.cameraLost = true;
    EXPECT_EQ(videoStateLines(app)[0].text, "Камера отключена");

    // Without a failed file the panel speaks of the camera as before.
    app.cameraLost = false;
    app.failedFilePath.clear();
    EXPECT_EQ(joined(videoStateLines(app)), "Камера не найдена\n");
}

// A clip that opened but whose first frame is not up yet: the panel says nothing, least of all about
// a camera, whatever the camera did before the clip replaced it.
TEST(VideoPanelTexts, AClipThatIsOpeningSaysNothingAboutACamera) {
    struct Case {
        const char* what;
        std::vector<CameraInfo> cameras;
        bool lost, opening;
        std::string failed;
    };
    const std::vector<Case> cases{
        {"no camera on the machine", {}, false, false, ""},
        {"a camera never connected", {{0, "USB 2.0 Camera", "/dev/video0", false, false}}, false, false, ""},
        {"the camera lost before the clip", {{0, "USB 2.0 Camera", "/dev/video0", false, false}}, true, false, ""},
        {"a camera open that the clip dropped", {{0, "USB 2.0 Camera", "/dev/video0", false, false}}, false, true, ""},
    };
    for (const Case& c : cases) {
        uiState() = UiState{};
        uiState().cameras = c.cameras;
        testing::FakeScreenApp app;
        app.cameras = c.cameras;
        app.cameraLost = c.lost;
        app.opening = c.opening;
        app.failedFilePath = c.failed;
        const std::string before = joined(videoStateLines(app));
        EXPECT_FALSE(before.empty()) << c.what << ": the panel speaks before the clip";
        app.fileOpen = true;
        EXPECT_EQ(joined(videoStateLines(app)), "") << c.what;
    }
}

}  // namespace
}  // namespace tarvel::gui
