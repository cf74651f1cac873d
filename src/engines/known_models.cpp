#include "engines/known_models.h"

#include <algorithm>
#include <vector>

namespace tarvel::engines {

namespace {

// Deployment data: the SHA-256 (64 lower-case hex digits) of each shipped model file, as
// `sha256sum models/<file>` prints it. Add a line per released model; keep old ones while the
// models they name may still be installed.
const std::vector<std::string>& knownSquareDecoders() {
    static const std::vector<std::string> digests = {
        // "square" decoder (snet blob or ONNX), up to three releases
    };
    return digests;
}

const std::vector<std::string>& knownConstellationModels() {
    static const std::vector<std::string> digests = {
        // "aligned_constellation_rect" and "aligned_constellation_square"; both must be listed
    };
    return digests;
}

bool listed(const std::vector<std::string>& list, const std::string& digest) {
    return !digest.empty() && std::find(list.begin(), list.end(), digest) != list.end();
}

}  // namespace

bool isKnownSquareDecoder(const std::string& sha256Hex) { return listed(knownSquareDecoders(), sha256Hex); }

bool isKnownConstellationModel(const std::string& sha256Hex) {
    return listed(knownConstellationModels(), sha256Hex);
}

}  // namespace tarvel::engines
