#pragma once
// Runs a program of the build as a separate process, as a person or another program would: its own
// environment, its output captured, a time limit after which it is killed (so a hang fails the test
// instead of holding the suite).

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarvel::testkit {

struct ProgramRun {
    int exitCode = -1;       // the exit status, or -1 when it did not exit normally
    int signal = 0;          // the signal that ended it, or 0
    bool timedOut = false;   // killed at the time limit
    std::string output;      // standard output and standard error, interleaved (BackgroundProgram:
                             // standard output alone)
    std::string error;       // BackgroundProgram: standard error
};

// argv[0] is the program's path. `env` is added to this process's environment; a value of
// "<unset>" removes the variable. `workingFolder`: the folder it starts in (empty: this process's).
ProgramRun runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit, const std::string& workingFolder = "");

// A program started in the background, argv, env and working folder as for runProgram, its standard
// output and standard error kept apart in files of `folder`; killed and reaped with the object when
// still running.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& folder, const std::string& workingFolder = "");
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Its process id, or -1 when it could not be started.
    int pid() const { return pid_; }
    // Waits for its end; at the limit it is killed (timedOut). Its output is read back either way.
    ProgramRun wait(std::chrono::milliseconds limit);
    // Kills it now (when still running) and reaps it.
    void kill();

private:
    int pid_ = -1;
    std::string outputPath_, errorPath_;
    ProgramRun ended_;  // filled once reaped
};

// A fresh private folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The text of a file, or empty when it cannot be read.
std::string readText(const std::string& path);

// The environment of a scanner a test starts: `home` as its home with its configuration and
// runtime folders inside, the X display `display` (none when empty), lock and socket names of its
// own (`suffix`), and a register address where nothing answers, so no test reaches the network.
std::map<std::string, std::string> scannerEnv(const TempFolder& home, const std::string& display,
                                              const std::string& suffix);

// A models folder under `home` in which every recognition model is present but damaged, so the
// scanner's initialisation fails behind its splash; its path, for TARVEL_MODELS_DIR.
std::string damagedModelsFolder(const TempFolder& home);

}  // namespace tarvel::testkit
