/*
 * Gives a test its own data folder and two small helpers to read and write files in it. The
 * redirection works through environment variables, which the whole process shares, so objects of
 * this class must be destroyed in the reverse order of their creation for the old values to come
 * back.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace tarvel::testing_support {

// A fresh folder under the system temp folder that APPDATA points at while the object lives; the
// other data-folder variables are saved and restored too.
class TempDataFolder {
public:
    TempDataFolder() {
        char pattern[] = "/tmp/tarvel-core-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // The old values must be read before APPDATA is overwritten below.
        for (const char* name : kNames) saved_[index(name)] = read(name);
        ::setenv("APPDATA", root_.c_str(), 1);
    }
    ~TempDataFolder() {
        for (const char* name : kNames) {
            const auto& value = saved_[index(name)];
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        std::error_code ec;
        // A test may have taken rights away from the root folder, which would block the removal.
        // The error code keeps these calls from throwing inside a destructor.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    // The data folder under APPDATA.
    std::filesystem::path data() const { return root_ / "Norbask" / "scanner"; }

private:
    static constexpr const char* kNames[3] = {"APPDATA", "XDG_CONFIG_HOME", "HOME"};
    static int index(const char* name) {
        for (int i = 0; i < 3; ++i)
            if (std::string(kNames[i]) == name) return i;
        return 0;
    }
    // Copies the text, because a later setenv may invalidate getenv's pointer; an unset variable
    // stays distinct from an empty one.
    static std::optional<std::string> read(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::filesystem::path root_;
    std::optional<std::string> saved_[3];
};

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text can be read back at
    // once.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tarvel::testing_support
