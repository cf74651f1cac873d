#include "engines/snet_buffers.h"

#include <algorithm>

namespace tarvel::snet {

namespace {

constexpr std::size_t kMaxPooledBuffers = 64;
constexpr std::size_t kMaxPooledFloats = std::size_t{16} << 20;  // 64 MiB per thread

struct Pool {
    std::vector<std::vector<float>> buffers;
    std::size_t floats = 0;
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

}  // namespace

std::vector<float> acquireBuffer(std::size_t n, bool zero) {
    Pool& p = pool();
    // The smallest pooled buffer that fits, so large ones stay for large tensors.
    auto best = p.buffers.end();
    for (auto it = p.buffers.begin(); it != p.buffers.end(); ++it)
        if (it->capacity() >= n && (best == p.buffers.end() || it->capacity() < best->capacity())) best = it;
    if (best == p.buffers.end()) return std::vector<float>(n, 0.0f);
    std::vector<float> out = std::move(*best);
    p.floats -= out.capacity();
    p.buffers.erase(best);
    if (zero) out.assign(n, 0.0f);
    else out.resize(n);  // pooled buffers keep their size, so shrinking writes nothing
    return out;
}

void releaseBuffer(std::vector<float>&& buffer) {
    Pool& p = pool();
    const std::size_t size = buffer.capacity();
    if (size == 0 || p.buffers.size() >= kMaxPooledBuffers || p.floats + size > kMaxPooledFloats) {
        std::vector<float>().swap(buffer);
        return;
    }
    p.floats += size;
    p.buffers.push_back(std::move(buffer));
}

}  // namespace tarvel::snet
