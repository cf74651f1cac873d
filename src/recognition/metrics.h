#pragma once
// Per-frame counters and timings of the detector pipeline ("dp." keys), and the millisecond clock
// that every recognition stage times itself with.

#include <cstdint>
#include <map>
#include <string>

namespace tarvel {

struct Result;

namespace pipeline {

// Monotonic high-resolution counter and its ticks per second (read once per process, never 0).
int64_t perfCounter();
int64_t perfFrequency();
// Milliseconds between two counter readings.
double perfElapsedMs(int64_t start, int64_t end);

// Collects "dp." values for one frame; every operation does nothing while disabled.
struct Metrics {
    bool enabled = false;
    std::map<std::string, double> values;

    void set(const char* key, double value);
    void inc(const char* key);
    // Lifts a reader's own value under a pipeline key when the reader wrote it.
    void copyFrom(const Result& result, const char* sourceKey, const char* key);
    // Adds a reader's "infer", "preprocess" and "decode" times (0 when absent) to three keys.
    void addStageTimes(const Result& result, const char* inferKey, const char* preKey, const char* decodeKey);
    // Adds a reader's own value to a pipeline key when the reader wrote it.
    void addFrom(const Result& result, const char* sourceKey, const char* key);
    // Writes every value into the result's metrics, overwriting equal keys.
    void publish(Result& result) const;
};

// Adds the elapsed milliseconds of one stage to its key when stopped (or destroyed).
class StageTimer {
public:
    StageTimer(Metrics* metrics, const char* key);
    ~StageTimer();
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;
    void stop();

private:
    Metrics* metrics_;
    const char* key_;
    int64_t start_ = 0;
    bool running_ = false;
};

}  // namespace pipeline
}  // namespace tarvel
