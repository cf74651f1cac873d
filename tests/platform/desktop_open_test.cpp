// Opening a folder or an address with the desktop's handler: a stand-in xdg-open first on PATH (a real
// program) records the arguments it was given and its own process id, so the test sees exactly what
// the opener received, whether a refusal reaches the log, and that no ended opener is left a zombie.

#include "platform/desktop_open.h"

#include "kit/program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sets environment variables for the test's lifetime and puts the old values back.
class ScopedEnv {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Standard error into a file while the object lives, readable at any time.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() const { return testkit::readText(path_); }

private:
    std::string path_;
    int saved_ = -1;
};

// A stand-in xdg-open: writes "pid <its pid>", the argument count and each argument on a line into
// record.<n> (n counts its runs), then exits with the code in the file "exit-code" (0 without it).
class StubOpener {
public:
    StubOpener() {
        fs::create_directories(folder_.file("bin"));
        const std::string script = "#!/bin/sh\n"
                                   "dir='" + folder_.path() + "'\n"
                                   "n=$(ls \"$dir\" | grep -c '^record\\.')\n"
                                   "{ echo \"pid $$\"; echo \"argc $#\"; for a in \"$@\"; do echo \"arg $a\"; done; } "
                                   "> \"$dir/partial.$n\"\n"
                                   "mv \"$dir/partial.$n\" \"$dir/record.$n\"\n"
                                   "code=0; [ -f \"$dir/exit-code\" ] && code=$(cat \"$dir/exit-code\")\n"
                                   "exit $code\n";
        std::ofstream(folder_.file("bin/xdg-open")) << script;
        fs::permissions(folder_.file("bin/xdg-open"), fs::perms::owner_all);
    }
    std::string bin() const { return folder_.file("bin"); }
    void exitWith(int code) const { std::ofstream(folder_.file("exit-code")) << code; }

    // The lines of run n once it has written them, or nothing after the limit.
    std::vector<std::string> record(int n, std::chrono::milliseconds limit = 10s) const {
        const std::string path = folder_.file("record." + std::to_string(n));
        const auto end = Clock::now() + limit;
        while (!fs::exists(path) && Clock::now() < end) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        std::istringstream in(testkit::readText(path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    testkit::TempFolder folder_;
};

int pidOf(const std::vector<std::string>& record) {
    return record.empty() || record[0].rfind("pid ", 0) != 0 ? -1 : std::stoi(record[0].substr(4));
}

// True once the process has been reaped (no /proc entry left, not even a zombie's), within the limit.
bool reapedWithin(int pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    while (Clock::now() < end) {
        if (!fs::exists(stat)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool waitForText(const StderrToFile& log, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (log.text().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(DesktopOpen, TheOpenerGetsTheTargetAsItsOnlyArgumentAndIsReaped) {
    StubOpener stub;
    testkit::TempFolder logs;
    ScopedEnv env;
    env.set("PATH", stub.bin() + ":/usr/bin:/bin");
    env.set("DISPLAY", std::string(":97"));
    env.set("WAYLAND_DISPLAY", std::nullopt);
    StderrToFile log(logs.file("stderr.txt"));

    const std::vector<std::string> targets{"/home/operator/.config/norbask-scanner/output",
                                           "https://norbask.example", "/tmp/folder with blanks; $(echo x)"};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        ASSERT_TRUE(openWithDesktop(targets[i], "[ui]")) << log.text();
        const std::vector<std::string> record = stub.record(static_cast<int>(i));
        std::string seen;
        for (const std::string& line : record) seen += line + "\n";
        ASSERT_EQ(record.size(), 3u) << "the opener saw other arguments than the target:\n" << seen;
        EXPECT_EQ(record[1], "argc 1");
        EXPECT_EQ(record[2], "arg " + targets[i]);  // as it stands, never through a shell
        EXPECT_TRUE(reapedWithin(pidOf(record), 10s)) << "the ended opener is left a zombie";
    }
    EXPECT_EQ(log.text().find("could not open"), std::string::npos) << log.text();
}

TEST(DesktopOpen, AnOpenerThatRefusesIsLoggedWithItsExitCode) {
    StubOpener stub;
    stub.exitWith(3);
    testkit::TempFolder logs;
    ScopedEnv env;
    env.set("PATH", stub.bin() + ":/usr/bin:/bin");
    env.set("DISPLAY", std::string(":97"));
    StderrToFile log(logs.file("stderr.txt"));

    ASSERT_TRUE(openWithDesktop("/srv/photos", "[ui]"));
    const std::vector<std::string> record = stub.record(0);
    ASSERT_FALSE(record.empty());
    EXPECT_TRUE(waitForText(log, "[ui] xdg-open could not open /srv/photos (exit code 3)", 10s)) << log.text();
    EXPECT_TRUE(reapedWithin(pidOf(record), 10s));
}

TEST(DesktopOpen, NothingStartsWithoutADesktopAnOpenerOrAProperTarget) {
    StubOpener stub;
    testkit::TempFolder logs;
    testkit::TempFolder empty;
    ScopedEnv env;
    env.set("PATH", stub.bin());
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    StderrToFile log(logs.file("stderr.txt"));

    EXPECT_FALSE(openWithDesktop("/srv/photos", "[ui]"));  // no desktop to show it on
    env.set("DISPLAY", std::string(":97"));
    EXPECT_FALSE(openWithDesktop("", "[ui]"));
    EXPECT_FALSE(openWithDesktop("--manual", "[ui]"));  // would be an option of xdg-open
    env.set("PATH", empty.path());
    EXPECT_FALSE(openWithDesktop("/srv/photos", "[ui]"));  // no xdg-open
    EXPECT_TRUE(stub.record(0, 200ms).empty()) << "the opener ran";
    EXPECT_NE(log.text().find("[ui] no desktop to open /srv/photos on"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[ui] xdg-open not found"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tarvel::platform
