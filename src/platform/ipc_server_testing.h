#pragma once
// Test seam of the socket server: faults a test cannot cause from outside.

namespace tarvel {
namespace platform {

// The next accept of any server in this process fails with err (as if accept4 had returned it).
void injectIpcAcceptErrorForTest(int err);

}  // namespace platform
}  // namespace tarvel
