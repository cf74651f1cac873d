/*
 * Writes a shell script that stands in for a program and talks to the test through files in one
 * temporary folder. The script leaves a numbered run file for each start, which run waits for and
 * parses; refuse leaves a file that the script consults after recording, so refused runs are
 * recorded too.
 */
#include "kit/recording_stub.h"

#include "kit/wait_until.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarvel::testkit {

namespace fs = std::filesystem;

RecordingStub::RecordingStub(const std::string& program) {
    // The script sits in a subfolder, apart from the records. Its number is the count of existing
    // run files, so the first run becomes run.0.
    fs::create_directories(bin());
    const std::string dir = folder_.path();
    // Each run writes its record under a temporary name and moves it into place, so a reader never
    // sees half of it.
    std::ofstream(bin() + "/" + program) << "#!/bin/sh\n"
                                            "dir='" << dir << "'\n"
                                            "n=$(ls \"$dir\" | grep -c '^run\\.')\n"
                                            "{ echo \"$$\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$dir/part.$n\"\n"
                                            "mv \"$dir/part.$n\" \"$dir/run.$n\"\n"
                                            "if [ -f \"$dir/refuse\" ]; then\n"
                                            "  prefix=$(head -n 1 \"$dir/refuse\"); code=$(tail -n 1 \"$dir/refuse\")\n"
                                            "  case \"$1\" in \"$prefix\"*) exit \"$code\";; esac\n"
                                            "fi\n"
                                            "exit 0\n";
    // The script must be executable to be started through PATH.
    fs::permissions(bin() + "/" + program, fs::perms::owner_all);
}

// Replaces any earlier rule. The script reads the prefix from the first line and the code from the
// last, and matches the prefix literally because it is quoted.
void RecordingStub::refuse(const std::string& prefix, int code) const {
    std::ofstream(folder_.file("refuse")) << prefix << "\n" << code << "\n";
}

StubRun RecordingStub::run(int n, std::chrono::milliseconds limit) const {
    const std::string path = folder_.file("run." + std::to_string(n));
    StubRun r;
    r.seen = waitUntil([&] { return fs::exists(path); }, limit);
    if (!r.seen) return r;
    std::istringstream in(readText(path));
    std::string line;
    // The first line is the process id, the rest are arguments: "4242", then "/srv/photos".
    if (std::getline(in, line)) r.pid = std::stoi(line);
    while (std::getline(in, line)) r.args.push_back(line);
    return r;
}

bool reapedWithin(int pid, std::chrono::milliseconds limit) {
    const std::string entry = "/proc/" + std::to_string(pid);
    // A pid of 0 or below, as in an unseen run, gives false without waiting.
    return pid > 0 && waitUntil([&] { return !fs::exists(entry); }, limit, std::chrono::milliseconds(20));
}

}  // namespace tarvel::testkit
