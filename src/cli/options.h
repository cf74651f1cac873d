#pragma once
// The console client's command line: parsed options, the wait settings of its transactions and the
// usage text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvel {
namespace cli {

struct Options {
    std::string command;
    std::string format = "json";  // "json" or "dbf"
    std::string out;              // UTF-8 path
    int timeoutSec = 30;
    bool autoConfirm = false;
    bool noAutostart = false;
    bool giis = true;  // cleared by --no-giis
    bool requireReady = false;
    std::string file;  // UTF-8 path
    bool help = false;
};

struct WaitOptions {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds pollInterval{100};
    // The only clock the transactions read.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // When set, called instead of pausing the thread for pollInterval.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The process command line as UTF-8 arguments (first the program); empty when it cannot be read.
std::vector<std::string> utf8Argv();

// Fills options from argv (argv[0] is not looked at). True when valid or help was asked for;
// otherwise false with message set ("no command" when there is no argument at all).
bool parseArgs(int argc, const char* const* argv, Options& options, std::string& message);

// Writes the usage text to standard error.
void printUsage();

}  // namespace cli
}  // namespace tarvel
