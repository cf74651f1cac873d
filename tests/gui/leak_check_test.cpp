// The sanitized build's leak check still fails a program of ours that leaks: the OpenGL driver's
// memory, the crash handlers' alternate stack and whatever else a window program holds at exit are
// not reported, and the program's own leaked block is, alone. Only the sanitized build has the probe.

#ifdef TARVEL_LEAK_PROBE
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kit/program_run.h"
#include "xvfb_display.h"

namespace tarvel::gui {
namespace {

constexpr int kLeakCheckExitCode = 1;  // LeakSanitizer's, after its report

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(LeakCheck, AWindowProgramThatLeaksFailsWithOnlyItsOwnBlockReported) {
    testing::PrivateDisplay display;
    ASSERT_TRUE(display.ok());
    const testkit::ProgramRun run =
        testkit::runProgram({TARVEL_LEAK_PROBE}, {{"TARVEL_RENDERER", "gl"}}, std::chrono::minutes(3));
    ASSERT_FALSE(run.timedOut) << run.output;
    EXPECT_EQ(run.exitCode, kLeakCheckExitCode) << run.output;
    EXPECT_TRUE(contains(run.output, "ERROR: LeakSanitizer: detected memory leaks")) << run.output;
    EXPECT_TRUE(contains(run.output, "Direct leak of 4000 byte(s) in 1 object(s) allocated from:")) << run.output;
    EXPECT_TRUE(contains(run.output, "leakOneBlock")) << run.output;
    EXPECT_TRUE(contains(run.output, "SUMMARY: AddressSanitizer: 4000 byte(s) leaked in 1 allocation(s).")) << run.output;
}

}  // namespace
}  // namespace tarvel::gui
#endif
