/*
 * Checks the command-line parser, the exit code and stderr text of the program's entry point, and
 * the step that turns parsed options into a scan request. Parser cases go through parse(), which
 * calls parseArgs directly and bundles its verdict, options and message. Entry point cases go
 * through runWith(), which captures stderr around run(), and each one ends in the usage text. Both
 * helpers put the program name in front, so a test lists just what a user would type after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/run.h"

namespace tarvel {
namespace cli {
namespace {

// A hex escape takes in every hex digit that follows it, so the space after \x94 is what ends the
// last byte of the dash.
const std::string kUsageFirstLine = "ledractl \xE2\x80\x94 клиент сканера NORBASK\n";

struct Parsed {
    bool ok;
    Options options;
    std::string message;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "ledractl");
    std::vector<const char*> argv;
    // argv borrows the strings' buffers, so it is filled after the insert, which may move them. It
    // has no closing null pointer; the count is the sole bound.
    for (const auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    p.ok = parseArgs(static_cast<int>(argv.size()), argv.data(), p.options, p.message);
    return p;
}

struct RunOutcome {
    int code;
    std::string err;
};

RunOutcome runWith(std::vector<std::string> args) {
    args.insert(args.begin(), "ledractl");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    ::testing::internal::CaptureStderr();
    const int code = run(static_cast<int>(argv.size()), argv.data());
    return {code, ::testing::internal::GetCapturedStderr()};
}

TEST(CliOptions, RejectionsAndTheirMessages) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } table[] = {
        {{}, "no command"},
        {{"scan", "--timeout"}, "flag --timeout requires SEC"},
        {{"scan", "--format"}, "flag --format requires json|dbf"},
        {{"scan", "--out"}, "flag --out requires FILE"},
        {{"scan", "--file"}, "flag --file requires F"},
        {{"scan", "--timeout", "abc"}, "--timeout must be positive"},
        {{"scan", "--timeout", "-5"}, "--timeout must be positive"},
        {{"scan", "--timeout", "0"}, "--timeout must be positive"},
        {{"scan", "--format", "JSON"}, "--format must be json or dbf"},
        {{"scan", "--format", "dbf"}, "--format dbf requires --out FILE"},
        {{"scan", "--format", "dbf", "--out", ""}, "--format dbf requires --out FILE"},
        {{"ping", "--format", "dbf"}, "--format dbf requires --out FILE"},
        {{"scan", "--format=dbf"}, "unknown flag: --format=dbf"},
        {{"scan", "-x"}, "unknown flag: -x"},
        {{"scan", ""}, "unknown flag: "},
        {{"scan", "--bogus", "--format", "xml"}, "unknown flag: --bogus"},
    };
    // The last row has two faults and reports the first, so parsing stops at --bogus. The dbf rows
    // show that an empty --out counts as missing and that the rule holds for ping as well as scan.
    for (const auto& row : table) {
        const Parsed p = parse(row.args);
        EXPECT_FALSE(p.ok) << row.message;
        EXPECT_EQ(p.message, row.message);
    }
}

TEST(CliOptions, AcceptedCommandLines) {
    Parsed p = parse({"scan", "--timeout", " 5s", "--auto-confirm", "--no-giis", "--no-autostart", "--file",
                      "/видео/clip.avi", "--require-ready", "--out", "--format"});
    ASSERT_TRUE(p.ok) << p.message;
    EXPECT_EQ(p.options.command, "scan");
    // " 5s" is read as 5: leading blanks and trailing text around the number are tolerated.
    EXPECT_EQ(p.options.timeoutSec, 5);
    EXPECT_TRUE(p.options.autoConfirm);
    EXPECT_FALSE(p.options.giis);
    EXPECT_TRUE(p.options.noAutostart);
    EXPECT_TRUE(p.options.requireReady);
    EXPECT_EQ(p.options.file, "/видео/clip.avi");
    EXPECT_EQ(p.options.out, "--format");  // a value is taken verbatim
    // --out consumed "--format" as its value, so the format keeps its default.
    EXPECT_EQ(p.options.format, "json");

    p = parse({"scan", "--timeout", "99999999999999"});
    ASSERT_TRUE(p.ok);
    // 2147483 s is 2147483000 ms, below the signed 32-bit limit of 2147483647; one second more
    // would exceed it.
    EXPECT_EQ(p.options.timeoutSec, 2147483);  // fits the protocol's millisecond fields

    // Help wins over the bad timeout before it and the unknown flag after it.
    p = parse({"scan", "--timeout", "0", "--help", "--bogus"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.options.help);

    p = parse({"--help"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.options.help);

    // The parser accepts any command name; run() is what rejects unknown ones.
    p = parse({"anything"});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.command, "anything");
    EXPECT_EQ(p.options.timeoutSec, 30);
    EXPECT_TRUE(p.options.giis);
}

TEST(CliOptions, RunReportsParserOutcomes) {
    RunOutcome r = runWith({});
    EXPECT_EQ(r.code, 1);
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u) << "usage alone, no 'no command' line";

    r = runWith({"scan", "--timeout"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("flag --timeout requires SEC\n" + kUsageFirstLine, 0), 0u) << r.err;

    // With --help even the unknown command foo exits with 0; without it, below, foo exits with 1.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"scan", "--help"}, {"foo", "--help"}}) {
        r = runWith(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u);
    }
    r = runWith({"foo"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("unknown command: foo\n" + kUsageFirstLine, 0), 0u);
    // An empty argument is still a command, so it is reported as unknown with nothing after the
    // colon.
    r = runWith({""});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("unknown command: \n" + kUsageFirstLine, 0), 0u);

    // The whole usage text: ten lines.
    r = runWith({"-h"});
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10);
    EXPECT_NE(r.err.find("Коды возврата: 0 ok, 2 отмена, 3 таймаут, 4 демон не поднялся,\n"), std::string::npos);
}

TEST(CliOptions, ScanRequestFromOptions) {
    Options o;
    o.timeoutSec = 7;
    o.autoConfirm = true;
    o.giis = false;
    ipc::Request r = buildScanRequest(o);
    EXPECT_EQ(r.cmd, ipc::Command::scan);
    EXPECT_EQ(r.timeout_ms, 7000);
    EXPECT_TRUE(r.auto_confirm);
    EXPECT_FALSE(r.giis);
    EXPECT_FALSE(r.file.has_value());
    // A fresh random id each time, so a cancel naming it reaches only this client's scan.
    EXPECT_EQ(r.req_id.size(), 16u);
    EXPECT_EQ(r.req_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(buildScanRequest(o).req_id, r.req_id);
    o.file = "/x.avi";
    EXPECT_EQ(buildScanRequest(o).file, std::optional<std::string>("/x.avi"));
    // A relative name is sent as the absolute path it names from here.
    o.file = "clips/a b.avi";
    // The space in the name is sent as it is, neither quoted nor escaped.
    EXPECT_EQ(buildScanRequest(o).file,
              std::optional<std::string>(std::filesystem::current_path().string() + "/clips/a b.avi"));
}

}  // namespace
}  // namespace cli
}  // namespace tarvel
