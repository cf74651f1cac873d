#pragma once

namespace tarvel::platform {

// Tests only: while set, osRandomBytes behaves as if the system generator failed.
void simulateRandomFailure(bool fail);

}  // namespace tarvel::platform
