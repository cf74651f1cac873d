#pragma once
// Polls a condition until it holds or the time limit passes, so a fault fails a test quickly instead
// of hanging it. The answer is the condition's own, asked once more at the limit.

#include <chrono>
#include <functional>
#include <thread>

namespace tarvel::testkit {

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace tarvel::testkit
