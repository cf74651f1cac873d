// The register card in the real scanner window: the bundled sample clip read, its code looked up on a
// register site on loopback HTTPS that answers as the row says, and the confirmation card pictured as
// the operator sees it (kept in the build folder's screens/).

#include "kit/http_server.h"
#include "kit/program_run.h"
#include "kit/scanner_desktop.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

namespace tarvel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kSampleVideo = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
constexpr const char* kSampleUin = "0905208776994666";
const char* const kStartPage =
    "<html><body><form><input type=\"hidden\" name=\"sessid\" value=\"e2e\"><input name=\"id\"></form></body></html>";
// Starting up and reading the clip as far as the item, on a loaded machine or under a sanitizer.
constexpr seconds kSlowLimit{300};
// The video column of the 1280x720 window at scale 1, where the confirmation card stands.
const cv::Rect kVideoColumn{290, 0, 700, 720};

// Pixels of the card's red ("Такого номера нет в реестре ГИИС") in the region.
int redPixels(const cv::Mat& bgr, const cv::Rect& r) {
    int n = 0;
    const cv::Rect in = r & cv::Rect(0, 0, bgr.cols, bgr.rows);
    for (int y = in.y; y < in.y + in.height; ++y) {
        for (int x = in.x; x < in.x + in.width; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            if (p[2] > 200 && p[1] < 60 && p[0] < 60) ++n;
        }
    }
    return n;
}

// The end of the scanner's log, where a failing case's story is.
std::string logTail(const testkit::ScannerDesktop& d) {
    const std::string log = d.log();
    constexpr std::size_t kShown = 4000;
    return log.size() > kShown ? log.substr(log.size() - kShown) : log;
}

// The card's face (grey 44) stands in the middle of the video column.
bool cardShown(const cv::Mat& bgr) {
    int n = 0;
    const cv::Rect face(500, 300, 200, 60);
    for (int y = face.y; y < face.y + face.height; ++y) {
        for (int x = face.x; x < face.x + face.width; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            if (std::abs(p[0] - 44) <= 2 && std::abs(p[1] - 44) <= 2 && std::abs(p[2] - 44) <= 2) ++n;
        }
    }
    return n > 3000;
}

struct CardCase {
    const char* name;  // also the picture's name
    std::string answer;  // the search form's answer
    bool red;            // the card says the register does not know the item
    const char* failure;  // the failure the card reports (logged once), or empty
    // The answer without a length or chunks, ended by a close without the TLS close.
    bool endedWithoutTlsClose = false;
};

void PrintTo(const CardCase& c, std::ostream* out) { *out << c.name; }

class LedraRegisterCard : public ::testing::TestWithParam<CardCase> {};

TEST_P(LedraRegisterCard, TheCardSaysWhatTheRegisterAnswered) {
    const CardCase& c = GetParam();
    testkit::LoopbackHttpServer site(
        [&c](const testkit::HttpExchange& request) {
            testkit::HttpReply reply;
            reply.body = request.method == "POST" ? c.answer : kStartPage;
            if (request.method == "POST" && c.endedWithoutTlsClose) {
                reply.framing = testkit::BodyFraming::byClose;
                reply.withoutTlsClose = true;
            }
            return reply;
        },
        /*tls=*/true);
    testkit::ScannerDesktop d("-card");
    ASSERT_TRUE(d.ok());
    d.setConfig("{\"auto_update_check\": false}");
    d.startLedra({"--file", kSampleVideo}, {{"TARVEL_GIIS_SITE_URL", site.baseUrl()},
                                             {"TARVEL_GIIS_CA_FILE", testkit::LoopbackHttpServer::certificateAuthorityFile()}});
    const std::string w = d.findWindow({"--name", "Норбаск Сканер"}, kSlowLimit);
    ASSERT_FALSE(w.empty()) << "the scanner window did not appear";

    const auto end = Clock::now() + kSlowLimit;
    while (!d.logHas("[giis] result:") && Clock::now() < end) std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(d.logHas("[giis] result:")) << logTail(d);
    bool asked = false;
    for (const auto& r : site.requests()) asked = asked || r.body.find(std::string("id=") + kSampleUin) != std::string::npos;
    EXPECT_TRUE(asked);

    // The card fades in and takes the answer on its next frame; a slow frame may take a while.
    cv::Mat picture;
    const auto shown = Clock::now() + seconds(60);
    const std::string name = std::string("register_card_") + c.name;
    auto settled = [&] {
        return !picture.empty() && picture.cols >= 1280 && picture.rows >= 720 && cardShown(picture) &&
               (redPixels(picture, kVideoColumn) > 50) == c.red &&
               (!*c.failure || d.logHas(std::string("[ui] GIIS check failed: ") + c.failure));
    };
    do {
        std::this_thread::sleep_for(milliseconds(500));
        picture = d.shot(w, name);
    } while (!settled() && Clock::now() < shown);
    // The picture kept is one of the card at rest.
    std::this_thread::sleep_for(seconds(1));
    picture = d.shot(w, name);
    ASSERT_FALSE(picture.empty());
    ASSERT_TRUE(picture.cols >= 1280 && picture.rows >= 720) << picture.cols << "x" << picture.rows;
    EXPECT_TRUE(cardShown(picture)) << c.name;
    EXPECT_EQ(redPixels(picture, kVideoColumn) > 50, c.red) << c.name;
    if (*c.failure) {
        EXPECT_TRUE(d.logHas(std::string("[ui] GIIS check failed: ") + c.failure)) << logTail(d);
    } else {
        EXPECT_FALSE(d.logHas("[ui] GIIS check failed:")) << logTail(d);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LedraRegisterCard,
    ::testing::Values(
        // The register's not found, its sentence broken by a line break and holding a date.
        CardCase{"not_found_with_a_break_and_a_date",
                 std::string("<div class=\"alert alert-warning\">Изделие с УИН ") + kSampleUin +
                     "<br>не найдено по состоянию на 01.12.2026</div>",
                 true, ""},
        // The item's warranty card is what was not found: the register said nothing about the item.
        CardCase{"warranty_card_not_found", "<div class=\"alert alert-warning\">Гарантийный талон изделия не найден</div>",
                 false, "Unrecognised answer from 127.0.0.1 (no item card)"},
        // The register's plain not found, but in an answer that may have been cut on the way.
        CardCase{"not_found_without_the_tls_close",
                 std::string("<div class=\"alert alert-warning\">Изделие с УИН ") + kSampleUin + " не найдено</div>",
                 false, "Unrecognised answer from 127.0.0.1 (not shown to be whole)", true},
        // A card of another item's number: the card could not check ours, and shows none of its fields.
        CardCase{"card_of_another_number",
                 "<div class=\"card-body\"><div class=\"status-button\" style=\"background-color: #1F8E42\">"
                 "<span class=\"status-button__text\">Продано</span></div><div class=\"d-flex\"><span>УИН</span> "
                 "<span>1111222233334444</span></div><div class=\"row\"><span class=\"text-muted\">Ювелирное "
                 "изделие</span><span class=\"fs3 fw-bold\">Кольцо с бриллиантом</span></div></div>",
                 false, "Unrecognised item card from 127.0.0.1 (another number)"}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvel
