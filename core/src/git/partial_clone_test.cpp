// Tests for telling a partial clone from its configuration files, and following their changes.
#include "git/partial_clone.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git/guard.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::git {
namespace {

namespace fs = std::filesystem;

TEST(PartialClone, FollowsTheConfigurationAsItChanges) {
    test::TempDir dir;
    const fs::path top = dir.path() / "top";
    fs::create_directories(top / "src");
    const auto env = platform::current_env();
    EXPECT_FALSE(is_partial_clone(top / "src", &env)) << "no repository";
    test::git(top, {"init", "-q"});
    EXPECT_FALSE(is_partial_clone(top / "src", &env)) << "a repository appeared above";

    const struct {
        const char* name;
        const char* config;
        bool partial;
    } cases[] = {
        {"promisor remote", "[remote \"origin\"]\n\turl = x\n\tpromisor = true\n", true},
        {"promisor off", "[remote \"origin\"]\n\turl = x\n\tpromisor = false\n", false},
        {"extension", "[extensions]\n\tpartialClone = origin\n", true},
        {"through an include", "[include]\n\tpath = ../../more.inc\n", true},
        {"a word in a value only", "[alias]\n\tp = log --grep=promisors\n", false},
    };
    dir.write("more.inc", "[remote \"o\"]\n\tpromisor\n");
    const auto plain = test::read_file(top / ".git/config");
    for (const auto& c : cases) {
        std::ofstream(top / ".git/config", std::ios::trunc) << plain << c.config;
        EXPECT_EQ(is_partial_clone(top / "src", &env), c.partial) << c.name;
    }
}

// Between allowed changes a verdict compares the repository's own configuration file;
// after one, the rest of what was read (the person's own file here) is compared too.
TEST(PartialClone, OtherFilesAreComparedAgainAfterAnAllowedChange) {
    test::TempDir dir;
    const fs::path top = dir.path() / "top";
    fs::create_directories(top);
    test::git(top, {"init", "-q"});
    auto env = platform::current_env();
    env["HOME"] = (dir.path() / "home").string();
    env.erase("XDG_CONFIG_HOME");
    EXPECT_FALSE(is_partial_clone(top, &env));
    dir.write("home/.gitconfig", "[remote \"origin\"]\n\tpromisor = true\n");
    note_project_changed();
    EXPECT_TRUE(is_partial_clone(top, &env));
}

}  // namespace
}  // namespace orvik::git
