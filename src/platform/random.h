#pragma once

#include <cstddef>

namespace tarvel::platform {

// Fills the buffer from the system's cryptographic generator. A size of 0 is true at once; a null
// buffer with a size is false. On failure the buffer is all zero and the result false.
bool osRandomBytes(void* buffer, std::size_t size);

}  // namespace tarvel::platform
