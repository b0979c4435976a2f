/*
 * Checks which variable decides each folder and how a path under the home folder is shortened. The
 * functions read the environment on each call, so a test sets its variables through EnvGuard first
 * and then calls them. Passing nullopt stands for a variable that is not set.
 */
#include "platform/folders.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvik::platform {
namespace {

using test::EnvGuard;

TEST(Folders, XdgVariablesWinOverHome) {
    EnvGuard home("HOME", "/home/u");
    EnvGuard config("XDG_CONFIG_HOME", "/xdg/config");
    // With this one unset, the same test also covers the fallback to HOME.
    EnvGuard data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(config_dir(), std::filesystem::path("/xdg/config"));
    EXPECT_EQ(data_dir(), std::filesystem::path("/home/u/.local/share"));
    EXPECT_EQ(local_data_dir(), data_dir());
}

TEST(Folders, RelativeXdgValueIsIgnoredAndNoHomeGivesNothing) {
    EnvGuard config("XDG_CONFIG_HOME", "relative/dir");
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(config_dir(), std::nullopt);
    EnvGuard tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
}

TEST(Folders, TheHomePrefixIsShownAsATilde) {
    // The rows include a home with a trailing slash, a sibling folder that merely begins with the
    // same letters, and the root as home, which shortens nothing.
    const struct {
        const char* home;
        const char* path;
        const char* shown;
    } cases[] = {
        {"/home/u", "/home/u/.config/orvik/config.toml", "~/.config/orvik/config.toml"},
        {"/home/u/", "/home/u/x", "~/x"},
        {"/home/u", "/home/u", "~"},
        {"/home/u", "/home/user/x", "/home/user/x"},
        {"/home/u", "/xdg/orvik/config.toml", "/xdg/orvik/config.toml"},
        {"/", "/etc/x", "/etc/x"},
    };
    for (const auto& c : cases) {
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(path_for_display(c.path), c.shown) << c.home << " " << c.path;
    }
    EnvGuard home("HOME", std::nullopt);
    EXPECT_EQ(path_for_display("/home/u/x"), "/home/u/x");
}

}  // namespace
}  // namespace orvik::platform
