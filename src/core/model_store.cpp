/*
 * Keeps named byte buffers in a map behind one mutex. Buffers are moved in by put, copied out by
 * bytes and emptied by releaseAll; a released entry keeps its name but reads as absent, because
 * the queries test for emptiness.
 */
#include "core/model_store.h"

#include <stdexcept>

namespace tarvel {

namespace {

// Zero-fills the bytes and gives the storage back (no capacity left).
void wipe(std::vector<std::uint8_t>& bytes) {
    secureZero(bytes.data(), bytes.size());
    // The swap hands the storage to a temporary that frees it at once; clear() would keep the
    // capacity.
    std::vector<std::uint8_t>().swap(bytes);
}

}  // namespace

ModelStore::~ModelStore() {
    // No lock is taken here, so no other thread may still be using the store.
    for (auto& entry : entries_) wipe(entry.second);
}

void ModelStore::put(const std::string& name, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = entries_[name];
    // Must come before the move, which would otherwise free the old storage with its contents
    // intact. A new name starts as an empty vector, for which this does nothing.
    wipe(slot);
    slot = std::move(bytes);
}

bool ModelStore::has(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    return it != entries_.end() && !it->second.empty();
}

bool ModelStore::hasAny() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (!entry.second.empty()) return true;
    }
    return false;
}

bool ModelStore::hasAll() const {
    static const char* const kRecognitionModels[] = {"aligned_detector", "aligned_constellation_rect",
                                                     "aligned_constellation_square", "square", "rect",
                                                     "aligned_square16"};
    std::lock_guard<std::mutex> lock(mutex_);
    for (const char* name : kRecognitionModels) {
        auto it = entries_.find(name);
        if (it == entries_.end() || it->second.empty()) return false;
    }
    return true;
}

SecureBytes ModelStore::bytes(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.empty())
        throw std::out_of_range("ModelStore: no model '" + name + "'");
    // The copy is made under the lock and stays valid after releaseAll.
    return SecureBytes(it->second.begin(), it->second.end());
}

unsigned ModelStore::releaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned released = 0;
    for (auto& entry : entries_) {
        if (entry.second.empty()) continue;
        wipe(entry.second);
        ++released;
    }
    return released;
}

}  // namespace tarvel
