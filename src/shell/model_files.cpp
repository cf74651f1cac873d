/*
 * Finds one folder with a complete set of recognition models and loads it into the store.
 * loadModelFiles walks the candidate folders in order of preference, checks that every name has a
 * file, reads them all into memory and only then fills the store. Sets are therefore never mixed
 * between folders, and a failed search leaves the store untouched.
 */
#include "shell/model_files.h"

#include "core/model_store.h"
#include "core/paths.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace tarvel::shell {
namespace {

// Each name is both the file name without its extension and the key given to the store, so
// changing one changes both.
constexpr std::array<const char*, 6> kModelNames = {"aligned_detector", "aligned_constellation_rect",
                                                    "aligned_constellation_square", "square",
                                                    "rect", "aligned_square16"};
// The order is the preference: with both files present, the .snet one is used.
constexpr std::array<const char*, 2> kExtensions = {".snet", ".onnx"};

// Follows the process's own link, so the result does not depend on the folder the program was
// started in. Empty on failure, and the caller then skips that candidate.
std::string programFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The file of one model in the folder, or empty.
std::string modelFile(const fs::path& folder, const char* name) {
    for (const char* ext : kExtensions) {
        const fs::path p = folder / (std::string(name) + ext);
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

}  // namespace

std::string loadModelFiles(ModelStore& store, std::string& detail) {
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("TARVEL_MODELS_DIR"); env != nullptr && *env != '\0')
        folders.emplace_back(fromStartFolder(env));
    const std::string exeDir = programFolder();
    if (!exeDir.empty()) folders.push_back(fs::path(exeDir) / "models");
#ifdef TARVEL_BUILD_MODELS_DIR
    folders.emplace_back(TARVEL_BUILD_MODELS_DIR);
#endif
    detail.clear();
    for (const fs::path& folder : folders) {
        std::array<std::string, kModelNames.size()> files;
        bool complete = true;
        for (size_t i = 0; i < kModelNames.size() && complete; ++i) {
            files[i] = modelFile(folder, kModelNames[i]);
            complete = !files[i].empty();
        }
        if (!detail.empty()) detail += ", ";
        // Added before the completeness test, so the list also names rejected folders, as in "/a,
        // /b/models".
        detail += folder.string();
        if (!complete) continue;
        std::array<std::vector<std::uint8_t>, kModelNames.size()> bytes;
        bool read = true;
        for (size_t i = 0; i < files.size() && read; ++i) {
            std::ifstream in(files[i], std::ios::binary);
            bytes[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // A file that could not be opened has its fail bit set, so neither call is true. The
            // next line also rejects an empty file, and either case moves on to the next folder.
            read = in.good() || in.eof();
            read = read && !bytes[i].empty();
        }
        if (!read) continue;
        for (size_t i = 0; i < files.size(); ++i) store.put(kModelNames[i], std::move(bytes[i]));
        return folder.string();
    }
    return {};
}

}  // namespace tarvel::shell
