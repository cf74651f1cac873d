#pragma once

// Float buffers of the snet engine, kept per thread between runs. A network allocates the same
// large tensors on every run; reusing their memory spares the page faults of fresh allocations,
// which otherwise cost more than the arithmetic.

#include <cstddef>
#include <vector>

namespace tarvel::snet {

// A buffer of n floats, from this thread's pool when one is large enough; zero-filled unless the
// caller writes every element itself (zero = false).
std::vector<float> acquireBuffer(std::size_t n, bool zero = true);
// Returns a buffer's memory to this thread's pool (the pool keeps a bounded amount).
void releaseBuffer(std::vector<float>&& buffer);

}  // namespace tarvel::snet
