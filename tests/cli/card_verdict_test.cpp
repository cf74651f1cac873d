// The register card that ledractl prints, for every way the register can answer: the card the
// lookup made crosses the daemon's socket in a scan reply, is decoded as ledractl decodes it, and
// read by its texts alone (the JSON card, the DBF record's ERROR field) gives the verdict the
// window shows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "cli/dbf.h"
#include "daemon/daemon_controller.h"
#include "giis/server_answers.h"
#include "ipc/card_json.h"
#include "ipc/codec.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace cli {
namespace {

constexpr int kGenerousWaitMs = 30000;  // only bounds a broken test
// Where the DBF image's one record starts, and its fields within it.
constexpr std::size_t kDbfRecord = 545;
constexpr std::size_t kDbfOkField = kDbfRecord + 17;
constexpr std::size_t kDbfErrorField = kDbfRecord + 1115;
constexpr std::size_t kDbfErrorLength = 120;

// The daemon's own controller on a private endpoint. Each scan it admits is ended the way the daemon
// session ends a confirmed pipe scan once its card is in, so the reply is built, encoded and sent by
// the daemon's own code.
class ScanningDaemon {
public:
    ScanningDaemon() {
        static std::atomic<int> counter{0};
        ::setenv("TARVEL_IPC_TEST_SUFFIX",
                 ("-cardv" + std::to_string(::getpid()) + "-" + std::to_string(counter++)).c_str(), 1);
        std::string error;
        started_ = controller_.start(&error);
        EXPECT_TRUE(started_) << error;
        controller_.setState(ipc::DaemonState::ready);
    }
    ~ScanningDaemon() {
        controller_.stop();
        ::unsetenv("TARVEL_IPC_TEST_SUFFIX");
    }

    // The reply to one scan request whose lookup gave `card`; false when none came.
    bool scan(const giis::LookupResult& card, ipc::Response& reply, std::string& failure) {
        auto client = platform::makeIpcClient();
        if (!client->connect(kGenerousWaitMs)) return fail(failure, "connect: " + client->lastError());
        ipc::Request request;
        request.cmd = ipc::Command::scan;
        request.req_id = "card-" + std::to_string(++scans_);
        if (!client->send(ipc::encodeRequest(request))) return fail(failure, "send: " + client->lastError());
        std::shared_ptr<gui::ScanContext> context;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousWaitMs);
        while (!(context = controller_.takeQueuedScan()) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!context) return fail(failure, "the scan was not admitted");
        {
            std::lock_guard<std::mutex> lock(context->mutex);
            context->uin = giis::served::kUin;
            context->operator_acted = true;
            context->card = card;
            context->lookup_complete = true;
        }
        controller_.finishScan(context, card.ok ? ipc::Status::ok : ipc::Status::giis_partial);
        std::string text;
        if (!client->recv(text, kGenerousWaitMs)) return fail(failure, "recv: " + client->lastError());
        if (!ipc::decodeResponse(text, reply).ok) return fail(failure, "reply not decoded: " + text);
        return true;
    }

private:
    static bool fail(std::string& failure, std::string why) {
        failure = std::move(why);
        return false;
    }

    gui::DaemonController controller_{[] {}, [] {}};
    bool started_ = false;
    int scans_ = 0;
};

TEST(PrintedCard, GivesTheWindowsVerdictForEveryServerAnswer) {
    ScanningDaemon daemon;
    for (const giis::served::ServerAnswer& row : giis::served::serverAnswers()) {
        const giis::LookupResult card = giis::served::lookUp(row).result;
        const int window = giis::classifyStatus(card, 0);
        ASSERT_EQ(window, row.verdict) << row.label;
        ipc::Response reply;
        std::string failure;
        ASSERT_TRUE(daemon.scan(card, reply, failure)) << row.label << ": " << failure;
        ASSERT_TRUE(reply.has_giis) << row.label;
        EXPECT_EQ(reply.status, card.ok ? ipc::Status::ok : ipc::Status::giis_partial) << row.label;
        EXPECT_EQ(reply.uin, giis::served::kUin) << row.label;

        // The card read back from the reply, and again from the JSON card ledractl prints.
        EXPECT_EQ(giis::classifyStatus(reply.giis, 0), window) << row.label;
        EXPECT_EQ(giis::classifyStatus(reply.giis, 1), giis::classifyStatus(card, 1)) << row.label;
        const nlohmann::json printed = ipc::lookupResultToJson(reply.giis);
        EXPECT_EQ(printed.size(), 17u) << row.label;
        giis::LookupResult reread;
        ipc::lookupResultFromJson(printed, reread);
        EXPECT_EQ(giis::classifyStatus(reread, 0), window) << row.label;

        // A program that has only the texts: "not found" in the error means not in the register.
        const bool notInRegister = window == giis::kVerdictNotInRegister;
        EXPECT_EQ(!printed.at("ok").get<bool>() && giis::errorSaysNotInRegister(printed.at("error")), notInRegister)
            << row.label << ": " << printed.at("error");
        const std::string record = writeDbf(reply.giis, reply.uin, 2026, 12, 19);
        const std::string errorField = record.substr(kDbfErrorField, kDbfErrorLength);
        EXPECT_EQ(record[kDbfOkField], card.ok ? 'T' : 'F') << row.label;
        EXPECT_EQ(errorField.find("not found") != std::string::npos, notInRegister) << row.label << ": " << errorField;
    }
}

}  // namespace
}  // namespace cli
}  // namespace tarvel
