#include "core/data_folder.h"

#include <cstdlib>
#include <filesystem>

#include "core/paths.h"

namespace tarvel {

namespace {

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

}  // namespace

std::string dataFolder() {
    namespace fs = std::filesystem;
    if (const char* appData = nonEmptyEnv("APPDATA"))
        return pathToUtf8(fs::path(appData) / "Norbask" / "scanner");
    if (const char* xdg = nonEmptyEnv("XDG_CONFIG_HOME")) return pathToUtf8(fs::path(xdg) / "norbask-scanner");
    if (const char* home = nonEmptyEnv("HOME"))
        return pathToUtf8(fs::path(home) / ".config" / "norbask-scanner");
    return std::string();
}

}  // namespace tarvel
