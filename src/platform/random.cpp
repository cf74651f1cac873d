/*
 * Fills buffers from getrandom and lets tests force the failure path through one process-wide
 * atomic flag. osRandomBytes either fills the whole buffer or wipes it, so a failed call leaves no
 * partly random bytes behind.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/secure_bytes.h"
#include "platform/random_testing.h"

namespace tarvel::platform {

namespace {

std::atomic<bool> g_simulateFailure{false};

}  // namespace

void simulateRandomFailure(bool fail) { g_simulateFailure.store(fail); }

bool osRandomBytes(void* buffer, std::size_t size) {
    if (size == 0) return true;
    if (buffer == nullptr) return false;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Read once per call, so that a simulated failure skips the loop and takes the same wipe as a
    // real one.
    bool ok = !g_simulateFailure.load();
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked (large requests, signals): keep asking.
    while (ok && filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (got == 0) {
            ok = false;
        } else {
            filled += static_cast<std::size_t>(got);
        }
    }
    if (!ok) secureZero(buffer, size);
    return ok;
}

}  // namespace tarvel::platform
