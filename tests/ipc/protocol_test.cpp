/*
 * Pins the names, numbers and defaults that both ends of the protocol rely on. Enum values go to
 * text through the name functions, which fall back to a fixed name for unknown numbers, and text
 * goes back through the parse functions, which return an empty optional instead of guessing. Exit
 * codes and the defaults of a fresh Request and Response are fixed as well.
 */
#include <gtest/gtest.h>

#include "ipc/protocol.h"

namespace tarvel {
namespace ipc {
namespace {

TEST(IpcProtocol, NamesRoundTripAndFallBack) {
    const struct {
        Command cmd;
        const char* name;
    } commands[] = {{Command::scan, "scan"},
                    {Command::ping, "ping"},
                    {Command::cancel, "cancel"},
                    {Command::shutdown_for_update, "shutdown-for-update"},
                    {Command::foreground, "foreground"}};
    for (const auto& c : commands) {
        // Compared as text, since comparing two const char* with EXPECT_EQ would compare
        // addresses.
        EXPECT_STREQ(commandName(c.cmd), c.name);
        EXPECT_EQ(parseCommand(c.name), c.cmd);
    }
    EXPECT_STREQ(commandName(static_cast<Command>(5)), "ping");
    EXPECT_STREQ(commandName(static_cast<Command>(-1)), "ping");

    EXPECT_STREQ(statusName(Status::error), "error");
    EXPECT_STREQ(statusName(static_cast<Status>(5)), "error");
    EXPECT_STREQ(statusName(static_cast<Status>(42)), "error");
    EXPECT_STREQ(statusName(Status::camera_error), "camera_error");
    EXPECT_STREQ(daemonStateName(DaemonState::starting), "starting");
    EXPECT_STREQ(daemonStateName(static_cast<DaemonState>(1)), "starting");
    EXPECT_STREQ(daemonStateName(static_cast<DaemonState>(6)), "starting");
    EXPECT_STREQ(daemonStateName(DaemonState::camera_error), "camera_error");
}

TEST(IpcProtocol, ParsingIsExact) {
    // The wire name has hyphens, so the enumerator's spelling with underscores is refused. Case
    // and surrounding spaces count too.
    for (const char* text : {"shutdown_for_update", "Scan", " ping", "ping ", ""}) {
        EXPECT_FALSE(parseCommand(text).has_value()) << text;
    }
    EXPECT_EQ(parseStatus("error"), Status::error);
    EXPECT_FALSE(parseDaemonState("error").has_value());
    EXPECT_EQ(parseDaemonState("busy"), DaemonState::busy);
    // The same word has different numbers, 5 as a daemon state and 3 as a status, so a cast
    // between the two enums would change the meaning.
    EXPECT_EQ(static_cast<int>(*parseDaemonState("busy")), 5);
    EXPECT_EQ(static_cast<int>(*parseStatus("busy")), 3);
    EXPECT_FALSE(parseStatus("").has_value());
    EXPECT_FALSE(parseStatus("OK").has_value());
}

// Exit codes are not the enum numbers: busy is 3 as a Status but exits with 5, and a Status of 5
// exits with 1.
TEST(IpcProtocol, ExitCodes) {
    const struct {
        Status status;
        int code;
    } table[] = {{Status::ok, 0},           {Status::cancelled, 2},    {Status::timeout, 3},
                 {Status::updating, 4},     {Status::busy, 5},         {Status::giis_partial, 6},
                 {Status::camera_error, 8}, {Status::error, 1},        {static_cast<Status>(5), 1},
                 {static_cast<Status>(-3), 1}, {static_cast<Status>(10), 1}};
    for (const auto& row : table) EXPECT_EQ(exitCodeForStatus(row.status), row.code) << statusName(row.status);
}

TEST(IpcProtocol, Defaults) {
    const Request r;
    EXPECT_EQ(r.v, 1);
    EXPECT_EQ(r.cmd, Command::ping);
    EXPECT_EQ(r.timeout_ms, 30000);
    EXPECT_FALSE(r.auto_confirm);
    EXPECT_TRUE(r.giis);
    EXPECT_FALSE(r.file.has_value());
    // A response nobody filled in reads as an error from a starting daemon, not as a success.
    const Response s;
    EXPECT_EQ(s.status, Status::error);
    EXPECT_EQ(s.daemon_state, DaemonState::starting);
    EXPECT_EQ(s.min_v, 1);
    EXPECT_EQ(s.max_v, 1);
    EXPECT_FALSE(s.has_giis);
    EXPECT_FALSE(s.has_ping_info);
}

}  // namespace
}  // namespace ipc
}  // namespace tarvel
