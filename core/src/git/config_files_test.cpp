// Tests for which of the person's git files git reads in an environment.
#include "git/config_files.hpp"

#include <gtest/gtest.h>

namespace orvik::git {
namespace {

TEST(PersonConfigFiles, AsGitFindsThemForTheEnvironment) {
    const struct {
        const char* name;
        platform::EnvMap env;
        std::vector<std::string> files;
    } cases[] = {
        {"a home alone",
         {{"HOME", "/h"}},
         {"/etc/gitconfig", "/h/.config/git/config", "/h/.gitconfig", "/h/.config/git/ignore",
          "/h/.config/git/attributes"}},
        {"an XDG folder of its own",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}},
         {"/etc/gitconfig", "/x/git/config", "/h/.gitconfig", "/x/git/ignore", "/x/git/attributes"}},
        // GIT_CONFIG_GLOBAL stands for both global files; the XDG defaults still hold.
        {"files the environment names",
         {{"HOME", "/h"}, {"GIT_CONFIG_GLOBAL", "/h/conf/g"}, {"GIT_CONFIG_SYSTEM", "/s/config"}},
         {"/s/config", "/h/conf/g", "/h/.config/git/ignore", "/h/.config/git/attributes"}},
        // Set empty, the two variables name no file; an empty XDG_CONFIG_HOME counts as unset.
        {"empty values",
         {{"HOME", "/h"}, {"GIT_CONFIG_GLOBAL", ""}, {"GIT_CONFIG_SYSTEM", ""}, {"XDG_CONFIG_HOME", ""}},
         {"/h/.config/git/ignore", "/h/.config/git/attributes"}},
        {"no system file", {{"GIT_CONFIG_NOSYSTEM", "yes"}, {"GIT_CONFIG_SYSTEM", "/s/config"}}, {}},
        {"a system file after all", {{"GIT_CONFIG_NOSYSTEM", "0"}}, {"/etc/gitconfig"}},
        {"no home", {}, {"/etc/gitconfig"}},
    };
    for (const auto& c : cases) EXPECT_EQ(person_config_files(c.env).all(), c.files) << c.name;
}

}  // namespace
}  // namespace orvik::git
