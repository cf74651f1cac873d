#pragma once
// The unattended end-to-end test mode: run with an expected UIN, stop at the first decoded UIN or
// when a frame or time budget runs out, write a key=value result file, exit with the result code.

#include <cstdint>
#include <string>

namespace tarvel {
namespace e2e {

constexpr std::int32_t kDefaultMaxFrames = 600;
constexpr std::int32_t kDefaultMaxSeconds = 120;
constexpr std::int32_t kBudgetLimit = 1000000;

// Result codes (and the process exit code of a test run).
enum : std::int32_t {
    kDecoded = 0,
    kForeign = 10,
    kNoDecode = 11,
    kNotStarted = 12,   // also: invalid options, initialisation failed in test mode
    kRendererDead = 13,
};

struct Options {
    bool enabled = false;  // an expected UIN was given
    std::string expectUin;
    std::int32_t maxFrames = kDefaultMaxFrames;
    std::int32_t maxSeconds = kDefaultMaxSeconds;
    std::string resultPath;  // UTF-8; empty means no file
};

struct Outcome {
    bool finished = false;  // the first recorded outcome wins
    std::int32_t code = kNoDecode;
    std::string uin;
    std::string reason;
    std::int64_t frames = 0;
    std::int64_t startMs = 0;  // millisecond mark of the frame loop's start
    std::int64_t elapsedMs = 0;

    void finish(std::int32_t resultCode, const std::string& why);
    void finishNotStarted(const std::string& why) { finish(kNotStarted, why); }
    void finishRendererDead(const std::string& why) { finish(kRendererDead, why); }
};

// What the entry point keeps for the whole run, options first.
struct Record {
    Options options;
    Outcome outcome;
};

// Reads "--expect-uin", "--max-frames", "--max-seconds" and "--e2e-result" from the arguments after
// the program name (anything else is skipped). False with the operator-facing error text.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// The per-frame check: true when the run is over (now or earlier), false to go on (always false
// outside test mode). decodedUin is the UIN decoded on this frame or empty; nowMs is a millisecond
// mark on the same clock as startMs. A decode wins over a budget reached on the same frame, and the
// frame budget over the time budget.
bool checkFrame(Record& record, const std::string& decodedUin, std::int64_t frames, std::int64_t nowMs);

// The result word of a code ("decoded", "foreign", "no_decode", "not_started", "renderer_dead";
// "no_decode" for anything else).
const char* resultWord(std::int32_t code);

// Nine "key=value\n" lines: result, code, uin, expect, frames, elapsed_ms, pid, version, reason.
std::string formatResult(const Record& record, std::uint64_t pid, const std::string& version);

// Writes formatResult (this process's id, the program version) to resultPath when it is set. A file
// that cannot be opened is reported on standard error; false then.
bool writeResultFile(const Record& record);

}  // namespace e2e
}  // namespace tarvel
