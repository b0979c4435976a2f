// Tests for the upward walk to a repository's top and git's pointer files.
#include "git/repository.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::git {
namespace {

namespace fs = std::filesystem;

// Read as git reads them: "gitdir: " and the path up to the line endings at the
// end, blanks kept ("x " is another folder than "x"); anything else is no pointer.
TEST(GitRepository, PointerFilesAsGitReadsThem) {
    struct Case {
        const char* text;
        std::optional<fs::path> target;  // relative to the folder holding the file
    } cases[] = {
        {"gitdir: ../main/.git/worktrees/wt\n", "../main/.git/worktrees/wt"},
        {"gitdir: /abs/place/\r\n", "/abs/place"},
        {"gitdir: ../main/.git/modules/lib \n", "../main/.git/modules/lib "},
        {"gitdir:  lib", " lib"},
        {"gitdir:../main/.git/modules/lib", std::nullopt},
        {"gitdir:\t/abs/place/\r\n", std::nullopt},
        {"gitdir: ", std::nullopt},
        {"gitdir /x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto file = dir.write("sub/.git", c.text);
        auto got = read_gitdir_file(file);
        std::optional<fs::path> want;
        if (c.target) want = c.target->is_absolute() ? *c.target : normalized(dir.path() / "sub" / *c.target);
        EXPECT_EQ(got, want) << c.text;
        EXPECT_EQ(entry_git_dir(file), want) << c.text;
    }
    test::TempDir dir;
    dir.write("g/commondir", "..\n");
    EXPECT_EQ(read_commondir(dir.path() / "g"), normalized(dir.path()));
    dir.write("h/commondir", "../c \r\n");
    EXPECT_EQ(read_commondir(dir.path() / "h"), normalized(dir.path() / "c "));
    EXPECT_EQ(read_commondir(dir.path()), std::nullopt);
    EXPECT_EQ(entry_git_dir(dir.path() / "g"), dir.path() / "g");
}

TEST(GitRepository, WalkStopsAtTheNearestMarker) {
    test::TempDir dir;
    const fs::path top = dir.path() / "top";
    fs::create_directories(top / ".git");
    fs::create_directories(top / "a/b");
    fs::create_directories(top / "linked/deep");
    fs::create_symlink("missing-target", top / "linked/.git");
    dir.write("top/a/.orvik.toml", "");
    fs::create_directories(dir.path() / "bare/objects");
    fs::create_directories(dir.path() / "bare/refs");
    dir.write("bare/HEAD", "ref: refs/heads/main\n");

    EXPECT_EQ(find_repository_top(top / "a/b"), top);
    EXPECT_EQ(find_repository_top(top / "a/b", {.also_marker = ".orvik.toml"}), top / "a");
    EXPECT_EQ(find_repository_top(top / "linked/deep"), top / "linked") << "a dangling link still marks the top";
    EXPECT_EQ(find_repository_top(top / "a/b", {.stop_before = top}), std::nullopt);
    EXPECT_EQ(find_repository_top(dir.path() / "bare"), std::nullopt);
    EXPECT_EQ(find_repository_top(dir.path() / "bare", {.bare_counts = true}), dir.path() / "bare");
}

}  // namespace
}  // namespace orvik::git
