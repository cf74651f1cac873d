/*
 * Turns the process arguments into an Options value and holds the usage text. utf8Argv recovers
 * the raw argument list, and parseArgs matches it against two local tables, one for options that
 * take a value and one for plain flags, each entry pointing at the variable it sets. Checks on the
 * timeout and the format come after the loop, so they see the final values and apply whatever the
 * command is.
 */
#include "cli/options.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarvel {
namespace cli {
namespace {

// Seconds above this would overflow the protocol's 32-bit millisecond fields.
constexpr long long kMaxTimeoutSec = 2147483;

constexpr const char* kUsage =
    "ledractl \xE2\x80\x94 клиент сканера NORBASK\n"
    "  ledractl scan [--format json|dbf] [--out FILE] [--timeout SEC]\n"
    "              [--auto-confirm] [--no-autostart] [--no-giis] [--file F]\n"
    "    --no-giis  не запрашивать карточку ГИИС ДМДК (нужен только УИН):\n"
    "               быстрее и без кода 6 giis_partial\n"
    "  ledractl ping [--require-ready] [--timeout SEC]\n"
    "    --require-ready  ждать готовности демона (прогрев после логина):\n"
    "  ledractl shutdown-for-update\n"
    "  ledractl daemon            # демон на переднем плане (отладка)\n"
    "Коды возврата: 0 ok, 2 отмена, 3 таймаут, 4 демон не поднялся,\n";

// Reads a decimal integer the way atoi does (leading blanks, a sign, digits up to the first
// non-digit, none gives 0), saturating instead of overflowing.
int readSeconds(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Sticks at one above the limit, so further digits can't overflow the multiplication
        // however long the text is.
        if (value > kMaxTimeoutSec) value = kMaxTimeoutSec + 1;
    }
    // Every negative number collapses to -1, which is enough because parseArgs refuses anything
    // below 1.
    if (negative) return value > 0 ? -1 : 0;
    // At the limit, 2147483 s is 2147483000 ms, which still fits a signed 32-bit field. "12abc"
    // gives 12, and "abc" gives 0.
    return static_cast<int>(value > kMaxTimeoutSec ? kMaxTimeoutSec : value);
}

}  // namespace

// The kernel ends each argument with a zero byte, so "a\0\0b\0" yields "a", an empty argument and
// "b". If the file can't be read the result is empty, which main takes as the cue to use argv.
std::vector<std::string> utf8Argv() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            args.push_back(all.substr(start));
            break;
        }
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Starts from fresh defaults, so nothing carries over from an earlier call. On false, message says
// why. A help request returns true at once with the rest unchecked, so callers must look at
// options.help before using the other fields. The command name itself is stored without being
// checked.
bool parseArgs(int argc, const char* const* argv, Options& options, std::string& message) {
    options = Options();
    message.clear();
    if (argc < 2) {
        message = "no command";
        return false;
    }
    options.command = argv[1];
    if (options.command == "-h" || options.command == "--help") {
        options.help = true;
        return true;
    }

    struct ValueOption {
        const char* name;
        const char* valueName;
        std::string* target;
    };
    // Takes the raw text because the table can only point at strings; the number is derived as
    // soon as the option matches.
    std::string timeoutText;
    const ValueOption valueOptions[] = {
        {"--format", "json|dbf", &options.format},
        {"--out", "FILE", &options.out},
        {"--timeout", "SEC", &timeoutText},
        {"--file", "F", &options.file},
    };
    struct FlagOption {
        const char* name;
        bool* target;
        bool value;
    };
    const FlagOption flagOptions[] = {
        {"--auto-confirm", &options.autoConfirm, true},
        {"--no-autostart", &options.noAutostart, true},
        {"--no-giis", &options.giis, false},
        {"--require-ready", &options.requireReady, true},
    };

    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return true;
        }
        bool known = false;
        for (const auto& opt : valueOptions) {
            if (arg != opt.name) continue;
            known = true;
            // The next argument is taken as the value whatever it looks like: "--out --file" sets
            // the output name to "--file". When an option is repeated, the last value wins.
            if (i + 1 >= argc) {
                message = std::string("flag ") + opt.name + " requires " + opt.valueName;
                return false;
            }
            *opt.target = argv[++i];
            if (opt.target == &timeoutText) options.timeoutSec = readSeconds(timeoutText);
            break;
        }
        for (const auto& opt : flagOptions) {
            // Skips the flags once a value option has matched, since i then already stands on that
            // option's value.
            if (known || arg != opt.name) continue;
            known = true;
            *opt.target = opt.value;
        }
        if (!known) {
            message = "unknown flag: " + arg;
            return false;
        }
    }

    // Also catches a timeout without digits, which was read as 0.
    if (options.timeoutSec < 1) {
        message = "--timeout must be positive";
        return false;
    }
    if (options.format == "json") return true;
    if (options.format == "dbf") {
        // Unlike json, the dbf format needs a target file, so an empty --out value is refused as
        // well.
        if (!options.out.empty()) return true;
        message = "--format dbf requires --out FILE";
        return false;
    }
    message = "--format must be json or dbf";
    return false;
}

void printUsage() {
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
}

}  // namespace cli
}  // namespace tarvel
