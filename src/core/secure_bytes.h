#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarvel {

// Overwrites n bytes with zeros in a way the optimiser cannot drop.
void secureZero(void* data, std::size_t n);

// Allocator that zero-fills every block before it is freed, so a buffer leaves no copy behind
// when it grows or is destroyed.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secureZero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const ZeroingAllocator<U>&) const noexcept { return false; }
};

// Byte buffer whose memory is zero-filled before it is freed.
using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

}  // namespace tarvel
