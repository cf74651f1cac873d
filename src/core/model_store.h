#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/secure_bytes.h"

namespace tarvel {

// Model bytes by name, from start-up until the engines are built. Bytes are zero-filled before
// they are freed or replaced. An entry with empty bytes counts as absent. Every call locks.
class ModelStore {
public:
    ModelStore() = default;
    ~ModelStore();
    ModelStore(const ModelStore&) = delete;
    ModelStore& operator=(const ModelStore&) = delete;

    void put(const std::string& name, std::vector<std::uint8_t> bytes);
    bool has(const std::string& name) const;
    bool hasAny() const;
    // True when each of the six recognition models ("aligned_detector",
    // "aligned_constellation_rect", "aligned_constellation_square", "square", "rect",
    // "aligned_square16") holds bytes.
    bool hasAll() const;
    // A copy of the bytes; throws std::out_of_range "ModelStore: no model '<name>'" when absent.
    SecureBytes bytes(const std::string& name) const;
    // Zero-fills and frees every entry's bytes (names stay); returns how many held bytes.
    unsigned releaseAll();

private:
    mutable std::mutex mutex_;  // guards entries_
    std::map<std::string, std::vector<std::uint8_t>> entries_;
};

}  // namespace tarvel
