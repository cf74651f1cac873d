/*
 * Measures stage durations and gathers named values in a map for one frame, then merges them into
 * that frame's Result. Readers leave their own figures in result.metrics; the add and copy methods
 * pull these into values under pipeline keys, and publish writes the map back at the end.
 * StageTimer adds to the same map, so a timer still running when publish is called contributes
 * nothing to it.
 */
#include "recognition/metrics.h"

#include "recognition/result.h"

#include <chrono>

namespace tarvel::pipeline {

int64_t perfCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t perfFrequency() {
    // One tick is a nanosecond, so this is 1,000,000,000 and must change together with the unit in
    // perfCounter.
    static const int64_t frequency = [] {
        const int64_t f = static_cast<int64_t>(std::nano::den / std::nano::num);
        return f == 0 ? int64_t{1} : f;
    }();
    return frequency;
}

double perfElapsedMs(int64_t start, int64_t end) {
    // For example, 2,500,000 ticks give 2.5 ms.
    return static_cast<double>(end - start) * 1000.0 / static_cast<double>(perfFrequency());
}

void Metrics::set(const char* key, double value) {
    if (enabled) values[key] = value;
}

void Metrics::inc(const char* key) {
    // A missing key is created at 0.0 first, so the first call yields 1.
    if (enabled) values[key] += 1.0;
}

void Metrics::copyFrom(const Result& result, const char* sourceKey, const char* key) {
    if (!enabled) return;
    const auto it = result.metrics.find(sourceKey);
    if (it != result.metrics.end()) set(key, it->second);
}

void Metrics::addStageTimes(const Result& result, const char* inferKey, const char* preKey, const char* decodeKey) {
    if (!enabled) return;
    auto valueOf = [&](const char* k) {
        const auto it = result.metrics.find(k);
        return it == result.metrics.end() ? 0.0 : it->second;
    };
    values[inferKey] += valueOf("infer");
    values[preKey] += valueOf("preprocess");
    values[decodeKey] += valueOf("decode");
}

void Metrics::addFrom(const Result& result, const char* sourceKey, const char* key) {
    if (!enabled) return;
    const auto it = result.metrics.find(sourceKey);
    if (it != result.metrics.end()) values[key] += it->second;
}

void Metrics::publish(Result& result) const {
    if (!enabled) return;
    for (const auto& [key, value] : values) result.metrics[key] = value;
}

StageTimer::StageTimer(Metrics* metrics, const char* key) : metrics_(metrics), key_(key) {
    if (metrics_ && metrics_->enabled) {
        start_ = perfCounter();
        running_ = true;
    }
}

StageTimer::~StageTimer() { stop(); }

void StageTimer::stop() {
    if (!running_) return;
    // Cleared before adding, so the destructor after an explicit stop() doesn't count the stage
    // twice.
    running_ = false;
    metrics_->values[key_] += perfElapsedMs(start_, perfCounter());
}

}  // namespace tarvel::pipeline
