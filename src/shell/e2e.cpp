/*
 * Drives an end-to-end run that waits for one expected 16-digit code and turns the outcome into a
 * result file. parseOptions fills the options, checkFrame is then called as frames arrive until it
 * returns true, and writeResultFile saves the verdict. All state sits in the Record, whose startMs
 * must be set from the same clock as nowMs before the first check. The first verdict stands,
 * whoever sets it.
 */
#include "shell/e2e.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/unique_fd.h"
#include "shell/version.h"

namespace tarvel {
namespace e2e {

namespace {

constexpr std::size_t kUinLength = 16;
constexpr std::int64_t kMsPerSecond = 1000;

bool isUin(const std::string& value) {
    if (value.size() != kUinLength) return false;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A non-empty run of digits whose value never passes the limit while it is read, and ends above 0.
bool parseBudget(const char* text, std::int32_t& out) {
    // Signs and spaces are refused, leading zeros accepted: "007" gives 7.
    if (text == nullptr || *text == '\0') return false;
    std::int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so an overlong number is refused before the sum can overflow.
        if (value > kBudgetLimit) return false;
    }
    if (value <= 0) return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

// Only the first call counts; a later one changes neither code nor reason.
void Outcome::finish(std::int32_t resultCode, const std::string& why) {
    if (finished) return;
    finished = true;
    code = resultCode;
    reason = why;
}

bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    // Filled aside and copied out at the end, so a failed parse leaves the caller's options
    // untouched.
    Options parsed;
    for (int i = 1; i < argc; ++i) {
        // Arguments that match no option below are skipped without an error, and a repeated option
        // takes its last value.
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        const bool hasValue = i + 1 < argc && argv[i + 1] != nullptr;
        if (arg == "--expect-uin") {
            if (!hasValue) {
                error = "--expect-uin без значения";
                return false;
            }
            // The next argument is consumed as the value whatever it looks like, so "--expect-uin
            // --max-frames" fails the digit check.
            const std::string value = argv[++i];
            if (!isUin(value)) {
                error = "--expect-uin должен быть ровно 16 цифр, получено: " + value;
                return false;
            }
            parsed.expectUin = value;
        } else if (arg == "--max-frames" || arg == "--max-seconds") {
            const bool frames = arg == "--max-frames";
            if (!hasValue) {
                error = arg + " без значения";
                return false;
            }
            if (!parseBudget(argv[++i], frames ? parsed.maxFrames : parsed.maxSeconds)) {
                error = arg + " должен быть положительным целым";
                return false;
            }
        } else if (arg == "--e2e-result") {
            if (!hasValue) {
                error = "--e2e-result без значения";
                return false;
            }
            parsed.resultPath = argv[++i];
        }
    }
    if (!parsed.expectUin.empty()) {
        // The expected code alone switches the mode on. Budgets are compared with their defaults,
        // so one spelled out at its default value counts as not given.
        parsed.enabled = true;
    } else if (!parsed.resultPath.empty() || parsed.maxFrames != kDefaultMaxFrames ||
               parsed.maxSeconds != kDefaultMaxSeconds) {
        error = "--max-frames/--max-seconds/--e2e-result заданы без --expect-uin";
        return false;
    }
    options = parsed;
    return true;
}

// Returns true when the run should end. The frames argument is the running total, not an
// increment.
bool checkFrame(Record& record, const std::string& decodedUin, std::int64_t frames, std::int64_t nowMs) {
    Outcome& out = record.outcome;
    // Comes before the enabled test, so an outcome finished elsewhere ends the run too.
    if (out.finished) return true;
    if (!record.options.enabled) return false;
    out.frames = frames;
    out.elapsedMs = nowMs - out.startMs;
    // A decode is judged before the budgets: a code read on the last permitted frame still counts.
    if (!decodedUin.empty()) {
        out.uin = decodedUin;
        if (decodedUin == record.options.expectUin) {
            out.finish(kDecoded, "распознан ожидаемый UIN");
        } else {
            out.finish(kForeign, "распознан чужой UIN: " + decodedUin);
        }
        return true;
    }
    if (out.frames >= record.options.maxFrames) {
        out.finish(kNoDecode, "исчерпан бюджет кадров");
        return true;
    }
    // Widened before multiplying to avoid 32-bit overflow. With maxSeconds 30, 29,999 ms goes on
    // and 30,000 ms ends the run.
    if (out.elapsedMs >= static_cast<std::int64_t>(record.options.maxSeconds) * kMsPerSecond) {
        out.finish(kNoDecode, "исчерпан бюджет времени");
        return true;
    }
    return false;
}

const char* resultWord(std::int32_t code) {
    switch (code) {
        case kDecoded: return "decoded";
        case kForeign: return "foreign";
        case kNotStarted: return "not_started";
        case kRendererDead: return "renderer_dead";
        // Takes kNoDecode and also any code without a case above.
        default: return "no_decode";
    }
}

// One key=value pair per line in fixed order; an undecoded run still has its uin line, with
// nothing after the sign.
std::string formatResult(const Record& record, std::uint64_t pid, const std::string& version) {
    const Outcome& out = record.outcome;
    std::string text;
    text += std::string("result=") + resultWord(out.code) + "\n";
    text += "code=" + std::to_string(out.code) + "\n";
    text += "uin=" + out.uin + "\n";
    text += "expect=" + record.options.expectUin + "\n";
    text += "frames=" + std::to_string(out.frames) + "\n";
    text += "elapsed_ms=" + std::to_string(out.elapsedMs) + "\n";
    text += "pid=" + std::to_string(pid) + "\n";
    text += "version=" + version + "\n";
    text += "reason=" + out.reason + "\n";
    return text;
}

bool writeResultFile(const Record& record) {
    const std::string& path = record.options.resultPath;
    // No path means no file was asked for, which counts as success.
    if (path.empty()) return true;
    const std::string text = formatResult(record, static_cast<std::uint64_t>(::getpid()), shell::kProgramVersion);
    // Truncates an earlier result, so no old lines remain behind a shorter text.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        std::fprintf(stderr, "[e2e] не записать файл результата: %s\n", path.c_str());
        std::fflush(stderr);
        return false;
    }
    std::size_t done = 0;
    // write() may accept only part of the text, so the loop resumes at done. An interrupted call
    // is retried; an error or a zero count ends it.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Success needs both the complete text and a successful close, because some write errors
    // surface only then.
    return fd.close() && done == text.size();
}

}  // namespace e2e
}  // namespace tarvel
