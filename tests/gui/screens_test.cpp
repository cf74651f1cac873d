// Every screen drawn from a prepared state through the real OpenGL renderer on a private Xvfb, read
// back and saved as a PNG into the build folder (bin/screens/), with pixel facts asserted.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_screen_app.h"
#include "gui/confirm_overlay.h"
#include "gui/debug_strip.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "gui/renderer.h"
#include "gui/screen_helpers.h"
#include "gui/theme.h"
#include "gui/update_dialog.h"
#include "gui/video_panel.h"
#include "gui/window_focus.h"
#include "kit/dm_symbols.h"
#include "kit/heatmaps.h"
#include "source/file_source.h"
#include "xvfb_display.h"

namespace {

using tarvel::gui::HistoryEntry;
using tarvel::gui::KeyboardNotice;
using tarvel::gui::NamedTexture;
using tarvel::gui::RendererReason;
using tarvel::gui::TextureHandle;
using tarvel::gui::UpdateStage;
using tarvel::gui::testing::FakeScreenApp;
using tarvel::gui::testing::PrivateDisplay;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::int64_t kConfirmStart = 1000000;
constexpr float kRecordButtonY = 544;  // "Начать запись" once the settings column is scrolled to its end

std::int64_t pinnedClock = kConfirmStart;
std::int64_t pinnedNow() { return pinnedClock; }

std::filesystem::path screenshotDir() {
    char exe[4096] = {0};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::filesystem::path dir = n > 0 ? std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path()
                                      : std::filesystem::current_path();
    dir /= "screens";
    std::filesystem::create_directories(dir);
    return dir;
}

tarvel::giis::LookupResult fullCard() {
    tarvel::giis::LookupResult r;
    r.ok = true;
    r.statusText = "В продаже";
    r.statusColor = "#1F8E42";
    r.statusGood = true;
    r.itemName = "Кольцо женское с бриллиантами, комбинированное золото";
    r.metal = "Золото";
    r.probe = "585";
    r.metals = {{"Золото", "585"}, {"Платина", "950"}};
    r.mass = "3.42 г";
    r.alloy = {{"Золото", "2.00"}, {"Платина", "0.12"}};
    r.sellerName = "ООО \"Ювелирный дом %s %d\"";
    r.sellerInn = "ИНН: 7701234567";
    r.manufacturer = "АО «Костромской ювелирный завод»";
    r.country = "Россия";
    r.inserts = {{"Бриллиант", {{"Количество", "5 шт."}, {"Масса", "0.25 ct"}, {"Огранка", "Кр-57"}}}};
    return r;
}

tarvel::giis::LookupResult partialCard() {
    tarvel::giis::LookupResult r;
    r.ok = true;
    r.statusText = "Продано";
    r.itemName = "Серьги";
    r.mass = "1.10 г";
    return r;
}

HistoryEntry row(const std::string& uin, const std::string& time, int kind) {
    HistoryEntry e;
    e.uin = uin;
    e.time = time;
    switch (kind % 5) {
    case 0:
        e.lookup = fullCard();
        e.lookupComplete = true;
        break;
    case 1:
        e.lookup = partialCard();
        e.lookupComplete = true;
        break;
    case 2:
        e.lookupComplete = false;
        break;
    case 3:
        e.lookupDisabled = true;
        break;
    default:
        e.lookup.error = "HttpSendRequest failed: 12029";
        e.lookupComplete = true;
        break;
    }
    e.statusText = e.lookup.statusText;
    return e;
}

// The window, context and fonts, once for the suite.
class Screens : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new PrivateDisplay();
        ASSERT_TRUE(xvfb_->ok());
        setenv("TARVEL_RENDERER", "gl", 1);
        tarvel::gui::installGlfwErrorCallback();
        tarvel::gui::WindowSpec spec;
        spec.width = kWidth;
        spec.height = kHeight;
        spec.title = "ledra screens";
        int result = 1;
        renderer_ = tarvel::gui::createRenderer(spec, result).release();
        ASSERT_EQ(result, 0);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        tarvel::gui::applyTheme();
        ASSERT_TRUE(tarvel::gui::loadFonts(tarvel::gui::fontSet()));
        ASSERT_TRUE(renderer_->initImGuiBackend());
        glfwShowWindow(renderer_->window());
        // The logo as the shell uploads it, alpha kept.
        const std::vector<unsigned char> png(tarvel::gui::logoPngData(),
                                             tarvel::gui::logoPngData() + tarvel::gui::logoPngSize());
        const cv::Mat logo = cv::imdecode(png, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(logo.empty());
        logo_ = new TextureHandle();
        renderer_->uploadTexture(*logo_, logo, 0);
        tarvel::gui::setLogoTexture(logo_->id, logo_->width, logo_->height);
        // A real picture: the bundled clip through the file source, held still.
        tarvel::source::FileSource source(std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi");
        tarvel::source::Frame frame;
        for (int i = 0; i < 36 && source.read(frame); ++i) {
        }
        ASSERT_TRUE(frame.image && !frame.image->empty());
        frame_ = new cv::Mat(frame.image->clone());
        preview_ = new TextureHandle();
        renderer_->uploadTexture(*preview_, *frame_, 0);
        ASSERT_NE(preview_->id, 0u);
    }

    static void TearDownTestSuite() {
        if (renderer_ != nullptr) {
            if (preview_ != nullptr) renderer_->releaseTexture(*preview_);
            if (logo_ != nullptr) renderer_->releaseTexture(*logo_);
            tarvel::gui::setLogoTexture(0, 0, 0);
            renderer_->shutdownImGuiBackend();
            ImGui::DestroyContext();
            renderer_->shutdown();
            delete renderer_;
        }
        delete preview_;
        delete logo_;
        delete frame_;
        delete xvfb_;
        renderer_ = nullptr;
    }

    void SetUp() override {
        tarvel::gui::uiState() = tarvel::gui::UiState{};
        tarvel::gui::updateDialogDismissed() = false;
        tarvel::gui::updateInstallAttempted() = false;
        tarvel::gui::lastCardBodyHeight() = 330.0f;
        tarvel::gui::setOverlayClockForTesting(&pinnedNow);
        pinnedClock = kConfirmStart + 2000;
    }
    void TearDown() override { tarvel::gui::setOverlayClockForTesting(nullptr); }

    // Draws `frames` frames at 60 per second and returns the last one as a BGR picture, saved as name.png.
    using Input = std::function<void(ImGuiIO&, int frame)>;
    cv::Mat draw(FakeScreenApp& app, int frames, const std::string& name, bool withPicture,
                 RendererReason reason = RendererReason::None, const KeyboardNotice& notice = {},
                 const Input& input = nullptr) {
        cv::Mat shot;
        int fbw = 0, fbh = 0;
        glfwGetFramebufferSize(renderer_->window(), &fbw, &fbh);
        const TextureHandle none;
        for (int i = 0; i < frames; ++i) {
            renderer_->newFrame();
            ImGuiIO& io = ImGui::GetIO();
            io.DisplaySize = ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight));
            io.DisplayFramebufferScale = ImVec2(1, 1);
            io.DeltaTime = 1.0f / 60.0f;
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
            io.MouseWheel = 0.0f;
            if (input) input(io, i);
            ImGui::NewFrame();
            tarvel::gui::renderUI(app, withPicture ? *preview_ : none, strip_, locMap_, reason, notice);
            ImGui::Render();
            renderer_->beginFrame(fbw, fbh, tarvel::gui::kClearGrey, tarvel::gui::kClearGrey, tarvel::gui::kClearGrey, 1);
            renderer_->renderDrawData(ImGui::GetDrawData());
            if (i == frames - 1) shot = tarvel::gui::readBackBuffer(fbw, fbh);
            renderer_->present();
        }
        cv::imwrite((screenshotDir() / (name + ".png")).string(), shot);
        return shot;
    }

    std::vector<NamedTexture> strip_;  // the debug strip's images
    NamedTexture locMap_;              // the localiser's response map

    static FakeScreenApp scanningWithPicture() {
        FakeScreenApp app;
        app.fileOpen = true;
        app.cameras = {{0, "USB 2.0 Camera", "/dev/v4l/by-id/usb-microscope", false, false}};
        return app;
    }

    // A read code asking for confirmation, its highlight over the code's place in the frame since
    // kConfirmStart; no lookup answer yet.
    static FakeScreenApp confirmingWithHighlight() {
        FakeScreenApp app = scanningWithPicture();
        app.phase = 1;
        app.code = "0905208776994666";
        app.overlay.hasFrame = true;
        const float quad[8] = {0.330f, 0.562f, 0.418f, 0.575f, 0.410f, 0.729f, 0.324f, 0.715f};
        std::copy(quad, quad + 8, app.overlay.quad);
        app.overlay.startMs = kConfirmStart;
        return app;
    }

    // A full register card asking for confirmation, with `rows` history rows beside it.
    static FakeScreenApp confirmingOverHistory(int rows) {
        FakeScreenApp app = scanningWithPicture();
        for (int i = 0; i < rows; ++i) {
            app.rows.push_back(row("090520877699460" + std::to_string(i), "12:0" + std::to_string(i), i));
        }
        app.phase = 1;
        app.code = "0905208776994666";
        app.lookupReady = true;
        app.lookup = fullCard();
        return app;
    }

    static PrivateDisplay* xvfb_;
    static tarvel::gui::IRenderer* renderer_;
    static TextureHandle* preview_;
    static TextureHandle* logo_;
    static cv::Mat* frame_;
};

PrivateDisplay* Screens::xvfb_ = nullptr;
tarvel::gui::IRenderer* Screens::renderer_ = nullptr;
TextureHandle* Screens::preview_ = nullptr;
TextureHandle* Screens::logo_ = nullptr;
cv::Mat* Screens::frame_ = nullptr;

cv::Vec3b at(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }
bool isGrey(cv::Vec3b p, int level, int tol = 2) {
    return std::abs(p[0] - level) <= tol && std::abs(p[1] - level) <= tol && std::abs(p[2] - level) <= tol;
}
// Pixels in the rectangle close to the BGR colour.
int countNear(const cv::Mat& m, cv::Rect r, cv::Vec3b bgr, int tol = 20) {
    int n = 0;
    r &= cv::Rect(0, 0, m.cols, m.rows);
    for (int y = r.y; y < r.y + r.height; ++y) {
        for (int x = r.x; x < r.x + r.width; ++x) {
            const cv::Vec3b p = m.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - bgr[0]) <= tol && std::abs(p[1] - bgr[1]) <= tol && std::abs(p[2] - bgr[2]) <= tol) ++n;
        }
    }
    return n;
}
const cv::Vec3b kOrangeBgr(0, 113, 255);
const cv::Vec3b kGreenBgr(56, 205, 0);
const cv::Vec3b kWhiteBgr(255, 255, 255);

TEST_F(Screens, MainWindowWithLivePictureAndLongHistory) {
    FakeScreenApp app = scanningWithPicture();
    for (int i = 0; i < 40; ++i) {
        char uin[17];
        std::snprintf(uin, sizeof uin, "09052087769946%02d", i);
        char time[6];
        std::snprintf(time, sizeof time, "1%d:%02d", i / 30, (i * 7) % 60);
        app.rows.push_back(row(uin, time, i));
    }
    app.upload.uploading = true;
    const cv::Mat shot = draw(app, 40, "main_live_long_history", true);
    ASSERT_EQ(shot.cols, kWidth);
    // A 16:9 frame covering the 700 x 720 column is cropped left and right only.
    EXPECT_NEAR(app.regionScaleX, 700.0f / 1280.0f, 0.005f);
    EXPECT_FLOAT_EQ(app.regionScaleY, 1.0f);
    // The settings column is the window grey; its section title is orange.
    EXPECT_TRUE(isGrey(at(shot, 5, 300), 44));
    EXPECT_GT(countNear(shot, cv::Rect(20, 95, 150, 30), kOrangeBgr), 20);
    // The video column holds a picture, not one flat colour.
    cv::Scalar mean, dev;
    cv::meanStdDev(shot(cv::Rect(400, 200, 480, 300)), mean, dev);
    EXPECT_GT(dev[0], 8.0);
    // The history title is orange, and rows are drawn on raised grey.
    EXPECT_GT(countNear(shot, cv::Rect(1010, 90, 200, 25), kOrangeBgr), 20);
    EXPECT_GT(countNear(shot, cv::Rect(1014, 150, 240, 30), cv::Vec3b(56, 56, 56), 3), 500);
    EXPECT_GT(countNear(shot, cv::Rect(1014, 150, 240, 400), kWhiteBgr, 30), 200);
}

TEST_F(Screens, ANewRowSlidesInAndFlashes) {
    FakeScreenApp app = scanningWithPicture();
    app.rows = {row("0905208776994601", "09:00", 0), row("0905208776994602", "09:01", 1)};
    draw(app, 5, "history_before_new_row", true);
    app.rows.push_back(row("0905208776994603", "09:02", 0));
    const cv::Mat shot = draw(app, 12, "history_new_row_flash", true);
    // 0.2 s after it arrived the new top row still glows orange.
    EXPECT_GT(countNear(shot, cv::Rect(1014, 142, 242, 40), cv::Vec3b(48, 66, 90), 15), 3000);
}

TEST_F(Screens, DebugStripUnderTheVideo) {
    FakeScreenApp app = scanningWithPicture();
    const NamedTexture frame{preview_->id, preview_->width, preview_->height, "кадр %s"};
    const NamedTexture logo{logo_->id, logo_->width, logo_->height, "logo"};
    strip_ = {frame, NamedTexture{0, 10, 10, "skipped"}, logo, frame, frame};
    const cv::Mat shot = draw(app, 10, "debug_strip", true);
    strip_.clear();
    // The strip is window grey with pictures in it; the video ends above it.
    EXPECT_TRUE(isGrey(at(shot, 295, 575), 44));
    cv::Scalar mean, dev;
    cv::meanStdDev(shot(cv::Rect(300, 580, 200, 100)), mean, dev);
    EXPECT_GT(dev[0], 8.0);
}

// The response map of a rectangular symbol, whose map is not symmetric, laid over the crop it was made
// on in the colours its switch names: module centres red, the finder L green, the timing blue. The
// map is the constellation's answer for an 8x32 symbol lying across a square crop, as the localiser
// hands it on (a BGR picture and the crop's corners on the frame).
TEST_F(Screens, TheResponseMapLiesOnTheCropInTheColoursOfItsLabel) {
    using namespace tarvel::testkit;
    const DmSymbol symbol = encodeDm(randomUin(62), DmSize::Rect8x32);
    HeatmapSpec spec;
    spec.width = spec.height = 180;
    spec.bandTop = 60;
    spec.bandBottom = 120;
    const cv::Matx33d moduleToCell = placeSymbol(symbol.rows, symbol.cols, {90, 90}, 5.0, 0.0);
    const SyntheticHeatmap hm = buildHeatmap(symbol, moduleToCell, spec);
    const std::size_t plane = 180 * 180;
    std::vector<cv::Mat> planes;
    for (int c = 2; c >= 0; --c) {
        cv::Mat f(180, 180, CV_32F, const_cast<float*>(hm.heatmap.data.data() + plane * static_cast<std::size_t>(c)));
        cv::Mat b;
        f.convertTo(b, CV_8U, 255.0, 0.0);
        planes.push_back(b);
    }
    cv::Mat picture;
    cv::merge(planes, picture);
    TextureHandle texture;
    renderer_->uploadTexture(texture, picture, 0);
    locMap_ = NamedTexture{texture.id, texture.width, texture.height, ""};

    // The crop: 360 x 360 frame pixels at (460, 180) of the 1280 x 720 frame.
    auto debug = std::make_shared<tarvel::LocalizerDebug>();
    debug->frameWidth = 1280;
    debug->frameHeight = 720;
    debug->cropX = 460;
    debug->cropY = 180;
    debug->cropWidth = debug->cropHeight = 360;
    debug->peakCount = 200;
    const float x0 = 460.0f / 1280, x1 = 820.0f / 1280, y0 = 180.0f / 720, y1 = 540.0f / 720;
    debug->heatmapCorners = {cv::Point2f(x0, y0), cv::Point2f(x1, y0), cv::Point2f(x1, y1), cv::Point2f(x0, y1)};
    FakeScreenApp app = scanningWithPicture();
    app.overlayOn = true;
    app.mapsOn = true;
    app.debug = debug;
    draw(app, 20, "response_map_rect_symbol", true);
    tarvel::gui::uiState().mapOpacity = 1.0f;
    const cv::Mat shot = draw(app, 20, "response_map_rect_symbol_opaque", true);
    renderer_->releaseTexture(texture);
    locMap_ = NamedTexture{};

    // A module's centre on the screen: cells to the crop (cell c spans c - 0.5 .. c + 0.5), then the
    // preview's placement.
    const tarvel::gui::PreviewPlacement pp = tarvel::gui::currentPreviewPlacement();
    ASSERT_TRUE(pp.valid);
    const auto onScreen = [&](double c, double r) {
        const cv::Point2f cell = mapModulePoint(moduleToCell, cv::Point2d(c + 0.5, r + 0.5));
        const float u = (cell.x + 0.5f) / 180.0f, v = (cell.y + 0.5f) / 180.0f;
        const ImVec2 p = tarvel::gui::previewToScreen(pp, ImVec2(x0 + u * (x1 - x0), y0 + v * (y1 - y0)));
        return at(shot, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
    };
    // Mean blue, green and red over modules.
    struct Mean {
        cv::Vec3d sum{0, 0, 0};
        int n = 0;
        void add(cv::Vec3b p) {
            sum += cv::Vec3d(p[0], p[1], p[2]);
            ++n;
        }
        double b() const { return sum[0] / std::max(n, 1); }
        double g() const { return sum[1] / std::max(n, 1); }
        double r() const { return sum[2] / std::max(n, 1); }
    };
    Mean inner, finder, timing;
    for (int r = 0; r < symbol.rows; ++r)
        for (int c = 0; c < symbol.cols; ++c) {
            const bool border = r == 0 || c == 0 || r == symbol.rows - 1 || c == symbol.cols - 1;
            if (!border && symbol.at(r, c)) inner.add(onScreen(c, r));
            if (c == 0 && r < symbol.rows - 1) finder.add(onScreen(c, r));
            if (r == 0 && c > 0 && !symbol.at(r, c)) timing.add(onScreen(c, r));
        }
    ASSERT_GT(inner.n, 20);
    ASSERT_GT(timing.n, 5);
    EXPECT_GT(inner.r(), 150.0) << "module centres are not red";
    EXPECT_LT(inner.b(), 60.0) << "module centres are blue";
    EXPECT_LT(inner.g(), 60.0);
    EXPECT_GT(finder.g(), 150.0) << "the finder L is not green";
    EXPECT_GT(timing.b(), 70.0) << "the timing side is not blue";
    EXPECT_LT(timing.r(), 40.0) << "the light timing modules are red";
}

// Eight pictures of one read under the video, in the usual window and on a 1024 x 700 screen (a
// window of 984 x 620, its video column 404 wide): each stands where the strip's layout puts it, none
// left out.
TEST_F(Screens, EveryPictureOfTheReadStandsInTheDebugStrip) {
    struct Picture {
        const char* label;
        int width, height;
    };
    const std::vector<Picture> read{{"input", 96, 96},       {"nn_prob", 224, 224},    {"nn_bits", 224, 224},
                                    {"dm_render", 512, 128}, {"result", 96, 96},       {"gs_input", 120, 120},
                                    {"gs_bg_norm", 120, 120}, {"gs_grid_mean", 224, 224}};
    std::vector<TextureHandle> textures(read.size());
    cv::RNG rng(62);
    for (std::size_t i = 0; i < read.size(); ++i) {
        // A coarse chequer of bright colours: nothing like the strip's grey anywhere in it.
        cv::Mat picture(read[i].height, read[i].width, CV_8UC3);
        for (int y = 0; y < picture.rows; ++y)
            for (int x = 0; x < picture.cols; ++x)
                picture.at<cv::Vec3b>(y, x) = ((x / 16 + y / 16) % 2) ? cv::Vec3b(40, 200, 250) : cv::Vec3b(250, 120, 30);
        renderer_->uploadTexture(textures[i], picture, 0);
        strip_.push_back(NamedTexture{textures[i].id, textures[i].width, textures[i].height, read[i].label});
    }
    struct Window {
        const char* name;
        int width, height;
    };
    for (const Window w : {Window{"debug_strip_eight_1280x720", 1280, 720}, Window{"debug_strip_eight_984x620", 984, 620}}) {
        FakeScreenApp app = scanningWithPicture();
        const auto sized = [&](ImGuiIO& io, int) { io.DisplaySize = ImVec2(static_cast<float>(w.width), static_cast<float>(w.height)); };
        const cv::Mat shot =
            draw(app, 10, w.name, true, RendererReason::None, {}, sized)(cv::Rect(0, kHeight - w.height, w.width, w.height)).clone();
        cv::imwrite((screenshotDir() / (std::string(w.name) + ".png")).string(), shot);
        const float video = std::max(400.0f, static_cast<float>(w.width) - 580.0f);
        std::vector<tarvel::gui::StripPicture> pictures;
        for (const Picture& p : read)
            pictures.push_back({static_cast<float>(p.width), static_cast<float>(p.height), tarvel::gui::measureText(p.label, 14.0f).x});
        const std::vector<tarvel::gui::StripPlace> places =
            tarvel::gui::layoutDebugStrip(pictures, 290, static_cast<float>(w.height) - 150, video, 150, 1.0f);
        for (std::size_t i = 0; i < places.size(); ++i) {
            const ImVec4 r = places[i].image;
            const cv::Rect inner(static_cast<int>(r.x) + 2, static_cast<int>(r.y) + 2, static_cast<int>(r.z) - 4,
                                 static_cast<int>(r.w) - 4);
            ASSERT_GT(inner.area(), 0) << w.name << " " << read[i].label;
            EXPECT_EQ(countNear(shot, inner, cv::Vec3b(44, 44, 44), 6), 0) << w.name << ": " << read[i].label << " is not drawn";
            // Its label in half white under it.
            EXPECT_GT(countNear(shot, cv::Rect(static_cast<int>(places[i].label.x), static_cast<int>(places[i].label.y),
                                               static_cast<int>(pictures[i].labelWidth) + 1, 18),
                                cv::Vec3b(149, 149, 149), 30),
                      3)
                << w.name << ": no label under " << read[i].label;
        }
    }
    strip_.clear();
    for (TextureHandle& t : textures) renderer_->releaseTexture(t);
}

TEST_F(Screens, EmptyHistoryAndNoCamera) {
    FakeScreenApp app;
    const cv::Mat shot = draw(app, 30, "main_no_camera_empty_history", false);
    EXPECT_GT(countNear(shot, cv::Rect(1010, 340, 260, 60), cv::Vec3b(149, 149, 149), 25), 10);  // half-white text
    EXPECT_GT(countNear(shot, cv::Rect(400, 330, 480, 60), cv::Vec3b(142, 142, 142), 25), 10);   // "Камера не найдена"
}

// A clip given on the command line, opened, its first frame not up yet: the video panel stays quiet,
// where without the clip it says "Камера не найдена".
TEST_F(Screens, AClipThatIsOpeningSaysNothingAboutACamera) {
    FakeScreenApp app;
    app.fileOpen = true;
    const cv::Mat shot = draw(app, 30, "file_source_opening", false);
    const cv::Rect video(300, 60, 680, 600);
    EXPECT_EQ(countNear(shot, video, cv::Vec3b(142, 142, 142), 60), 0) << "a message in the video panel";
    EXPECT_EQ(countNear(shot, video, kWhiteBgr, 60), 0) << "a message in the video panel";
}

TEST_F(Screens, ConfirmationWithFullRegisterCard) {
    FakeScreenApp app = confirmingWithHighlight();
    app.overlay.frameWidth = 1280;
    app.overlay.frameHeight = 720;
    app.lookupReady = true;
    app.lookup = fullCard();
    const cv::Mat shot = draw(app, 30, "confirm_full_card", true);
    // The card face (grey 44) stands in the middle of the dimmed video.
    EXPECT_GT(countNear(shot, cv::Rect(500, 300, 200, 100), cv::Vec3b(44, 44, 44), 2), 5000);
    // The status "В продаже" is green.
    EXPECT_GT(countNear(shot, cv::Rect(400, 100, 480, 500), kGreenBgr, 30), 20);
    EXPECT_EQ(app.confirms, 0);
}

TEST_F(Screens, ConfirmationHighlightBeforeTheCard) {
    FakeScreenApp app = confirmingWithHighlight();
    pinnedClock = kConfirmStart + 650;
    const cv::Mat shot = draw(app, 5, "confirm_highlight", true);
    // The highlight's green edges stand over the code's place in the dimmed frame.
    EXPECT_GT(countNear(shot, cv::Rect(400, 390, 150, 150), kGreenBgr, 60), 20);
}

// The rows of the picture whose span [x0, x1) is card grey nearly across: the lowest of them, or -1.
int lowestCardGreyRow(const cv::Mat& m, int x0, int x1) {
    int lowest = -1;
    for (int y = 0; y < m.rows; ++y) {
        int n = 0;
        for (int x = x0; x < x1; ++x) n += isGrey(m.at<cv::Vec3b>(y, x), 44, 1) ? 1 : 0;
        if (n > (x1 - x0) * 9 / 10) lowest = y;
    }
    return lowest;
}

// The first card after start-up: the rectangle that grows from the code ends where the card then
// stands, not at a body laid out for 330 pixels, for a short card and for a full one.
TEST_F(Screens, TheGrowingRectangleEndsAtTheCardsOwnHeight) {
    struct Case {
        const char* name;
        bool ready;
    };
    for (const Case c : {Case{"pending", false}, Case{"full", true}}) {
        tarvel::gui::uiState() = tarvel::gui::UiState{};
        tarvel::gui::lastCardBodyHeight() = 330.0f;  // as at start-up: no card drawn yet
        FakeScreenApp app = confirmingWithHighlight();
        app.lookupReady = c.ready;
        if (c.ready) app.lookup = fullCard();
        // The grow is done (0.849 s: 99.7 % of the way) on its first frames.
        pinnedClock = kConfirmStart + 849;
        const cv::Mat grown = draw(app, 2, std::string("card_entrance_grown_") + c.name, true);
        const tarvel::gui::CardRect rect = tarvel::gui::cardRect();
        const int x0 = static_cast<int>(rect.x) + 4, x1 = static_cast<int>(rect.x + rect.width) - 4;
        pinnedClock = kConfirmStart + 900;
        const cv::Mat first = draw(app, 1, std::string("card_entrance_first_card_frame_") + c.name, true);
        const cv::Mat settled = draw(app, 10, std::string("card_entrance_card_") + c.name, true);
        const int grownBottom = lowestCardGreyRow(grown, x0, x1);
        const int firstBottom = lowestCardGreyRow(first, x0, x1);
        const int cardBottom = lowestCardGreyRow(settled, x0, x1);
        ASSERT_GT(cardBottom, 0) << c.name;
        EXPECT_NEAR(grownBottom, cardBottom, 3) << c.name << ": the rectangle grows to another height than the card's";
        EXPECT_NEAR(firstBottom, cardBottom, 3) << c.name << ": the card snaps after its first frame";
        EXPECT_EQ(app.confirms, 0);
    }
}

TEST_F(Screens, ConfirmationWithLookupPendingAndWithoutFrame) {
    FakeScreenApp app = scanningWithPicture();
    app.phase = 1;
    app.code = "0905208776994666";
    app.overlay.hasFrame = false;
    const cv::Mat shot = draw(app, 30, "confirm_pending_no_frame", true);
    EXPECT_GT(countNear(shot, cv::Rect(500, 250, 200, 100), cv::Vec3b(44, 44, 44), 2), 3000);
}

TEST_F(Screens, HistoryCardPartialRegisterCard) {
    FakeScreenApp app = scanningWithPicture();
    app.rows = {row("0905208776994601", "10:01", 0), row("0905208776994602", "10:02", 1)};
    tarvel::gui::uiState().historyCardOpen = true;
    tarvel::gui::uiState().historyCardRow = 1;
    const cv::Mat shot = draw(app, 30, "history_card_partial", true);
    EXPECT_GT(countNear(shot, cv::Rect(500, 300, 200, 60), cv::Vec3b(44, 44, 44), 2), 3000);
    EXPECT_GT(countNear(shot, cv::Rect(400, 150, 480, 400), kOrangeBgr, 30), 10);  // "Продано" is orange
}

// Two failed lookups side by side in the history: the register not reached, and the register's answer
// that could not be read. Each history card says which.
TEST_F(Screens, HistoryCardsOfAnUnreachedAndAnUnreadRegister) {
    FakeScreenApp app = scanningWithPicture();
    HistoryEntry unreached = row("0905208776994601", "10:01", 4);
    HistoryEntry unread = row("0905208776994602", "10:02", 4);
    unread.lookup.error = "Unrecognised answer from dmdk.assay.gov.ru (no item card)";
    app.rows = {unreached, unread};
    tarvel::gui::uiState().historyCardOpen = true;
    tarvel::gui::uiState().historyCardRow = 1;
    const cv::Mat unreadShot = draw(app, 30, "history_card_unread_answer", true);
    tarvel::gui::uiState().historyCardRow = 0;
    const cv::Mat unreachedShot = draw(app, 30, "history_card_no_connection", true);
    // The card face stands in both, with a status text of its own.
    EXPECT_GT(countNear(unreadShot, cv::Rect(500, 300, 200, 60), cv::Vec3b(44, 44, 44), 2), 3000);
    EXPECT_GT(countNear(unreachedShot, cv::Rect(500, 300, 200, 60), cv::Vec3b(44, 44, 44), 2), 3000);
    const cv::Rect statusText(580, 330, 250, 60);
    cv::Mat difference;
    cv::absdiff(unreadShot(statusText), unreachedShot(statusText), difference);
    EXPECT_GT(cv::countNonZero(difference.reshape(1) > 40), 100);
    tarvel::gui::uiState().historyCardOpen = false;
}

TEST_F(Screens, SettingsWithRendererNoticeAndDebugSection) {
    FakeScreenApp app = scanningWithPicture();
    app.overlayOn = true;
    app.mapsOn = true;
    app.recording = true;
    app.cameras.push_back({1, "Integrated Camera", "/dev/v4l/by-id/usb-webcam", true, false});
    // The mouse rests over the settings column and the wheel scrolls it down to the notice and debug rows.
    const cv::Mat shot = draw(app, 40, "settings_notice_debug", true, RendererReason::BasicAdapter, {},
                              [](ImGuiIO& io, int frame) {
                                  io.MousePos = ImVec2(10, 400);  // beside the controls, over the column
                                  if (frame > 2 && frame < 20) io.MouseWheel = -5.0f;
                              });
    EXPECT_GT(countNear(shot, cv::Rect(20, 80, 250, 550), cv::Vec3b(21, 204, 250), 10), 2000);  // yellow notice
    tarvel::gui::uiState().debugSectionShown = true;
    app.settingsHidden = true;
    app.historyHidden = true;
    const cv::Mat wide = draw(app, 10, "both_panels_hidden", true);
    cv::Scalar mean, dev;
    cv::meanStdDev(wide(cv::Rect(20, 200, 200, 300)), mean, dev);
    EXPECT_GT(dev[0], 8.0);  // the picture reaches the left edge
}

TEST_F(Screens, UpdateDialogWithNotesAndProgress) {
    FakeScreenApp app = scanningWithPicture();
    app.hasUpdate = true;
    app.update.stage = UpdateStage::available;
    app.update.text =
        "Исправлено:\n- быстрее чтение прямоугольных кодов\n- сканер не зависает при отключении камеры\nНовое:\n"
        "* режим ломбарда показывает товары в залоге оранжевым цветом, даже если строка очень длинная\n";
    const cv::Mat offered = draw(app, 30, "update_available", true);
    EXPECT_GT(countNear(offered, cv::Rect(400, 100, 480, 560), kOrangeBgr, 30), 20);  // "Обновить"
    app.update.stage = UpdateStage::downloading;
    app.update.fraction = 0.42;
    const cv::Mat progress = draw(app, 10, "update_downloading", true);
    EXPECT_GT(countNear(progress, cv::Rect(400, 100, 480, 600), kOrangeBgr, 10), 300);  // the bar's fill
    app.update.stage = UpdateStage::error;
    draw(app, 10, "update_error", true);
    app.update.stage = UpdateStage::ready;
    app.update.installResult = true;
    draw(app, 1, "update_ready", true);
    EXPECT_EQ(app.update.installCalls, 1);
    EXPECT_TRUE(app.exitRequested);
}

TEST_F(Screens, CameraPrivacyAndBlockedHelp) {
    FakeScreenApp denied;
    denied.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
    denied.privacy = 2;
    const cv::Mat a = draw(denied, 20, "camera_privacy_denied", false);
    EXPECT_GT(countNear(a, cv::Rect(290, 300, 700, 200), kOrangeBgr, 30), 10);  // "Открыть справку"
    FakeScreenApp blocked;
    blocked.cameras = denied.cameras;
    blocked.cameraOpen = true;
    blocked.cameraBlocked = true;
    draw(blocked, 20, "camera_blocked_black_frames", false);
    FakeScreenApp opening;
    opening.cameras = denied.cameras;
    opening.opening = true;
    draw(opening, 20, "camera_opening", false);
    FakeScreenApp lost;
    lost.cameras = denied.cameras;
    lost.cameraLost = true;
    draw(lost, 20, "camera_lost", false);
    FakeScreenApp policy;
    policy.cameras = denied.cameras;
    policy.privacy = 1;
    draw(policy, 20, "camera_denied_by_policy", false);
    // A clip given on the command line that could not be opened: a white heading, as the camera
    // messages with a heading have, then the file's name.
    FakeScreenApp noFile;
    noFile.failedFilePath = "/home/operator/clips/кольцо 17.avi";
    const cv::Mat f = draw(noFile, 20, "file_not_opened", false);
    EXPECT_GT(countNear(f, cv::Rect(400, 300, 480, 40), kWhiteBgr, 30), 30);
}

// Another program takes the focus and gives it back, as the window system reports it to this window:
// a camera that gives no picture is opened again when the focus returns after a second or more
// away, and not after a shorter absence nor while the camera is fine.
TEST_F(Screens, TheFocusBackAfterASecondAwayRechecksACameraThatGivesNoPicture) {
    GLFWwindow* window = renderer_->window();
    tarvel::gui::followWindowFocus(window);
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    GLFWwindow* other = glfwCreateWindow(240, 120, "another program", nullptr, nullptr);
    glfwDefaultWindowHints();
    glfwMakeContextCurrent(window);
    ASSERT_NE(other, nullptr);
    // Gives the focus to `to` and waits until the scanner's window has heard of it.
    const auto focus = [&](GLFWwindow* to) {
        const bool scannerFocused = to == window;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            glfwFocusWindow(to);
            for (int i = 0; i < 20; ++i) {
                glfwWaitEventsTimeout(0.05);
                if (tarvel::gui::windowHasFocus() == scannerFocused &&
                    (glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0) == scannerFocused)
                    return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(focus(window));

    struct Case {
        const char* name;
        bool blocked;
        int framesAway;  // at 60 frames a second
        bool rechecked;
    };
    const std::vector<Case> cases{
        {"blocked, 1.2 s away", true, 72, true},
        {"blocked, 0.5 s away", true, 30, false},
        {"giving pictures, 1.2 s away", false, 72, false},
    };
    for (const Case& c : cases) {
        tarvel::gui::uiState() = tarvel::gui::UiState{};
        FakeScreenApp app;
        app.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
        draw(app, 2, "focus_camera_connected", false);
        ASSERT_EQ(app.opened.size(), 1u) << c.name;
        app.cameraOpen = true;
        app.cameraBlocked = c.blocked;
        app.opened.clear();
        draw(app, 5, "focus_camera_help", false);
        ASSERT_TRUE(focus(other)) << c.name << ": the other window did not take the focus";
        draw(app, c.framesAway, "focus_away", false);
        EXPECT_TRUE(app.opened.empty()) << c.name << ": opened while away";
        ASSERT_TRUE(focus(window)) << c.name << ": the focus did not come back";
        draw(app, 3, "focus_back", false);
        EXPECT_EQ(app.opened.size(), c.rechecked ? 1u : 0u) << c.name;
    }
    glfwDestroyWindow(other);
    tarvel::gui::forgetWindowFocus(window);
    glfwMakeContextCurrent(window);
}

TEST_F(Screens, VideoPanelZoomedTurnedWithOutlineAndNotice) {
    FakeScreenApp app = scanningWithPicture();
    app.zoomValue = 1.4f;
    app.wheelTop = true;
    auto debug = std::make_shared<tarvel::LocalizerDebug>();
    debug->frameWidth = 1280;
    debug->frameHeight = 720;
    debug->cropX = 400;
    debug->cropY = 390;
    debug->cropWidth = 150;
    debug->cropHeight = 150;
    debug->confidence = 0.9f;
    debug->quadValid = true;
    debug->quad = std::make_unique<std::array<cv::Point2f, 4>>(
        std::array<cv::Point2f, 4>{cv::Point2f(0.327f, 0.562f), cv::Point2f(0.421f, 0.579f), cv::Point2f(0.416f, 0.735f), cv::Point2f(0.321f, 0.719f)});
    app.overlayState.debug = debug;
    app.overlayState.stale = false;
    app.overlayState.decoded = true;
    KeyboardNotice notice;
    notice.message = "0905208776994666";
    notice.incomplete = true;
    notice.hintKind = 0;
    const cv::Mat shot = draw(app, 40, "video_zoom_turned_outline_notice", true, RendererReason::None, notice);
    // The covered frame is 1792 x 1008 for a 700 x 720 column: the detector searches the visible part.
    EXPECT_NEAR(app.regionScaleX, 700.0f / 1792.0f, 0.01f);
    EXPECT_NEAR(app.regionScaleY, 720.0f / 1008.0f, 0.01f);
    EXPECT_GT(countNear(shot, cv::Rect(290, 90, 700, 150), cv::Vec3b(21, 204, 250), 10), 2000);  // yellow notice
    EXPECT_GT(countNear(shot, cv::Rect(290, 0, 700, 720), kGreenBgr, 40), 50);  // outline and region frame
}

TEST_F(Screens, CameraChoicePopoverAndTooltip) {
    FakeScreenApp app;
    app.cameras = {{0, "USB 2.0 Camera", "/dev/v4l/by-id/usb-scope", false, false},
                   {1, "Integrated Camera %s", "/dev/v4l/by-id/usb-webcam", true, false},
                   {2, "Очень длинное название камеры, которое не помещается в строку", "/dev/video4", false, false}};
    app.cameraOpen = true;
    // The dropdown field sits under "Устройство"; the mouse then rests on the sound button.
    const cv::Mat shot = draw(app, 40, "camera_choice_popover", false, RendererReason::None, {},
                              [](ImGuiIO& io, int frame) {
                                  // Scroll the settings to their top first (an earlier picture scrolled them).
                                  io.MousePos = frame < 2 ? ImVec2(10, 400) : ImVec2(100, 618);
                                  if (frame < 2) io.MouseWheel = 50.0f;
                                  io.MouseDown[0] = frame == 3;
                                  if (frame >= 5) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                              });
    // The whole list stays inside the window, its selected row with the orange check mark.
    EXPECT_GT(countNear(shot, cv::Rect(20, 300, 250, 420), kOrangeBgr, 30), 8);
    // A tooltip over the sound button, once the popover has closed.
    draw(app, 40, "tooltip_sound", false, RendererReason::None, {}, [](ImGuiIO& io, int frame) {
        io.MousePos = frame < 2 ? ImVec2(600, 300) : ImVec2(1038, 37);
        io.MouseDown[0] = frame == 1;
    });
    ImGui::GetIO().MouseDown[0] = false;
}

TEST_F(Screens, LocalizerOverlayOverThePicture) {
    FakeScreenApp app = scanningWithPicture();
    app.overlayOn = true;
    auto debug = std::make_shared<tarvel::LocalizerDebug>();
    debug->frameWidth = 1280;
    debug->frameHeight = 720;
    debug->cropX = 380;
    debug->cropY = 370;
    debug->cropWidth = 190;
    debug->cropHeight = 190;
    debug->confidence = 0.87f;
    debug->className = "dm_square";
    debug->overlayPeakThr = 0.3f;
    debug->quadValid = true;
    debug->cols = 14;
    debug->rows = 14;
    debug->lCorner = 3;
    debug->quad = std::make_unique<std::array<cv::Point2f, 4>>(
        std::array<cv::Point2f, 4>{cv::Point2f(0.335f, 0.561f), cv::Point2f(0.425f, 0.577f), cv::Point2f(0.419f, 0.741f), cv::Point2f(0.328f, 0.725f)});
    for (int r = 0; r < 12; ++r) {
        for (int c = 0; c < 12; ++c) {
            debug->points.emplace_back((430.0f + c * 9.0f) / 1280.0f, (410.0f + r * 9.0f) / 720.0f);
            debug->heat.push_back((r + c) % 5 == 0 ? 0.2f : 0.9f);
        }
    }
    debug->peakCount = static_cast<int>(debug->points.size());
    app.debug = debug;
    const cv::Mat shot = draw(app, 20, "video_localizer_overlay", true);
    // Turquoise peaks of a registered outline, and the status text in green.
    EXPECT_GT(countNear(shot, cv::Rect(380, 380, 220, 220), cv::Vec3b(208, 224, 64), 40), 50);
    EXPECT_GT(countNear(shot, cv::Rect(290, 50, 700, 40), kGreenBgr, 40), 30);
    // Fewer peaks than the minimum hide the whole overlay.
    debug->peakCount = 10;
    const cv::Mat hidden = draw(app, 5, "video_localizer_overlay_hidden", true);
    EXPECT_LT(countNear(hidden, cv::Rect(380, 380, 220, 220), cv::Vec3b(208, 224, 64), 40), 5);
}

TEST_F(Screens, ConfirmationCardInTheNarrowestWindow) {
    // 980 x 560: both side panels and the narrowest video column, 400 units; the card stays inside it.
    FakeScreenApp app = confirmingOverHistory(3);
    const auto narrow = [](ImGuiIO& io, int) { io.DisplaySize = ImVec2(980, 560); };
    // The window's picture is the bottom left 980 x 560 of the framebuffer.
    const cv::Mat shot = draw(app, 30, "narrowest_window_confirm_card", true, RendererReason::None, {}, narrow)(
                                 cv::Rect(0, kHeight - 560, 980, 560))
                             .clone();
    cv::imwrite((screenshotDir() / "narrowest_window_confirm_card.png").string(), shot);
    // The card face (grey 44) in the middle of the column, and at the column's edges only the dimmed video:
    // the card does not reach over the settings or the history.
    EXPECT_GT(countNear(shot, cv::Rect(400, 150, 180, 100), cv::Vec3b(44, 44, 44), 2), 10000);
    for (const int x : {290 + 8, 290 + 400 - 9}) {
        EXPECT_LT(countNear(shot, cv::Rect(x, 100, 1, 360), cv::Vec3b(44, 44, 44), 2), 120) << "the card reaches x " << x;
    }
}

TEST_F(Screens, SettingsWithAFileSourceShowWhatCannotAct) {
    // A clip is the source: recording and brightness belong to a camera and look unavailable; the photo
    // works. The settings column is scrolled down to them and the mouse rests on "Начать запись".
    FakeScreenApp app = scanningWithPicture();
    const auto scrolled = [](ImGuiIO& io, int frame) {
        io.MousePos = frame < 20 ? ImVec2(140, 400) : ImVec2(140, kRecordButtonY);
        io.MouseWheel = frame < 10 ? -5.0f : 0.0f;
    };
    const cv::Mat shot = draw(app, 60, "settings_file_source_unavailable", true, RendererReason::None, {}, scrolled);
    // Its label dimmed: no full white in the button's text, and the tooltip saying why beside it.
    EXPECT_EQ(countNear(shot, cv::Rect(30, static_cast<int>(kRecordButtonY) - 12, 120, 24), kWhiteBgr, 10), 0);
    EXPECT_GT(countNear(shot, cv::Rect(150, static_cast<int>(kRecordButtonY) - 60, 300, 60), kWhiteBgr, 10) +
                  countNear(shot, cv::Rect(150, static_cast<int>(kRecordButtonY), 300, 60), kWhiteBgr, 10),
              20);
}

TEST_F(Screens, OnA1024x700ScreenTheStatusLineStandsClearOfTheZoomRow) {
    // The window is 984 x 620 there, and its video column 404 units wide.
    FakeScreenApp app = scanningWithPicture();
    const auto small = [](ImGuiIO& io, int) { io.DisplaySize = ImVec2(984, 620); };
    const cv::Mat shot = draw(app, 30, "screen_1024x700_status_and_zoom", true, RendererReason::None, {}, small)(
                                 cv::Rect(0, kHeight - 620, 984, 620))
                             .clone();
    cv::imwrite((screenshotDir() / "screen_1024x700_status_and_zoom.png").string(), shot);
    const tarvel::gui::VideoFootLayout foot = tarvel::gui::layoutVideoFoot(
        290, 0, 404, 620, 1.0f, tarvel::gui::measureText("Поиск DataMatrix…", 14.0f));
    const cv::Rect status(static_cast<int>(foot.status.x), static_cast<int>(foot.status.y),
                          static_cast<int>(foot.status.z), static_cast<int>(foot.status.w));
    EXPECT_GT(countNear(shot, status, kWhiteBgr, 10), 60) << "the status line is not drawn where it stands";
    // Between the row's foot and the line's top, across the row: nothing white, neither text nor icon.
    const int rowBottom = static_cast<int>(foot.zoomMinus.y + foot.zoomMinus.w);
    const int rowLeft = static_cast<int>(foot.zoomMinus.x);
    const int rowRight = static_cast<int>(foot.zoomPlus.x + foot.zoomPlus.z);
    ASSERT_GT(status.y, rowBottom);
    EXPECT_EQ(countNear(shot, cv::Rect(rowLeft, rowBottom, rowRight - rowLeft, status.y - rowBottom), kWhiteBgr, 10), 0);
}

// A window too narrow for all three columns: side panels fold, the video column fills the window and
// ends at its edge, and a side panel opened by its button takes its place beside a narrower video
// column, still inside the window.
TEST_F(Screens, WhereTheColumnsCannotAllFitThePanelsFoldAndTheVideoFitsTheWindow) {
    struct Case {
        const char* name;
        int width, height;
        float scale;
    } cases[] = {{"screen_640x480_window", 600, 400, 1.0f}, {"screen_1024x700_scale150_window", 984, 620, 1.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvel::gui::applyUiScale(c.scale);
        tarvel::gui::syncFontsToUiScale(renderer_);
        const float s = c.scale;
        FakeScreenApp app = scanningWithPicture();
        const auto size = [&](ImGuiIO& io, int) { io.DisplaySize = ImVec2(float(c.width), float(c.height)); };
        const cv::Rect window(0, kHeight - c.height, c.width, c.height);
        cv::Mat shot = draw(app, 20, c.name, true, RendererReason::None, {}, size)(window).clone();
        cv::imwrite((screenshotDir() / (std::string(c.name) + ".png")).string(), shot);
        ImVec4 va = tarvel::gui::videoArea();
        EXPECT_FLOAT_EQ(va.x, 0.0f);
        EXPECT_FLOAT_EQ(va.z, float(c.width));
        EXPECT_FALSE(app.settingsHidden) << "folded for the width, not put away";
        EXPECT_FALSE(app.historyHidden);
        // The picture reaches both edges of the window.
        for (const int x : {2, c.width - 12}) {
            const cv::Rect edge(x, c.height / 2 - 40, 10, 80);
            EXPECT_LT(countNear(shot, edge, cv::Vec3b(44, 44, 44), 3), edge.area() / 2) << "no picture at x " << x;
        }

        // The settings toggle opens the settings beside the video.
        const ImVec2 toggle(va.x + 36.0f * s, va.y + 36.0f * s);
        const auto click = [&](ImGuiIO& io, int frame) {
            size(io, frame);
            io.MousePos = toggle;
            io.MouseDown[0] = frame == 3;
            if (frame >= 5) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        };
        shot = draw(app, 12, std::string(c.name) + "_settings_opened", true, RendererReason::None, {}, click)(window)
                   .clone();
        cv::imwrite((screenshotDir() / (std::string(c.name) + "_settings_opened.png")).string(), shot);
        va = tarvel::gui::videoArea();
        EXPECT_FLOAT_EQ(va.x, 290.0f * s);
        EXPECT_FLOAT_EQ(va.x + va.z, float(c.width));
        // Folded again by the same button.
        const ImVec2 again(va.x + 36.0f * s, va.y + 36.0f * s);
        draw(app, 12, std::string(c.name) + "_settings_folded", true, RendererReason::None, {}, [&](ImGuiIO& io, int frame) {
            size(io, frame);
            io.MousePos = again;
            io.MouseDown[0] = frame == 3;
            if (frame >= 5) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        });
        EXPECT_TRUE(app.settingsHidden);
        EXPECT_FLOAT_EQ(tarvel::gui::videoArea().z, float(c.width));
    }
    tarvel::gui::applyUiScale(1.0f);
    tarvel::gui::syncFontsToUiScale(renderer_);
}

TEST_F(Screens, MainWindowAndCardAtAQuarterLargerScale) {
    ASSERT_TRUE(tarvel::gui::applyUiScale(1.25f));
    tarvel::gui::syncFontsToUiScale(renderer_);
    FakeScreenApp app = confirmingOverHistory(6);
    const cv::Mat shot = draw(app, 30, "scale125_confirm_card", true);
    tarvel::gui::applyUiScale(1.0f);
    tarvel::gui::syncFontsToUiScale(renderer_);
    // The card is 408 x 1.25 = 510 px wide, centred over the video column.
    EXPECT_GT(countNear(shot, cv::Rect(640 - 200, 200, 400, 100), cv::Vec3b(44, 44, 44), 2), 10000);
}

TEST_F(Screens, CameraHelpInTheNarrowestWindowStaysInItsColumn) {
    // 980 x 560: the video column is 400 units wide; the help's lines wrap inside it.
    FakeScreenApp denied;
    denied.cameras = {{0, "USB 2.0 Camera", "/dev/video0", false, false}};
    denied.privacy = 2;
    const auto narrow = [](ImGuiIO& io, int) { io.DisplaySize = ImVec2(980, 560); };
    const cv::Mat shot =
        draw(denied, 20, "narrowest_window_camera_help", false, RendererReason::None, {}, narrow)(
            cv::Rect(0, kHeight - 560, 980, 560))
            .clone();
    cv::imwrite((screenshotDir() / "narrowest_window_camera_help.png").string(), shot);
    // Text in the middle of the column, and nothing but the panel's own grey along its two edges.
    EXPECT_GT(countNear(shot, cv::Rect(300, 120, 380, 300), kWhiteBgr, 30), 200);
    for (const int x : {290 + 2, 690 - 14}) {
        const cv::Rect edge(x, 64, 12, 430);
        EXPECT_EQ(countNear(shot, edge, cv::Vec3b(30, 30, 30), 3), edge.area()) << "text reaches x " << x;
    }
}

}  // namespace
