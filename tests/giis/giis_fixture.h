#pragma once
// The register's answers kept as files under fixtures/giis, for the lookup's tests.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarvel {
namespace giis {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/giis/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace giis
}  // namespace tarvel
