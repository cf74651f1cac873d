// Opening a folder or an address with the desktop's handler: a stand-in xdg-open first on PATH (a real
// program) records the arguments it was given and its own process id, so the test sees exactly what
// the opener received, whether a refusal reaches the log, and that no ended opener is left a zombie.

#include "platform/desktop_open.h"

#include "kit/program_run.h"
#include "kit/recording_stub.h"
#include "kit/wait_until.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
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

bool logSays(const StderrToFile& log, const std::string& text) {
    return testkit::waitUntil([&] { return log.text().find(text) != std::string::npos; }, 10s);
}

TEST(DesktopOpen, TheOpenerGetsTheTargetAsItsOnlyArgumentAndIsReaped) {
    const testkit::RecordingStub stub("xdg-open");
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
        const testkit::StubRun run = stub.run(static_cast<int>(i), 10s);
        ASSERT_TRUE(run.seen) << log.text();
        // The target alone, as it stands: never the opener's own name again, never through a shell.
        EXPECT_EQ(run.args, std::vector<std::string>{targets[i]});
        EXPECT_TRUE(testkit::reapedWithin(run.pid, 10s)) << "the ended opener is left a zombie";
    }
    EXPECT_EQ(log.text().find("could not open"), std::string::npos) << log.text();
}

TEST(DesktopOpen, AnOpenerThatRefusesIsLoggedWithItsExitCode) {
    const testkit::RecordingStub stub("xdg-open");
    stub.refuse("", 3);
    testkit::TempFolder logs;
    ScopedEnv env;
    env.set("PATH", stub.bin() + ":/usr/bin:/bin");
    env.set("DISPLAY", std::string(":97"));
    StderrToFile log(logs.file("stderr.txt"));

    ASSERT_TRUE(openWithDesktop("/srv/photos", "[ui]"));
    const testkit::StubRun run = stub.run(0, 10s);
    ASSERT_TRUE(run.seen);
    EXPECT_TRUE(logSays(log, "[ui] xdg-open could not open /srv/photos (exit code 3)")) << log.text();
    EXPECT_TRUE(testkit::reapedWithin(run.pid, 10s));
}

TEST(DesktopOpen, NothingStartsWithoutADesktopAnOpenerOrAProperTarget) {
    const testkit::RecordingStub stub("xdg-open");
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
    EXPECT_FALSE(stub.run(0, 200ms).seen) << "the opener ran";
    EXPECT_NE(log.text().find("[ui] no desktop to open /srv/photos on"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("[ui] xdg-open not found"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tarvel::platform
