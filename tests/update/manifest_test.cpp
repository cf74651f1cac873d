#include "update/manifest.h"

#include <gtest/gtest.h>

using namespace tarvel::update;

namespace {
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TEST(Manifest, Acceptance) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const Case cases[] = {
        {R"({"version":"1.4.0","url":"HTTPS://h/setup.exe","sha256":")" + upper + R"(","mandatory":"true"})", ""},
        {R"({"version":"1.4.0","url":"http://h/setup.exe","sha256":")" + kDigest + R"("})", "manifest url is not https"},
        {R"({"version":"1.4.0","url":"https:/","sha256":")" + kDigest + R"("})", "manifest url is not https"},
        {R"({"version":1.4,"url":"https://h/s","sha256":")" + kDigest + R"("})", "manifest missing version/url"},
        {R"({"version":"1.4","url":"https://h/s"})", "manifest has no sha256"},
        {R"({"version":"1.4","url":"https://h/s","sha256":5})", "manifest has no sha256"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest.substr(1) + R"("})",
         "manifest sha256 is not 64 hex chars"},
        {R"({"version":"1.4","url":"https://h/s","sha256":")" + kDigest + R"(0"})", "manifest sha256 is not 64 hex chars"},
        {R"({"version":"1.4","url":"https://h/s","sha256":"g)" + kDigest.substr(1) + R"("})",
         "manifest sha256 is not 64 hex chars"},
        {"[1]", "manifest is not valid JSON"},
        {"", "manifest is not valid JSON"},
        {R"({"version":"1"} x)", "manifest is not valid JSON"},
        {R"({"version":"1"} // c)", "manifest is not valid JSON"},
    };
    for (const auto& c : cases) {
        const UpdateManifest m = parseManifest(c.text);
        EXPECT_EQ(m.ok, c.error.empty()) << c.text;
        EXPECT_EQ(m.error, c.error) << c.text;
    }
    const UpdateManifest m = parseManifest(cases[0].text);
    EXPECT_EQ(m.sha256, kDigest);
    EXPECT_FALSE(m.mandatory);
    const UpdateManifest full =
        parseManifest(R"({"version":"2","url":"https://h/s","sha256":")" + kDigest + R"(","notes":"Новое","mandatory":true})");
    EXPECT_TRUE(full.mandatory);
    EXPECT_EQ(full.notes, "Новое");
}

TEST(Manifest, Versions) {
    struct Case {
        std::string text;
        bool ok;
        int major, minor, patch;
    };
    const Case cases[] = {
        {"1.3", true, 1, 3, 0},     {"1.3.0", true, 1, 3, 0}, {"V2.0", true, 2, 0, 0},  {"1.2.3.4", true, 1, 2, 3},
        {"1.4-beta", true, 1, 4, 0}, {"1.x", true, 1, 0, 0},  {" v1.2", true, 1, 2, 0}, {"1.", true, 1, 0, 0},
        {"1..2", true, 1, 0, 0},    {"1 .2", true, 1, 0, 0},  {"x1", false, 0, 0, 0},   {"-1", false, 0, 0, 0},
        {"", false, 0, 0, 0},       {"vv ", false, 0, 0, 0},  {"99999999999.1", true, 2147483647, 1, 0},
    };
    for (const auto& c : cases) {
        Version v{7, 7, 7};
        EXPECT_EQ(parseVersion(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
        } else {
            EXPECT_EQ(v.major, 7) << "untouched on failure";
        }
    }
    EXPECT_EQ(compareVersions({1, 10, 0}, {1, 9, 0}), 1);
    EXPECT_EQ(compareVersions({1, 3, 0}, {1, 3, 0}), 0);
    EXPECT_EQ(compareVersions({1, 3, 4}, {1, 4, 0}), -1);
}
