// From a video clip to an accepted code: file source, recognition worker, confirmation, register
// card and history, with the trained models.

#include "app_kit.h"

#include "app/scan_host.h"

namespace tarvel::apptest {
namespace {

giis::LookupResult cardFor(const std::string& uin) {
    giis::LookupResult r;
    r.ok = true;
    r.itemName = "Кольцо " + uin;
    r.statusText = "Продано";
    r.statusColor = "#1F8E42";
    r.statusGood = true;
    return r;
}

struct FlowFixture : ::testing::Test {
    DataFolder folder;
    ModelStore store;
    std::unique_ptr<App> app;
    std::shared_ptr<std::atomic<int>> beeps;

    void SetUp() override {
        folder.writeConfig([](Config& c) { c.pipeline_params["presence_gate_enabled"] = false; });
        ASSERT_TRUE(fillModelStore(store)) << "models missing in " << TARVEL_MODELS_DIR;
        app = std::make_unique<App>();
        app->modelStore_ = &store;
        auto sound = std::make_unique<CountingSound>();
        beeps = sound->beeps;
        app->setSoundOutput(std::move(sound));
        app->setLookupFunction([](const std::string& uin, const giis::ProxyConfig&) { return cardFor(uin); });
        ASSERT_TRUE(app->init());
    }
};

TEST_F(FlowFixture, ClipConfirmsAcceptsAndKeepsTheCard) {
    const std::string uin = testkit::randomUin(7);
    const std::string clip = folder.file("clip.avi");
    writeClip(clip, uin, 12, 0);
    ASSERT_TRUE(app->openFile(clip));
    ASSERT_TRUE(tickUntil(*app, [&] { return app->scanPhase() == ScanPhase::confirm; })) << "no confirmation";
    EXPECT_EQ(app->confirmCode(), uin);
    EXPECT_TRUE(app->confirmOverlay().hasFrame);
    EXPECT_EQ(beeps->load(), 1);
    ASSERT_TRUE(waitFor([&] { return app->lookupReady_.load(); }));
    giis::LookupResult card;
    ASSERT_TRUE(app->giisResultFor(uin, card));
    EXPECT_EQ(card.itemName, "Кольцо " + uin);

    app->confirm();
    EXPECT_EQ(app->scanPhase(), ScanPhase::scanning);
    EXPECT_TRUE(app->confirmCode().empty());
    const auto rows = app->history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].uin, uin);
    EXPECT_TRUE(rows[0].lookupComplete);
    EXPECT_EQ(rows[0].statusText, "Продано");
    EXPECT_TRUE(rows[0].statusGood);
    EXPECT_EQ(app->decodedCodes(), std::vector<std::string>{uin});
    EXPECT_EQ(app->confirmedCount(), 1u);
    EXPECT_EQ(app->lastConfirmed().uin, uin);
    EXPECT_TRUE(app->lastConfirmed().lookupComplete);
}

}  // namespace
}  // namespace tarvel::apptest
