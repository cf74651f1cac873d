/*
 * Picks the data folder from environment variables, makes it level by level, and falls back to the
 * start folder when that fails. settleDataFolder does this once under g_mutex and keeps the
 * outcome in g_settled. Until then dataFolder works the path out again on each call and creates
 * nothing.
 */
#include "core/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/paths.h"

namespace tarvel {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

std::mutex g_mutex;
std::optional<DataFolderChoice> g_settled;

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Every missing level of the folder; false with the reason of the first level that failed.
bool makeAllLevels(const std::string& folder, std::string& reason) {
    std::filesystem::path built;
    // For "/home/u/.config" the parts are "/", "home", "u" and ".config", so built grows from
    // parent to child. A trailing slash yields an empty last part, skipped because its folder is
    // already made.
    for (const std::filesystem::path& part : std::filesystem::path(folder)) {
        built /= part;
        if (part == "/" || part.empty()) continue;
        if (!makeFolderLevel(built.native())) {
            reason = std::strerror(errno);
            return false;
        }
    }
    // An existing folder passes makeFolderLevel whatever its permissions, so the right to create
    // files in it is checked here.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool makeFolderLevel(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (::mkdir(folder.c_str(), kPrivateFolderMode) == 0) return true;
    if (errno != EEXIST) return false;
    // EEXIST after a failed stat means another process made the path in between, or it is a
    // dangling link; only a directory counts as success.
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

std::string configuredDataFolder() {
    namespace fs = std::filesystem;
    fs::path folder;
    if (const char* appData = nonEmptyEnv("APPDATA")) {
        folder = fs::path(appData) / "Norbask" / "scanner";
    } else if (const char* xdg = nonEmptyEnv("XDG_CONFIG_HOME")) {
        folder = fs::path(xdg) / "norbask-scanner";
    } else if (const char* home = nonEmptyEnv("HOME")) {
        folder = fs::path(home) / ".config" / "norbask-scanner";
    } else {
        return std::string();
    }
    return fromStartFolder(folder.native());
}

std::string dataFolder() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_settled) return g_settled->folder;
    }
    const std::string configured = configuredDataFolder();
    return configured.empty() ? startFolder() : configured;
}

DataFolderChoice chooseDataFolder(const std::string& configured, const std::string& fallback) {
    DataFolderChoice choice;
    // Having nothing configured is no refusal: refused and reason stay empty.
    if (configured.empty()) {
        choice.folder = fallback;
        return choice;
    }
    std::string reason;
    if (!isValidUtf8(configured)) {
        reason = "its name is not UTF-8 text";
    } else if (makeAllLevels(configured, reason)) {
        choice.folder = configured;
        return choice;
    }
    choice.folder = fallback;
    choice.refused = configured;
    choice.reason = reason;
    return choice;
}

DataFolderChoice settleDataFolder() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock is held while choosing, so a concurrent caller waits and gets the same result. A
    // fallback is kept too, with no second try.
    if (!g_settled) g_settled = chooseDataFolder(configuredDataFolder(), startFolder());
    return *g_settled;
}

}  // namespace tarvel
