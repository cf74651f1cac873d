// The start-up hand-off against a real controller and against endpoints that misbehave.

#include "daemon/daemon_controller.h"
#include "daemon/instance_discovery.h"
#include "daemon_fixture.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_server.h"

namespace tarvel {
namespace daemontest {
namespace {

using gui::discoverRunningInstance;

// Adds nothing to the fixture; the subclass gives the tests below their suite name.
class Discovery : public PrivateEndpoint {};

TEST_F(Discovery, FreeEndpoint) {
    std::string message;
    EXPECT_EQ(discoverRunningInstance(&message), gui::kDiscoveryFree);
    // With position 0, rfind can match only at index 0, so this is a prefix test. What stands
    // inside the parentheses is left open.
    EXPECT_EQ(message.rfind("эндпоинт свободен (", 0), 0u) << message;
    EXPECT_EQ(message.back(), ')');
    // The message is optional: a null pointer must give the same result.
    EXPECT_EQ(discoverRunningInstance(nullptr), gui::kDiscoveryFree);
}

TEST_F(Discovery, HandsOffToTheRunningDaemon) {
    std::atomic<int> foregrounds{0};
    gui::DaemonController controller(nullptr, [&] { ++foregrounds; });
    std::string error;
    ASSERT_TRUE(controller.start(&error)) << error;
    std::string message;
    EXPECT_EQ(discoverRunningInstance(&message), gui::kDiscoveryHandedOff);
    // The controller runs inside the test process, so the pid in the message is the test's own.
    EXPECT_EQ(message, "управление передано живому экземпляру (pid " + std::to_string(::getpid()) + ")");
    // Read without waiting, so the callback must have run by the time discoverRunningInstance()
    // returns.
    EXPECT_EQ(foregrounds.load(), 1);
}

// A scripted endpoint: each frame is answered by the function (no reply when it gives "").
class FakeEndpoint {
public:
    // The callback holds its own copy of `answer`, since the parameter is gone once the
    // constructor returns. It reaches m and frames through `this`.
    explicit FakeEndpoint(std::function<std::string(const std::string&)> answer) : server_(platform::makeIpcServer()) {
        platform::IpcServerCallbacks cb;
        cb.on_frame = [this, answer](platform::IIpcServerConnection& c, const std::string& text) {
            {
                // The lock covers only the recording; the scripted function and send() run without
                // it.
                std::lock_guard<std::mutex> l(m);
                frames.push_back(text);
            }
            const std::string reply = answer(text);
            if (!reply.empty()) c.send(reply);
        };
        std::string error;
        // ASSERT_ macros return from the function and do not compile in a constructor, hence
        // EXPECT_.
        EXPECT_TRUE(server_->start(std::move(cb), &error)) << error;
    }
    // Stops the server while m and frames, which its callback writes, still exist.
    ~FakeEndpoint() { server_->stop(); }
    std::mutex m;
    std::vector<std::string> frames;

private:
    std::unique_ptr<platform::IIpcServer> server_;
};

// Each block destroys its fake before the next one starts, so a single server is up at a time.
TEST_F(Discovery, HeldEndpoints) {
    {
        FakeEndpoint silent([](const std::string&) { return std::string(); });
        std::string message;
        EXPECT_EQ(discoverRunningInstance(&message), gui::kDiscoveryHeld);
        EXPECT_EQ(message, "на эндпоинте не ответили на ping: recv timeout");
    }
    {
        // Well-formed JSON with a status the client does not know: the endpoint counts as held,
        // not as free.
        FakeEndpoint garbage([](const std::string&) { return std::string("{\"status\":\"maybe\"}"); });
        std::string message;
        EXPECT_EQ(discoverRunningInstance(&message), gui::kDiscoveryHeld);
        EXPECT_EQ(message.rfind("ответ на ping не разобран: ", 0), 0u) << message;
    }
    {
        // Another login session's daemon: both session ids and its pid, no foreground request.
        const std::uint32_t theirs = platform::currentSessionId() + 7;
        FakeEndpoint other([&](const std::string&) {
            ipc::Response r;
            r.status = ipc::Status::ok;
            r.daemon_state = ipc::DaemonState::ready;
            r.has_ping_info = true;
            r.session_id = theirs;
            r.pid = 4242;
            return ipc::encodeResponse(r);
        });
        std::string message;
        EXPECT_EQ(discoverRunningInstance(&message), gui::kDiscoveryHeld);
        EXPECT_EQ(message, "эндпоинт занят демоном сессии " + std::to_string(theirs) + " (наша " +
                               std::to_string(platform::currentSessionId()) + "), pid 4242");
        // The server is still running here, so frames is read under the lock its callback uses.
        std::lock_guard<std::mutex> l(other.m);
        // A single frame means the client stopped after the ping. ASSERT also keeps frames[0]
        // below from indexing an empty vector.
        ASSERT_EQ(other.frames.size(), 1u);
        const auto ping = nlohmann::json::parse(other.frames[0]);
        EXPECT_EQ(ping.at("cmd"), "ping");
        EXPECT_EQ(ping.at("req_id"), "discovery");
    }
}

}  // namespace
}  // namespace daemontest
}  // namespace tarvel
