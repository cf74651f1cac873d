/*
 * Writes time-stamped messages to standard error. The stamp is built in local buffers, then one
 * mutex covers prefix, message and flush.
 */
#include "core/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tarvel {

namespace {

std::mutex& logMutex() {
    // Built on first use, so logging also works while other static objects are still being
    // constructed.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void logf(const char* format, ...) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    // With ns = 1234567890, seconds is 1 and millis is 234.
    const int millis = static_cast<int>((ns / 1000000) % 1000);

    // A failed conversion leaves the zeroed record, which prints as 00:00:00.
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16] = {};
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

    std::lock_guard<std::mutex> lock(logMutex());
    std::fprintf(stderr, "[%s.%03d] ", clock, millis);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

}  // namespace tarvel
