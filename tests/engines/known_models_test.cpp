#include "engines/file_digest.h"
#include "engines/known_models.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string shipped(const std::string& file) { return std::string(TARVEL_MODELS_DIR) + "/" + file; }

// The "l" orientation, the L polarity test and the box trim switch on only for known models, so the
// files we ship must be known, and anything else (a fixture, a foreign model) must not be.
TEST(KnownModels, ShippedFilesAreKnownAndOthersAreNot) {
    for (const char* f : {"square.snet", "square.onnx"})
        EXPECT_TRUE(tarvel::engines::isKnownSquareDecoder(tarvel::sha256FileHex(shipped(f)))) << f;
    for (const char* f : {"aligned_constellation_rect.onnx", "aligned_constellation_square.onnx"})
        EXPECT_TRUE(tarvel::engines::isKnownConstellationModel(tarvel::sha256FileHex(shipped(f)))) << f;

    const std::string other = tarvel::sha256FileHex(shipped("rect.onnx"));
    EXPECT_FALSE(tarvel::engines::isKnownSquareDecoder(other));
    EXPECT_FALSE(tarvel::engines::isKnownConstellationModel(other));
    EXPECT_FALSE(tarvel::engines::isKnownSquareDecoder(""));
}

}  // namespace
