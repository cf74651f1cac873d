#pragma once
// A stand-in for a program the system starts (xdg-open, say), put first on PATH: a real process that
// records every run, its own process id and each argument as it arrived, and then exits, refusing
// the arguments it is told to refuse as the real program would.
//
//   RecordingStub opener("xdg-open");  env PATH = opener.bin() + ":/usr/bin:/bin"
//   ... the code under test starts it ...
//   const StubRun r = opener.run(0, 10s);   // r.args == {"/srv/photos"}

#include "kit/program_run.h"

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::testkit {

struct StubRun {
    bool seen = false;              // the run happened within the limit
    int pid = -1;                   // the stub's process id in that run
    std::vector<std::string> args;  // its arguments, argv[0] left out
};

class RecordingStub {
public:
    explicit RecordingStub(const std::string& program);
    // The folder to put first on PATH.
    std::string bin() const { return folder_.file("bin"); }
    // From now on, runs whose first argument starts with prefix (every run for "") exit with code.
    void refuse(const std::string& prefix, int code) const;
    // Run n (counted from 0) once it is recorded, or an unseen run after the limit.
    StubRun run(int n, std::chrono::milliseconds limit) const;

private:
    TempFolder folder_;
};

// True once the process has been reaped by its parent: no /proc entry is left, not even a zombie's.
bool reapedWithin(int pid, std::chrono::milliseconds limit);

}  // namespace tarvel::testkit
