#include "core/data_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "temp_data_folder.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDataFolder;
using testing_support::writeFile;

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A configured folder is made with every level it lacks, each private; one that cannot be made (below
// /proc, below a regular file, a regular file itself, a name that is no UTF-8) gives the fallback and
// says which folder was refused and why, without making anything.
TEST(DataFolder, TheConfiguredFolderIsMadeOrTheFallbackStandsInWithTheReason) {
    TempDataFolder root;
    const std::string fallback = (root.root() / "started-here").string();
    const fs::path file = root.root() / "plain";
    writeFile(file, "x");
    struct Case {
        const char* name;
        std::string configured;
        const char* reason;  // nullptr: made and used
    };
    const std::vector<Case> cases{
        {"missing levels", (root.root() / "a" / "b" / "norbask-scanner").string(), nullptr},
        {"already there", (root.root() / "a" / "b" / "norbask-scanner").string(), nullptr},
        {"below /proc", "/proc/norbask-scanner", "No such file or directory"},
        {"below a regular file", (file / "norbask-scanner").string(), "Not a directory"},
        {"a regular file", file.string(), "Not a directory"},
        {"no UTF-8 name", (root.root() / "bad\xff" / "norbask-scanner").string(), "its name is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataFolderChoice choice = chooseDataFolder(c.configured, fallback);
        if (c.reason == nullptr) {
            EXPECT_EQ(choice.folder, c.configured);
            EXPECT_EQ(choice.refused, "");
            EXPECT_TRUE(fs::is_directory(c.configured));
        } else {
            EXPECT_EQ(choice.folder, fallback);
            EXPECT_EQ(choice.refused, c.configured);
            EXPECT_EQ(choice.reason, c.reason);
        }
    }
    for (const char* level : {"a", "a/b", "a/b/norbask-scanner"}) EXPECT_EQ(modeOf(root.root() / level), 0700u) << level;
    EXPECT_FALSE(fs::exists(root.root() / "bad\xff"));
    EXPECT_FALSE(fs::exists(fallback));  // the fallback is used as it is

    const DataFolderChoice none = chooseDataFolder("", fallback);
    EXPECT_EQ(none.folder, fallback);
    EXPECT_EQ(none.refused, "");
}

// The environment's folder by its precedence, a relative one taken from the start folder; with none
// configured the data folder is the start folder, never a relative name that would move with the
// working folder.
TEST(DataFolder, TheConfiguredFolderFollowsTheEnvironmentAndIsAlwaysAbsolute) {
    TempDataFolder folder;
    EXPECT_EQ(configuredDataFolder(), (folder.root() / "Norbask" / "scanner").string());
    ::setenv("APPDATA", "", 1);
    ::setenv("XDG_CONFIG_HOME", "cfg", 1);
    EXPECT_EQ(configuredDataFolder(), startFolder() + "/cfg/norbask-scanner");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(dataFolder(), "/home/u/.config/norbask-scanner");
    ::unsetenv("HOME");
    EXPECT_EQ(configuredDataFolder(), "");
    EXPECT_EQ(dataFolder(), startFolder());
    EXPECT_EQ(dataFolder().front(), '/');
}

}  // namespace
}  // namespace tarvel
