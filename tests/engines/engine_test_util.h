#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvel::test {

inline std::string enginesFixture(const std::string& name) {
    return std::string(TARVEL_FIXTURES_DIR) + "/engines/" + name;
}

inline std::vector<std::uint8_t> readFixture(const std::string& name) {
    std::ifstream in(enginesFixture(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An snet blob from a header and the floats of its data area.
inline std::vector<std::uint8_t> makeBlob(const std::string& header, const std::vector<float>& data = {},
                                          bool magic = true) {
    std::vector<std::uint8_t> blob;
    if (magic) blob = {'S', 'N', 'E', 'T'};
    const std::uint32_t len = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    blob.insert(blob.end(), header.begin(), header.end());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    blob.insert(blob.end(), bytes, bytes + data.size() * sizeof(float));
    return blob;
}

inline std::vector<std::uint8_t> makeBlob(const nlohmann::json& header, const std::vector<float>& data = {},
                                          bool magic = true) {
    return makeBlob(header.dump(), data, magic);
}

}  // namespace tarvel::test

#include <chrono>
#include <thread>

#include "core/cancel.h"

namespace tarvel::test {

// Cancels the token from another thread shortly after `run` starts; `run` must be a slow run that
// only a cancellation can end early. The slow fixtures take seconds, far longer than the delay.
template <class Run>
void cancelDuring(CancelToken& token, Run run) {
    static constexpr auto kDelay = std::chrono::milliseconds(150);
    std::thread canceller([&token] {
        std::this_thread::sleep_for(kDelay);
        token.cancel();
    });
    try {
        run();
        canceller.join();
        throw std::runtime_error("the slow run finished instead of being cancelled");
    } catch (...) {
        if (canceller.joinable()) canceller.join();
        throw;
    }
}

}  // namespace tarvel::test
