// The real scanner's data folder and the paths a person gives it, each run started in a folder of its
// own as from a terminal: a configured data folder that cannot be made, no data folder configured at
// all, relative paths on the command line and in the settings, and diagnostic folders that cannot be
// used.

#include "kit/program_run.h"
#include "kit/wait_until.h"
#include "kit/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kLedra = std::string(TARVEL_BIN_DIR) + "/ledra";
const std::string kSampleVideo = std::string(TARVEL_SOURCE_DIR) + "/samples/sample.avi";
constexpr const char* kUin = "0905208776994666";
// A loaded machine may take long to start the scanner; only a failing run waits that long.
constexpr seconds kRunLimit{180};

// How often the text occurs in the log.
int count(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

// A home with the configured data folder and the runtime folder, and an empty folder to start in.
class StartedRun {
public:
    explicit StartedRun(const std::string& config = "{\"auto_update_check\": false}") {
        fs::create_directories(dataFolder());
        fs::create_directories(home_.file("runtime"));
        fs::permissions(home_.file("runtime"), fs::perms::owner_all);
        std::ofstream(dataFolder() + "/config.json") << config;
    }
    std::map<std::string, std::string> env(const std::string& display) const {
        static int counter = 0;
        return testkit::scannerEnv(home_, display, "-folder-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    }
    const std::string& start() const { return start_.path(); }
    std::string inStart(const std::string& name) const { return start_.file(name); }
    std::string home(const std::string& name) const { return home_.file(name); }
    std::string dataFolder() const { return home_.file("config/norbask-scanner"); }

    // The test run of the sample from the start folder: the arguments follow the clip's.
    testkit::ProgramRun readSample(const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& more = {"--e2e-result", "res.txt"}) const {
        std::vector<std::string> argv{kLedra, "--file", kSampleVideo, "--expect-uin", kUin, "--max-frames", "300"};
        argv.insert(argv.end(), more.begin(), more.end());
        return testkit::runProgram(argv, env, kRunLimit, start());
    }

private:
    testkit::TempFolder home_;
    testkit::TempFolder start_;
};

// The configured data folder cannot be made (below /proc, below a regular file): the scanner says so
// in one line, names the folder it uses instead (the one it was started in) and reads the sample;
// the log, the settings and the dump folder are all there.
TEST(LedraDataFolder, AFolderThatCannotBeMadeGivesOneLineAndTheStartFolderStandsIn) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* name;
        bool regularFile;  // else /proc
    };
    for (const Case& c : {Case{"below /proc", false}, Case{"below a regular file", true}}) {
        SCOPED_TRACE(c.name);
        StartedRun r;
        std::string configHome = "/proc";
        if (c.regularFile) {
            configHome = r.home("plain-file");
            std::ofstream(configHome) << "not a folder";
        }
        auto env = r.env(x.display());
        env["XDG_CONFIG_HOME"] = configHome;
        const testkit::ProgramRun run = r.readSample(env);
        const std::string log = testkit::readText(r.inStart("scanner.log"));
        ASSERT_FALSE(run.timedOut) << log;
        EXPECT_EQ(run.exitCode, 0) << run.output << log;
        EXPECT_NE(testkit::readText(r.inStart("res.txt")).find(std::string("uin=") + kUin + "\n"), std::string::npos)
            << testkit::readText(r.inStart("res.txt"));
        EXPECT_EQ(count(log, "[scanner] data folder "), 1) << log;
        EXPECT_NE(log.find("[scanner] data folder " + configHome + "/norbask-scanner cannot be made: "), std::string::npos)
            << log;
        EXPECT_NE(log.find("; using " + r.start() + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
        EXPECT_NE(log.find("[scanner] crash dumps: " + r.start() + "/dumps\n"), std::string::npos) << log;
        EXPECT_NE(testkit::readText(r.inStart("config.json")).find("\"device_id\": \"d-"), std::string::npos);
        EXPECT_TRUE(fs::is_directory(r.inStart("dumps")));
    }
}

// No HOME, XDG_CONFIG_HOME or APPDATA: the folder the scanner was started in holds the log, the
// settings and the crash report of a SIGSEGV, and it is the folder the log names.
TEST(LedraDataFolder, WithoutAnyFolderVariableTheLogSettingsAndCrashReportShareTheStartFolder) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    StartedRun r;
    auto env = r.env(x.display());
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA"}) env[name] = "<unset>";
    testkit::BackgroundProgram ledra({kLedra, "--file", kSampleVideo}, env, r.home(""), r.start());
    ASSERT_GT(ledra.pid(), 0);
    const std::string logPath = r.inStart("scanner.log");
    ASSERT_TRUE(testkit::waitUntil(
        [&] {
            const std::string log = testkit::readText(logPath);
            return log.find("[loop] frame 2") != std::string::npos && fs::exists(r.inStart("config.json"));
        },
        kRunLimit, std::chrono::milliseconds(100)))
        << testkit::readText(logPath) << ledra.wait(std::chrono::milliseconds(1)).error;
    ASSERT_EQ(::kill(ledra.pid(), SIGSEGV), 0);
    const testkit::ProgramRun run = ledra.wait(seconds(60));
    EXPECT_EQ(run.signal, SIGSEGV) << run.error;

    const std::string log = testkit::readText(logPath);
    const std::string dumps = r.start() + "/dumps";
    EXPECT_NE(log.find("[scanner] crash dumps: " + dumps + "\n"), std::string::npos) << log;
    EXPECT_NE(testkit::readText(r.inStart("config.json")).find("\"device_id\": \"d-"), std::string::npos);
    const std::vector<std::string> reports = filesIn(dumps);
    ASSERT_EQ(reports.size(), 1u) << log;
    EXPECT_TRUE(std::regex_match(reports[0], std::regex("scanner-crash-[0-9]{8}-[0-9]{6}-pid[0-9]+\\.dmp"))) << reports[0];
    EXPECT_NE(testkit::readText(dumps + "/" + reports[0]).find("[FATAL] SIGSEGV\n"), std::string::npos);
    EXPECT_NE(log.find("[FATAL] dump written: " + dumps + "/" + reports[0] + " (SIGSEGV)\n"), std::string::npos) << log;
    EXPECT_EQ(count(log, "[scanner] data folder "), 0) << log;
}

// Relative paths mean the folder the scanner was started in: the clip, the result file and the
// screenshot on the command line or in the environment, the dump folder in the settings. The
// detector's debug pictures, whose folder nobody named, go into the data folder.
TEST(LedraDataFolder, RelativePathsAreTakenFromTheStartFolderAndDebugPicturesStayInTheDataFolder) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    StartedRun r("{\"auto_update_check\": false, \"pipeline_params\": {\"mu16_dump_dir\": \"mu16\"}}");
    auto env = r.env(x.display());
    env["TARVEL_E2E_SCREENSHOT"] = "shot.png";
    const std::string clip = fs::relative(kSampleVideo, r.start()).string();
    ASSERT_EQ(clip.rfind("..", 0), 0u) << clip;
    const testkit::ProgramRun run = testkit::runProgram(
        {kLedra, "--file", clip, "--expect-uin", kUin, "--e2e-result", "res.txt", "--det-debug"}, env, kRunLimit, r.start());
    const std::string log = testkit::readText(r.dataFolder() + "/scanner.log");
    ASSERT_FALSE(run.timedOut) << log;
    EXPECT_EQ(run.exitCode, 0) << run.output << log;
    EXPECT_NE(testkit::readText(r.inStart("res.txt")).find("result=decoded\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_regular_file(r.inStart("shot.png"))) << log;
    EXPECT_FALSE(filesIn(r.inStart("mu16")).empty()) << log;
    const std::vector<std::string> debug = filesIn(r.dataFolder() + "/_scratch/detdbg");
    EXPECT_NE(std::find_if(debug.begin(), debug.end(), [](const std::string& n) { return n.rfind("warp_", 0) == 0; }),
              debug.end())
        << log;
}

// A dump folder of the settings that cannot be made, or that takes no file: the sample is still read,
// and one line names the option.
TEST(LedraDataFolder, ADumpFolderThatCannotBeUsedGivesOneLineAndTheSampleIsRead) {
    testkit::XServer x;
    ASSERT_TRUE(x.ok());
    struct Case {
        const char* key;
        const char* folder;
        const char* why;
    };
    const std::vector<Case> cases{
        {"mu_dump_dir", "/proc/nope", " cannot be made: "},
        {"mu16_dump_dir", "/proc/nope", " cannot be made: "},
        {"mu16_dump_dir", "/proc", " takes no picture ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.folder);
        StartedRun r(std::string("{\"auto_update_check\": false, \"pipeline_params\": {\"") + c.key + "\": \"" + c.folder +
                     "\"}}");
        const testkit::ProgramRun run = r.readSample(r.env(x.display()));
        const std::string log = testkit::readText(r.dataFolder() + "/scanner.log");
        ASSERT_FALSE(run.timedOut) << log;
        EXPECT_EQ(run.exitCode, 0) << run.output << log;
        EXPECT_NE(testkit::readText(r.inStart("res.txt")).find(std::string("uin=") + kUin + "\n"), std::string::npos);
        const std::string named = std::string("\"") + c.key + "\" folder ";
        EXPECT_EQ(count(log, named), 1) << log;
        EXPECT_NE(log.find(named + c.folder + c.why), std::string::npos) << log;
        EXPECT_EQ(log.find("[pipeline] exception"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace tarvel
