#pragma once

namespace tarvel {

// Writes "[HH:MM:SS.mmm] " (local time) and the formatted message to standard error, then flushes.
// Concurrent calls never interleave. No newline is added. Outside text goes in as an argument
// ("%s"), never as the format.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvel
