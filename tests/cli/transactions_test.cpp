/*
 * Plays the client's conversation with the daemon, probing with pings until it is ready and then
 * sending the scan, against scripted answers and a simulated clock. Script supplies both sides:
 * its transactor hands out queued answers and records each request and wait, while its options
 * provide a clock and a sleep that share the same current time. A test queues answers, calls
 * runScan or runPing, and compares the result with what was recorded. The last test goes one layer
 * down and runs transact over a canned pipe client to check sending, receiving and decoding
 * failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cli/transactions.h"
#include "ipc/codec.h"

namespace tarvel {
namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A scripted daemon on the far side of the transactor, under a clock that only moves when told.
struct Script {
    Clock::time_point now = Clock::time_point() + 1000s;
    // Time that one exchange uses up. At zero, only sleeping moves the clock.
    std::chrono::nanoseconds perExchange{0};
    std::deque<std::function<bool(const ipc::Request&, ipc::Response&)>> answers;
    std::vector<ipc::Request> sent;
    std::vector<int> waits;
    int sleeps = 0;

    Transactor transactor() {
        // The lambda holds a pointer to this Script, as do the ones in options(), so the Script
        // must stay in place and outlive the call under test.
        return [this](const ipc::Request& req, ipc::Response& resp, int waitMs) {
            sent.push_back(req);
            waits.push_back(waitMs);
            // The clock moves before the answer is looked up, so a failed exchange costs time too.
            now += perExchange;
            if (answers.empty()) return false;
            auto answer = answers.front();
            // The last answer stays in the queue and repeats for as long as the client keeps
            // asking; one warming entry can serve a whole polling loop. The answer was copied out
            // first because popping destroys the original.
            if (answers.size() > 1) answers.pop_front();
            return answer(req, resp);
        };
    }
    WaitOptions options(std::chrono::nanoseconds left) {
        WaitOptions w;
        // The deadline is fixed from the simulated time at this call; a negative value gives one
        // that has already passed.
        w.deadline = now + left;
        w.pollInterval = 100ms;
        w.now = [this] { return now; };
        w.sleep = [this](std::chrono::milliseconds ms) {
            ++sleeps;
            now += ms;
        };
        return w;
    }
};

// Builds a probe answer whose status is ok whatever the state, so any other status in a result was
// derived by the client from the state.
std::function<bool(const ipc::Request&, ipc::Response&)> state(ipc::DaemonState s) {
    return [s](const ipc::Request&, ipc::Response& r) {
        r.status = ipc::Status::ok;
        r.daemon_state = s;
        return true;
    };
}

// The state is ready even when the status is an error, which lets a test show that the status
// alone can settle the outcome.
std::function<bool(const ipc::Request&, ipc::Response&)> reply(ipc::Status st, std::string error = "") {
    return [st, error](const ipc::Request&, ipc::Response& r) {
        r.status = st;
        r.error = error;
        r.daemon_state = ipc::DaemonState::ready;
        r.uin = "0104650000000017";
        return true;
    };
}

// The timeout is not set here, since runScan fills it in from the time left.
ipc::Request scanRequest() {
    ipc::Request r;
    r.cmd = ipc::Command::scan;
    r.auto_confirm = true;
    r.giis = false;
    return r;
}

TEST(CliTransactions, PassedDeadlineSendsNothing) {
    Script s;
    const CommandResult r = runScan(scanRequest(), s.transactor(), s.options(-1ms));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, 4);
    // "starting" is the state reported when no probe has been answered.
    EXPECT_EQ(r.message, "daemon did not become ready (last state: starting)");
    EXPECT_TRUE(s.sent.empty());
}

TEST(CliTransactions, ProbeWaitIsCappedAndScanCarriesTheTimeLeft) {
    const struct {
        std::chrono::nanoseconds left;
        int probeWait;
    } table[] = {{5s, 2000}, {1500ms, 1500}};
    for (const auto& row : table) {
        Script s;
        s.answers = {state(ipc::DaemonState::ready), reply(ipc::Status::ok)};
        const CommandResult r = runScan(scanRequest(), s.transactor(), s.options(row.left));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(s.waits.size(), 2u);
        // The wait is the smaller of the time left and 2000 ms: 5 s gives 2000 and 1500 ms gives
        // 1500. The timeout inside the ping stays 2000 in both cases.
        EXPECT_EQ(s.waits[0], row.probeWait);
        EXPECT_EQ(s.sent[0].cmd, ipc::Command::ping);
        EXPECT_EQ(s.sent[0].timeout_ms, 2000);
    }

    Script s;
    s.answers = {state(ipc::DaemonState::scanning), reply(ipc::Status::busy)};
    const CommandResult r = runScan(scanRequest(), s.transactor(), s.options(12345600us));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.response.status, ipc::Status::busy);  // scanning counts as ready; the daemon's answer stands
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.sent[1].cmd, ipc::Command::scan);
    // 12345600 us is 12345.6 ms, and the fraction is dropped. The client waits 5000 ms longer than
    // the scan may take, 17345 in all, so it is still listening when the scan's own time runs out.
    EXPECT_EQ(s.sent[1].timeout_ms, 12345);
    EXPECT_EQ(s.waits[1], 17345);
    EXPECT_TRUE(s.sent[1].auto_confirm);
    EXPECT_FALSE(s.sent[1].giis);
}

TEST(CliTransactions, WarmingDaemonIsPolledUntilTheDeadline) {
    Script s;
    s.answers = {state(ipc::DaemonState::warming)};
    const CommandResult r = runScan(scanRequest(), s.transactor(), s.options(1s));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.message, "daemon did not become ready (last state: warming)");
    // Ten sleeps of 100 ms use up the whole second, and the deadline then ends the loop.
    EXPECT_EQ(s.sleeps, 10);
    for (const auto& req : s.sent) EXPECT_EQ(req.cmd, ipc::Command::ping);

    // A daemon that becomes ready in time gets the scan.
    Script t;
    t.answers = {state(ipc::DaemonState::starting), state(ipc::DaemonState::warming), state(ipc::DaemonState::ready),
                 reply(ipc::Status::ok)};
    const CommandResult ok = runScan(scanRequest(), t.transactor(), t.options(5s));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.response.uin, "0104650000000017");
    // The starting and warming answers cost one sleep each; after ready the scan goes out without
    // a pause.
    EXPECT_EQ(t.sleeps, 2);
}

TEST(CliTransactions, TerminalStatesEndTheCommandAtOnce) {
    // The value 42 matches no known state and stands for one this client doesn't recognize; it
    // ends the command with an error status instead of being polled.
    const struct {
        ipc::DaemonState state;
        ipc::Status status;
    } table[] = {{ipc::DaemonState::busy, ipc::Status::busy},
                 {ipc::DaemonState::updating, ipc::Status::updating},
                 {ipc::DaemonState::camera_error, ipc::Status::camera_error},
                 {static_cast<ipc::DaemonState>(42), ipc::Status::error}};
    for (const auto& row : table) {
        for (bool scan : {true, false}) {
            Script s;
            s.answers = {state(row.state)};
            const CommandResult r = scan ? runScan(scanRequest(), s.transactor(), s.options(5s))
                                         : runPing(s.transactor(), s.options(5s));
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.response.status, row.status);
            EXPECT_EQ(r.response.daemon_state, row.state);
            // A single request means that neither another probe nor, in the scan case, the scan
            // itself followed.
            EXPECT_EQ(s.sent.size(), 1u);
        }
    }
}

TEST(CliTransactions, NotReadyReplyReturnsToProbingOnlyWithTheExactPrefix) {
    Script s;
    s.answers = {state(ipc::DaemonState::ready), reply(ipc::Status::error, "daemon not ready: warming"),
                 state(ipc::DaemonState::ready), reply(ipc::Status::ok)};
    CommandResult r = runScan(scanRequest(), s.transactor(), s.options(5s));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.response.status, ipc::Status::ok);
    // The order is ping, scan, ping, scan: the refused scan leads to one sleep and a fresh probe
    // before it is sent again.
    EXPECT_EQ(s.sent.size(), 4u);
    EXPECT_EQ(s.sleeps, 1);

    Script t;
    // Without the colon and state after it, the same wording is an ordinary error and is handed
    // back as the final answer.
    t.answers = {state(ipc::DaemonState::ready), reply(ipc::Status::error, "daemon not ready")};
    r = runScan(scanRequest(), t.transactor(), t.options(5s));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.response.error, "daemon not ready");
    EXPECT_EQ(t.sent.size(), 2u);
}

TEST(CliTransactions, FailedExchanges) {
    Script s;  // no answers: every exchange fails
    CommandResult r = runScan(scanRequest(), s.transactor(), s.options(5s));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, "ping failed");
    // A failed probe is not retried, even with all 5 s still left.
    EXPECT_EQ(s.sent.size(), 1u);

    Script late;  // the probe fails because the deadline passed while it waited
    late.perExchange = 6s;
    r = runPing(late.transactor(), late.options(5s));
    // The exchange takes 6 s against a 5 s limit, so the failure counts as a missed deadline, exit
    // code 4, and not as "ping failed" with code 1.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.message, "daemon did not become ready (last state: starting)");

    Script scanFails;
    scanFails.answers = {state(ipc::DaemonState::ready), [](const ipc::Request&, ipc::Response&) { return false; }};
    r = runScan(scanRequest(), scanFails.transactor(), scanFails.options(5s));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, "scan transaction failed");

    Script readyTooLate;  // "ready" arrives when no time is left
    // The exchange uses exactly the 5 s available, and zero time left already counts as expired,
    // so no scan is sent.
    readyTooLate.perExchange = 5s;
    readyTooLate.answers = {state(ipc::DaemonState::ready)};
    r = runScan(scanRequest(), readyTooLate.transactor(), readyTooLate.options(5s));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.message, "daemon did not become ready (last state: ready)");

    Script refused;  // a probe answered with an error status is the result
    refused.answers = {reply(ipc::Status::error, "protocol version mismatch: frame v=2, daemon v=1")};
    r = runPing(refused.transactor(), refused.options(5s));
    // ok means that the daemon gave an answer, not that the answer was favourable.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.response.status, ipc::Status::error);
    EXPECT_EQ(r.response.error, "protocol version mismatch: frame v=2, daemon v=1");
}

TEST(CliTransactions, PingWaitsForReady) {
    Script s;
    s.answers = {state(ipc::DaemonState::warming), state(ipc::DaemonState::scanning)};
    const CommandResult r = runPing(s.transactor(), s.options(5s));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.response.status, ipc::Status::ok);
    EXPECT_EQ(r.response.daemon_state, ipc::DaemonState::scanning);
}

// A pipe client that replays canned frames.
class CannedClient : public platform::IIpcClient {
public:
    bool sendOk = true;
    bool recvOk = true;
    std::string frame;
    // Starts at a value no test passes as a wait, so a recv that was never called would show.
    int lastWait = -100;
    bool connect(int) override { return true; }
    bool send(const std::string&) override { return sendOk; }
    bool recv(std::string& out, int timeout_ms) override {
        lastWait = timeout_ms;
        out = frame;
        return recvOk;
    }
    void close() override {}
    // The text follows sendOk alone, so a row that fails in recv must leave sendOk true to get the
    // timeout wording.
    std::string lastError() const override { return sendOk ? "recv timeout" : "send failed"; }
};

TEST(CliTransactions, TransactReportsEachFailure) {
    CannedClient c;
    ipc::Response resp;
    int code = 0;
    c.frame = R"({"status":"ok","daemon_state":"ready"})";
    EXPECT_TRUE(transact(c, ipc::Request(), resp, 0, code));
    EXPECT_EQ(c.lastWait, 1);  // no wait is sent as 1 ms
    EXPECT_EQ(code, 0);

    const struct {
        bool sendOk, recvOk;
        const char* frame;
        const char* err;
    } table[] = {
        {false, true, "", "send failed: send failed\n"},
        {true, false, "", "recv failed: recv timeout\n"},
        {true, true, R"({"status":"ok"})", "bad response: missing or unknown 'daemon_state'\n"},
        {true, true, R"({"status":"ok","daemon_state":"ready","giis":{"metals":5}})",
         "bad response: [json.exception.type_error.302] type must be array, but is number\n"},
    };
    // One client and one response serve all rows. Resetting the code to 0 each time proves that
    // the 1 comes from this call. The last row is well-formed JSON with a wrongly typed field, so
    // the library's exception has to be caught and reported like the other failures.
    for (const auto& row : table) {
        c.sendOk = row.sendOk;
        c.recvOk = row.recvOk;
        c.frame = row.frame;
        code = 0;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(transact(c, ipc::Request(), resp, 500, code));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.err);
        EXPECT_EQ(code, 1);
    }
}

}  // namespace
}  // namespace cli
}  // namespace tarvel
