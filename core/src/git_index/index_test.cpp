// Tests for reading gitlinks out of an index file as git writes it.
#include "git_index/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/git.hpp"
#include "support/temp_dir.hpp"

namespace orvik::git {
namespace {

namespace fs = std::filesystem;

// A repository with files around two gitlinks, one an embedded repository, the index in `version`.
void make(const test::TempDir& d, const char* version, bool intent_to_add) {
    const fs::path top = d.path() / "top";
    fs::create_directories(top);
    test::git(top, {"init", "-q"});
    for (const char* name : {"a.txt", "deep/dir/b.txt", "deep/dir/bb.txt", "z.txt"}) d.write(fs::path("top") / name, "x\n");
    for (const char* emb : {"deep/emb", "m"}) {
        fs::create_directories(top / emb);
        test::git(top / emb, {"init", "-q"});
        test::git(top / emb, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    }
    test::git(top, {"add", "a.txt", "deep", "m", "z.txt"});
    if (intent_to_add) {
        d.write("top/later.txt", "x\n");
        test::git(top, {"add", "-N", "later.txt"});
    }
    test::git(top, {"update-index", "--index-version", version});
}

TEST(IndexGitlinks, EveryVersionGitWrites) {
    const struct {
        const char* version;
        bool intent_to_add;
    } cases[] = {{"2", false}, {"3", true}, {"4", false}, {"4", true}};
    for (const auto& c : cases) {
        test::TempDir dir;
        make(dir, c.version, c.intent_to_add);
        const auto links = index_gitlinks(dir.path() / "top/.git/index");
        ASSERT_TRUE(links) << "version " << c.version;
        EXPECT_EQ(*links, (std::vector<std::string>{"deep/emb", "m"})) << "version " << c.version;
    }
}

TEST(IndexGitlinks, WhatCannotBeReadIsNoAnswer) {
    test::TempDir dir;
    EXPECT_EQ(index_gitlinks(dir.path() / "missing"), std::vector<std::string>{});
    make(dir, "2", false);
    const fs::path index = dir.path() / "top/.git/index";
    const auto whole = test::read_file(index);
    dir.write("cut", whole.substr(0, whole.size() - 30));
    EXPECT_FALSE(index_gitlinks(dir.path() / "cut")) << "cut short";
    // No entries and less than a checksum after the header: nothing is read past the end.
    dir.write("short", std::string("DIRC\0\0\0\2\0\0\0\0", 12) + std::string(8, 'x'));
    EXPECT_FALSE(index_gitlinks(dir.path() / "short"));
    dir.write("other", "not an index at all\n");
    EXPECT_FALSE(index_gitlinks(dir.path() / "other"));
    // A split index whose shared index is gone.
    const fs::path top = dir.path() / "top";
    test::git(top, {"update-index", "--split-index"});
    for (const auto& entry : fs::directory_iterator(top / ".git"))
        if (entry.path().filename().string().starts_with("sharedindex.")) fs::remove(entry.path());
    EXPECT_FALSE(index_gitlinks(index)) << "its entries lie in the shared index";
    EXPECT_FALSE(parse_index_entries(test::read_file(index))) << "the bytes alone cannot say";
}

// Mended: a split index (core.splitIndex) was given up on, so every git that looks
// into gitlinks asked about one that does not exist. Its entries are merged with the
// shared index's as git merges them: replaced, deleted and added ones.
TEST(IndexGitlinks, ASplitIndexIsReadWithItsSharedIndex) {
    test::TempDir dir;
    make(dir, "2", false);
    const fs::path top = dir.path() / "top";
    test::git(top, {"update-index", "--split-index"});
    auto links = index_gitlinks(top / ".git/index");
    ASSERT_TRUE(links);
    EXPECT_EQ(*links, (std::vector<std::string>{"deep/emb", "m"}));
    // Changes land in the split index alone, the shared one stays.
    test::git(top, {"-c", "splitIndex.maxPercentChange=100", "rm", "-q", "-f", "--cached", "m"});
    dir.write("top/a.txt", "changed\n");
    dir.write("top/new.txt", "x\n");
    fs::create_directories(top / "n");
    test::git(top / "n", {"init", "-q"});
    test::git(top / "n", {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
    test::git(top, {"-c", "splitIndex.maxPercentChange=100", "add", "a.txt", "new.txt", "n"});
    EXPECT_FALSE(parse_index_entries(test::read_file(top / ".git/index"))) << "still a split index";
    const auto entries = index_entries(top / ".git/index");
    ASSERT_TRUE(entries);
    std::vector<std::string> paths;
    for (const auto& e : *entries) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "deep/dir/b.txt", "deep/dir/bb.txt", "deep/emb", "n", "new.txt",
                                               "z.txt"}));
    links = index_gitlinks(top / ".git/index");
    ASSERT_TRUE(links);
    std::sort(links->begin(), links->end());
    EXPECT_EQ(*links, (std::vector<std::string>{"deep/emb", "n"}));
}

}  // namespace
}  // namespace orvik::git
