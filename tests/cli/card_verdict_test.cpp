// The register card that ledractl prints, for every way the register can answer: the card the
// lookup made crosses the daemon's socket in a scan reply, is decoded as ledractl decodes it, and
// read by its texts alone (the JSON card, the DBF record's ERROR field) gives the verdict the
// window shows.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cli/dbf.h"
#include "giis/server_answers.h"
#include "ipc/card_json.h"
#include "ipc/codec.h"
#include "platform/ipc_server.h"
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

// A daemon's endpoint that answers every scan with the reply it is given.
class ReplyingDaemon {
public:
    ReplyingDaemon() {
        static std::atomic<int> counter{0};
        ::setenv("TARVEL_IPC_TEST_SUFFIX",
                 ("-cardv" + std::to_string(::getpid()) + "-" + std::to_string(counter++)).c_str(), 1);
        platform::IpcServerCallbacks callbacks;
        callbacks.on_frame = [this](platform::IIpcServerConnection& connection, const std::string& text) {
            ipc::Request request;
            if (!ipc::decodeRequest(text, request).ok) return;
            std::lock_guard<std::mutex> lock(mutex_);
            connection.send(reply_);
        };
        callbacks.on_disconnect = [](std::uint64_t) {};
        std::string error;
        started_ = server_->start(std::move(callbacks), &error);
        EXPECT_TRUE(started_) << error;
    }
    ~ReplyingDaemon() {
        server_->stop();
        ::unsetenv("TARVEL_IPC_TEST_SUFFIX");
    }

    void answerWith(const ipc::Response& response) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = ipc::encodeResponse(response);
    }

private:
    std::unique_ptr<platform::IIpcServer> server_ = platform::makeIpcServer();
    bool started_ = false;
    std::mutex mutex_;
    std::string reply_;  // guarded by mutex_
};

// The scan reply the daemon sends for a card, as its controller words it.
ipc::Response scanReply(const giis::LookupResult& card) {
    ipc::Response r;
    r.status = card.ok ? ipc::Status::ok : ipc::Status::giis_partial;
    r.daemon_state = ipc::DaemonState::ready;
    r.uin = giis::served::kUin;
    r.has_giis = true;
    r.giis = card;
    r.giis_ok = card.ok;
    return r;
}

TEST(PrintedCard, GivesTheWindowsVerdictForEveryServerAnswer) {
    ReplyingDaemon daemon;
    for (const giis::served::ServerAnswer& row : giis::served::serverAnswers()) {
        const giis::LookupResult card = giis::served::lookUp(row).result;
        const int window = giis::classifyStatus(card, 0);
        ASSERT_EQ(window, row.verdict) << row.label;
        daemon.answerWith(scanReply(card));

        auto client = platform::makeIpcClient();
        ASSERT_TRUE(client->connect(kGenerousWaitMs)) << row.label << ": " << client->lastError();
        ipc::Request scan;
        scan.cmd = ipc::Command::scan;
        ASSERT_TRUE(client->send(ipc::encodeRequest(scan))) << row.label;
        std::string text;
        ASSERT_TRUE(client->recv(text, kGenerousWaitMs)) << row.label << ": " << client->lastError();
        ipc::Response reply;
        ASSERT_TRUE(ipc::decodeResponse(text, reply).ok) << row.label;
        ASSERT_TRUE(reply.has_giis) << row.label;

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
