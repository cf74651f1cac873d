/*
 * Checks where a proxy token source takes its value from: the environment variable if it is set
 * and not empty, otherwise the trimmed first line of a private file. The fixture gives each test a
 * fresh temporary folder and an unset variable, so a token set on the machine cannot decide a
 * result. A file that is refused or missing yields an empty string.
 */
#include "giis/proxy_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvel {
namespace giis {
namespace {

namespace fs = std::filesystem;

class ProxyTokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/giis-token-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / kProxyTokenFileName).string();
        ::unsetenv(kProxyTokenEnv);
    }
    void TearDown() override {
        ::unsetenv(kProxyTokenEnv);
        fs::remove_all(dir_);
    }
    void write(const std::string& path, const std::string& text, mode_t mode) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the mode changes. The mode is set explicitly because the umask, or the mode of a
        // file already there, would otherwise decide it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(ProxyTokenFile, PrivateFileIsRead) {
    write(file_, "  tok-123 \nsecond line\n", 0600);
    auto source = makeProxyTokenSource(file_);
    EXPECT_EQ(source(false), "tok-123");
    // A refresh reads the file again, so a replaced token is seen.
    write(file_, "tok-456\n", 0600);
    EXPECT_EQ(source(true), "tok-456");
}

TEST_F(ProxyTokenFile, RefusedFiles) {
    write(file_, "tok-123\n", 0644);
    EXPECT_EQ(makeProxyTokenSource(file_)(false), "") << "readable by others";
    write(file_, "tok-123\n", 0640);
    EXPECT_EQ(makeProxyTokenSource(file_)(false), "") << "readable by the group";

    const std::string target = (dir_ / "target").string();
    write(target, "tok-123\n", 0600);
    const std::string link = (dir_ / "link").string();
    // The target is a 0600 file with a good token, so only the link can cause the refusal.
    fs::create_symlink(target, link);
    EXPECT_EQ(makeProxyTokenSource(link)(false), "") << "symbolic link";

    EXPECT_EQ(makeProxyTokenSource((dir_ / "missing").string())(false), "");
    EXPECT_EQ(makeProxyTokenSource(dir_.string())(false), "") << "folder";

    // The literal is split because a hex escape takes in every hex digit that follows, so 123
    // would become part of it.
    write(file_, "tok\x01" "123\n", 0600);
    EXPECT_EQ(makeProxyTokenSource(file_)(false), "") << "control character";
}

TEST_F(ProxyTokenFile, EnvironmentWins) {
    write(file_, "from-file\n", 0600);
    ::setenv(kProxyTokenEnv, "from-env", 1);
    EXPECT_EQ(makeProxyTokenSource(file_)(false), "from-env");
    ::setenv(kProxyTokenEnv, "", 1);
    EXPECT_EQ(makeProxyTokenSource(file_)(false), "from-file");
}

}  // namespace
}  // namespace giis
}  // namespace tarvel
