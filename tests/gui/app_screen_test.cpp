/*
 * Drives a real App through AppScreen and checks both directions: values read through the screen,
 * and setters whose effect shows in the App. The environment points at a temporary home before the
 * App is built and is restored after it is destroyed, so the user's own settings stay out of the
 * test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/app.h"
#include "gui/app_screen.h"

namespace {

// The adapter over a real application that has not been initialised: the screens' queries answer
// the application's own state and the exit request reaches its flag.
TEST(AppScreen, ForwardsToTheApplication) {
    // The process id keeps test processes running at the same time in separate directories.
    const std::string home = std::filesystem::temp_directory_path() / ("screens_app_" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    const char* oldHome = getenv("HOME");
    const char* oldConfig = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate what getenv returned; the old pointers are later only
    // compared with null.
    const std::string savedHome = oldHome ? oldHome : "", savedConfig = oldConfig ? oldConfig : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    unsetenv("APPDATA");
    {
        tarvel::App app;
        tarvel::gui::AppScreen screen(app);
        EXPECT_EQ(screen.scanPhase(), 0);
        EXPECT_TRUE(screen.history().empty());
        EXPECT_EQ(screen.updateManager(), nullptr);
        EXPECT_FALSE(screen.isCameraOpen());
        EXPECT_FALSE(screen.giisReady());
        EXPECT_TRUE(screen.giisEnabled());
        screen.setPawnshopMode(true);
        EXPECT_TRUE(app.pawnshopMode());
        // Out of range on purpose: 7 has to come back as the upper limit, 3.
        screen.setZoom(7.0f);
        EXPECT_FLOAT_EQ(screen.zoom(), 3.0f);
        EXPECT_FALSE(app.quitRequested_.load());
        screen.requestExit();
        EXPECT_TRUE(app.quitRequested_.load());
    }
    std::filesystem::remove_all(home);
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    if (oldConfig) {
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
