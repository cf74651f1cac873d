// The controller on the real endpoint: every request kind, admission and refusal, the single reply
// of each scan, expiry, cancel, disconnect and stop, and malformed frames.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <future>

#include "core/paths.h"
#include "daemon/daemon_controller.h"
#include "ipc/scan_file_check.h"
#include "daemon_fixture.h"
#include "platform/ipc_endpoint.h"
#include "platform/ipc_transport.h"

namespace tarvel {
namespace daemontest {
namespace {

using gui::DaemonController;
using ipc::Command;
using ipc::DaemonState;
using ipc::Status;

// A frame as the transport writes it: the 32-bit little-endian length, then the text.
std::string framed(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                    static_cast<char>((n >> 24) & 0xFF)};
    return out + text;
}

// A plain socket connected to this user's endpoint, for what the client class never does.
int rawSocket() {
    std::string path;
    unsigned long code = 0;
    if (!platform::ipcSocketPath(path, code)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Standard error while it lives; what was written, once taken. A failed assertion in between still
// ends the capture.
class StderrCapture {
public:
    StderrCapture() { ::testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!taken_) ::testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

class Controller : public PrivateEndpoint {
protected:
    void SetUp() override {
        PrivateEndpoint::SetUp();
        controller_ = std::make_unique<DaemonController>([this] { ++wakes_; }, [this] { ++foregrounds_; },
                                                         clock_.fn());
        std::string error;
        ASSERT_TRUE(controller_->start(&error)) << error;
        controller_->setState(DaemonState::ready);
    }
    void TearDown() override {
        controller_.reset();
        PrivateEndpoint::TearDown();
    }

    // Admits a scan from the client and hands it to the "GUI thread".
    std::shared_ptr<gui::ScanContext> admit(RawClient& client, const ipc::Request& request) {
        EXPECT_TRUE(client.send(request));
        std::shared_ptr<gui::ScanContext> taken;
        EXPECT_TRUE(waitFor([&] { return (taken = controller_->takeQueuedScan()) != nullptr; }));
        return taken;
    }

    TestClock clock_;
    std::atomic<int> wakes_{0};
    std::atomic<int> foregrounds_{0};
    std::unique_ptr<DaemonController> controller_;
};

TEST_F(Controller, PingAnswersAtOnceAlsoDuringAScan) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ipc::Response r = b.call(simpleRequest(Command::ping, "p1"));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.daemon_state, DaemonState::ready);
    EXPECT_EQ(r.req_id, "p1");

    ASSERT_TRUE(admit(a, scanRequest("s1")));
    r = b.call(simpleRequest(Command::ping, "p2"));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.daemon_state, DaemonState::scanning);
    EXPECT_TRUE(r.has_ping_info);
    EXPECT_EQ(r.min_v, 1);
    EXPECT_EQ(r.max_v, 1);
    EXPECT_EQ(r.pid, static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(r.session_id, platform::currentSessionId());
}

TEST_F(Controller, AdmissionFollowsTheDaemonState) {
    struct Case {
        DaemonState state;
        Status status;
        DaemonState replyState;
        std::string error;
    };
    const Case cases[] = {
        {DaemonState::starting, Status::error, DaemonState::starting, "daemon not ready: starting"},
        {DaemonState::warming, Status::error, DaemonState::warming, "daemon not ready: warming"},
        {DaemonState::busy, Status::error, DaemonState::busy, "daemon not ready: busy"},
        {DaemonState::camera_error, Status::camera_error, DaemonState::camera_error, ""},
    };
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const Case& k : cases) {
        controller_->setState(k.state);
        const ipc::Response r = c.call(scanRequest("x"));
        EXPECT_EQ(r.status, k.status) << ipc::daemonStateName(k.state);
        EXPECT_EQ(r.daemon_state, k.replyState);
        EXPECT_EQ(r.error, k.error);
        EXPECT_EQ(r.req_id, "x");
        EXPECT_FALSE(controller_->hasActiveScan());
    }
}

TEST_F(Controller, SecondScanIsBusyFromAnyConnection) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    auto scan = admit(a, scanRequest("first"));
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->id, 1u);
    EXPECT_GT(wakes_.load(), 0);

    ipc::Response r = b.call(scanRequest("second"));
    EXPECT_EQ(r.status, Status::busy);
    EXPECT_EQ(r.daemon_state, DaemonState::scanning);
    EXPECT_EQ(r.req_id, "second");
    r = a.call(scanRequest("again"));
    EXPECT_EQ(r.status, Status::busy);

    // The first scan's one reply, then the slot is free again.
    ASSERT_TRUE(controller_->finishScan(scan, Status::ok));
    EXPECT_FALSE(controller_->finishScan(scan, Status::ok));
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.req_id, "first");
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.daemon_state, DaemonState::ready);
    EXPECT_TRUE(r.has_giis);
    EXPECT_FALSE(r.giis_ok);
    EXPECT_FALSE(a.recv(r, 200));  // nothing more
}

TEST_F(Controller, ReplyCarriesUinAndCardOnlyForOkAndPartial) {
    const std::pair<Status, bool> cases[] = {{Status::ok, true},         {Status::giis_partial, true},
                                             {Status::cancelled, false}, {Status::timeout, false},
                                             {Status::camera_error, false}, {Status::error, false}};
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const auto& k : cases) {
        auto scan = admit(c, scanRequest("r"));
        ASSERT_TRUE(scan);
        {
            std::lock_guard<std::mutex> l(scan->mutex);
            scan->uin = "0104650000000017";
            scan->card.ok = true;
            scan->card.itemName = "Кольцо";
            scan->lookup_complete = k.first == Status::ok;
        }
        ASSERT_TRUE(controller_->finishScan(scan, k.first));
        ipc::Response r;
        ASSERT_TRUE(c.recv(r));
        EXPECT_EQ(r.status, k.first);
        EXPECT_EQ(r.has_giis, k.second);
        EXPECT_EQ(r.uin, k.second ? "0104650000000017" : "");
        // giis_ok needs the card's ok and a completed lookup.
        EXPECT_EQ(r.giis_ok, k.first == Status::ok);
        EXPECT_TRUE(r.error.empty());
    }
}

TEST_F(Controller, CancelEndsOnlyTheScanItNames) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    auto scan = admit(a, scanRequest("9f3c2a17d00b44e1"));
    ASSERT_TRUE(scan);

    // A bare cancel (empty id) and a wrong id do not touch it.
    ipc::Response r = b.call(simpleRequest(Command::cancel));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.daemon_state, DaemonState::scanning);
    r = b.call(simpleRequest(Command::cancel, "other"));
    EXPECT_EQ(r.daemon_state, DaemonState::scanning);
    EXPECT_TRUE(controller_->hasActiveScan());

    const int wakesBefore = wakes_.load();
    r = b.call(simpleRequest(Command::cancel, "9f3c2a17d00b44e1"));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(r.daemon_state, DaemonState::ready);
    EXPECT_GT(wakes_.load(), wakesBefore);
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.status, Status::cancelled);
    EXPECT_EQ(r.req_id, "9f3c2a17d00b44e1");
    EXPECT_TRUE(r.uin.empty());
    EXPECT_FALSE(r.has_giis);
    // The session's late finish changes nothing and sends nothing.
    EXPECT_FALSE(controller_->finishScan(scan, Status::ok));
    EXPECT_FALSE(a.recv(r, 200));
}

TEST_F(Controller, ScanCancelledBeforeTakenIsDropped) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(a.send(scanRequest("q")));
    ASSERT_TRUE(waitFor([&] { return controller_->hasActiveScan(); }));
    b.call(simpleRequest(Command::cancel, "q"));
    EXPECT_EQ(controller_->takeQueuedScan(), nullptr);
}

TEST_F(Controller, ClosedClientCancelsItsScanWithoutReply) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    auto scan = admit(a, scanRequest("gone"));
    ASSERT_TRUE(scan);
    b.close();  // another connection closing changes nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(controller_->hasActiveScan());

    a.close();
    ASSERT_TRUE(waitFor([&] { return !controller_->hasActiveScan(); }));
    std::lock_guard<std::mutex> l(scan->mutex);
    EXPECT_TRUE(scan->done);
    EXPECT_EQ(scan->status, Status::cancelled);
    EXPECT_EQ(controller_->currentState(), DaemonState::ready);
}

// A resident daemon does not grow with every client it has served.
TEST_F(Controller, ClosedConnectionsAreForgotten) {
    for (int i = 0; i < 40; ++i) {
        RawClient c;
        ASSERT_TRUE(c.connect());
        EXPECT_EQ(c.call(simpleRequest(Command::ping)).status, Status::ok);
    }
    EXPECT_TRUE(waitFor([&] { return controller_->knownConnections() == 0; }));
}

// A card whose text is not UTF-8 still lets the requester have its UIN.
TEST_F(Controller, UnencodableCardStillAnswers) {
    RawClient c;
    ASSERT_TRUE(c.connect());
    auto scan = admit(c, scanRequest("bad-card"));
    ASSERT_TRUE(scan);
    {
        std::lock_guard<std::mutex> l(scan->mutex);
        scan->uin = "0104650000000017";
        scan->card.ok = true;
        scan->card.itemName = "\xff\xfe";
        scan->lookup_complete = true;
    }
    ASSERT_TRUE(controller_->finishScan(scan, Status::ok));
    ipc::Response r;
    ASSERT_TRUE(c.recv(r));
    EXPECT_EQ(r.status, Status::giis_partial);
    EXPECT_EQ(r.uin, "0104650000000017");
    EXPECT_FALSE(r.has_giis);
}

TEST_F(Controller, ExpiryAnswersTimeoutOnce) {
    RawClient a;
    ASSERT_TRUE(a.connect());
    auto scan = admit(a, scanRequest("t", 1000));
    ASSERT_TRUE(scan);
    EXPECT_FALSE(controller_->checkExpired());
    clock_.advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(controller_->checkExpired());
    EXPECT_FALSE(controller_->checkExpired());
    ipc::Response r;
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.status, Status::timeout);
    EXPECT_EQ(r.daemon_state, DaemonState::ready);
    EXPECT_FALSE(controller_->finishScan(scan, Status::ok));
    EXPECT_FALSE(a.recv(r, 200));
}

TEST_F(Controller, ShutdownForUpdateIsFinal) {
    RawClient a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    auto scan = admit(a, scanRequest("running"));
    ipc::Response r = b.call(simpleRequest(Command::shutdown_for_update, "u"));
    EXPECT_EQ(r.status, Status::updating);
    EXPECT_EQ(r.daemon_state, DaemonState::updating);
    EXPECT_EQ(r.req_id, "u");
    EXPECT_TRUE(waitFor([&] { return controller_->stopping.load(); }));
    // The running scan is not ended by the request; later scans are refused; the state sticks.
    EXPECT_TRUE(controller_->hasActiveScan());
    r = b.call(scanRequest("late"));
    EXPECT_EQ(r.status, Status::updating);
    controller_->setState(DaemonState::ready);
    EXPECT_EQ(controller_->currentState(), DaemonState::updating);

    // The shell's drain answers the running scan with updating.
    controller_->abortActiveScan(Status::updating);
    ASSERT_TRUE(a.recv(r));
    EXPECT_EQ(r.status, Status::updating);
    EXPECT_EQ(r.req_id, "running");
}

TEST_F(Controller, ForegroundCallsTheOwner) {
    RawClient c;
    ASSERT_TRUE(c.connect());
    const ipc::Response r = c.call(simpleRequest(Command::foreground, "f"));
    EXPECT_EQ(r.status, Status::ok);
    EXPECT_EQ(foregrounds_.load(), 1);
}

TEST_F(Controller, StopAnswersTheRunningScan) {
    for (const Status status : {Status::updating, Status::cancelled}) {
        auto controller = std::make_unique<DaemonController>(nullptr, nullptr);
        controller_.reset();  // the endpoint is ours again
        std::string error;
        ASSERT_TRUE(controller->start(&error)) << error;
        controller->setState(DaemonState::ready);
        RawClient a;
        ASSERT_TRUE(a.connect());
        ASSERT_TRUE(a.send(scanRequest("s")));
        ASSERT_TRUE(waitFor([&] { return controller->takeQueuedScan() != nullptr; }));
        controller->stop(status);
        ipc::Response r;
        ASSERT_TRUE(a.recv(r));
        EXPECT_EQ(r.status, status);
        EXPECT_TRUE(controller->stopping.load());
        EXPECT_FALSE(controller->hasActiveScan());
        controller->stop();  // a second stop finds nothing to do
        EXPECT_EQ(controller->currentState(), DaemonState::updating);
    }
}

TEST_F(Controller, LocalScansOnlyWhenReadyAndIdle) {
    ipc::Request local = scanRequest("hardware-snap");
    auto scan = controller_->admitLocalScan(local);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->connection_id, 0u);
    EXPECT_EQ(controller_->admitLocalScan(local), nullptr);
    EXPECT_EQ(controller_->takeQueuedScan(), nullptr);  // local scans are not queued
    RawClient c;
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(c.call(scanRequest("pipe")).status, Status::busy);
    EXPECT_TRUE(controller_->completeScan(scan, Status::ok));
    EXPECT_FALSE(controller_->completeScan(scan, Status::ok));
    controller_->setState(DaemonState::warming);
    EXPECT_EQ(controller_->admitLocalScan(local), nullptr);
}

// Every malformed frame gets an error reply with an empty req_id, and the connection keeps working.
TEST_F(Controller, MalformedFramesGetErrorAndConnectionStaysUsable) {
    const std::vector<std::pair<std::string, std::string>> frames = {
        {"{not json", "malformed JSON: "},
        {"[1,2]", "frame is not a JSON object"},
        {R"({"v":1})", "missing or non-string 'cmd'"},
        {R"({"cmd":"explode"})", "unknown cmd: explode"},
        {R"({"cmd":"scan","v":2})", "protocol version mismatch: frame v=2, daemon v=1"},
        {R"({"cmd":"scan","v":"1"})", "field 'v' is not an integer"},
        {R"({"cmd":"scan","timeout_ms":0})", "timeout_ms must be positive"},
        {R"({"cmd":"scan","giis":"no"})", "field 'giis' is not a boolean"},
        {R"({"cmd":"scan","auto_confirm":"yes"})", "malformed request: "},
        {R"({"cmd":"scan","timeout_ms":"soon"})", "malformed request: "},
        {R"({"cmd":"ping","req_id":5})", "malformed request: "},
        {R"({"cmd":"scan","file":5})", "field 'file' is not a string"},
        {"{\"cmd\":\"scan\",\"req_id\":\"\xff\xfe\"}", "malformed JSON: "},
    };
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const auto& f : frames) {
        ASSERT_TRUE(c.sendText(f.first));
        ipc::Response r;
        ASSERT_TRUE(c.recv(r)) << f.first << " -> " << c.last_text;
        EXPECT_EQ(r.status, Status::error) << f.first;
        EXPECT_EQ(r.error.rfind(f.second, 0), 0u) << f.first << " -> " << r.error;
        EXPECT_TRUE(r.req_id.empty());
        EXPECT_EQ(r.daemon_state, DaemonState::ready);
        EXPECT_FALSE(controller_->hasActiveScan()) << f.first;
        EXPECT_EQ(c.call(simpleRequest(Command::ping, "after")).status, Status::ok) << f.first;
    }
}

// A request as long as a frame may be still gets its error reply: the reply quotes a short part of
// it, cut at a character's end, never so much that the reply could not be sent.
TEST_F(Controller, LongRequestsGetAShortErrorReply) {
    constexpr std::size_t kLong = 1048500;
    constexpr std::size_t kMostQuoted = 300;
    struct Case {
        const char* label;
        std::string frame;
        std::string error;  // the reply's error starts with it
    };
    std::string cyrillic;
    for (std::size_t i = 0; i < kLong / 2; ++i) cyrillic += "\xD0\xB6";  // U+0436, two bytes each
    const Case cases[] = {
        {"unknown cmd", R"({"cmd":")" + std::string(kLong, 'x') + R"("})", "unknown cmd: xxxx"},
        {"unknown cmd in two-byte letters", R"({"cmd":")" + cyrillic + R"("})", "unknown cmd: \xD0\xB6\xD0\xB6"},
        {"number of a million digits", R"({"cmd":"ping","v":)" + std::string(kLong, '7') + "}", "malformed JSON: "},
        {"number of a million digits in a scan", R"({"cmd":"scan","timeout_ms":1)" + std::string(kLong, '0') + "}",
         "malformed JSON: "},
        {"refused path", R"({"cmd":"scan","file":"rel/)" + std::string(kLong, 'p') + R"("})", "file path must be absolute"},
    };
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        ASSERT_LE(k.frame.size(), platform::kIpcMaxFrame);
        ASSERT_TRUE(c.sendText(k.frame));
        ipc::Response r;
        ASSERT_TRUE(c.recv(r)) << c.last_text.substr(0, 200);
        EXPECT_EQ(r.status, Status::error);
        EXPECT_EQ(r.error.rfind(k.error, 0), 0u) << r.error;
        EXPECT_LE(r.error.size(), kMostQuoted);
        EXPECT_TRUE(isValidUtf8(r.error)) << r.error;
        EXPECT_FALSE(controller_->hasActiveScan());
        EXPECT_EQ(c.call(simpleRequest(Command::ping, "after")).status, Status::ok);
    }
}

// An error reply quotes what was sent up to 240 bytes, cut at a character's end and marked "...";
// a text that fits is quoted whole and unmarked.
TEST_F(Controller, ErrorRepliesQuoteAtMost240BytesAndMarkTheCut) {
    const std::string said = "unknown cmd: ";  // 13 bytes of the 240
    std::string letters;
    for (int i = 0; i < 200; ++i) letters += "\xD0\xB6";  // U+0436, two bytes each
    struct Case {
        const char* label;
        std::string cmd;
        std::string error;  // the whole reply error
    };
    const Case cases[] = {
        {"240 bytes, whole", std::string(227, 'x'), said + std::string(227, 'x')},
        {"241 bytes, cut at 240", std::string(228, 'x'), said + std::string(227, 'x') + "..."},
        {"far longer, cut at 240", std::string(5000, 'x'), said + std::string(227, 'x') + "..."},
        {"a two-byte letter across the 240th byte is left out whole", letters, said + letters.substr(0, 226) + "..."},
    };
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.label);
        ASSERT_TRUE(c.sendText(R"({"cmd":")" + k.cmd + R"("})"));
        ipc::Response r;
        ASSERT_TRUE(c.recv(r)) << c.last_text.substr(0, 200);
        EXPECT_EQ(r.status, Status::error);
        EXPECT_EQ(r.error, k.error);
    }
}

// A request id as long as a frame can hold cannot be echoed in one: the requester gets an error
// reply instead of a closed connection, for an answer at once and for a scan's reply alike.
TEST_F(Controller, ReplyTooLongForAFrameBecomesAnError) {
    const std::string longId(platform::kIpcMaxFrame - 100, 'r');
    RawClient c;
    ASSERT_TRUE(c.connect());
    StderrCapture capture;
    ipc::Response r = c.call(simpleRequest(Command::ping, longId));
    EXPECT_EQ(r.status, Status::error);
    EXPECT_EQ(r.error, "reply too long for a frame");
    EXPECT_TRUE(r.req_id.empty());

    auto scan = admit(c, scanRequest(longId));
    ASSERT_TRUE(scan);
    {
        std::lock_guard<std::mutex> lock(scan->mutex);
        scan->uin = "0905208776994666";
    }
    EXPECT_TRUE(controller_->finishScan(scan, Status::ok));  // the UIN and the card on top of the id
    ASSERT_TRUE(c.recv(r));
    const std::string log = capture.take();
    EXPECT_EQ(r.status, Status::error);
    EXPECT_EQ(r.error, "reply too long for a frame");
    EXPECT_NE(log.find("is longer than a frame"), std::string::npos) << log;
    EXPECT_EQ(c.call(simpleRequest(Command::ping, "after")).status, Status::ok);
}

// A reply the connection refuses is not dropped in silence. The client shuts its reading side, so
// the daemon's write is refused while the request still arrives.
TEST_F(Controller, ReplyThatCannotBeSentIsLogged) {
    const int fd = rawSocket();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    const std::string ping = framed(ipc::encodeRequest(simpleRequest(Command::ping, "unheard")));
    StderrCapture capture;
    ASSERT_EQ(::write(fd, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    // The refused write ends the connection from the daemon's side (the socket hangs up), and the
    // connection is forgotten only after its frame handler has returned.
    const bool hungUp = waitFor([&] {
        pollfd p{fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    });
    const bool forgotten = hungUp && waitFor([&] { return controller_->knownConnections() == 0; });
    const std::string log = capture.take();
    ::close(fd);
    EXPECT_TRUE(forgotten);
    EXPECT_NE(log.find("not sent (conn "), std::string::npos) << log;
}

// Paths that cannot be played are refused before admission, at once, and nothing waits for them.
TEST_F(Controller, RefusedFilePaths) {
    const std::string fifo = dir_ + "/fifo.avi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string newline = makeFile("clip\nname.avi");
    const std::string unreadable = makeFile("locked.avi");
    ::chmod(unreadable.c_str(), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clip.avi", "file path must be absolute"},
        {"rtsp://camera.local/stream", "file path must be absolute"},
        {dir_ + "/missing.avi", "file not found"},
        {dir_, "not a regular file"},
        {fifo, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {newline, "file path contains control characters"},
        {dir_ + "/tab\there.avi", "file path contains control characters"},
    };
    RawClient c;
    ASSERT_TRUE(c.connect());
    for (const auto& k : cases) {
        ipc::Request r = scanRequest("p");
        r.file = k.first;
        const ipc::Response reply = c.call(r);
        EXPECT_EQ(reply.status, Status::error) << k.first;
        EXPECT_EQ(reply.error.rfind(k.second, 0), 0u) << k.first << " -> " << reply.error;
        EXPECT_EQ(reply.req_id, "p");
        EXPECT_FALSE(controller_->hasActiveScan()) << k.first;
        EXPECT_EQ(controller_->takeQueuedScan(), nullptr);
    }
    if (::geteuid() != 0) {
        ipc::Request r = scanRequest("p");
        r.file = unreadable;
        EXPECT_EQ(c.call(r).error.rfind("file not readable", 0), 0u);
    }
    // A good file is admitted.
    ipc::Request good = scanRequest("good");
    good.file = makeFile("good.avi");
    auto scan = admit(c, good);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->file, good.file);
}

TEST(ScanFileCheck, SymlinkToRegularFileIsAccepted) {
    const testkit::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string& dir = folder.path();
    std::ofstream(dir + "/real.avi") << "x";
    ASSERT_EQ(::symlink((dir + "/real.avi").c_str(), (dir + "/link.avi").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/dev.avi").c_str()), 0);
    std::string reason;
    EXPECT_TRUE(ipc::checkScanFile(dir + "/link.avi", reason)) << reason;
    EXPECT_FALSE(ipc::checkScanFile(dir + "/dev.avi", reason));
    EXPECT_FALSE(ipc::checkScanFile("", reason));
}

// A client that sends without ever reading fills its socket; replies to others and the GUI thread's
// operations must not wait for it.
TEST_F(Controller, StalledClientStallsNobodyElse) {
    const int fd = rawSocket();
    ASSERT_GE(fd, 0);
    const auto frame = framed;
    const std::string scanFrame = frame(ipc::encodeRequest(scanRequest("stalled")));
    ASSERT_EQ(::write(fd, scanFrame.data(), scanFrame.size()), static_cast<ssize_t>(scanFrame.size()));
    std::shared_ptr<gui::ScanContext> scan;
    ASSERT_TRUE(waitFor([&] { return (scan = controller_->takeQueuedScan()) != nullptr; }));

    // Pings whose replies are never read, until the daemon stops taking more.
    const std::string ping = frame(ipc::encodeRequest(simpleRequest(Command::ping, std::string(200, 'p'))));
    std::size_t offset = 0;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) <= 0) break;
        const ssize_t n = ::write(fd, ping.data() + offset, ping.size() - offset);
        if (n <= 0) continue;
        offset = (offset + static_cast<std::size_t>(n)) % ping.size();
    }

    RawClient other;
    ASSERT_TRUE(other.connect());
    auto finished = std::async(std::launch::async, [&] { return controller_->finishScan(scan, Status::ok); });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(other.call(simpleRequest(Command::ping, "fine")).status, Status::ok);
    EXPECT_TRUE(admit(other, scanRequest("next")));
    ::close(fd);
}

}  // namespace
}  // namespace daemontest
}  // namespace tarvel
