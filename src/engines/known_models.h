#pragma once

// Digests of the model files the system ships with. A known square decoder turns on the "l"
// orientation mode; known constellation models turn on the L polarity test and the box trim.

#include <string>

namespace tarvel::engines {

bool isKnownSquareDecoder(const std::string& sha256Hex);
bool isKnownConstellationModel(const std::string& sha256Hex);

}  // namespace tarvel::engines
