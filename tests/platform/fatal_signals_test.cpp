#include "platform/fatal_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace tarvel::platform {
namespace {

stack_t currentAlternateStack() {
    stack_t current {};
    ::sigaltstack(nullptr, &current);
    return current;
}

TEST(AlternateStack, IsInstalledForTheCallingThread) {
    std::thread([] {
        const stack_t before = currentAlternateStack();
        ASSERT_TRUE(installAlternateStackForThisThread());
        const stack_t installed = currentAlternateStack();
        EXPECT_NE(installed.ss_sp, before.ss_sp);
        EXPECT_EQ(installed.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(installed.ss_size, static_cast<std::size_t>(MINSIGSTKSZ));
    }).join();
}

// Each stack is its thread's memory, given back when the thread ends (the main thread's at exit): a
// program that installed them leaves nothing behind, which the leak check of the sanitized build
// holds it to at exit.
TEST(AlternateStackDeathTest, IsGivenBackWhenItsThreadEnds) {
    EXPECT_EXIT(
        {
            installAlternateStackForThisThread();
            std::thread([] { installAlternateStackForThisThread(); }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The report folder is kept absolute: a report written after the working folder changed still lands
// in the folder that was meant (and that the log named).
TEST(CrashReportFolder, ARelativeFolderIsKeptAbsolute) {
    const std::string before = crashReportFolder();
    const std::string here = std::filesystem::current_path().string();
    setCrashReportFolder("dumps");
    EXPECT_EQ(crashReportFolder(), here + "/dumps");
    setCrashReportFolder("/var/tmp/dumps");
    EXPECT_EQ(crashReportFolder(), "/var/tmp/dumps");
    setCrashReportFolder(before);
}

}  // namespace
}  // namespace tarvel::platform
