/*
 * Translates commands, statuses and daemon states to wire names and back, and statuses to process
 * exit codes. Both directions read the same tables, so a name that is written is also recognised.
 * An enumerator's number is its table index: a new one needs its entry at exactly that position,
 * and unused numbers need a placeholder.
 */
#include "ipc/protocol.h"

#include <cstddef>

namespace tarvel {
namespace ipc {
namespace {

// Tables indexed by the enumeration's numeric value; nullptr marks a value with no name.
constexpr const char* kCommandNames[] = {"scan", "ping", "cancel", "shutdown-for-update", "foreground"};

// Indexes 5 and 6 are unused; their placeholders keep camera_error at 7.
constexpr const char* kStatusNames[] = {
    "ok", "cancelled", "timeout", "busy", "giis_partial", nullptr, nullptr, "camera_error", "updating", "error",
};

// Parallel to kStatusNames, with -1 for unused numbers. The codes differ from the enum values:
// updating is 8 but exits with 4.
constexpr int kStatusExitCodes[] = {0, 2, 3, 5, 6, -1, -1, 8, 4, 1};

constexpr const char* kStateNames[] = {
    "starting", nullptr, "warming", "ready", "scanning", "busy", nullptr, "updating", "camera_error",
};

constexpr int kErrorExitCode = 1;

template <std::size_t N>
const char* lookupName(const char* const (&table)[N], std::int32_t value, const char* fallback) noexcept {
    // The table is read only after both range tests have passed.
    if (value < 0 || static_cast<std::size_t>(value) >= N || table[value] == nullptr) return fallback;
    return table[value];
}

template <typename E, std::size_t N>
std::optional<E> parseName(const char* const (&table)[N], const std::string& text) {
    for (std::size_t i = 0; i < N; ++i) {
        // The null test must come first, because comparing a std::string with a null pointer is
        // undefined.
        if (table[i] != nullptr && text == table[i]) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

const char* commandName(Command c) noexcept {
    return lookupName(kCommandNames, static_cast<std::int32_t>(c), "ping");
}

const char* statusName(Status s) noexcept {
    return lookupName(kStatusNames, static_cast<std::int32_t>(s), "error");
}

const char* daemonStateName(DaemonState s) noexcept {
    return lookupName(kStateNames, static_cast<std::int32_t>(s), "starting");
}

std::optional<Command> parseCommand(const std::string& text) { return parseName<Command>(kCommandNames, text); }

std::optional<Status> parseStatus(const std::string& text) { return parseName<Status>(kStatusNames, text); }

std::optional<DaemonState> parseDaemonState(const std::string& text) {
    return parseName<DaemonState>(kStateNames, text);
}

int exitCodeForStatus(Status s) noexcept {
    const auto value = static_cast<std::int32_t>(s);
    constexpr auto n = static_cast<std::int32_t>(sizeof(kStatusExitCodes) / sizeof(kStatusExitCodes[0]));
    if (value < 0 || value >= n || kStatusExitCodes[value] < 0) return kErrorExitCode;
    return kStatusExitCodes[value];
}

}  // namespace ipc
}  // namespace tarvel
