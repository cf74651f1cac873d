/*
 * Zero-fills memory through explicit_bzero, skipping null pointers and empty ranges.
 */
#include "core/secure_bytes.h"

#include <cstring>

namespace tarvel {

void secureZero(void* data, std::size_t n) {
    if (data != nullptr && n != 0) explicit_bzero(data, n);
}

}  // namespace tarvel
