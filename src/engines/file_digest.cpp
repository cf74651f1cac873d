/*
 * Loads the whole file into memory without newline translation before hashing it, so peak memory
 * grows with the file's size.
 */
#include "engines/file_digest.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "core/sha256.h"

namespace tarvel {

std::string sha256FileHex(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return sha256Hex(bytes.data(), bytes.size());
}

}  // namespace tarvel
