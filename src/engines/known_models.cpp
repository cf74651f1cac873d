#include "engines/known_models.h"

#include "engines/shipped_models.h"

#include <algorithm>
#include <vector>

namespace tarvel::engines {

namespace {

// Deployment data: the SHA-256 (64 lower-case hex digits, as `sha256sum` prints it) of each model
// file we ship. The files in models/ join at build time; earlier releases that may still be
// installed are listed here by hand.
const char* const kEarlierSquareDecoders[] = {nullptr};
const char* const kEarlierConstellationModels[] = {nullptr};  // both fields' files must be listed

std::vector<std::string> digestList(const char* const* shipped, const char* const* earlier) {
    std::vector<std::string> out;
    for (const char* const* list : {shipped, earlier})
        for (const char* const* d = list; *d != nullptr; ++d) out.emplace_back(*d);
    return out;
}

const std::vector<std::string>& knownSquareDecoders() {
    static const std::vector<std::string> digests =
        digestList(shipped::kSquareDecoderDigests, kEarlierSquareDecoders);
    return digests;
}

const std::vector<std::string>& knownConstellationModels() {
    static const std::vector<std::string> digests =
        digestList(shipped::kConstellationDigests, kEarlierConstellationModels);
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
