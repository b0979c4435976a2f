// Tests for finding the program-naming keys of a repository's own git configuration.
#include "trust/git_review.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvik::trust {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> keys_of(const GitConfigReview& review) {
    std::vector<std::string> out;
    for (const auto& key : review.keys) out.push_back(key.key);
    return out;
}

TEST(GitConfigReview, KeysThatNamePrograms) {
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> keys;
    } cases[] = {
        {"none", "[core]\n\tbare = false\n\tfilemode = true\n[remote \"origin\"]\n\turl = x\n", {}},
        {"fsmonitor", "[core]\n\tfsmonitor = ./touch.sh\n", {"core.fsmonitor"}},
        {"fsmonitor off", "[core]\n\tfsmonitor = false\n", {}},
        {"case and same line", "[Core] FSMonitor = x\n", {"core.fsmonitor"}},
        {"filter subsection as written", "[filter \"My Lfs\"]\n\tclean = x %f\n\tsmudge = y\n\trequired",
         {"filter.My Lfs.clean", "filter.My Lfs.smudge"}},
        {"legacy subsection", "[diff.Word]\n\ttextconv = strings\n", {"diff.word.textconv"}},
        {"pagers and others",
         "[pager]\n\tstatus = less\n[diff]\n\texternal = x\n[gpg]\n\tprogram = g\n[alias]\n\tst = !sh\n",
         {"pager.status", "diff.external", "gpg.program", "alias.st"}},
        {"comments and quotes", "# [core] fsmonitor = x\n[core] ; c\n\tpager = \"less ; -R\" # trailing\n",
         {"core.pager"}},
        {"continuation", "[core]\n\teditor = vim \\\n  -n\n\tfsmonitor = y\n", {"core.editor", "core.fsmonitor"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        dir.write(".git/HEAD", "ref: refs/heads/main\n");
        dir.write(".git/config", c.config);
        const auto review = review_git_config(dir.path());
        EXPECT_EQ(keys_of(review), c.keys) << c.name;
        EXPECT_EQ(review.subject().has_value(), !c.keys.empty()) << c.name;
        EXPECT_EQ(review.guard_args.empty(), c.keys.empty()) << c.name;
    }
}

TEST(GitConfigReview, GuardArgumentsNeutraliseEachKey) {
    test::TempDir dir;
    dir.write(".git/HEAD", "x");
    dir.write(".git/config",
              "[core]\n\tfsmonitor = x\n\tpager = p\n[filter \"f\"]\n\tclean = c\n\tprocess = p\n[pager]\n\tlog = l\n");
    const auto review = review_git_config(dir.path());
    EXPECT_EQ(review.guard_args,
              (std::vector<std::string>{"--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.pager=cat",
                                        "-c", "filter.f.clean=", "-c", "filter.f.process=", "-c", "pager.log=false"}));
    EXPECT_TRUE(review.guard_complete);
}

TEST(GitConfigReview, SubsectionWithEqualsCannotBeGuarded) {
    test::TempDir dir;
    dir.write(".git/HEAD", "x");
    dir.write(".git/config", "[filter \"a=b\"]\n\tclean = c\n");
    EXPECT_FALSE(review_git_config(dir.path()).guard_complete);
}

TEST(GitConfigReview, IncludesWorktreesAndHooks) {
    test::TempDir dir;
    // A linked worktree: `.git` is a file, the common folder holds the config.
    dir.write("main/.git/HEAD", "x");
    dir.write("main/.git/config", "[include]\n\tpath = extra.inc\n[includeIf \"onbranch:x\"]\n\tpath = ../../cond.inc\n");
    dir.write("main/.git/extra.inc", "[core]\n\tfsmonitor = x\n");
    dir.write("cond.inc", "[diff \"d\"]\n\ttextconv = t\n");
    dir.write("main/.git/worktrees/wt/HEAD", "x");
    dir.write("main/.git/worktrees/wt/commondir", "../..\n");
    dir.write("main/.git/worktrees/wt/config.worktree", "[core]\n\tsshCommand = s\n");
    dir.write("wt/.git", "gitdir: " + (dir.path() / "main/.git/worktrees/wt").string() + "\n");
    const auto hook = dir.write("main/.git/hooks/post-index-change", "#!/bin/sh\n");
    fs::permissions(hook, fs::perms(0755));
    fs::permissions(dir.write("main/.git/hooks/pre-commit.sample", "#!/bin/sh\n"), fs::perms(0755));
    dir.write("main/.git/hooks/not-executable", "#!/bin/sh\n");

    const auto review = review_git_config(dir.path() / "wt");
    EXPECT_EQ(keys_of(review), (std::vector<std::string>{"core.fsmonitor", "diff.d.textconv", "core.sshcommand"}));
    EXPECT_EQ(review.hooks, std::vector<fs::path>{hook});
    const auto subject = review.subject();
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->description,
              "git configuration that runs programs: core.fsmonitor, diff.d.textconv, core.sshcommand, "
              "hook post-index-change");
    // Every file read is covered by the trust (a changed include asks again).
    for (const char* file : {"main/.git/config", "main/.git/extra.inc", "cond.inc", "main/.git/worktrees/wt/config.worktree"})
        EXPECT_NE(std::find_if(subject->files.begin(), subject->files.end(),
                               [&](const fs::path& p) { return fs::equivalent(p, dir.path() / file); }),
                  subject->files.end())
            << file;
    EXPECT_NE(std::find(review.guard_args.begin(), review.guard_args.end(), "core.hooksPath=/dev/null"),
              review.guard_args.end());
}

TEST(GitConfigReview, ParentRepositoryAndBareRepository) {
    test::TempDir dir;
    dir.write(".git/HEAD", "x");
    dir.write(".git/config", "[core]\n\tfsmonitor = x\n");
    fs::create_directories(dir.path() / "sub/project");
    EXPECT_EQ(keys_of(review_git_config(dir.path() / "sub/project")), std::vector<std::string>{"core.fsmonitor"});

    test::TempDir bare;
    bare.write("HEAD", "x");
    bare.write("config", "[core]\n\tpager = p\n");
    fs::create_directories(bare.path() / "objects");
    fs::create_directories(bare.path() / "refs");
    EXPECT_EQ(keys_of(review_git_config(bare.path())), std::vector<std::string>{"core.pager"});
}

TEST(GitConfigReview, ConfigThatIsNotARegularFileIsNotRead) {
    test::TempDir dir;
    dir.write(".git/HEAD", "x");
    fs::create_symlink("/dev/zero", dir.path() / ".git/config");
    EXPECT_TRUE(review_git_config(dir.path()).keys.empty());
}

}  // namespace
}  // namespace orvik::trust
