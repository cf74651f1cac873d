#pragma once

#include "upload/http_request.h"

namespace tarvel::upload {

// Tests only: from now on requests of this kind use these limits (a field of 0 keeps the built-in
// value), so a test can pass a short deadline or a small cap without waiting minutes.
void setRequestLimitsForTesting(RequestKind kind, const RequestLimits& limits);
// Back to the built-in limits of every kind.
void resetRequestLimitsForTesting();

}  // namespace tarvel::upload
